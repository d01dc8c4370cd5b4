// SPDX-License-Identifier: MIT
#include "testbus.h"

#include "guestsettings.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qprocess.h>
#include <QtSerialBus/qcanbus.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Asks the dynamic linker for the name among everything loaded into the process, so a preloaded
// library is found without linking against it. The result is null when nothing exports the name.
// The cast is unchecked: F has to match the real signature, or the call through it goes wrong.
template<typename F>
F lookUp(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Each pointer is typed by the field it fills, so a new control needs its field in CanStubControl
// and a line here with the exported name spelled exactly. A name that is not found leaves its own
// field null without any report; stub() looks at addInterface alone.
CanStubControl loadStub()
{
    CanStubControl c;
    c.addInterface = lookUp<decltype(c.addInterface)>("canstub_add_interface");
    c.removeInterface = lookUp<decltype(c.removeInterface)>("canstub_remove_interface");
    c.reset = lookUp<decltype(c.reset)>("canstub_reset");
    c.failNext = lookUp<decltype(c.failNext)>("canstub_fail_next");
    c.failLater = lookUp<decltype(c.failLater)>("canstub_fail_later");
    c.blockTx = lookUp<decltype(c.blockTx)>("canstub_block_tx");
    c.unblockTx = lookUp<decltype(c.unblockTx)>("canstub_unblock_tx");
    c.refusedWrites = lookUp<decltype(c.refusedWrites)>("canstub_refused_writes");
    c.receiveCalls = lookUp<decltype(c.receiveCalls)>("canstub_receive_calls");
    c.inject = lookUp<decltype(c.inject)>("canstub_inject");
    c.drop = lookUp<decltype(c.drop)>("canstub_drop");
    c.injectStamped = lookUp<decltype(c.injectStamped)>("canstub_inject_stamped");
    c.setHardwareStamps = lookUp<decltype(c.setHardwareStamps)>("canstub_set_hardware_stamps");
    c.setHardwareStampFlags = lookUp<decltype(c.setHardwareStampFlags)>("canstub_set_hardware_stamp_flags");
    c.writtenCount = lookUp<decltype(c.writtenCount)>("canstub_written_count");
    c.writtenRecord = lookUp<decltype(c.writtenRecord)>("canstub_written_record");
    c.clearWritten = lookUp<decltype(c.clearWritten)>("canstub_clear_written");
    c.setController = lookUp<decltype(c.setController)>("canstub_set_controller");
    c.linkDowns = lookUp<decltype(c.linkDowns)>("canstub_link_downs");
    c.linkRestarts = lookUp<decltype(c.linkRestarts)>("canstub_link_restarts");
    c.setControllerTiming = lookUp<decltype(c.setControllerTiming)>("canstub_set_controller_timing");
    c.holdLinkChanges = lookUp<decltype(c.holdLinkChanges)>("canstub_hold_link_changes");
    c.setEcho = lookUp<decltype(c.setEcho)>("canstub_set_echo");
    c.holdTx = lookUp<decltype(c.holdTx)>("canstub_hold_tx");
    c.releaseTx = lookUp<decltype(c.releaseTx)>("canstub_release_tx");
    c.heldTx = lookUp<decltype(c.heldTx)>("canstub_held_tx");
    c.unacknowledged = lookUp<decltype(c.unacknowledged)>("canstub_unacknowledged");
    c.dropOwnFrames = lookUp<decltype(c.dropOwnFrames)>("canstub_drop_own_frames");
    c.setErrorCounters = lookUp<decltype(c.setErrorCounters)>("canstub_set_error_counters");
    c.busOff = lookUp<decltype(c.busOff)>("canstub_bus_off");
    c.reportErrorCounters = lookUp<decltype(c.reportErrorCounters)>("canstub_report_error_counters");
    c.setAlias = lookUp<decltype(c.setAlias)>("canstub_set_alias");
    return c;
}

// False covers every way to fail: ip cannot be started, runs longer than ten seconds, crashes or
// exits with an error, as it does when the process may not administer the network. The exit status
// is tested before the exit code, which means nothing after a crash.
bool runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

} // namespace

