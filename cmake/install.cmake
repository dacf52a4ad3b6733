# Linux installation of the desktop application: the executable, its freedesktop menu entry and
# its hicolor icons, and the Debian package that cpack builds from the same rules.
#
# Included from apps/quorvane/backend/app/CMakeLists.txt once the `quorvane` target exists.
include(GNUInstallDirs)

# The application identifier: the GTK application id, the .desktop file's name and the icon
# name the window asks the icon theme for. It must agree with `bundle_identifier`.
set(QV_APP_ID "com.brelloway.quorvane")
set(QV_PRODUCT_NAME "Quorvane")
file(READ ${CMAKE_SOURCE_DIR}/apps/quorvane/backend/app/app_context.hpp context_header)
if(NOT context_header MATCHES "bundle_identifier = \"${QV_APP_ID}\"")
    message(FATAL_ERROR "cmake/install.cmake names the application ${QV_APP_ID}, "
        "but app_context.hpp's bundle_identifier differs; make them agree")
endif()

# GTK names the window's X11 class after the program (its file name), so the desktop groups the
# window under the menu entry that starts it.
set(QV_WM_CLASS quorvane)
get_target_property(qv_program_name quorvane OUTPUT_NAME)
if(qv_program_name AND NOT qv_program_name STREQUAL QV_WM_CLASS)
    message(FATAL_ERROR "the program is named ${qv_program_name}, but the menu entry's "
        "StartupWMClass is ${QV_WM_CLASS}; make them agree")
endif()

set(qv_icons ${CMAKE_SOURCE_DIR}/apps/quorvane/backend/icons)
set(qv_desktop_file ${CMAKE_BINARY_DIR}/packaging/${QV_APP_ID}.desktop)
configure_file(${CMAKE_SOURCE_DIR}/apps/quorvane/backend/linux/app.desktop.in
    ${qv_desktop_file} @ONLY)

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT quorvane)
install(FILES ${qv_desktop_file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT quorvane)
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
    string(REPLACE ":" ";" icon "${icon}")
    list(GET icon 0 icon_file)
    list(GET icon 1 icon_size)
    install(FILES ${qv_icons}/${icon_file}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}/apps
        RENAME ${QV_APP_ID}.png COMPONENT quorvane)
endforeach()
install(FILES ${qv_icons}/source.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${QV_APP_ID}.svg COMPONENT quorvane)

# cpack -G DEB (run in the build folder): one package, quorvane_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VENDOR "Brelloway")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop OPC UA client and simulated OPC UA server")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Connects to an OPC UA server, lists and polls its variables and writes new values, or runs "
    "its own OPC UA server with simulated reactor and boiler variables. Keeps a communication "
    "log that can be filtered, copied and exported as CSV.")
set(CPACK_PACKAGE_CONTACT "Quorvane developers <quorvane@brelloway.invalid>" CACHE STRING
    "The Debian package's maintainer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL quorvane)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvane.invalid")
# The libraries' packages (GTK 4, WebKitGTK 6.0, brotli, curl, sodium, ...) are found from the
# executable's dynamic links by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme")
include(CPack)

# Installs into a scratch folder and checks the layout a desktop needs to show the application.
if(QV_BUILD_TESTS)
    add_test(NAME install_layout COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSTAGE=${CMAKE_BINARY_DIR}/install-layout-stage
        -DAPP_ID=${QV_APP_ID} -DWM_CLASS=${QV_WM_CLASS}
        -P ${CMAKE_SOURCE_DIR}/cmake/check_install.cmake)
endif()
