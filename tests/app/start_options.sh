#!/usr/bin/env bash
# MurkwellGUI's command line answers before any window, with no display: --help and --version
# print and exit 0, an option it does not know prints the usage and exits 2.
#   start_options.sh MURKWELLGUI VERSION
set -uo pipefail
gui=$1 version=$2
failed=0
fail() { echo "start_options: $*"; failed=1; }
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

out=$("$gui" --help 2>/dev/null); code=$?
[ "$code" -eq 0 ] || fail "--help exited $code"
grep -q '^Usage: MurkwellGUI \[--\] \[FILE...\]$' <<<"$out" || fail "--help printed no usage: $out"
out=$("$gui" --version 2>/dev/null); code=$?
[ "$code" -eq 0 ] || fail "--version exited $code"
[ "$out" = "MurkwellGUI $version" ] || fail "--version printed: $out"
err=$("$gui" --no-such-option 2>&1 >/dev/null); code=$?
[ "$code" -eq 2 ] || fail "an unknown option exited $code"
grep -q '^MurkwellGUI: unknown option --no-such-option$' <<<"$err" || fail "an unknown option said: $err"
grep -q '^Usage: MurkwellGUI' <<<"$err" || fail "an unknown option printed no usage"
[ "$failed" -eq 0 ] && echo "start_options: --help, --version and an unknown option answered without a display"
exit "$failed"
