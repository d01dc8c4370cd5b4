# SPDX-License-Identifier: MIT
# The Debian package (cpack -G DEB): the plugin in the canbus/ folder of the framework it
# was built against, and maintainer scripts that divert that framework's own socketcan
# plugin out of the folder, so that one plugin answers "socketcan". Beside it
# package/stage.cmake makes its development package (the header of the plugin's keys in the
# framework's header folder) and its -dbgsym package.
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

# The framework's header folder, which Qt's own targets (Qt5::Core, Qt6::Core) and qmake put
# on every application's include path: the development package puts socketcan/ there, so
# that <socketcan/socketcankeys.h> needs no flag of its own.
if(NOT SOCKETCAN_FRAMEWORK_HEADER_DIR)
    if(_major EQUAL 5)
        get_target_property(_qmake Qt5::qmake IMPORTED_LOCATION)
        execute_process(COMMAND "${_qmake}" -query QT_INSTALL_HEADERS
                        OUTPUT_VARIABLE _headers OUTPUT_STRIP_TRAILING_WHITESPACE)
    else()
        set(_headers "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_HEADERS}")
    endif()
    if(NOT IS_ABSOLUTE "${_headers}")
        message(FATAL_ERROR "Cannot tell the header folder of Qt ${_major} ('${_headers}'): set SOCKETCAN_FRAMEWORK_HEADER_DIR")
    endif()
    set(SOCKETCAN_FRAMEWORK_HEADER_DIR "${_headers}" CACHE PATH "The framework's header folder, whose socketcan/ the development package installs into")
endif()

# Debian's names: libqt5serialbus5 is the framework's library; its socketcan plugin,
# libqtsocketcanbus.so, comes with libqt5serialbus5-plugins (Qt 6: with libqt6serialbus6);
# its headers with libqt5serialbus5-dev (Qt 6: qt6-serialbus-dev), which the header of the
# plugin's keys includes.
set(SOCKETCAN_PACKAGE_NAME "libqt${_major}serialbus${_major}-socketcan")
set(SOCKETCAN_DEV_PACKAGE_NAME "${SOCKETCAN_PACKAGE_NAME}-dev")
set(SOCKETCAN_FRAMEWORK_LIBRARY_PACKAGE "libqt${_major}serialbus${_major}")
if(_major EQUAL 5)
    set(SOCKETCAN_FRAMEWORK_PLUGIN_PACKAGE "libqt5serialbus5-plugins")
    set(SOCKETCAN_FRAMEWORK_DEV_PACKAGE "libqt5serialbus5-dev")
else()
    set(SOCKETCAN_FRAMEWORK_PLUGIN_PACKAGE "libqt${_major}serialbus${_major}")
    set(SOCKETCAN_FRAMEWORK_DEV_PACKAGE "qt${_major}-serialbus-dev")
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
set(SOCKETCAN_DEV_PACKAGE_FILE "${SOCKETCAN_DEV_PACKAGE_NAME}_${PROJECT_VERSION}_${_arch}.deb")

