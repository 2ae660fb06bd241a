#!/usr/bin/env bash
# The windows as a window manager shows them, on a real X server: their names exactly as the
# program gives them (no application name added), the main window's designed size as its
# outer size, and the box that says the program cannot start in the middle of the screen.
# A file named on the command line is asked for in the password dialog.
#   x_window_titles.sh MURKWELLGUI CORBENIX
set -u
gui=$1
corbenix=$2
for tool in xvfb-run openbox xdotool xprop xwininfo; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (scripts/bootstrap installs it)"
        exit 77
    fi
done
if [ -z "${MURKWELL_IN_XVFB:-}" ]; then
    export MURKWELL_IN_XVFB=1
    exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
unset QT_QPA_PLATFORM
failed=0
fail() { echo "FAILED: $*"; failed=1; }
names() { xwininfo -root -tree | grep -o '"[^"]*"' | tr -d '"'; }
waitFor() { # a visible window named exactly $1
    for _ in $(seq 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.05
    done
    return 1
}
# Outer width, height and the centre of a window: its own geometry and the frame around it.
outer() {
    local id=$1 x y w h l r t b
    read -r l r t b < <(xprop -id "$id" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
    x=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {print $NF}')
    y=$(xwininfo -id "$id" | awk '/Absolute upper-left Y/ {print $NF}')
    w=$(xwininfo -id "$id" | awk '/Width:/ {print $NF}')
    h=$(xwininfo -id "$id" | awk '/Height:/ {print $NF}')
    echo "$((w + l + r)) $((h + t + b)) $((x - l + (w + l + r) / 2)) $((y - t + (h + t + b) / 2))"
}

root=$(mktemp -d /tmp/mw-x-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; MURKWELL_ROOT=$root/machine "$corbenix" stop >/dev/null 2>&1; rm -rf "$root"' EXIT
openbox >/dev/null 2>&1 &
sleep 0.5

# Without a driver: one box, in the middle of the screen.
export MURKWELL_ROOT=$root/none
mkdir -p "$MURKWELL_ROOT"
"$gui" >/dev/null 2>&1 &
gui1=$!
if box=$(waitFor "Error"); then
    sleep 0.3
    read -r w h cx cy < <(outer "$box")
    [ $((cx > 512 ? cx - 512 : 512 - cx)) -le 24 ] && [ $((cy > 384 ? cy - 384 : 384 - cy)) -le 24 ] ||
        fail "the box that says the program cannot start stands at centre $cx,$cy, not in the middle of 1024x768"
else
    fail "no window named \"Error\" (the names: $(names | sort -u | tr '\n' '|'))"
fi
kill $gui1 2>/dev/null; wait $gui1 2>/dev/null

# With a driver: the main window and the About box.
export MURKWELL_ROOT=$root/machine
"$corbenix" install >/dev/null && "$corbenix" start >/dev/null || fail "the driver did not start"
"$gui" >/dev/null 2>&1 &
if main=$(waitFor "MurkwellGUI"); then
    sleep 0.5
    read -r w h cx cy < <(outer "$main")
    [ "$w" -eq 334 ] && [ "$h" -eq 206 ] || fail "the main window is ${w}x${h} outside, not 334x206"
    xdotool key --window "$main" alt+h && sleep 0.3 && xdotool key Return
    waitFor "About MurkwellGUI" >/dev/null || fail "no window named \"About MurkwellGUI\""
else
    fail "no window named \"MurkwellGUI\""
fi
# A volume file named on the command line (the desktop entry's "Open with"): the password
# dialog asks for it once the window is up.
: > "$root/given.vol"
"$gui" "$root/given.vol" >/dev/null 2>&1 &
gui3=$!
waitFor "Murkwell Password" >/dev/null ||
    fail "MurkwellGUI FILE showed no window named \"Murkwell Password\" (the names: $(names | sort -u | tr '\n' '|'))"
kill $gui3 2>/dev/null; wait $gui3 2>/dev/null
if names | grep -q ' — '; then
    fail "a window's name has the application's name added: $(names | grep ' — ' | head -1)"
fi
[ $failed -eq 0 ] && echo "every window as the program names it"
exit $failed
