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

// Read-only: the controller's error counters, a QVariantMap { "transmit": n, "receive": n } of
// ints, as the kernel last reported them: from the error frames the device receives that carry
// them (CAN_ERR_CNT; with ErrorFilterKey's default the device receives them all), and from the
// link (IFLA_CAN_BERR_COUNTER) at connect, at every busStatus() and at every change of the link
// the kernel announces. Only while connected to a CAN controller that has reported them (vcan
// has none, slcan reports them in its error frames alone); removed at disconnect. Any value set
// is refused with a ConfigurationError that says the key is read-only.
constexpr ExtendedKey ErrorCountersKey(QCanBusDevice::UserKey + 4);

// The sample point of the nominal bit rate (SamplePointKey) and of the data phase
// (DataSamplePointKey, with CAN FD mode), in tenths of a percent: an integer from 1 to 999 (875
// for 87.5 %), also as a double that holds one or as its decimal digits, or a double strictly
// between 0 and 1 (0.875). Applied with the phase's bit rate in one change, as `ip link set DEV
// type can bitrate B sample-point 0.875` (dbitrate, dsample-point) does: the kernel computes the
// timing, with the nearest sample point of the controller's time quanta not beyond the one asked.
// Refused with a ConfigurationError before the link goes down where the kernel would reach no
// such point, or one not within 5 % of it (as a bit rate), and on a driver with a fixed list of
// rates (slcan); a point the controller samples at already needs nothing, and no privilege.
// Unset, the kernel chooses the point for each rate, and the key reads the controller's point
// while connected (an int); removed, the kernel chooses it at the next change of the rate.
constexpr ExtendedKey SamplePointKey(QCanBusDevice::UserKey + 5);
constexpr ExtendedKey DataSamplePointKey(QCanBusDevice::UserKey + 6);

} // namespace SocketCan

#endif
