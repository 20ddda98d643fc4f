#!/usr/bin/env bash
# Takes the README's two screenshots in a virtual X server: the main window on a small catalog
# with an element's attribute selected, and the About box.
#   take-screenshots.sh <xmlviewer binary> <output folder>
# Needs xvfb-run, xdotool, xwininfo and ImageMagick; with openbox installed the windows get a
# frame and a title bar, without it they are taken bare.
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 <xmlviewer binary> <output folder>" >&2
    exit 2
fi
bin=$(readlink -f "$1")
out=$(readlink -f "$2")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/catalog.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<catalog name="Tarvo shop" updated="2026-12-01">
  <book id="bk101" lang="en">
    <author>Gambardella, Matthew</author>
    <title>XML Developer's Guide</title>
    <price currency="EUR">44.95</price>
  </book>
  <book id="bk102" lang="de">
    <author>Ralls, Kim</author>
    <title>Midnight Rain</title>
    <price currency="EUR">5.95</price>
  </book>
</catalog>
XML

export SHOT_BIN="$bin" SHOT_FILE="$work/catalog.xml" SHOT_OUT="$out" XDG_CONFIG_HOME="$work/config"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    set -u
    command -v openbox >/dev/null && { openbox >/dev/null 2>&1 & sleep 1; }
    "$SHOT_BIN" "$SHOT_FILE" >/dev/null 2>&1 &
    pid=$!
    trap "kill $pid 2>/dev/null" EXIT
    find_window() {
        for _ in $(seq 1 50); do
            id=$(xdotool search --name "$1" 2>/dev/null | head -n 1)
            [ -n "$id" ] && { echo "$id"; return; }
            sleep 0.2
        done
        echo "no window named $1" >&2; exit 1
    }
    # Client origin, size, and the frame (left, right, top, bottom) around it.
    measure() {
        read -r X Y W H <<<"$(xwininfo -id "$1" | awk "/Absolute upper-left X/{x=\$4}
            /Absolute upper-left Y/{y=\$4} /Width:/{w=\$2} /Height:/{h=\$2} END{print x, y, w, h}")"
        read -r FL FR FT FB <<<"$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null \
            | sed -n "s/.*= *//p" | tr -d ,)"
        FL=${FL:-0} FR=${FR:-0} FT=${FT:-0} FB=${FB:-0}
    }
    snap() {
        import -window root "$SHOT_OUT/.root.png"
        convert "$SHOT_OUT/.root.png" -crop $((W + FL + FR))x$((H + FT + FB))+$((X - FL))+$((Y - FT)) \
            +repage "$SHOT_OUT/$1"
        rm -f "$SHOT_OUT/.root.png"
    }

    main=$(find_window "XML Viewer")
    xdotool windowmove "$main" 60 40; sleep 0.5
    measure "$main"
    # Menu bar 19 pixels, tree rows 34: expand the root and the first book, select the book,
    # then its first attribute.
    xdotool mousemove $((X + 11)) $((Y + 48)) click 1; sleep 0.3
    xdotool mousemove $((X + 31)) $((Y + 116)) click 1; sleep 0.3
    xdotool mousemove $((X + 90)) $((Y + 116)) click 1; sleep 0.5
    xdotool mousemove $((X + 230)) $((Y + 78)) click 1; sleep 0.5
    xdotool mousemove $((X + 600)) $((Y + 400)); sleep 0.3
    snap screenshot-main.png

    xdotool mousemove $((X + 58)) $((Y + 8)) click 1; sleep 0.5
    xdotool key Down Return
    about=$(find_window "About")
    sleep 1
    measure "$about"
    xdotool mousemove $((X + 430)) $((Y + 10)); sleep 0.5
    snap screenshot-about.png
    xdotool key Return
'
ls -l "$out"/screenshot-main.png "$out"/screenshot-about.png
