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

// The socket's receive buffer: the bytes it holds received frames in, an integer (or a double
// that holds one, or its decimal digits as text). Linux charges each frame its buffer's size
// (768 bytes on Linux 6.1, 960 on 6.12), so the frames it holds are this over that. Up to
// twice net.core.rmem_max for any process (SO_RCVBUF, which the kernel doubles); beyond it
// only with CAP_NET_ADMIN (SO_RCVBUFFORCE), else refused with a ConfigurationError that
// states the limit. Read back as the kernel reports it (SO_RCVBUF); unset, the device asks for
// twice rmem_max at connect.
constexpr QCanBusDevice::ConfigurationKey ReceiveBufferSizeKey =
        QCanBusDevice::ConfigurationKey(QCanBusDevice::UserKey + 1);

// true: reception times from the controller's clock (SO_TIMESTAMPING, raw hardware stamps)
// for every frame that the controller stamped; any other frame keeps the system's reception
// time. Refused with a ConfigurationError naming the interface where its driver has no
// hardware receive stamps (ETHTOOL_GET_TS_INFO; of Linux's drivers gs_usb has them, vcan,
// slcan and sja1000 have not). false (the default): the system's reception time.
// ConfigurationKey has no fixed underlying type (Qt 5 and Qt 6): its range is 0 to 31, and a
// constant expression may not convert 32 to it (clang refuses), so this key is made at run
// time. The framework means keys above UserKey to be used so; compilers keep such values.
inline QCanBusDevice::ConfigurationKey configurationKey(int number)
{
    return QCanBusDevice::ConfigurationKey(number);
}
static const QCanBusDevice::ConfigurationKey HardwareTimeStampKey =
        configurationKey(QCanBusDevice::UserKey + 2);

} // namespace SocketCan

#endif