foreach(_script IN ITEMS preinst postrm)
    configure_file("${CMAKE_CURRENT_LIST_DIR}/${_script}.in" "${CMAKE_BINARY_DIR}/debian/${_script}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

# package/stage.cmake runs as cpack's pre-build script, which CMake has from 3.19 on.
if(CMAKE_VERSION VERSION_LESS 3.19)
    message(STATUS "The Debian package needs CMake 3.19 or newer (this is ${CMAKE_VERSION}): no package")
    return()
endif()

# The maintainer, as the Maintainer field and the changelog give it: "Name <address>", set by
# whoever builds the package (-DSOCKETCAN_PACKAGE_MAINTAINER=..., or Debian's DEBFULLNAME and
# DEBEMAIL in the environment at the first configuration). Unset, the package names the
# developers without an address, and lintian reports that missing address, twice:
# malformed-contact (the Maintainer field) and bogus-mail-host-in-debian-changelog.
set(_maintainer_default "")
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
    if("$ENV{DEBEMAIL}" MATCHES "<")
        set(_maintainer_default "$ENV{DEBEMAIL}")
    elseif(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
        set(_maintainer_default "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
    endif()
endif()
set(SOCKETCAN_PACKAGE_MAINTAINER "${_maintainer_default}" CACHE STRING
    "The packages' maintainer, \"Name <address>\" (empty: the developers, without an address)")
if(SOCKETCAN_PACKAGE_MAINTAINER STREQUAL "")
    set(SOCKETCAN_PACKAGE_MAINTAINER_FIELD "The qtsocketcanbus developers")
elseif(SOCKETCAN_PACKAGE_MAINTAINER MATCHES "^[^<>,]*[^<>, ] <[^<>@ ]+@[^<> ]+>$")
    set(SOCKETCAN_PACKAGE_MAINTAINER_FIELD "${SOCKETCAN_PACKAGE_MAINTAINER}")
else()
    message(FATAL_ERROR "SOCKETCAN_PACKAGE_MAINTAINER is \"Name <address>\", not '${SOCKETCAN_PACKAGE_MAINTAINER}'")
endif()

# The changelog's latest entry is this version: a new version needs its entry first.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/changelog.in" _changelog_head LIMIT_COUNT 1)
if(NOT _changelog_head MATCHES "^qtsocketcanbus \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "package/changelog.in starts with '${_changelog_head}': its first entry is for version ${PROJECT_VERSION}")
endif()
# (The changelog's trailer line has the address in <>: empty when none is set.)
set(SOCKETCAN_CHANGELOG_MAINTAINER "${SOCKETCAN_PACKAGE_MAINTAINER_FIELD}")
if(SOCKETCAN_PACKAGE_MAINTAINER STREQUAL "")
    string(APPEND SOCKETCAN_CHANGELOG_MAINTAINER " <>")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${CMAKE_BINARY_DIR}/debian/changelog" @ONLY)

# The plugin is built with debug information; package/stage.cmake strips the package's copy
# and puts the debug information in PACKAGE-dbgsym_VERSION_ARCH.ddeb beside the package, as
# Debian's -dbgsym packages have it: usr/lib/debug/.build-id/NN/REST.debug, by build ID.
target_compile_options(socketcancore PRIVATE -g)
target_compile_options(socketcanbus PRIVATE -g)
set(SOCKETCAN_DBGSYM_FILE "${SOCKETCAN_PACKAGE_NAME}-dbgsym_${PROJECT_VERSION}_${_arch}.ddeb")

set(CPACK_GENERATOR DEB)
# The plugin alone: the header goes into the development package (package/stage.cmake).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};plugin;/")
set(CPACK_PACKAGE_NAME "${SOCKETCAN_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${SOCKETCAN_PACKAGE_MAINTAINER_FIELD}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SOCKETCAN_PACKAGE_MAINTAINER_FIELD}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}")
set(CPACK_DEBIAN_FILE_NAME "${SOCKETCAN_PACKAGE_FILE}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_arch}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# For tools/package and package/stage.cmake.
set(CPACK_SOCKETCAN_PACKAGE_FILE "${SOCKETCAN_PACKAGE_FILE}")
set(CPACK_SOCKETCAN_DBGSYM_FILE "${SOCKETCAN_DBGSYM_FILE}")
set(CPACK_SOCKETCAN_DEV_FILE "${SOCKETCAN_DEV_PACKAGE_FILE}")
set(CPACK_SOCKETCAN_DEV_PACKAGE "${SOCKETCAN_DEV_PACKAGE_NAME}")
set(CPACK_SOCKETCAN_DEV_DEPENDS "${SOCKETCAN_FRAMEWORK_DEV_PACKAGE}")
set(CPACK_SOCKETCAN_FRAMEWORK_MAJOR "${_major}")
set(CPACK_SOCKETCAN_HEADER "${PROJECT_SOURCE_DIR}/include/socketcan/socketcankeys.h")
set(CPACK_SOCKETCAN_HEADER_DIR "${SOCKETCAN_FRAMEWORK_HEADER_DIR}/socketcan")
set(CPACK_SOCKETCAN_DEV_STAGE "${CMAKE_BINARY_DIR}/_CPack_Packages/dev")
set(CPACK_SOCKETCAN_COPYRIGHT "${CMAKE_CURRENT_LIST_DIR}/copyright")
set(CPACK_SOCKETCAN_CHANGELOG "${CMAKE_BINARY_DIR}/debian/changelog")
set(CPACK_SOCKETCAN_PLUGIN "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}/canbus/${CMAKE_SHARED_MODULE_PREFIX}socketcanbus${CMAKE_SHARED_MODULE_SUFFIX}")
set(CPACK_SOCKETCAN_SOURCE "${PROJECT_NAME}")
set(CPACK_SOCKETCAN_OUTPUT_DIR "${CMAKE_BINARY_DIR}")
set(CPACK_SOCKETCAN_DBGSYM_STAGE "${CMAKE_BINARY_DIR}/_CPack_Packages/dbgsym")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/stage.cmake")
# The framework's loader takes a plugin built against its own minor version or an older one:
# the Depends on the framework's library is the version built against, through the shlibs
# line that package/stage.cmake gives dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
get_target_property(_serialbus Qt${_major}::SerialBus LOCATION)
get_filename_component(_serialbus_soname "${_serialbus}" NAME)
string(REGEX REPLACE "^(lib.*)\\.so\\.([0-9]+).*$" "\\1 \\2" _serialbus_shlib "${_serialbus_soname}")
set(CPACK_SOCKETCAN_SHLIBS_LOCAL
    "${_serialbus_shlib} ${SOCKETCAN_FRAMEWORK_LIBRARY_PACKAGE} (>= ${SOCKETCAN_FRAMEWORK_VERSION})")
# Qt 6's SerialBus library is extracted by tools/install-deps, not installed: dpkg-shlibdeps
# finds it there.
if(NOT _major EQUAL 5)
    get_filename_component(_serialbus_dir "${_serialbus}" DIRECTORY)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_serialbus_dir}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SocketCAN plugin for Qt ${_major} SerialBus, in place of the framework's own")
# The long description, under the summary, in lines of at most 80 columns; "." is a blank line.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The socketcan backend of Qt ${_major} SerialBus (QCanBus): raw CAN sockets,"
    "classic and CAN FD frames with the kernel's time stamps, frames that wait while"
    "the controller is busy, bus status and controller reset, the CAN interfaces"
    "that are up. The header of the plugin's own configuration keys comes with"
    "${SOCKETCAN_DEV_PACKAGE_NAME}."
    "."
    "While this package is installed, the framework's own socketcan plugin,"
    "libqtsocketcanbus.so from ${SOCKETCAN_FRAMEWORK_PLUGIN_PACKAGE}, is diverted from"
    "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}/canbus/ to"
    "${SOCKETCAN_FRAMEWORK_PLUGIN_DIR}/canbus-diverted/,"
    "so that this plugin is the only one that answers socketcan. Removing this"
    "package gives the framework's plugin back.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/debian/preinst;${CMAKE_BINARY_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
