#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a desktop needs from it.
# usage: check_install.sh BUILD_DIR WORK_DIR
set -euo pipefail
build="$1"
work="$2"
mkdir -p "$work"
prefix="$(mktemp -d "$work/prefix.XXXXXX")"
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/xmlviewer" ] || fail "bin/xmlviewer missing or not executable"

entry="$prefix/share/applications/xmlviewer.desktop"
[ -f "$entry" ] || fail "share/applications/xmlviewer.desktop missing"
command -v desktop-file-validate >/dev/null \
  || fail "desktop-file-validate not found (Debian package desktop-file-utils)"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"

key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key GenericName)" = "XML Editor" ] || fail "GenericName is '$(key GenericName)'"
[ "$(key Exec)" = "xmlviewer %f" ] || fail "Exec is '$(key Exec)'"
[ "$(key MimeType)" = "application/xml;text/xml;" ] || fail "MimeType is '$(key MimeType)'"

icon="$(key Icon)"
[ -n "$icon" ] || fail "no Icon key"
found="$(find "$prefix/share/icons/hicolor" -path "*/apps/$icon.*" \( -name '*.png' -o -name '*.svg' \) 2>/dev/null | head -n 1 || true)"
[ -n "$found" ] || fail "icon '$icon' not in share/icons/hicolor/*/apps"
case "$found" in
  *.png)
    # A PNG must sit in the folder of its own size.
    size="$(file -b "$found" | sed -n 's/.* \([0-9]*\) x \([0-9]*\).*/\1x\2/p')"
    case "$found" in */hicolor/"$size"/apps/*) ;; *) fail "$found is $size" ;; esac ;;
esac

echo "installed: bin/xmlviewer, $(basename "$entry"), ${found#"$prefix"/}"
