#!/usr/bin/env bash
# Fetches and unpacks one Debian source package into DEST (left alone when DEST already
# holds a tree). deb-src is switched on for these apt calls only, through a private
# sources list, so the machine's own apt configuration stays as it is.
#   usage: fetch-debian-source.sh PACKAGE DEST
set -euo pipefail
pkg=$1
dest=$(realpath -m "$2")
[ -d "$dest" ] && [ -n "$(ls -A "$dest" 2>/dev/null)" ] && exit 0

work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-src-$pkg.XXXXXX")
trap 'rm -rf "$work"' EXIT
lists="$work/apt-lists" srclist="$work/sources.list"
mkdir -p "$lists/partial"
uri=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 || true)
if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
  uri=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
fi
[ -n "$uri" ] || uri="http://deb.debian.org/debian"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
echo "deb-src $uri $codename main" > "$srclist"
opts=(-o "Dir::Etc::SourceList=$srclist" -o "Dir::Etc::SourceParts=-"
      -o "Dir::State::Lists=$lists" -o "APT::Sandbox::User=root")
apt-get "${opts[@]}" update -qq
(cd "$work" && apt-get "${opts[@]}" source --download-only -qq "$pkg")
(cd "$work" && dpkg-source --no-check -x "${pkg}"_*.dsc unpacked >/dev/null)
mkdir -p "$(dirname "$dest")"
rm -rf "$dest"
mv "$work/unpacked" "$dest"
echo "Fetched the Debian source of $pkg into $dest"
