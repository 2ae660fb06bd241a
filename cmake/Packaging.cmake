# The Debian package: cpack -G DEB in the build folder (or: cmake --build build --target package)
# makes murkwell_<version>_amd64.deb of what cmake --install installs, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murkwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "MurkwellGUI")
set(CPACK_PACKAGE_CONTACT "MurkwellGUI maintainers <maintainers@users.noreply.c-seed-65162734.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "encrypted volume files: mount, dismount and create them")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "MurkwellGUI lists the volumes that its encryption driver serves as drive\n"
    "letters, mounts volume files (cipher, one password or 64, drive letter,\n"
    "read-only, as CD), dismounts them, creates new volumes and shows their\n"
    "properties; murkwell does the same at a terminal. A volume's keys are the\n"
    "leading bytes of one plain digest of each password, so the same files open\n"
    "with Linux's own disk-encryption tools. The driver service, corbenix, starts\n"
    "at each user's login and shows every mounted drive where the desktop's file\n"
    "manager lists it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (Qt 6, libfuse3, OpenSSL, Botan, the C++ runtime) are read
# from the programs themselves; the programs they run are listed: FUSE's mount helper, the
# file systems' FUSE helpers, their mkfs and checks, and the opener of folders.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fuse3, fuse2fs, exfat-fuse, ntfs-3g, fusefat, dosfstools, exfatprogs, e2fsprogs, xdg-utils")
# Used where it is there, never needed: the desktop's disk service, which gives an ordinary
# user's drives the kernel's own file systems (asked over D-Bus through libsystemd's sd-bus,
# which the service links).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "udisks2")
# On removal every user's running service is stopped first (cmake/debian/prerm).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
