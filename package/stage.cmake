# SPDX-License-Identifier: MIT
# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files, before the package is made:
# the copyright file and the changelog under usr/share/doc/PACKAGE/, as Debian has them,
# and the one dependency on the framework's library that dpkg-shlibdeps is to give; and the
# packages beside it, PACKAGE-dbgsym and PACKAGE-dev. cmake --install never runs it.
set(_stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT IS_DIRECTORY "${_stage}")
    message(FATAL_ERROR "package: no staging folder '${_stage}'")
endif()

set(_doc "${_stage}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${_doc}")
configure_file("${CPACK_SOCKETCAN_COPYRIGHT}" "${_doc}/copyright" COPYONLY)
# Debian's changelog of a native package: changelog.gz, compressed at the highest level and
# without a time stamp or name in the gzip header, so that the same sources give the same file.
execute_process(COMMAND gzip -9nc "${CPACK_SOCKETCAN_CHANGELOG}"
                OUTPUT_FILE "${_doc}/changelog.gz" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "package: gzip failed on ${CPACK_SOCKETCAN_CHANGELOG}")
endif()
file(CHMOD "${_doc}/copyright" "${_doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CHMOD "${_stage}/usr/share" "${_stage}/usr/share/doc" "${_doc}"
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# dpkg-shlibdeps, which cpack runs in the staging folder, takes debian/shlibs.local over the
# library package's own symbols file: the framework's library is then named once, with the
# version the framework's loader needs (it refuses a plugin built against a newer minor
# version), and on Qt 6, whose library tools/install-deps extracts, named at all. cpack
# removes debian/ before the package is made.
file(WRITE "${_stage}/debian/shlibs.local" "${CPACK_SOCKETCAN_SHLIBS_LOCAL}\n")

# The plugin stripped as Debian strips it (dh_strip), its debug information in a -dbgsym
# package of its own beside this one: the debug file under usr/lib/debug/.build-id/ by the
# plugin's build ID, and a debuglink in the plugin naming it.
set(_plugin "${_stage}${CPACK_SOCKETCAN_PLUGIN}")
set(_dbgsym_name "${CPACK_PACKAGE_NAME}-dbgsym")
execute_process(COMMAND readelf -n "${_plugin}" OUTPUT_VARIABLE _notes RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "package: no build ID in ${_plugin} (readelf -n, binutils)")
endif()
set(_build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
set(_debug_path "usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
set(_dbg "${CPACK_SOCKETCAN_DBGSYM_STAGE}")
file(REMOVE_RECURSE "${_dbg}")
get_filename_component(_debug_dir "${_dbg}/${_debug_path}" DIRECTORY)
file(MAKE_DIRECTORY "${_debug_dir}" "${_dbg}/DEBIAN" "${_dbg}/usr/share/doc")
foreach(_step IN ITEMS
        "--only-keep-debug;--compress-debug-sections;${_plugin};${_dbg}/${_debug_path}"
        "--remove-section=.comment;--remove-section=.note;--strip-unneeded;${_plugin}"
        "--add-gnu-debuglink=${_dbg}/${_debug_path};${_plugin}")
    execute_process(COMMAND objcopy ${_step} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "package: objcopy ${_step} failed (binutils)")
    endif()
endforeach()
file(CHMOD "${_dbg}/${_debug_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Its documentation is the package's own, as Debian links it.
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${_dbg}/usr/share/doc/${_dbgsym_name}" SYMBOLIC)
file(MD5 "${_dbg}/${_debug_path}" _md5)
file(WRITE "${_dbg}/DEBIAN/md5sums" "${_md5}  ${_debug_path}\n")
file(SIZE "${_dbg}/${_debug_path}" _size)
math(EXPR _kib "(${_size} + 1023) / 1024 + 4")
file(WRITE "${_dbg}/DEBIAN/control"
"Package: ${_dbgsym_name}
Source: ${CPACK_SOCKETCAN_SOURCE}
Version: ${CPACK_PACKAGE_VERSION}
Auto-Built-Package: debug-symbols
Architecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${_kib}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${_build_id}
")
execute_process(COMMAND find "${_dbg}" -type d -exec chmod 0755 {} +)
execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${_dbg}"
                        "${CPACK_SOCKETCAN_OUTPUT_DIR}/${CPACK_SOCKETCAN_DBGSYM_FILE}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "package: dpkg-deb failed to make ${CPACK_SOCKETCAN_DBGSYM_FILE}")
endif()

# The development package beside the plugin's, as Debian has one beside a library: the
# header of the plugin's keys, socketcan/socketcankeys.h, in the framework's header folder,
# which Qt's CMake targets and qmake put on every application's include path. It depends on
# this package, whose plugin gives the keys their meaning, and on the framework's headers,
# which it includes; its documentation is this package's, as the -dbgsym package's is.
set(_dev "${CPACK_SOCKETCAN_DEV_STAGE}")
set(_dev_name "${CPACK_SOCKETCAN_DEV_PACKAGE}")
file(REMOVE_RECURSE "${_dev}")
set(_header "${_dev}${CPACK_SOCKETCAN_HEADER_DIR}/socketcankeys.h")
get_filename_component(_header_dir "${_header}" DIRECTORY)
file(MAKE_DIRECTORY "${_header_dir}" "${_dev}/DEBIAN" "${_dev}/usr/share/doc")
configure_file("${CPACK_SOCKETCAN_HEADER}" "${_header}" COPYONLY)
file(CHMOD "${_header}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${_dev}/usr/share/doc/${_dev_name}" SYMBOLIC)
file(MD5 "${_header}" _md5)
string(REGEX REPLACE "^/+" "" _header_path "${CPACK_SOCKETCAN_HEADER_DIR}/socketcankeys.h")
file(WRITE "${_dev}/DEBIAN/md5sums" "${_md5}  ${_header_path}\n")
file(SIZE "${_header}" _size)
math(EXPR _kib "(${_size} + 1023) / 1024 + 4")
set(_qt "${CPACK_SOCKETCAN_FRAMEWORK_MAJOR}")
file(WRITE "${_dev}/DEBIAN/control"
"Package: ${_dev_name}
Source: ${CPACK_SOCKETCAN_SOURCE}
Version: ${CPACK_PACKAGE_VERSION}
Architecture: ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
Maintainer: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}
Installed-Size: ${_kib}
Depends: ${CPACK_PACKAGE_NAME} (= ${CPACK_PACKAGE_VERSION}), ${CPACK_SOCKETCAN_DEV_DEPENDS}
Section: libdevel
Priority: optional
Description: SocketCAN plugin for Qt ${_qt} SerialBus: header of its own keys
 The numbers and meaning of the configuration keys that the socketcan plugin
 of ${CPACK_PACKAGE_NAME} adds to the framework's own:
 controller modes, the size of the receive buffer, reception times from the
 controller's clock. The header is in the framework's header folder, which
 Qt's CMake targets and qmake put on an application's include path:
 #include <socketcan/socketcankeys.h>.
")
execute_process(COMMAND find "${_dev}" -type d -exec chmod 0755 {} +)
execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${_dev}"
                        "${CPACK_SOCKETCAN_OUTPUT_DIR}/${CPACK_SOCKETCAN_DEV_FILE}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "package: dpkg-deb failed to make ${CPACK_SOCKETCAN_DEV_FILE}")
endif()
