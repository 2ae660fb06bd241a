#!/usr/bin/env bash
# The lock order of the service is kept by the compiler: each fault below, put into a copy of
# the real source, must stop clang's build of it with the thread-safety analysis's own words,
# while the source as it stands builds. The copies are compiled as the build compiles the
# originals (its compile_commands.json), with -fsyntax-only.
#   lock_order_fault.sh SOURCE_FOLDER CLANG_BUILD_FOLDER
set -euo pipefail
src=$1
build=$2
commands=$build/compile_commands.json
[ -f "$commands" ] || { echo "lock order: no $commands (a clang build with CMAKE_EXPORT_COMPILE_COMMANDS)"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The build's command for one source, made to compile `copy` in its place and stop after the
# analysis.
compile() {
    local file=$1 copy=$2 command
    command=$(grep -F "\"command\": " "$commands" | grep -F -- "-c $src/$file\"" | head -n 1 |
        sed -E 's/^ *"command": "(.*)",?$/\1/; s/\\"/"/g')
    [ -n "$command" ] || { echo "lock order: $file is not in $commands"; return 2; }
    command=${command%" -c $src/$file"}
    command=$(sed -E 's/ -o [^ ]+//; s/ -MD -MT [^ ]+ -MF [^ ]+//' <<<"$command")
    (cd "$build" && eval "$command -fsyntax-only -I$src/$(dirname "$file") -c $copy")
}

failed=0
# file | the line before which the fault goes (its first one) | the fault | what the analysis says
faults=(
    "driver/folders/RoomWatch.cpp|        lock.unlock();|        tell(); // the devices told with the watch's lock held|cannot call function 'tell' while mutex 'm_mutex' is held"
    "driver/folders/DriveFolders.cpp|        drive.doingSince = std::chrono::steady_clock::now();|        tellRoomChanged(); // the devices asked with the folders' lock held|cannot call function 'tellRoomChanged' while mutex 'm_mutex' is held"
    "driver/devices/Devices.cpp|    if (pending.folder) {|    m_changed = true; // without the devices' lock|writing variable 'm_changed' requires holding mutex 'm_mutex'"
)
for fault in "${faults[@]}"; do
    IFS='|' read -r file before inserted expected <<<"$fault"
    clean=$scratch/clean-$(basename "$file")
    copy=$scratch/fault-$(basename "$file")
    cp "$src/$file" "$clean"
    if ! compile "$file" "$clean" >"$scratch/out" 2>&1; then
        echo "lock order: $file as it stands does not build under the analysis:"
        cat "$scratch/out"
        failed=1
        continue
    fi
    awk -v before="$before" -v fault="$inserted" '
        !done && $0 == before { print fault; done = 1 }
        { print }
        END { if (!done) exit 3 }' "$src/$file" >"$copy" || {
        echo "lock order: '$before' is no longer in $file: the fault has no place"
        failed=1
        continue
    }
    if compile "$file" "$copy" >"$scratch/out" 2>&1; then
        echo "lock order: $file built with a lock-order fault in it: $inserted"
        failed=1
    elif [ "$(grep -c 'error:' "$scratch/out")" -ne 1 ] || ! grep -qF "$expected" "$scratch/out"; then
        echo "lock order: $file failed with the fault, but not for it alone; wanted: $expected"
        cat "$scratch/out"
        failed=1
    else
        echo "lock order: $file with the fault does not build: $expected"
    fi
done
exit "$failed"
