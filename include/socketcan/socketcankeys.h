// SPDX-License-Identifier: MIT
#ifndef SOCKETCAN_SOCKETCANKEYS_H
#define SOCKETCAN_SOCKETCANKEYS_H

// Configuration keys of the "socketcan" plugin beyond the framework's own, for
// QCanBusDevice::setConfigurationParameter() and configurationParameter(). An application
// that uses none of them needs nothing of this header. Builds with Qt 5 and Qt 6, C++11 and
// later.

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
// that holds one, or its decimal digits as text). Linux charges each received frame the size
// of its buffer (docs/platforms.md gives the figures), so the frames it holds are this over
// that. Up to twice net.core.rmem_max for any process (SO_RCVBUF, which the kernel doubles);
// beyond it only with CAP_NET_ADMIN (SO_RCVBUFFORCE), else refused with a ConfigurationError
// that states the limit. Read back as the kernel reports it (SO_RCVBUF); unset, the device asks
// for twice rmem_max at connect.
constexpr QCanBusDevice::ConfigurationKey ReceiveBufferSizeKey =
        QCanBusDevice::ConfigurationKey(QCanBusDevice::UserKey + 1);

// A key whose number lies beyond ConfigurationKey's values. ConfigurationKey has no fixed
// underlying type, in Qt 5 and Qt 6, and its enumerators run 0 to 30: its values are 0 to 31,
// and the C++ standard leaves a value above them undefined for it. GCC and Clang hold the
// enumeration in an int and keep such a value as it is (unless built with -fstrict-enums), which
// is how the framework means keys above UserKey to be used. The one conversion to ConfigurationKey
// is this class's; a constant expression may not make it (Clang refuses), so it is made where a
// key is passed. An application built with -fsanitize=enum (UBSan) is told "load of value 32,
// which is not a valid value for type 'ConfigurationKey'" wherever it keeps such a key in a
// ConfigurationKey of its own and reads it back (configurationKeys() returns them so); passed
// straight to the framework's functions, as below, it is not.
//
//     device->setConfigurationParameter(SocketCan::HardwareTimeStampKey, true);
class ExtendedKey
{
public:
    constexpr explicit ExtendedKey(int keyNumber) : keyNumber(keyNumber) {}
    // The key's number, as Qt 5 takes keys and as a case label needs it.
    constexpr int number() const { return keyNumber; }
    operator QCanBusDevice::ConfigurationKey() const { return QCanBusDevice::ConfigurationKey(keyNumber); }

private:
    int keyNumber;
};

// true: reception times from the controller's clock (SO_TIMESTAMPING, raw hardware stamps)
// for every frame that the controller stamped; any other frame keeps the system's reception
// time. Refused with a ConfigurationError naming the interface where its driver has no
// hardware receive stamps (ETHTOOL_GET_TS_INFO; of Linux's drivers gs_usb has them, vcan,
// slcan and sja1000 have not). false (the default): the system's reception time.
constexpr ExtendedKey HardwareTimeStampKey(QCanBusDevice::UserKey + 2);

// true: framesWritten() counts a frame once the controller has sent it, where its driver hands
// each frame back then (IFF_ECHO: sja1000 and gs_usb do, vcan and slcan do not, which is refused
// with a ConfigurationError naming the interface, as is LoopbackKey false). A frame that is never
// sent (the controller bus-off, the link down, no node acknowledging it within 1000 ms, or at
// once in one-shot mode) is reported with a WriteError that says how many and why, and never
// counted; a frame written and not yet confirmed counts in framesToWrite(). false (the
// default): framesWritten() counts a frame once the kernel took it.
constexpr ExtendedKey TransmitConfirmationKey(QCanBusDevice::UserKey + 3);

} // namespace SocketCan

#endif