namespace TestBus {

// Measured on the first call and kept for the process, including a 0 from a failed measurement.
// The frames are never read, so all of them are still charged when the socket is asked: 3072 bytes
// for the four would give 768.
int frameCharge()
{
    static const int charge = [] {
        // One socket that hears its own frames, of an identifier of its own: what the kernel
        // charges for the frames it holds, over their number.
        const int fd = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
        if (fd < 0)
            return 0;
        ifreq request = {};
        std::strncpy(request.ifr_name, fdBus, IFNAMSIZ - 1);
        const int on = 1;
        // The flag is in the mask too, so a standard frame cannot match. Other traffic on the bus
        // stays out of the receive queue and out of the sum.
        const can_filter only = { CAN_EFF_FLAG | 0x1ABCDEF, CAN_EFF_FLAG | CAN_EFF_MASK };
        sockaddr_can address = {};
        address.can_family = AF_CAN;
        int result = 0;
        // A raw socket does not get its own frames unless asked, and the charge would then be
        // zero. Both options are set before bind(), so nothing unfiltered is queued in between.
        if (::ioctl(fd, SIOCGIFINDEX, &request) == 0
                && ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &on, sizeof(on)) == 0
                && ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &only, sizeof(only)) == 0) {
            address.can_ifindex = request.ifr_ifindex;
            if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
                can_frame frame = {};
                frame.can_id = only.can_id;
                frame.can_dlc = 8;
                constexpr int frames = 4;
                int written = 0;
                // A short or failed write ends the loop, and the result then stays 0, since a sum
                // over fewer frames would be divided by the wrong number.
                while (written < frames && ::write(fd, &frame, sizeof(frame)) == ssize_t(sizeof(frame)))
                    ++written;
                quint32 meminfo[SK_MEMINFO_VARS] = {};
                socklen_t length = sizeof(meminfo);
                // The loopback is queued before write() returns on vcan.
                if (written == frames && ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0)
                    result = int(meminfo[SK_MEMINFO_RMEM_ALLOC] / frames);
            }
        }
        ::close(fd);
        return result;
    }();
    return charge;
}

// Only the exact value 1 counts; unset or anything else means outside the guest.
bool inGuest()
{
    return qgetenv("RUN_IN_GUEST") == "1";
}

// Does not return, so callers need no branch after it. In the guest a missing prerequisite is a
// failure with exit code 1; elsewhere it is a skip with exit code 77.
void skipWholeTest(const char *why)
{
    const bool fail = inGuest();
    std::fprintf(stderr, fail ? "FAIL: %s (the guest's kernel has all that the tests need)\n" : "SKIP: %s\n", why);
    // _Exit() does not flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    // At once: the test framework is in the middle of a run, with its loggers still held,
    // which exit handlers (LeakSanitizer's among them) would take for leaks.
    std::_Exit(fail ? 1 : 77);
}

const CanStubControl *stub()
{
    static const CanStubControl control = loadStub();
    return control.addInterface ? &control : nullptr;
}

void initTier()
{
    qRegisterMetaType<QCanBusDevice::CanBusDeviceState>();
    qRegisterMetaType<QCanBusDevice::CanBusError>();
    const QByteArray tier = qgetenv("SOCKETCAN_TEST_TIER");
    if (tier == "host") {
        if (!stub()) {
            std::fprintf(stderr, "FAIL: host tier without the kernel stand-in; run through ctest, "
                                 "which preloads tests/canstub\n");
            std::exit(1);
        }
        stub()->reset();
        const GuestDescription &guest = guestDescription();
        stub()->addInterface(fdBus, 2, guest.fdMtu, guest.fdUp);
        stub()->addInterface(classicBus, 3, guest.classicMtu, guest.classicUp);
        stub()->addInterface(downBus, 4, guest.downMtu, guest.downUp);
        return;
    }
    if (stub())
        skipWholeTest("the kernel stand-in is loaded, but this is the kernel tier");
    const int fd = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
    if (fd < 0)
        skipWholeTest("this kernel has no CAN raw sockets; the kernel tier runs in the guest "
                      "(tools/run-in-guest)");
    ifreq request = {};
    std::strncpy(request.ifr_name, fdBus, IFNAMSIZ - 1);
    const int found = ::ioctl(fd, SIOCGIFINDEX, &request);
    ::close(fd);
    if (found < 0)
        skipWholeTest("this kernel has no vcan0; the kernel tier runs in the guest "
                      "(tools/run-in-guest), which creates vcan0, vcan1 and vcan2");
}

