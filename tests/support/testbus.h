// SPDX-License-Identifier: MIT
#ifndef TESTBUS_H
#define TESTBUS_H

#include "canstub.h"
#include "cansockets.h"
#include "guestsettings.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qmetatype.h>
#include <QtCore/qset.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>
#include <QtTest/qtest.h>

#include <memory>

// The stand-in's control functions, looked up at run time; null on a real kernel.
struct CanStubControl
{
    decltype(&canstub_add_interface) addInterface;
    decltype(&canstub_remove_interface) removeInterface;
    decltype(&canstub_reset) reset;
    decltype(&canstub_fail_next) failNext;
    decltype(&canstub_fail_later) failLater;
    decltype(&canstub_block_tx) blockTx;
    decltype(&canstub_unblock_tx) unblockTx;
    decltype(&canstub_refused_writes) refusedWrites;
    decltype(&canstub_receive_calls) receiveCalls;
    decltype(&canstub_inject) inject;
    decltype(&canstub_drop) drop;
    decltype(&canstub_inject_stamped) injectStamped;
    decltype(&canstub_set_hardware_stamps) setHardwareStamps;
    decltype(&canstub_set_hardware_stamp_flags) setHardwareStampFlags;
    decltype(&canstub_written_count) writtenCount;
    decltype(&canstub_written_record) writtenRecord;
    decltype(&canstub_clear_written) clearWritten;
    decltype(&canstub_set_controller) setController;
    decltype(&canstub_link_downs) linkDowns;
    decltype(&canstub_link_restarts) linkRestarts;
    decltype(&canstub_set_controller_timing) setControllerTiming;
    decltype(&canstub_hold_link_changes) holdLinkChanges;
    // An echoing controller: transmit confirmation, error counters, the alias.
    decltype(&canstub_set_echo) setEcho;
    decltype(&canstub_hold_tx) holdTx;
    decltype(&canstub_release_tx) releaseTx;
    decltype(&canstub_held_tx) heldTx;
    decltype(&canstub_unacknowledged) unacknowledged;
    decltype(&canstub_drop_own_frames) dropOwnFrames;
    decltype(&canstub_set_error_counters) setErrorCounters;
    decltype(&canstub_bus_off) busOff;
    decltype(&canstub_report_error_counters) reportErrorCounters;
    decltype(&canstub_set_alias) setAlias;
};

namespace TestBus {

// The interfaces every tier has (tests/support/guestcontrollers.json): vcan0 (MTU 72),
// vcan1 (MTU 16), both up, and vcan2, down.
inline const char *const fdBus = guestDescription().fdBus.constData();
inline const char *const classicBus = guestDescription().classicBus.constData();
inline const char *const downBus = guestDescription().downBus.constData();
// The guest's CAN controllers (tools/run-in-guest), at 500 kbit/s and up: two SJA1000 on
// emulated Kvaser PCI cards, linked by one emulated bus. The guest's SLCAN interface is named
// by the kernel when its adapter attaches: SlcanAdapter::interfaceName() (slcanadapter.h).
inline const char *const controllerBus = guestDescription().sja1000.at(0).constData();
inline const char *const peerControllerBus = guestDescription().sja1000.at(1).constData();

// Where a test's frames cross a bus: a device writes on `near`, another device hears it on
// `far`. On vcan0 both are one interface, whose other sockets get each frame by the kernel's
// loopback at once. On the SJA1000 pair a frame written on can0 goes out through can0's
// driver and controller, and can1's controller receives it from the emulated bus; a second
// socket on can0 gets it only by loopback, after can0 has sent it (the echo of a real
// driver). The pair carries classic frames only (MTU 16), and no remote request with a
// length: qemu 7.2's SJA1000 then misreads its receive FIFO, and every later frame of the
// boot arrives corrupted or late, after down and up too.
struct Bus
{
    const char *near = nullptr;
    const char *far = nullptr;
    bool controllers = false;
    // The two channels of the guest's USB adapter (usbAdapterPair()): controllers too.
    bool usb = false;

