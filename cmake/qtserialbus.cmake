# Finds Qt 5 Core and SerialBus. The framework's headers and CMake files are extracted by
# tools/install-deps into .deps/ rather than installed (the -dev package would pull in the
# framework's own plugins): Qt5SerialBus_DIR points there unless it is set already.
set(_extracted_serialbus "${CMAKE_CURRENT_LIST_DIR}/../.deps/qtserialbus-dev/usr/lib/x86_64-linux-gnu/cmake/Qt5SerialBus")
get_filename_component(_extracted_serialbus "${_extracted_serialbus}" ABSOLUTE)
if(NOT Qt5SerialBus_DIR AND EXISTS "${_extracted_serialbus}/Qt5SerialBusConfig.cmake")
    set(Qt5SerialBus_DIR "${_extracted_serialbus}" CACHE PATH "Folder of Qt5SerialBusConfig.cmake")
endif()
find_package(Qt5 5.15 REQUIRED COMPONENTS Core SerialBus)
