# SPDX-License-Identifier: MIT
# The Debian package (cpack -G DEB): the plugin in the canbus/ folder of the framework it
# was built against, and maintainer scripts that divert that framework's own socketcan
# plugin out of the folder, so that one plugin answers "socketcan".
#
# One configuration for each major version of the framework: SOCKETCAN_QT_MAJOR names the
# packages, and the package installs into the framework's plugin folder, SOCKETCAN_QT_PLUGINS
# (both from cmake/qtserialbus.cmake).
set(_major "${SOCKETCAN_QT_MAJOR}")
if(NOT SOCKETCAN_FRAMEWORK_PLUGIN_DIR)
    if(NOT IS_ABSOLUTE "${SOCKETCAN_QT_PLUGINS}")
        message(FATAL_ERROR "Cannot tell the plugin folder of Qt ${_major} ('${SOCKETCAN_QT_PLUGINS}'): set SOCKETCAN_FRAMEWORK_PLUGIN_DIR")
    endif()
    set(SOCKETCAN_FRAMEWORK_PLUGIN_DIR "${SOCKETCAN_QT_PLUGINS}" CACHE PATH "The framework's plugin folder, whose canbus/ the package installs into")
endif()

# Debian's names: libqt5serialbus5 is the framework's library; its socketcan plugin,
# libqtsocketcanbus.so, comes with libqt5serialbus5-plugins (Qt 6: with libqt6serialbus6).
set(SOCKETCAN_PACKAGE_NAME "libqt${_major}serialbus${_major}-socketcan")
set(SOCKETCAN_FRAMEWORK_LIBRARY_PACKAGE "libqt${_major}serialbus${_major}")
if(_major EQUAL 5)
    set(SOCKETCAN_FRAMEWORK_PLUGIN_PACKAGE "libqt5serialbus5-plugins")
else()
    set(SOCKETCAN_FRAMEWORK_PLUGIN_PACKAGE "libqt${_major}serialbus${_major}")
endif()
set(SOCKETCAN_FRAMEWORK_VERSION "${Qt${_major}SerialBus_VERSION}")
# The framework's plugin and where the diversion puts it: out of canbus/, since the
# framework's loader takes every file of that folder for a plugin, whatever its name ends in.
set(SOCKETCAN_DIVERTED_PLUGIN "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}/canbus/libqtsocketcanbus.so")
set(SOCKETCAN_DIVERTED_TO "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}/canbus-diverted/libqtsocketcanbus.so.distrib")

execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    set(_arch amd64)
endif()
set(SOCKETCAN_PACKAGE_FILE "${SOCKETCAN_PACKAGE_NAME}_${PROJECT_VERSION}_${_arch}.deb")

foreach(_script IN ITEMS preinst postrm)
    configure_file("${CMAKE_CURRENT_LIST_DIR}/${_script}.in" "${CMAKE_BINARY_DIR}/debian/${_script}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${SOCKETCAN_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "qtsocketcanbus developers")
set(CPACK_PACKAGING_INSTALL_PREFIX "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}")
set(CPACK_DEBIAN_FILE_NAME "${SOCKETCAN_PACKAGE_FILE}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The framework's loader takes a plugin built against its own version or an older one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt 6's SerialBus library is extracted by tools/install-deps, not installed: dpkg-shlibdeps
# finds it there but no package for it (cpack lets it pass), so the Depends below names it.
if(NOT _major EQUAL 5)
    get_target_property(_serialbus Qt${_major}::SerialBus LOCATION)
    get_filename_component(_serialbus_dir "${_serialbus}" DIRECTORY)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_serialbus_dir}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${SOCKETCAN_FRAMEWORK_LIBRARY_PACKAGE} (>= ${SOCKETCAN_FRAMEWORK_VERSION})")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SocketCAN plugin for Qt ${_major} SerialBus, in place of the framework's own")
# The long description, under the summary; "." is a blank line.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The socketcan backend of Qt ${_major} SerialBus (QCanBus): raw CAN sockets, classic and CAN FD"
    "frames with the kernel's time stamps, frames that wait while the controller is busy,"
    "bus status and controller reset, the CAN interfaces that are up."
    "."
    "While this package is installed, the framework's own socketcan plugin"
    "${SOCKETCAN_DIVERTED_PLUGIN}"
    "(from ${SOCKETCAN_FRAMEWORK_PLUGIN_PACKAGE}) is diverted to"
    "${SOCKETCAN_DIVERTED_TO},"
    "so that this plugin is the only one that answers socketcan. Removing this package"
    "gives the framework's plugin back.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/preinst;${CMAKE_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
