# SPDX-License-Identifier: MIT
# Finds Qt Core and SerialBus of the framework named by SOCKETCAN_QT_MAJOR: 5 (5.15) or 6
# (6.4). The framework's headers and CMake files are extracted by tools/install-deps into
# .deps/ rather than installed (the packages would bring in the framework's own plugins):
# Qt5SerialBus_DIR or Qt6SerialBus_DIR points there unless it is set already.
# SOCKETCAN_QT is the package name (Qt5 or Qt6), for the components that callers add.
set(SOCKETCAN_QT_MAJOR 5 CACHE STRING "The Qt framework to build for: 5 (Qt 5.15) or 6 (Qt 6.4)")
set_property(CACHE SOCKETCAN_QT_MAJOR PROPERTY STRINGS 5 6)
if(SOCKETCAN_QT_MAJOR STREQUAL "5")
    set(_extracted_sdk qtserialbus-dev)
    set(_qt_minimum 5.15)
elseif(SOCKETCAN_QT_MAJOR STREQUAL "6")
    set(_extracted_sdk qt6serialbus)
    set(_qt_minimum 6.4)
else()
    message(FATAL_ERROR "SOCKETCAN_QT_MAJOR is 5 or 6, not '${SOCKETCAN_QT_MAJOR}'")
endif()
set(SOCKETCAN_QT Qt${SOCKETCAN_QT_MAJOR})
set(_extracted_serialbus "${CMAKE_CURRENT_LIST_DIR}/../.deps/${_extracted_sdk}/usr/lib/x86_64-linux-gnu/cmake/${SOCKETCAN_QT}SerialBus")
get_filename_component(_extracted_serialbus "${_extracted_serialbus}" ABSOLUTE)
if(NOT ${SOCKETCAN_QT}SerialBus_DIR AND EXISTS "${_extracted_serialbus}/${SOCKETCAN_QT}SerialBusConfig.cmake")
    set(${SOCKETCAN_QT}SerialBus_DIR "${_extracted_serialbus}" CACHE PATH "Folder of ${SOCKETCAN_QT}SerialBusConfig.cmake")
endif()
find_package(${SOCKETCAN_QT} ${_qt_minimum} REQUIRED COMPONENTS Core SerialBus)

# The framework's own plugin folder, whose canbus/ its loader searches after QT_PLUGIN_PATH:
# Qt 5's qmake tells it, Qt 6's CMake files do.
if(SOCKETCAN_QT_MAJOR STREQUAL "5")
    get_target_property(_qmake Qt5::qmake IMPORTED_LOCATION)
    execute_process(COMMAND "${_qmake}" -query QT_INSTALL_PLUGINS
                    OUTPUT_VARIABLE SOCKETCAN_QT_PLUGINS OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
    set(SOCKETCAN_QT_PLUGINS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
endif()
