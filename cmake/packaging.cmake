# The Debian package, made by `cpack -G DEB` in a build folder configured with
# OVENNA_DEBIAN_LAYOUT=ON (scripts/package.sh does both): the program in /usr/bin, the page in
# /usr/share/ovenna-local-streamer/web (where the program looks for it when no web/ lies beside
# it), a systemd user unit, the README, copyright and changelog in /usr/share/doc.
set(ovenna_package ovenna-local-streamer)
set(ovenna_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ovenna_package})

install(DIRECTORY web/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${ovenna_package}/web)
install(FILES packaging/ovenna-local-streamer.service DESTINATION lib/systemd/user)
install(FILES README.md packaging/copyright DESTINATION ${ovenna_doc_dir})
# Debian wants the changelog compressed to the maximum, without a name or time in its header.
execute_process(COMMAND gzip -9 -n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${ovenna_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ovenna_package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ovenna Local Streamer developers <local-streamer@ovenna.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serves your own music and videos to the Ovenna web app")
# CPack puts the summary on the first line and indents each line of the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A small service that runs on your computer beside the hosted Ovenna web
application. The application, open in a browser on this computer or on another
device of your home network, lists and plays your own music and videos
straight from your disk; your files never leave the computer.
.
Each user turns the service on for themselves with
systemctl --user enable --now ovenna-local-streamer")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binary (dpkg-shlibdeps); FFmpeg is found at start-up and only MKV
# and Voice Sync work need it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ffmpeg)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
