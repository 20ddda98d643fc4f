#!/usr/bin/env bash
# Installs what is missing, builds, and starts the viewer, optionally on a file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "xmlviewer: no display found (DISPLAY is not set). Start it from a desktop session," >&2
  echo "or under a virtual X server: xvfb-run $root/build/bin/xmlviewer [FILE]" >&2
  exit 1
fi
exec "$root/build/bin/xmlviewer" "$@"
