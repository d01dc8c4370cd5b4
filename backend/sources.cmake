# SPDX-License-Identifier: MIT
# The backend's sources, for the plugin's build and for the fuzz targets' own.
set(SOCKETCAN_BACKEND_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/socketcanlogging.h
    ${CMAKE_CURRENT_LIST_DIR}/socketcanlogging.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kernelrecords.h
    ${CMAKE_CURRENT_LIST_DIR}/frameworkdevice.h
    ${CMAKE_CURRENT_LIST_DIR}/socketcanbackend.h
    ${CMAKE_CURRENT_LIST_DIR}/receivebatch.h
    ${CMAKE_CURRENT_LIST_DIR}/connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/configuration.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framewriting.cpp
    ${CMAKE_CURRENT_LIST_DIR}/writequeue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/framereading.cpp
    ${CMAKE_CURRENT_LIST_DIR}/receivebuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hardwaretimestamps.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linknetlink.h
    ${CMAKE_CURRENT_LIST_DIR}/linknetlink.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linkmonitor.h
    ${CMAKE_CURRENT_LIST_DIR}/linkmonitor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/busstatus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ratecalculation.h
    ${CMAKE_CURRENT_LIST_DIR}/ratecalculation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/bittiming.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controllermodes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/errorframetext.cpp
    ${CMAKE_CURRENT_LIST_DIR}/interfacelisting.cpp
)
