#!/usr/bin/env bash
# Starts the real program on a small file in a virtual X server, waits for its window, takes a
# screenshot and closes it through File, Exit.
#   smoke.sh <xmlviewer binary> <work dir>
set -u

if [ $# -ne 2 ]; then
    echo "usage: $0 <xmlviewer binary> <work dir>" >&2
    exit 2
fi
bin=$(readlink -f "$1")
work=$(readlink -f "$2")
[ -x "$bin" ] || { echo "smoke: not an executable: $bin" >&2; exit 1; }
for tool in xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || { echo "smoke: $tool is not installed" >&2; exit 1; }
done

mkdir -p "$work"
dir=$(mktemp -d "$work/smoke.XXXXXX")
trap 'rm -rf "$dir"' EXIT
name=smoke.xml
cat > "$dir/$name" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<catalog name="smoke">
  <book id="1"><title>First</title></book>
  <book id="2"><title>Second</title></book>
</catalog>
XML

export XVIEW_BIN="$bin" XVIEW_FILE="$dir/$name" XVIEW_NAME="$name" XVIEW_SHOT="$work/smoke.png"
export XDG_CONFIG_HOME="$dir/config"
export XDG_STATE_HOME="$dir/state"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
    fail() { echo "smoke: $*" >&2; kill "$pid" 2>/dev/null; exit 1; }
    "$XVIEW_BIN" "$XVIEW_FILE" &
    pid=$!
    title="XML Viewer \\[$XVIEW_NAME\\]"
    wid=
    for _ in $(seq 1 60); do
        wid=$(xdotool search --name "^$title\$" 2>/dev/null | head -n 1)
        [ -n "$wid" ] && break
        kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window"
        sleep 0.5
    done
    [ -n "$wid" ] || fail "no window titled \"XML Viewer [$XVIEW_NAME]\" within 30 s"
    sleep 1
    import -window "$wid" "$XVIEW_SHOT" || fail "screenshot failed"

    # File, Exit: open the File menu with a click on the menu bar, then the access key of Exit.
    # On a busy machine the menu may not be open yet when the key arrives: then Escape and
    # try again.
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    for attempt in 1 2 3 4; do
        xdotool mousemove $((X + 15)) $((Y + 10)) click 1
        sleep $attempt
        xdotool key x
        for _ in $(seq 1 10); do
            kill -0 "$pid" 2>/dev/null || break 2
            sleep 0.5
        done
        xdotool key Escape
    done
    if kill -0 "$pid" 2>/dev/null; then
        fail "the window did not close through File, Exit in four tries"
    fi
    wait "$pid"
    code=$?
    [ "$code" -eq 0 ] || { echo "smoke: the program exited with code $code" >&2; exit 1; }
    settings="$XDG_CONFIG_HOME/tarvo-xmlviewer/settings.ini"
    grep -qF "$(dirname "$XVIEW_FILE")" "$settings" 2>/dev/null \
        || { echo "smoke: the folder of the opened file was not stored at exit ($settings)" >&2; exit 1; }
    echo "smoke: window \"XML Viewer [$XVIEW_NAME]\" shown, screenshot in $XVIEW_SHOT, closed"
'
