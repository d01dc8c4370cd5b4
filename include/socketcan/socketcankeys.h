// SPDX-License-Identifier: MIT
#ifndef SOCKETCAN_SOCKETCANKEYS_H
#define SOCKETCAN_SOCKETCANKEYS_H

// Configuration keys of the "socketcan" plugin beyond the framework's own, for
// QCanBusDevice::setConfigurationParameter() and configurationParameter(). An application
// that uses none of them needs nothing of this header. Builds with Qt 5 and Qt 6.

#include <QtSerialBus/qcanbusdevice.h>

namespace SocketCan {

// The controller's modes: an integer mask of ControllerMode bits, the application's whole
// request (a set bit turns its mode on, a clear bit off). Read back from the controller
// when the application set none.
constexpr QCanBusDevice::ConfigurationKey ControllerModesKey = QCanBusDevice::UserKey;

enum ControllerMode : unsigned {
    ListenOnlyMode = 0x01,  // CAN_CTRLMODE_LISTENONLY: no acknowledge, nothing sent
    LoopbackMode = 0x02,    // CAN_CTRLMODE_LOOPBACK: loopback in the controller
    OneShotMode = 0x04,     // CAN_CTRLMODE_ONE_SHOT: no automatic retransmission
    TerminationMode = 0x08, // IFLA_CAN_TERMINATION: the controller's bus termination on
    AutoRestartMode = 0x10, // IFLA_CAN_RESTART_MS: automatic recovery from bus-off
};
constexpr unsigned AllControllerModes = 0x1f;

// The socket's receive buffer in bytes (SO_RCVBUF as the kernel reports it).
constexpr QCanBusDevice::ConfigurationKey ReceiveBufferSizeKey =
        QCanBusDevice::ConfigurationKey(QCanBusDevice::UserKey + 1);

// true: reception times from the controller's clock where the driver stamps frames in
// hardware (SO_TIMESTAMPING); false (the default): the system's reception time.
constexpr QCanBusDevice::ConfigurationKey HardwareTimeStampKey =
        QCanBusDevice::ConfigurationKey(QCanBusDevice::UserKey + 2);

} // namespace SocketCan

#endif