    // The row prefix: "vcan0", "can0-can1".
    QByteArray label() const { return controllers ? QByteArray(near) + '-' + far : QByteArray(near); }
    bool canFd() const { return !controllers || usb; }
};
inline const Bus virtualBus = { fdBus, fdBus, false };
inline const Bus controllerPair = { controllerBus, peerControllerBus, true };
inline const Bus buses[] = { virtualBus, controllerPair };
// The guest's USB CAN FD adapter (gs_usb, tests/support/gsusbadapter.h): its channel 0 near,
// channel 1 far, which the adapter links. CAN FD and classic frames, remote requests with a
// length too. Its names are the kernel's (usbAdapterChannels() in guestsettings.h).
Bus usbAdapterPair();

// Empty when the bus is there; otherwise why not: on the stand-in and on a kernel without
// the guest's controllers, the SJA1000 pair and the USB adapter are missing.
QByteArray missingBus(const Bus &bus);

// Call from initTestCase. On the stand-in (SOCKETCAN_TEST_TIER=host) it declares the
// three interfaces; on the kernel tier it checks that the kernel has CAN raw sockets and
// vcan0, and otherwise skips the whole test (skipWholeTest).
void initTier();

// True inside the guest of tools/run-in-guest, whose kernel has everything the tests need.
bool inGuest();

// Ends the process with 77, which CTest reports as skipped, after printing "SKIP: why".
// In the guest nothing may be skipped: there it prints "FAIL: why" and ends with 1.
[[noreturn]] void skipWholeTest(const char *why);

// Adds a CAN interface that is up, with that MTU: declared on the stand-in, made with
// ip link (vcan) on a real kernel. False when that cannot be done here.
bool addInterface(const char *name, int mtu);
// Takes an interface down or brings it up again.
bool setInterfaceUp(const char *name, bool up);
// Removes an interface that addInterface made: ip link del on a real kernel, unregistered on
// the stand-in. False when that failed.
bool removeInterface(const char *name);

// The stand-in's controls, or null on a real kernel.
const CanStubControl *stub();

// What each frame a socket holds charges to its receive buffer (the truesize of its buffer:
// 768 bytes on Linux 6.1, 960 on 6.12), measured once, on vcan0 with SO_MEMINFO, from four
// frames that any socket listening there hears too: call it before they listen. 0 when
// unknown.
int frameCharge();
inline bool onStandIn() { return stub() != nullptr; }

// A device of the plugin "socketcan", made by the framework.
std::unique_ptr<QCanBusDevice> createDevice(const QString &interfaceName);

// A raw socket of the test's own on an interface, non-blocking, with CAN FD frames on
// when asked: a peer on the bus that sees what a device writes. -1 on failure.
int openPeerSocket(const char *interfaceName, bool fdFrames);

// Reads one record from a peer socket, waiting at most timeoutMs for it. Returns its size,
// or -1 when nothing came.
int readRecord(int fd, void *buffer, int size, int timeoutMs = 1000);

// A frame made with the framework's setters: identifier, format, payload, then the CAN FD
// format and flags when asked.
QCanBusFrame makeFrame(QCanBusFrame::FrameType type, quint32 id, const QByteArray &payload,
                       bool extended, bool fd = false, bool brs = false, bool esi = false);

// Every property frames are compared by, on one line, so that a failed comparison shows
// them all (the time stamp is left out).
QString describeFrame(const QCanBusFrame &frame);

} // namespace TestBus

Q_DECLARE_METATYPE(TestBus::Bus)

// Skips a row on a bus that is not there (the SJA1000 pair on the stand-in, say), and fails
// it in the guest, which has every bus.
#define REQUIRE_BUS(bus)                                                                   \
    do {                                                                                   \
        const QByteArray missing = TestBus::missingBus(bus);                               \
        if (!missing.isEmpty()) {                                                          \
            if (TestBus::inGuest())                                                        \
                QFAIL(missing.constData());                                                \
            QSKIP(missing.constData());                                                    \
        }                                                                                  \
    } while (false)

// Faults that only the stand-in can inject: on a real kernel the test is skipped.
#define REQUIRE_STAND_IN(fault)                                                            \
    do {                                                                                   \
        if (!TestBus::onStandIn())                                                         \
            QSKIP("needs an injected fault (" fault "), which a real kernel cannot show"); \
    } while (false)

#endif
