#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there (check_files.sh).
# usage: check_install.sh BUILD_DIR WORK_DIR SOURCE_DIR VERSION
set -euo pipefail
build="$1"
work="$2"
source="$3"
version="$4"
mkdir -p "$work"
prefix="$(mktemp -d "$work/prefix.XXXXXX")"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
"$(dirname "$0")/check_files.sh" "$prefix" "$source" "$version"
