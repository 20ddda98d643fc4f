#!/usr/bin/env bash
# Checks an installed tree (a `cmake --install` prefix, or /usr of the unpacked .deb): each file a
# desktop and a Debian system need from the package is there, in its place, and valid.
# usage: check_files.sh PREFIX SOURCE_DIR VERSION
set -euo pipefail
prefix="$1"
source="$2"
version="$3"

fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || fail "$1 not found (Debian package $2)"; }
need desktop-file-validate desktop-file-utils
need appstreamcli appstream
need man man-db
need dpkg-parsechangelog dpkg-dev

[ -x "$prefix/bin/xmlviewer" ] || fail "bin/xmlviewer missing or not executable"

# --- Desktop entry ------------------------------------------------------------------------------
entry="$prefix/share/applications/xmlviewer.desktop"
[ -f "$entry" ] || fail "share/applications/xmlviewer.desktop missing"
desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key GenericName)" = "XML Editor" ] || fail "GenericName is '$(key GenericName)'"
[ "$(key Exec)" = "xmlviewer %f" ] || fail "Exec is '$(key Exec)'"
[ "$(key MimeType)" = "application/xml;text/xml;" ] || fail "MimeType is '$(key MimeType)'"

# --- Icons: the scalable one and a PNG of each size, each in the folder of its own size --------
icon="$(key Icon)"
[ -n "$icon" ] || fail "no Icon key"
apps="$prefix/share/icons/hicolor"
[ -f "$apps/scalable/apps/$icon.svg" ] || fail "hicolor/scalable/apps/$icon.svg missing"
for size in 16 22 24 32 48 64 128 256; do
  png="$apps/${size}x${size}/apps/$icon.png"
  [ -f "$png" ] || fail "hicolor/${size}x${size}/apps/$icon.png missing"
  described="$(file -b "$png")"
  case "$described" in
    "PNG image data, $size x $size, 8-bit/color RGBA"*) ;;
    *) fail "hicolor/${size}x${size}/apps/$icon.png is: $described" ;;
  esac
done

# --- AppStream metadata -------------------------------------------------------------------------
metainfo="$prefix/share/metainfo/example.tarvo.xmlviewer.metainfo.xml"
[ -f "$metainfo" ] || fail "share/metainfo/example.tarvo.xmlviewer.metainfo.xml missing"
# No network in the tests: the remote addresses (home page, screenshot) are not fetched.
appstreamcli validate --no-net "$metainfo" >/dev/null \
  || { appstreamcli validate --no-net "$metainfo" >&2; fail "appstreamcli validate rejects it"; }
grep -q "<launchable type=\"desktop-id\">$(basename "$entry")</launchable>" "$metainfo" \
  || fail "the metainfo does not launch $(basename "$entry")"
# The same MIME types as the desktop entry, so software centres offer it for the same files.
types="$(sed -n 's:.*<mediatype>\(.*\)</mediatype>.*:\1;:p' "$metainfo" | tr -d '\n')"
[ "$types" = "$(key MimeType)" ] || fail "metainfo media types '$types' differ from the entry's"
first_release="$(sed -n 's:.*<release version="\([^"]*\)".*:\1:p' "$metainfo" | head -n 1)"
[ "$first_release" = "$version" ] || fail "the metainfo's latest release is '$first_release', not $version"
# The screenshot is the one in docs/, at its size.
shot="$(sed -n 's:.*<image type="source" width="\([0-9]*\)" height="\([0-9]*\)">\(.*\)</image>.*:\1 \2 \3:p' "$metainfo")"
read -r width height url <<<"$shot"
[ -f "$source/docs/$(basename "$url")" ] || fail "the screenshot $url is not in docs/"
case "$(file -b "$source/docs/$(basename "$url")")" in
  "PNG image data, $width x $height,"*) ;;
  *) fail "docs/$(basename "$url") is not $width x $height" ;;
esac

# --- Manual page --------------------------------------------------------------------------------
page="$prefix/share/man/man1/xmlviewer.1.gz"
[ -f "$page" ] || fail "share/man/man1/xmlviewer.1.gz missing"
gzip -t "$page" || fail "$page is not a valid gzip file"
warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man reports: $warnings"
text="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null)"
grep -q "xmlviewer $version" <<<"$text" || fail "the manual page is not for version $version"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT "EXIT STATUS"; do
  grep -q "^$section\$" <<<"$text" || fail "the manual page has no $section section"
done
# The settings file it names is the one the program writes.
store="$source/components/settings/RegistryStore.cpp"
folder="$(sed -n 's:.*return config / "\([^"]*\)" / "\([^"]*\)";.*:\1/\2:p' "$store")"
[ -n "$folder" ] || fail "cannot find the settings file's name in $store"
grep -qF "\$XDG_CONFIG_HOME/$folder" <<<"$text" || fail "the manual page does not name \$XDG_CONFIG_HOME/$folder"

# --- Copyright and changelog --------------------------------------------------------------------
doc="$prefix/share/doc/xmlviewer"
[ -f "$doc/copyright" ] || fail "share/doc/xmlviewer/copyright missing"
head -n 1 "$doc/copyright" \
  | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  || fail "copyright is not in the machine-readable format"
# Both licences, each with its text: the project's (LICENSE) and the W3C test data's.
for files_license in "*|Expat" "tests/data/xmlconf/*|W3C"; do
  files="${files_license%|*}"
  license="${files_license#*|}"
  awk -v f="Files: $files" -v l="License: $license" \
    '$0 == f { inside = 1; next } inside && /^$/ { exit 1 } inside && $0 == l { found = 1; exit }
     END { exit !found }' "$doc/copyright" || fail "copyright does not give $files the $license licence"
  grep -qx "License: $license" "$doc/copyright" || fail "copyright has no $license licence text"
done
grep -qF "$(sed -n 5p "$source/LICENSE")" "$doc/copyright" || fail "copyright lacks LICENSE's text"
grep -qF "$(sed -n 3p "$source/tests/data/xmlconf/LICENSE-W3C-SOFTWARE.txt")" "$doc/copyright" \
  || fail "copyright lacks the W3C licence's text"

changelog="$doc/changelog.Debian.gz"
[ -f "$changelog" ] || fail "share/doc/xmlviewer/changelog.Debian.gz missing"
gzip -t "$changelog" || fail "$changelog is not a valid gzip file"
latest="$(zcat "$changelog" | dpkg-parsechangelog -l - -S Version)"
[ "${latest%-*}" = "$version" ] || fail "the changelog's latest entry is $latest, the program $version"

echo "installed: bin/xmlviewer, the desktop entry, icons (scalable, 16..256 px), metainfo," \
     "manual page, copyright, changelog ($latest)"
