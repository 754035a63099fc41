#!/usr/bin/env bash
# Installs Debian packages only when some are missing, so repeated builds cost nothing:
# the packages named on the command line, or else those the build and tests need
# (scripts/packages.txt). Words starting with "-" are options for apt-get install.
#   usage: scripts/install-packages.sh [APT_OPTION...] [PACKAGE...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
options=() wanted=()
for word in "$@"; do
  case $word in
    -*) options+=("$word") ;;
    *) wanted+=("$word") ;;
  esac
done
if [ ${#wanted[@]} -eq 0 ]; then
  mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
fi
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${options[@]}" "${missing[@]}"
