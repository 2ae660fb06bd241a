#!/usr/bin/env bash
# The package as a user's machine gets it, run as root on a machine it may change (CI's), by
# the very lines of the README's "Installing" block: its root steps (the build, the package,
# apt) taken twice, which must change nothing the second time, then its user's steps by a
# throwaway ordinary user (the service started by hand, as where there is no systemd); a
# volume made, mounted, shown where the file manager lists it and dismounted, then the package
# removed and nothing of it left, while the user's volume file and machine folder stay.
#   install_cycle.sh BUILD_DIR   (from the top of the tree, whose build/ the README names)
set -u
build=$1
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: installs a package into the system, which needs root"
    exit 77
fi
if dpkg-query -W -f='${Status}' murkwell 2>/dev/null | grep -q 'install ok installed'; then
    echo "FAILED: murkwell is installed on this machine already; the cycle would remove it"
    exit 1
fi
work=$(mktemp -d /tmp/mw-cycle-XXXXXX)
chmod 755 "$work"
user=mwcycle$$
failed=0
fail() { echo "FAILED: $*"; failed=1; }
cleanup() {
    [ -n "${home:-}" ] && setpriv --reuid="$user" --regid="$user" --clear-groups env -i HOME="$home" PATH=/usr/bin:/bin \
        corbenix stop --force >/dev/null 2>&1
    dpkg-query -W murkwell >/dev/null 2>&1 && apt-get remove -y -qq --purge murkwell >/dev/null 2>&1
    id "$user" >/dev/null 2>&1 && userdel -r "$user" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups env -i HOME="$home" PATH=/usr/bin:/bin "$@"; }

# The README's block: root's steps up to the first one each user takes, then that user's.
readme=$(dirname "$0")/../../README.md
awk '/^## Installing/ { inside = 1 } inside && /^```sh/ { block = 1; next } block && /^```/ { exit } block { print }' \
    "$readme" >"$work/steps.sh"
sed -n '/# 6\. each user/,$p' "$work/steps.sh" >"$work/user-steps.sh"
sed '/# 6\. each user/,$d' "$work/steps.sh" >"$work/root-steps.sh"
grep -q 'apt-get install' "$work/root-steps.sh" && grep -q 'corbenix start' "$work/user-steps.sh" ||
    { cat "$work/steps.sh"; fail "the README's Installing block is not where this expects it"; exit 1; }
export DEBIAN_FRONTEND=noninteractive
lines=()
for round in first second; do
    bash -e "$work/root-steps.sh" >"$work/root-$round.log" 2>&1 ||
        { cat "$work/root-$round.log"; fail "the README's root steps failed, the $round time"; exit 1; }
    lines+=("$(grep -cx user_allow_other /etc/fuse.conf)")
done
[ "${lines[0]}" -ge 1 ] && [ "${lines[0]}" = "${lines[1]}" ] ||
    fail "/etc/fuse.conf had user_allow_other ${lines[0]} times after the steps, then ${lines[1]} times"
deb=$(ls "$build"/murkwell_*_amd64.deb | head -1)
dpkg-query -W -f='${Status}' murkwell 2>/dev/null | grep -q 'install ok installed' || { fail "the steps left murkwell uninstalled"; exit 1; }
files=$(dpkg -L murkwell | while read -r f; do [ -d "$f" ] || echo "$f"; done)
echo "installed $(basename "$deb") by the README's steps, twice: $(wc -l <<<"$files") files"

useradd --create-home --home-dir "$work/home" --shell /bin/bash "$user" || { fail "useradd $user"; exit 1; }
home=$work/home
as_user bash -e "$work/user-steps.sh" >"$work/user.log" 2>&1 || { cat "$work/user.log"; fail "the README's steps as $user"; }
grep -q 'For this user on this machine' "$work/user.log" || { cat "$work/user.log"; fail "murkwell doctor said nothing"; }
# The tool's version, and the driver's as the installed service answers it.
version=$(as_user murkwell version 2>&1) || fail "murkwell version: $version"
grep -q '^murkwell [0-9]' <<<"$version" || fail "murkwell version printed: $version"
printf 'cycle-password-1234\n' | as_user murkwell create "$home/cycle.vol" --size 32M --format ext4 --label CYCLE \
    --quick --password-stdin --letter K --yes >"$work/create.log" 2>&1 || { cat "$work/create.log"; fail "murkwell create"; }