// The channels are searched on the first call only, so an adapter that appears later is not picked
// up. Unless exactly two are found, the fallback names are used, and missingBus() can then report
// them as absent.
Bus usbAdapterPair()
{
    // Named once: the names stay while the test runs (unplugging and plugging gives the same).
    static const QStringList found = usbAdapterChannels();
    // Static because the returned Bus is given pointers into these arrays, which must outlive the
    // call.
    static const QByteArray near = found.size() == 2 ? found.at(0).toLatin1() : QByteArray("gs_usb0");
    static const QByteArray far = found.size() == 2 ? found.at(1).toLatin1() : QByteArray("gs_usb1");
    return Bus{ near.constData(), far.constData(), true, true };
}

QByteArray missingBus(const Bus &bus)
{
    if (!bus.controllers)
        return QByteArray();
    if (bus.usb && onStandIn())
        return "the USB adapter " + bus.label() + " is emulated hardware under the guest's kernel; the stand-in has none";
    if (bus.usb && (::if_nametoindex(bus.near) == 0 || ::if_nametoindex(bus.far) == 0))
        return "no USB adapter here (" + bus.label() + "): it exists in the guest that tools/run-in-guest boots";
    if (onStandIn())
        return "the SJA1000 pair " + bus.label() + " is emulated hardware under the guest's kernel; the stand-in has none";
    if (::if_nametoindex(bus.near) == 0 || ::if_nametoindex(bus.far) == 0)
        return "no " + bus.label() + " here: the SJA1000 pair exists in the guest that tools/run-in-guest boots";
    return QByteArray();
}

bool addInterface(const char *name, int mtu)
{
    if (onStandIn()) {
        // Counts up from 100, clear of the 2, 3 and 4 given out by initTier(). An interface
        // removed and added again gets a new index.
        static int nextIndex = 100;
        return stub()->addInterface(name, nextIndex++, mtu, 1) == 0;
    }
    const QString interface = QFile::decodeName(name);
    // Two steps, as a vcan interface starts down and takes a new MTU only while down: 16 for
    // classic frames, 72 for FD. If the second step fails, the interface exists all the same.
    return runIp({ QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("dev"), interface,
                   QStringLiteral("type"), QStringLiteral("vcan") })
            && runIp({ QStringLiteral("link"), QStringLiteral("set"), interface, QStringLiteral("mtu"),
                       QString::number(mtu), QStringLiteral("up") });
}

bool setInterfaceUp(const char *name, bool up)
{
    if (!onStandIn()) {
        return runIp({ QStringLiteral("link"), QStringLiteral("set"), QFile::decodeName(name),
                       up ? QStringLiteral("up") : QStringLiteral("down") });
    }
    // Declared again with the index and MTU it has.
    const int fd = ::socket(AF_CAN, SOCK_RAW, CAN_RAW);
    ifreq request = {};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const bool found = fd >= 0 && ::ioctl(fd, SIOCGIFINDEX, &request) == 0;
    // Copied before the next request, because ifr_ifindex and ifr_mtu share storage in ifreq and
    // the MTU would overwrite the index.
    const int index = request.ifr_ifindex;
    const bool known = found && ::ioctl(fd, SIOCGIFMTU, &request) == 0;
    if (fd >= 0)
        ::close(fd);
    // An unknown name stops here, so it is not declared as a new interface by mistake.
    return known && stub()->addInterface(name, index, request.ifr_mtu, up ? 1 : 0) == 0;
}

