#!/usr/bin/env bash
# Builds the Debian package from the build folder (cpack), checks that each file lands in it
# (check_files.sh on the unpacked package), that the program is hardened as Debian builds it,
# and that lintian finds no error and no warning.
# usage: check_package.sh BUILD_DIR WORK_DIR SOURCE_DIR VERSION
set -euo pipefail
build="$1"
work="$2"
source="$3"
version="$4"

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v lintian >/dev/null || fail "lintian not found (Debian package lintian)"
command -v readelf >/dev/null || fail "readelf not found (Debian package binutils)"

mkdir -p "$work"
scratch="$(mktemp -d "$work/package.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -B "$scratch" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb="${debs[0]}"

# --- What lands -----------------------------------------------------------------------------------
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
"$(dirname "$0")/check_files.sh" "$root/usr" "$source" "$version"
package_version="$(dpkg-deb -f "$deb" Version)"
changelog_version="$(zcat "$root/usr/share/doc/xmlviewer/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)"
[ "$package_version" = "$changelog_version" ] \
  || fail "the package is $package_version, its changelog's latest entry $changelog_version"

# --- Hardening (what hardening-check looks for) ---------------------------------------------------
binary="$root/usr/bin/xmlviewer"
readelf -hW "$binary" | grep -q "Type: *DYN" || fail "not a position-independent executable"
readelf -lW "$binary" | grep -q "GNU_RELRO" || fail "no read-only relocations (relro)"
readelf -dW "$binary" | grep -Eq "BIND_NOW|FLAGS.* NOW" || fail "not bound at start (bindnow)"
symbols="$(readelf --dyn-syms -W "$binary")"
grep -q "__stack_chk_fail" <<<"$symbols" || fail "no stack protector"
grep -Eq "__[a-z_]+_chk(@|$| )" <<<"$symbols" || fail "no fortified C library calls"

# --- lintian --------------------------------------------------------------------------------------
# --pedantic shows the pedantic and informational notes too; only errors and warnings fail.
echo "lintian --pedantic --fail-on error,warning $(basename "$deb"):"
if ! lintian --pedantic --display-info --fail-on error,warning "$deb"; then
  fail "lintian reports errors or warnings"
fi
echo "package: $(basename "$deb"), lintian: no errors or warnings"
