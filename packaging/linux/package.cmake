# The Linux installation tree and its Debian package.
#
#   cmake --install build --prefix <dir>     bin/tarnwick, share/tarnwick/offline_worker.py, the desktop entry, the
#                                            AppStream metainfo and the icons in the hicolor theme
#   cpack --config build/CPackConfig.cmake   tarnwick_<version>_<arch>.deb with the same tree under /usr
#
# The installed binary finds its speech worker script in ../share/tarnwick next to its bin folder. The package's
# Depends are computed by dpkg-shlibdeps from the libraries the binary links, plus what the offline engine needs at
# run time: python3 and python3-venv, for the offline engine's Python speech runtime.
# Packages: dpkg-dev (dpkg-shlibdeps).
include(GNUInstallDirs)

set(TARNWICK_APP_ID "app.tarnwick.Tarnwick")
set(TARNWICK_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/scripts/offline_worker.py DESTINATION ${CMAKE_INSTALL_DATADIR}/tarnwick)
install(FILES ${TARNWICK_PACKAGING_DIR}/${TARNWICK_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The release listed in the metainfo is the application's own version.
configure_file(${TARNWICK_PACKAGING_DIR}/${TARNWICK_APP_ID}.metainfo.xml
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/${TARNWICK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${TARNWICK_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon theme takes the PNGs the page already uses, each under its own size, named after the application id.
foreach(icon_size 192 512)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/images/logo_${icon_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}x${icon_size}/apps
          RENAME ${TARNWICK_APP_ID}.png)
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tarnwick")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick maintainers <maintainers@tarnwick.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Push-to-talk voice dictation")
set(CPACK_PACKAGE_DESCRIPTION
    "Hold the hotkey anywhere, speak, let go: the clip is transcribed, cleaned up and pasted into the focused\n\
application. Transcription runs through a cloud service with your own API key or offline on this computer.\n\
Settings, history and updates live in a page Tarnwick serves on 127.0.0.1.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Only the run-time tree: a RelWithDebInfo build would otherwise ship its debug information.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarnwick.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps' result is appended to these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-venv, wl-clipboard")
# Paste in a Wayland session: wl-copy (above) puts the text where native applications read it; wtype posts the
# paste keys on compositors with a virtual-keyboard protocol (sway, Hyprland, labwc). Without wtype the text stays on
# the clipboard for Ctrl+V.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wtype")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
