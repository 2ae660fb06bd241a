#!/usr/bin/env bash
# The Debian package as cpack makes it from this build: every file a user needs in it, nothing
# of the tests or benchmarks, the libraries and the programs it runs among its dependencies;
# and what it installs checked by the desktop's and the service manager's own tools.
#   package_contents.sh BUILD_DIR
set -u
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is not installed (scripts/bootstrap installs it)"
        exit 77
    fi
done
work=$(mktemp -d /tmp/mw-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

if ! cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack could not make the package"
    exit 1
fi
deb=$(ls "$work"/out/murkwell_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { fail "no murkwell_<version>_amd64.deb in $(ls "$work/out")"; exit 1; }

contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/MurkwellGUI /usr/bin/murkwell /usr/bin/corbenix \
         /usr/share/man/man1/MurkwellGUI.1.gz /usr/share/man/man1/murkwell.1.gz /usr/share/man/man8/corbenix.8.gz \
         /usr/share/doc/murkwell/copyright /usr/share/doc/murkwell/changelog.gz \
         /usr/share/applications/murkwell.desktop /usr/share/icons/hicolor/scalable/apps/murkwell.svg \
         /usr/share/bash-completion/completions/murkwell /usr/share/bash-completion/completions/corbenix \
         /usr/lib/systemd/user/corbenix.service \
         /usr/lib/systemd/user/default.target.wants/corbenix.service; do
    grep -qx "$f" <<<"$contents" || fail "the package lacks $f"
done
# Nothing else: the programs, their pages, the package's documents, the entry, the icon, the
# completion and the unit.
extra=$(grep -v -e '/$' <<<"$contents" | grep -v -x -E '/usr/bin/(MurkwellGUI|murkwell|corbenix)|/usr/share/man/man[18]/[A-Za-z]+\.[18]\.gz|/usr/share/doc/murkwell/(copyright|changelog\.gz)|/usr/share/applications/murkwell\.desktop|/usr/share/icons/hicolor/scalable/apps/murkwell\.svg|/usr/share/bash-completion/completions/(murkwell|corbenix)|/usr/lib/systemd/user/(default\.target\.wants/)?corbenix\.service')
[ -z "$extra" ] || fail "the package holds more than a user needs: $(tr '\n' ' ' <<<"$extra")"
dpkg-deb -c "$deb" | grep -q 'default.target.wants/corbenix.service -> ../corbenix.service' ||
    fail "the unit is not enabled by a link beside it"

depends=$(dpkg-deb -f "$deb" Depends)
for p in fuse3 fuse2fs exfat-fuse ntfs-3g fusefat dosfstools exfatprogs e2fsprogs xdg-utils \
         libqt6widgets6 libqt6gui6 libqt6core6 libqt6svg6 libfuse3-3 libssl3 libbotan-2-19; do
    grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "Depends lacks $p: $depends"
done
for p in udisks2 gocryptfs fio xvfb libgtest-dev; do
    grep -qE "(^|, )$p( |,|$)" <<<"$depends" && fail "Depends names $p, which the program does not need"
done
[ "$(dpkg-deb -f "$deb" Package)" = murkwell ] || fail "the package is not named murkwell"
# Debian's own checks of a package find no error in it.
if command -v lintian >/dev/null; then
    lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
    status=$?
    said=$(grep -v 'running with root privileges' "$work/lintian.log")
    [ "$status" -eq 0 ] || fail "lintian found errors: $said"
    grep '^W:' <<<"$said" | sed 's/^/note: lintian: /'
else
    echo "note: lintian is not installed; the package was not checked by it"
fi

# What it installs, under a prefix of its own: the unit names corbenix where it is, and the
# service manager and the desktop find nothing to say about the unit and the entry.
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 || fail "cmake --install failed"
unit="$work/root/usr/lib/systemd/user/corbenix.service"
grep -qx 'ExecStart=/usr/bin/corbenix --foreground' "$unit" || fail "the unit does not start /usr/bin/corbenix: $(grep Exec "$unit")"
if command -v systemd-analyze >/dev/null; then
    # Verified as installed, but against the corbenix of this build (the unit names /usr/bin).
    mkdir -p "$work/run" && chmod 700 "$work/run"
    sed "s|/usr/bin/corbenix|$work/root/usr/bin/corbenix|" "$unit" >"$work/run/corbenix.service"
    said=$(cd "$work/run" && XDG_RUNTIME_DIR="$work/run" systemd-analyze verify --man=no --user "$work/run/corbenix.service" 2>&1)
    status=$?
    [ $status -eq 0 ] && [ -z "$said" ] || fail "systemd-analyze verify: $said"
else
    echo "note: systemd-analyze is not installed; the unit was not verified"
fi
if command -v desktop-file-validate >/dev/null; then
    said=$(desktop-file-validate "$work/root/usr/share/applications/murkwell.desktop" 2>&1)
    [ $? -eq 0 ] && [ -z "$said" ] || fail "desktop-file-validate: $said"
else
    echo "note: desktop-file-validate is not installed; the desktop entry was not validated"
fi
[ $failed -eq 0 ] && echo "the package holds what a user needs, and its unit and entry are sound: $(basename "$deb")"
exit $failed
