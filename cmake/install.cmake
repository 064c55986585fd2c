# Installation and the Debian package. Included from the top level only when the
# window program is built.
include(GNUInstallDirs)

set(KP_ICON_THEME_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)

install(TARGETS kolvane-panel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/kolvane-panel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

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
set(CPACK_PACKAGE_VENDOR "Kolvane Panel developers")
set(CPACK_PACKAGE_CONTACT "Kolvane Panel developers")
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
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kolvane Panel developers")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A WebDriver build hands the page's token to any automation client, so it must
# never become a package. The check runs when cpack starts, which also catches a
# build folder whose CPack files date from an earlier configuration.
set(CPACK_KP_WEBDRIVER ${KP_WEBDRIVER})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_guard.cmake)
include(CPack)
