# Installation and the Debian package. Included from the top level only when the
# window program is built.
include(GNUInstallDirs)

set(KP_ICON_THEME_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
set(KP_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${KP_PROGRAM_NAME})
set(KP_MAINTAINER "Kolvane Panel developers <panel@kolvane.example>")
set(KP_HOMEPAGE "https://kolvane.example/panel/")

include(${CMAKE_CURRENT_LIST_DIR}/release_date.cmake)
kp_release_date(${PROJECT_SOURCE_DIR}/data/changelog ${PROJECT_VERSION} KP_RELEASE_DATE)

# AppStream 1.0 (Debian 13) wants the developer as <developer id><name>, and calls
# <developer_name> deprecated; 0.16 (Debian 12) knows only <developer_name>. The metadata is
# written for the release it is built on, as the package is; without the validator to ask,
# the current form.
set(KP_DEVELOPER_NAME "Kolvane Panel developers")
find_program(KP_APPSTREAMCLI appstreamcli)
set(KP_APPSTREAM_VERSION 1.0)
if(KP_APPSTREAMCLI)
  execute_process(COMMAND ${KP_APPSTREAMCLI} --version OUTPUT_VARIABLE appstream_version
                  ERROR_QUIET)
  if(appstream_version MATCHES "([0-9]+\\.[0-9]+)")
    set(KP_APPSTREAM_VERSION ${CMAKE_MATCH_1})
  endif()
endif()
if(KP_APPSTREAM_VERSION VERSION_LESS 1.0)
  set(KP_METAINFO_DEVELOPER "<developer_name>${KP_DEVELOPER_NAME}</developer_name>")
else()
  set(KP_METAINFO_DEVELOPER
      "<developer id=\"example.kolvane\">\n    <name>${KP_DEVELOPER_NAME}</name>\n  </developer>")
endif()

set(KP_DATA_OUT ${CMAKE_BINARY_DIR}/data)
set(KP_METAINFO ${KP_DATA_OUT}/${KP_APP_ID}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/data/${KP_APP_ID}.metainfo.xml.in ${KP_METAINFO} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/data/kolvane-panel.1.in ${KP_DATA_OUT}/kolvane-panel.1 @ONLY)

# Debian wants manual pages and changelogs compressed at the highest level and
# without a name or time stamp, so that the package builds the same each time.
function(kp_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${input} ${output}
    DEPENDS ${input} VERBATIM)
endfunction()
kp_gzip(${KP_DATA_OUT}/kolvane-panel.1 ${KP_DATA_OUT}/kolvane-panel.1.gz)
kp_gzip(${PROJECT_SOURCE_DIR}/data/changelog ${KP_DATA_OUT}/changelog.gz)
add_custom_target(kp_data ALL DEPENDS ${KP_DATA_OUT}/kolvane-panel.1.gz ${KP_DATA_OUT}/changelog.gz)

install(TARGETS kolvane-panel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/kolvane-panel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KP_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KP_DATA_OUT}/kolvane-panel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/data/copyright ${KP_DATA_OUT}/changelog.gz
        DESTINATION ${KP_DOC_DIR})

# Desktop notifications and the desktop entry find the icon by the program's name.
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.png
        DESTINATION ${KP_ICON_THEME_DIR}/512x512/apps
        RENAME kolvane-panel.png)
foreach(size 16 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/hicolor/${size}/kolvane-panel.png
          DESTINATION ${KP_ICON_THEME_DIR}/${size}x${size}/apps)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kolvane-panel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${KP_DEVELOPER_NAME})
set(CPACK_PACKAGE_CONTACT ${KP_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop panel for a Kolvane notification server")
# Lines stay under 80 columns, as the package tools show them unwrapped.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Kolvane Panel shows the messages of a Kolvane notification server in one"
  "window: as a feed of message cards or, in alert mode, one message at a"
  "time in large type, most severe first. It receives new messages in real"
  "time over the server's event stream and raises a desktop notification"
  "for each.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian's modes whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KP_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KP_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps adds the libraries the program links; these are what it needs
# without linking them: the certificate store that verifies the server, and the
# tools WebKit's sandbox starts the page's process with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, bubblewrap, xdg-dbus-proxy")
# Notifications go to the session bus; without one the panel works without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-dbus-session-bus | dbus-session-bus")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "notification-daemon")

# A WebDriver build hands the page's token to any automation client, so it must
# never become a package. The check runs when cpack starts, which also catches a
# build folder whose CPack files date from an earlier configuration.
set(CPACK_KP_WEBDRIVER ${KP_WEBDRIVER})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_guard.cmake)
include(CPack)
