# How the programs' documents are installed, as Debian has them: manual pages compressed
# (gzip -n, so that the same page makes the same bytes), and the package's copyright and
# changelog in /usr/share/doc/murkwell.
include(GNUInstallDirs)
find_program(MURKWELL_GZIP gzip REQUIRED)

# Installs the page that `page` (a file in the build folder, "murkwell.1") is, compressed, in
# the manual's section `section`.
function(murkwell_install_manual_page page section)
    get_filename_component(name "${page}" NAME)
    set(compressed "${page}.gz")
    add_custom_command(OUTPUT "${compressed}"
                       COMMAND ${MURKWELL_GZIP} -9 -n -c "${page}" > "${compressed}"
                       DEPENDS "${page}" VERBATIM)
    add_custom_target("manual_page_${name}" ALL DEPENDS "${compressed}")
    install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()

# The package's own documents: who holds its copyright, and its changes.
function(murkwell_install_package_docs)
    set(docs "${PROJECT_BINARY_DIR}/package-docs")
    string(TIMESTAMP MURKWELL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file("${PROJECT_SOURCE_DIR}/cmake/changelog.in" "${docs}/changelog" @ONLY)
    add_custom_command(OUTPUT "${docs}/changelog.gz"
                       COMMAND ${MURKWELL_GZIP} -9 -n -c "${docs}/changelog" > "${docs}/changelog.gz"
                       DEPENDS "${docs}/changelog" VERBATIM)
    add_custom_target(package_changelog ALL DEPENDS "${docs}/changelog.gz")
    install(FILES "${PROJECT_SOURCE_DIR}/cmake/copyright" "${docs}/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/murkwell")
endfunction()