listed=$(as_user murkwell list 2>&1)
folder=$(sed -n 's/.* at \(\/.*\)$/\1/p' <<<"$listed" | head -1)
case "$folder" in
    "$home/Murkwell/CYCLE (K)" | /media/*) ;;
    *) fail "murkwell list shows K: at \"$folder\", not where the desktop lists it: $listed" ;;
esac
echo "written through the drive" | as_user tee "$home/.local/state/murkwell/drives/K/note" >/dev/null ||
    fail "cannot write through drives/K"
[ "$(as_user cat "$folder/note" 2>&1)" = "written through the drive" ] || fail "the shown folder does not hold what drives/K got"
if command -v gio >/dev/null; then
    as_user gio mount -l 2>/dev/null | grep -qF "$(basename "$folder")" || fail "gio mount -l does not list $folder"
fi
as_user murkwell dismount K || fail "murkwell dismount K"
[ ! -e "$folder" ] || fail "$folder is still there after the dismount"
# Removed while the user's service runs with a drive mounted and a file open on it: the
# service is stopped first, what was written is kept, and nothing of it stays mounted.
printf 'cycle-password-1234\n' | as_user murkwell mount "$home/cycle.vol" --password-stdin --letter K >/dev/null 2>&1 ||
    fail "murkwell mount again"
drive=$home/.local/state/murkwell/drives/K
echo "written and closed" | as_user tee "$drive/closed.txt" >/dev/null || fail "cannot write closed.txt"
as_user bash -c "exec 3>'$drive/held.txt'; printf 'written, still open' >&3; echo held; exec sleep 60" >"$work/held.log" &
holder=$!
for _ in $(seq 50); do grep -q held "$work/held.log" && break; sleep 0.1; done

apt-get remove -y -qq --purge murkwell >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get remove murkwell failed"; }
grep -q "stopping the corbenix service of $user" "$work/apt.log" || fail "the removal did not stop $user's service: $(cat "$work/apt.log")"
grep -q "stopped the corbenix service of $user" "$work/apt.log" || fail "the removal did not say it stopped $user's service: $(cat "$work/apt.log")"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
# What was written is in the volume: the programs of the tree it was built from read it back
# (copied where the user may run them).
built=$work/bin
mkdir -p "$built/driver" "$built/cli"
cp "$build/driver/corbenix" "$built/driver/" && cp "$build/cli/murkwell" "$built/cli/" && chmod -R a+rX "$built"
check=$home/check
as_user env MURKWELL_ROOT="$check" "$built/driver/corbenix" install >/dev/null &&
    as_user env MURKWELL_ROOT="$check" "$built/driver/corbenix" start >/dev/null ||
    fail "the built corbenix did not start to look at the volume"
printf 'cycle-password-1234\n' | as_user env MURKWELL_ROOT="$check" "$built/cli/murkwell" mount "$home/cycle.vol" \
    --password-stdin --letter K >/dev/null 2>&1 || fail "the volume did not mount after the removal"
[ "$(as_user cat "$check/drives/K/closed.txt" 2>&1)" = "written and closed" ] ||
    fail "closed.txt after the removal: $(as_user cat "$check/drives/K/closed.txt" 2>&1)"
[ "$(as_user cat "$check/drives/K/held.txt" 2>&1)" = "written, still open" ] ||
    fail "held.txt after the removal: $(as_user cat "$check/drives/K/held.txt" 2>&1)"
as_user env MURKWELL_ROOT="$check" "$built/driver/corbenix" stop >/dev/null || fail "the built corbenix did not stop"
for proc in /proc/[0-9]*; do
    case $(readlink "$proc/exe" 2>/dev/null) in
    /usr/bin/corbenix*) fail "a corbenix ($proc) still runs after the removal" ;;
    esac
done
grep -qF "$work/" /proc/self/mountinfo && fail "something of $user's stays mounted: $(grep -F "$work/" /proc/self/mountinfo)"
dpkg-query -W -f='${Status}' murkwell 2>/dev/null | grep -q 'install ok installed' && fail "murkwell is still installed"
while read -r f; do
    [ -e "$f" ] || [ -L "$f" ] && fail "$f was left behind by the removal"
done <<<"$files"
[ -f "$home/cycle.vol" ] || fail "the removal took the user's volume file"
[ -f "$home/.local/state/murkwell/registry.reg" ] || fail "the removal took the user's machine folder"
[ $failed -eq 0 ] && echo "installed, used by $user, removed: nothing of the package is left, the user's files are"
exit $failed
