#!/usr/bin/env bash
# The service's layers include downwards only: a file of one layer includes headers of its own
# layer and of those below it, never of one above; and no layer includes the client's Win32
# layer (platform/emulated/), which the service never links. Beneath them all, the emulated
# machine (platform/machine/, murkwell_machine) includes only its own headers and base/: none
# of the Win32 layer above it. Prints every include that climbs, and fails if there is one.
#   layers.sh DRIVER_FOLDER [MACHINE_FOLDER]
set -euo pipefail
driver=$1
machine=${2:-}
# Lowest first, as driver/CMakeLists.txt builds them.
layers=(system volume io reencrypt plaintext folders devices away server service)
rank() {
    local i
    for i in "${!layers[@]}"; do
        [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
    done
    echo -1
}
found=0
for layer in "${layers[@]}"; do
    own=$(rank "$layer")
    [ -d "$driver/$layer" ] || { echo "layers: $driver/$layer is missing"; found=1; continue; }
    while IFS= read -r hit; do
        file=${hit%%:*}
        included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$hit")
        case "$included" in
        driver/*/*)
            target=${included#driver/}
            target=${target%%/*}
            if [ "$(rank "$target")" -gt "$own" ] || [ "$(rank "$target")" -lt 0 ]; then
                echo "layers: $file ($layer) includes $included, of the layer above it: $target"
                found=1
            fi
            ;;
        driver/*)
            echo "layers: $file ($layer) includes $included, which is in no layer"
            found=1
            ;;
        platform/emulated/*)
            echo "layers: $file ($layer) includes $included, of the client's Win32 layer"
            found=1
            ;;
        esac
    done < <(grep -H -E '^#include "(driver|platform)/' "$driver/$layer"/*.h "$driver/$layer"/*.cpp || true)
done
if [ -n "$machine" ]; then
    while IFS= read -r hit; do
        file=${hit%%:*}
        included=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"$hit")
        case "$included" in
        platform/machine/* | base/*) ;;
        *)
            echo "layers: $file (the machine) includes $included, of a layer above it"
            found=1
            ;;
        esac
    done < <(grep -H -E '^#include "' "$machine"/*.h "$machine"/*.cpp || true)
fi
# The program itself sits on top of all of them.
[ "$found" -eq 0 ] && echo "layers: every include of the service runs downwards"
exit "$found"
