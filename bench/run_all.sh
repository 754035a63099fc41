#!/usr/bin/env bash
# Runs every benchmark: bench/*.lua inside the embedded VM, bench/*.sh as scripts.
# Each prints its figures as ratios against a reference measured in the same run.
# Usage: run_all.sh BUILD_DIR
set -u
build=$(realpath "${1:-build}")
cd "$(dirname "$0")/.." || exit 1
for bench in bench/*.lua; do
  [ -e "$bench" ] || continue
  echo "== $bench"
  ORVEK_BUILD_DIR=$build "$build/orvek-lua" "$bench"
done
for bench in bench/*.sh; do
  case "$(basename "$bench")" in run_all.sh | timing.sh) continue ;; esac
  [ -e "$bench" ] || continue
  echo "== $bench"
  ORVEK_BUILD_DIR=$build bash "$bench" "$build"
done
