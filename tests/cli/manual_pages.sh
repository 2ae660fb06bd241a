#!/usr/bin/env bash
# The manual pages as man shows them (no warning from groff, the program's version in their
# footer, each naming the others), and the completion of murkwell's commands and options.
#   manual_pages.sh VERSION COMPLETION PAGE...
set -u
version=$1
completion=$2
shift 2
failed=0
fail() { echo "FAILED: $*"; failed=1; }
command -v groff >/dev/null || { echo "SKIPPED: groff is not installed"; exit 77; }
for page in "$@"; do
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
    head -1 "$page" | grep -q "MurkwellGUI $version" || fail "$page: its footer does not carry version $version"
    for other in murkwell MurkwellGUI corbenix; do
        case $(basename "$page") in "$other".*) continue ;; esac
        grep -q "^\.BR $other (" "$page" || fail "$page: does not name $other under SEE ALSO"
    done
done
grep -q "XDG_STATE_HOME" "$1" && grep -q "MURKWELL_SERVICE_TIMEOUT" "$1" ||
    fail "$1: ENVIRONMENT does not name XDG_STATE_HOME and MURKWELL_SERVICE_TIMEOUT"
complete_words() { # the completions of the words given
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _murkwell; echo "${COMPREPLY[*]}"' \
        _ "$completion" "$@"
}
[ "$(complete_words murkwell fo)" = "format" ] || fail "murkwell fo<Tab> gives \"$(complete_words murkwell fo)\""
[ "$(complete_words murkwell create x.vol --for)" = "--format" ] || fail "create's --format is not completed"
[ "$(complete_words murkwell mount x.vol --cipher Tw)" = "TwoFish" ] || fail "--cipher's values are not completed"
# The mounted drives' letters, as the tool lists them (a stand-in for it here, with D: and K:).
stand_in=$(mktemp -d)
trap 'rm -rf "$stand_in"' EXIT
printf '#!/bin/sh\necho '"'"'[{"drive": "D", "readOnly": false},\n {"drive": "K", "readOnly": true}]'"'"'\n' >"$stand_in/murkwell"
chmod +x "$stand_in/murkwell"
drives() { PATH="$stand_in:$PATH" complete_words "$@"; }
[ "$(drives murkwell info '')" = "D K" ] || fail "info does not complete the mounted letters: \"$(drives murkwell info '')\""
[ "$(drives murkwell check K)" = "K" ] || fail "check does not complete a mounted letter"
[ "$(cd "$stand_in" && drives murkwell dismount --a)" = "--all" ] || fail "dismount's --all is not completed"
[ "$(cd "$stand_in" && drives murkwell dismount D)" = "D" ] || fail "dismount does not complete a mounted letter"
corbenix_completion="$(dirname "$completion")/../driver/corbenix.bash-completion"
corbenix_words=$(bash -c 'source "$1"; COMP_WORDS=(corbenix st); COMP_CWORD=1; _corbenix; echo "${COMPREPLY[*]}"' _ "$corbenix_completion")
[ "$corbenix_words" = "start stop status" ] || fail "corbenix st<Tab> gives \"$corbenix_words\""
[ $failed -eq 0 ] && echo "every page and completion as it should be"
exit $failed