bool removeInterface(const char *name)
{
    if (onStandIn())
        return stub()->removeInterface(name) == 0;
    return runIp({ QStringLiteral("link"), QStringLiteral("del"), QFile::decodeName(name) });
}

// Null when the plugin is missing or refuses; the error text is dropped. The device is not
// connected yet, and the caller owns it.
std::unique_ptr<QCanBusDevice> createDevice(const QString &interfaceName)
{
    QString error;
    return std::unique_ptr<QCanBusDevice>(
            QCanBus::instance()->createDevice(QStringLiteral("socketcan"), interfaceName, &error));
}

// Returns a non-blocking descriptor that the caller closes, or -1 with nothing left open. Without
// fdFrames the socket handles classic frames only.
int openPeerSocket(const char *interfaceName, bool fdFrames)
{
    const int fd = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    if (fd < 0)
        return -1;
    ifreq request = {};
    std::strncpy(request.ifr_name, interfaceName, IFNAMSIZ - 1);
    sockaddr_can address = {};
    address.can_family = AF_CAN;
    const int on = 1;
    if (::ioctl(fd, SIOCGIFINDEX, &request) < 0
            || (fdFrames && ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof(on)) < 0)) {
        ::close(fd);
        return -1;
    }
    address.can_ifindex = request.ifr_ifindex;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the length of one record, which tells the frame kinds apart: 16 bytes for classic, 72
// for FD. A timeout and an error both give -1. A timeout of 0 only looks, and a negative one waits
// without limit.
int readRecord(int fd, void *buffer, int size, int timeoutMs)
{
    pollfd waiting = { fd, POLLIN, 0 };
    if (::poll(&waiting, 1, timeoutMs) <= 0)
        return -1;
    iovec vector = { buffer, size_t(size) };
    msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    return int(::recvmsg(fd, &message, 0));
}

QCanBusFrame makeFrame(QCanBusFrame::FrameType type, quint32 id, const QByteArray &payload,
                       bool extended, bool fd, bool brs, bool esi)
{
    QCanBusFrame frame(type);
    frame.setFrameId(id);
    // After setFrameId(), which turns the extended format on by itself for identifiers above
    // 0x7FF. In this order the caller's choice wins.
    frame.setExtendedFrameFormat(extended);
    frame.setPayload(payload);
    // Set only when true, because setPayload() has already marked a payload of more than 8 bytes
    // as FD and a false would undo that: 12 bytes with fd false still make an FD frame. The two
    // flags below imply FD as well.
    if (fd)
        frame.setFlexibleDataRateFormat(true);
    if (brs)
        frame.setBitrateSwitch(true);
    if (esi)
        frame.setErrorStateIndicator(true);
    return frame;
}

// Flags print as 0 or 1 and the identifier in hexadecimal, so a data frame 0x123 with two bytes
// reads "valid id=123 type=1 ext=0 fd=0 brs=0 esi=0 echo=0 [11 22]".
QString describeFrame(const QCanBusFrame &frame)
{
    return QStringLiteral("%1 id=%2 type=%3 ext=%4 fd=%5 brs=%6 esi=%7 echo=%8 [%9]")
            .arg(frame.isValid() ? QStringLiteral("valid") : QStringLiteral("INVALID"))
            .arg(frame.frameId(), 0, 16)
            .arg(int(frame.frameType()))
            .arg(frame.hasExtendedFrameFormat())
            .arg(frame.hasFlexibleDataRateFormat())
            .arg(frame.hasBitrateSwitch())
            .arg(frame.hasErrorStateIndicator())
            .arg(frame.hasLocalEcho())
            .arg(QString::fromLatin1(frame.payload().toHex(' ')));
}

} // namespace TestBus
