// SPDX-License-Identifier: MIT
// A device under stress and at the edges: a flood of frames, an interface that goes down or
// away under a connected device (vcan, an SJA1000, an SLCAN adapter unplugged), a device deleted from its own signal handlers, a
// connected device moved to another thread, and the kernel's limits on filters and interface names.

#include "records.h"
#include "slcanadapter.h"
#include "gsusbadapter.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "testbus.h"
#include "warninglog.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>
#include <QtCore/qpointer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qsemaphore.h>
#include <QtCore/qthread.h>
#include <QtSerialBus/qcanbus.h>
#include <QtCore/qtimer.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// While refillSocket is the device's socket, each receive on it first queues more frames
// there (injected on the stand-in, written by refillPeer on a real kernel), until refillLimit
// frames have been queued: a socket that never runs dry, as under a peer at full load.
std::atomic<int> refillSocket { -1 };
int refillPeer = -1;
std::atomic<quint32> refillNext { 0 };
quint32 refillLimit = 0;

// The stand-in's interface that goes away right after a receive on goneAfterSocket has
// returned records: the drain meets ENODEV after them.
std::atomic<int> goneAfterSocket { -1 };
const char *goneAfterName = nullptr;

using TestRecords::classicRecord;

QByteArray sequenceRecord(quint32 sequence)
{
    return classicRecord(0x123, QByteArray(reinterpret_cast<const char *>(&sequence), sizeof(sequence)));
}

bool queueRefill()
{
    const QByteArray record = sequenceRecord(refillNext++);
    if (TestBus::onStandIn())
        return TestBus::stub()->inject(refillSocket, record.constData(), size_t(record.size()), 0) == 0;
    return ::write(refillPeer, record.constData(), size_t(record.size())) == ssize_t(record.size());
}

} // namespace

// The test binary exports it, so that the plugin's receives land here, on either kernel:
// each one first queues as many frames as it asks for.
extern "C" int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    using Next = int (*)(int, mmsghdr *, unsigned int, int, timespec *);
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "recvmmsg"));
    for (unsigned int i = 0; i < count && fd >= 0 && fd == refillSocket && refillNext < refillLimit; ++i)
        queueRefill();
    const int received = next(fd, messages, count, flags, timeout);
    if (received > 0 && fd >= 0 && goneAfterSocket.compare_exchange_strong(fd, -1))
        TestBus::removeInterface(goneAfterName);
    return received;
}

namespace {

// Queues a record on the device's socket: injected on the stand-in, written by a peer on a
// real kernel (which accepts only well-formed records).
bool deliver(int deviceSocket, const char *interfaceName, const QByteArray &record)
{
    if (TestBus::onStandIn())
        return TestBus::stub()->inject(deviceSocket, record.constData(), size_t(record.size()), 0) == 0;
    const int peer = TestBus::openPeerSocket(interfaceName, false);
    if (peer < 0)
        return false;
    const bool written = ::write(peer, record.constData(), size_t(record.size())) == ssize_t(record.size());
    ::close(peer);
    return written;
}

// An interface of this test's own, which it can take down, delete and bring back.
class OwnInterface
{
public:
    OwnInterface(const char *name, int mtu) : name(name), mtu(mtu) { created = TestBus::addInterface(name, mtu); }
    ~OwnInterface()
    {
        if (created)
            TestBus::removeInterface(name);
    }
    bool isValid() const { return created; }
    bool setUp(bool up) { return TestBus::setInterfaceUp(name, up); }
    bool deleteAndAddAgain() { return TestBus::removeInterface(name) && TestBus::addInterface(name, mtu); }

private:
    const char *name;
    int mtu;
    bool created = false;
};

// Empty when the device receives the frame 0x123 "back" within 2 s, else what it got.
QString receivedBack(QCanBusDevice *device)
{
    if (!QTest::qWaitFor([device] { return device->framesAvailable() > 0; }, 2000))
        return QStringLiteral("the device received nothing");
    const QCanBusFrame frame = device->readFrame();
    if (frame.frameId() != 0x123 || frame.payload() != QByteArray("back"))
        return QStringLiteral("the device received ") + frame.toString();
    return QString();
}

// A frame from the device to a peer on the bus and one back. Empty when both arrived intact,
// otherwise what went wrong.
QString exchangeBothWays(QCanBusDevice *device, const char *interfaceName)
{
    const int peer = TestBus::openPeerSocket(interfaceName, false);
    if (peer < 0)
        return QStringLiteral("no peer socket on %1: %2").arg(QLatin1String(interfaceName),
                                                             qt_error_string(errno));
    const QByteArray outPayload = QByteArray::fromHex("0102030405");
    if (!device->writeFrame(QCanBusFrame(0x321, outPayload))) {
        ::close(peer);
        return QStringLiteral("write: ") + device->errorString();
    }
    can_frame record = {};
    const int size = TestBus::readRecord(peer, &record, sizeof(record));
    if (size != CAN_MTU || record.can_id != 0x321
            || QByteArray(reinterpret_cast<const char *>(record.data), record.can_dlc) != outPayload) {
        ::close(peer);
        return QStringLiteral("the peer got %1 bytes, id %2").arg(size).arg(record.can_id, 0, 16);
    }

    device->readAllFrames();
    const QByteArray back = classicRecord(0x123, QByteArray("back"));
    const bool written = ::write(peer, back.constData(), size_t(back.size())) == ssize_t(back.size());
    ::close(peer);
    if (!written)
        return QStringLiteral("peer write: ") + qt_error_string(errno);
    return receivedBack(device);
}

// What a frame from the SLCAN adapter's line means to a device, and the other way.
QString adapterExchange(QCanBusDevice *device, SlcanAdapter *adapter)
{
    if (!device->writeFrame(QCanBusFrame(0x321, QByteArray::fromHex("0102030405"))))
        return QStringLiteral("write: ") + device->errorString();
    if (!adapter->waitForFrames(1))
        return adapter->errorString();
    const QList<QByteArray> lines = adapter->takeFrames();
    if (lines != QList<QByteArray> { "t32150102030405" })
        return QStringLiteral("the adapter got ") + QString::fromLatin1(lines.join(' '));
    device->readAllFrames();
    if (!adapter->send("t123" "4" "6261636B"))
        return adapter->errorString();
    return receivedBack(device);
}

// An interface that goes away under connected devices and comes back, with a peer at its
// far end: vcan7, made by the test (down or deleted); can0, taken down, whose peer is on
// can1 across the bus; the SLCAN interface, whose adapter hangs up, and whose peer is the
// adapter itself; channel 0 of the USB adapter, unplugged, whose peer is channel 1.
class GoingAway
{
public:
    enum Kind { OwnVcan, Controller, Adapter, UsbAdapter };

    GoingAway(Kind kind, SlcanAdapter *adapter) : kind(kind), adapter(adapter)
    {
        if (kind == OwnVcan) {
            ownVcan.reset(new OwnInterface("vcan7", CANFD_MTU));
            current = QStringLiteral("vcan7");
            if (!ownVcan->isValid())
                error = QStringLiteral("cannot create vcan7");
        } else if (kind == Controller) {
            whyMissing = TestBus::missingBus(TestBus::controllerPair);
            current = QLatin1String(TestBus::controllerBus);
        } else if (kind == UsbAdapter) {
            whyMissing = TestBus::missingBus(TestBus::usbAdapterPair());
            usb = GsUsbAdapter::ofGuest();
            if (whyMissing.isEmpty() && !(usb && usb->reset()))
                error = usb ? usb->errorString() : QStringLiteral("no USB adapter emulator");
            current = QLatin1String(TestBus::usbAdapterPair().near);
        } else if (!adapter) {
            whyMissing = TestBus::onStandIn()
                    ? "the SLCAN adapter is emulated under the guest's kernel; the stand-in has none"
                    : "no SLCAN adapter emulator here: tools/run-in-guest starts it";
        } else {
            if (adapter->reset())
                current = adapter->interfaceName();
            if (current.isEmpty())
                error = adapter->errorString();
        }
    }
    ~GoingAway()
    {
        // Whatever the test did, the interface is there and up for the next one.
        if (kind == Controller)
            TestBus::setInterfaceUp(TestBus::controllerBus, true);
        else if (kind == Adapter && adapter)
            adapter->reset();
        else if (kind == UsbAdapter && usb)
            usb->reset();
    }

    QByteArray missing() const { return whyMissing; }
    bool isValid() const { return error.isEmpty() && !current.isEmpty(); }
    QString errorString() const { return error; }
    QString name() const { return current; }

    // Down, or gone: vcan7 deleted and at once added again, the adapter hung up.
    bool goAway(bool deleted)
    {
        const QByteArray interface = current.toLatin1();
        bool done = false;
        if (kind == OwnVcan)
            done = deleted ? ownVcan->deleteAndAddAgain() : ownVcan->setUp(false);
        else if (kind == Controller)
            done = !deleted && TestBus::setInterfaceUp(interface.constData(), false);
        else if (kind == UsbAdapter)
            done = deleted && usb->unplug();
        else
            done = deleted && adapter->hangUp() && ::if_nametoindex(interface.constData()) == 0;
        if (!done && kind == UsbAdapter)
            error = usb->errorString();
        else if (!done)
            error = kind == Adapter ? adapter->errorString() : QStringLiteral("cannot take %1 away").arg(current);
        return done;
    }
    // Up again, or there again: the adapter attached anew, perhaps under another name.
    bool comeBack(bool deleted)
    {
        if (kind == Adapter) {
            current = adapter->attach();
            error = adapter->errorString();
            return !current.isEmpty();
        }
        if (kind == UsbAdapter) {
            if (usb->plug() && !GsUsbAdapter::channels().isEmpty()) {
                current = GsUsbAdapter::channels().first();
                return true;
            }
            error = usb->errorString();
            return false;
        }
        if (deleted)
            return true;  // added again when it went
        const QByteArray interface = current.toLatin1();
        if (TestBus::setInterfaceUp(interface.constData(), true))
            return true;
        error = QStringLiteral("cannot bring %1 up").arg(current);
        return false;
    }
    // A frame from the device to the peer and one back; empty when both arrived intact.
    QString exchange(QCanBusDevice *device)
    {
        if (kind == Adapter)
            return adapterExchange(device, adapter);
        if (kind == UsbAdapter)
            return exchangeBothWays(device, TestBus::usbAdapterPair().far);
        return exchangeBothWays(device, kind == Controller ? TestBus::peerControllerBus : "vcan7");
    }

private:
    Kind kind;
    SlcanAdapter *adapter;
    std::unique_ptr<GsUsbAdapter> usb;
    std::unique_ptr<OwnInterface> ownVcan;
    QString current;
    QString error;
    QByteArray whyMissing;
};

// The handler of deletedFromHandler that deletes the device, and what makes the signal come.
enum DeletingHandler {
    FramesReceived,
    ErrorOccurred,
    // errorOccurred of frames lost, in a drain that finds the interface gone too.
    FramesLost,
    FrameWrittenAtOnce,
    FrameWrittenAfterWait,
    // errorOccurred of a waiting frame that the kernel refuses for itself, among others.
    ErrorOfWaitingFrame
};

qint64 residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The frames the kernel's per-CPU input queues dropped since boot (/proc/net/softnet_stat,
// second column, hexadecimal, a line a CPU); -1 when unreadable.
qint64 inputQueueDrops()
{
    QFile stat(QStringLiteral("/proc/net/softnet_stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    qint64 drops = 0;
    for (const QByteArray &line : stat.readAll().split('\n')) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() >= 2)
            drops += columns.at(1).toLongLong(nullptr, 16);
    }
    return drops;
}

QCanBusDevice::Filter dataFilter(quint32 id)
{
    QCanBusDevice::Filter filter;
    filter.frameId = id;
    filter.frameIdMask = CAN_SFF_MASK;
    filter.type = QCanBusFrame::DataFrame;
    filter.format = QCanBusDevice::Filter::MatchBaseFormat;
    return filter;
}

int socketFilterCount(int fd)
{
    QByteArray buffer(int(sizeof(can_filter) * (CAN_RAW_FILTER_MAX + 1)), '\0');
    socklen_t length = socklen_t(buffer.size());
    if (::getsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, buffer.data(), &length) < 0)
        return -1;
    return int(length / sizeof(can_filter));
}

} // namespace

class tst_Robustness : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void oversizedRecord_data();
    void oversizedRecord();
    void flood();
    void drainEndsWhileFramesKeepComing();
    void interfaceGoesAway_data();
    void interfaceGoesAway();
    void deletedFromHandler_data();
    void deletedFromHandler();
    void nestedEventLoopInErrorHandler();
    void reconnectedFromHandler_data();
    void reconnectedFromHandler();
    void filterLimit_data();
    void filterLimit();
    void interfaceName_data();
    void interfaceName();
    void movedToAnotherThread();

private:
    // The guest's SLCAN adapter; null where there is none.
    std::unique_ptr<SlcanAdapter> m_adapter;
};

void tst_Robustness::initTestCase()
{
    TestBus::initTier();
    m_adapter = SlcanAdapter::ofGuest();
    if (m_adapter) {
        QVERIFY2(m_adapter->isAvailable(), qPrintable(m_adapter->errorString()));
    }
}

void tst_Robustness::oversizedRecord_data()
{
    QTest::addColumn<int>("size");
    // The first 72 bytes of each are a well-formed CAN FD record.
    QTest::newRow("73 bytes") << 73;
    QTest::newRow("80 bytes") << 80;
    QTest::newRow("100 bytes") << 100;
    QTest::newRow("4096 bytes") << 4096;
}

void tst_Robustness::oversizedRecord()
{
    QFETCH(int, size);
    REQUIRE_STAND_IN("a record longer than a CAN FD frame, which a CAN raw socket never delivers");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QStringList errors;
    connect(device.get(), &QCanBusDevice::errorOccurred, this,
            [&](QCanBusDevice::CanBusError) { errors.append(device->errorString()); });

    const QByteArray oversized = TestRecords::record(size, 0x77, 12, QByteArray(size, '\x5A'));
    const QByteArray before = classicRecord(0x1, QByteArray("a"));
    const QByteArray after = classicRecord(0x2, QByteArray("b"));
    QCOMPARE(TestBus::stub()->inject(fd, before.constData(), size_t(before.size()), 0), 0);
    QCOMPARE(TestBus::stub()->inject(fd, oversized.constData(), size_t(oversized.size()), 0), 0);
    QCOMPARE(TestBus::stub()->inject(fd, after.constData(), size_t(after.size()), 0), 0);

    // recvmsg cuts the record to the 72 bytes of the buffer and says so with MSG_TRUNC: no
    // frame is made of the part.
    QVERIFY(QTest::qWaitFor([&] { return device->framesAvailable() >= 2; }, 2000));
    QTest::qWait(10);
    const QVector<QCanBusFrame> frames = device->readAllFrames();
    QCOMPARE(frames.size(), 2);
    QCOMPARE(frames.at(0).frameId(), 0x1u);
    QCOMPARE(frames.at(1).frameId(), 0x2u);
    QCOMPARE(errors, QStringList { QStringLiteral("ERROR SocketCanBackend: incomplete CAN frame") });
}

void tst_Robustness::flood()
{
    if (TestBus::onStandIn())
        QSKIP("floods a real vcan with cangen, which the kernel stand-in cannot run");
    // Room for every frame in the socket's receive queue, so that the kernel drops none
    // however far the application falls behind; a socket takes the default when it is made.
    TestBus::SysctlOverride bufferMax(QStringLiteral("/proc/sys/net/core/rmem_max"), "268435456");
    TestBus::SysctlOverride bufferDefault(QStringLiteral("/proc/sys/net/core/rmem_default"), "268435456");
    QVERIFY2(bufferMax.ok && bufferDefault.ok, "cannot raise the socket receive buffers (needs root)");
    // Nor before the socket: vcan hands each frame to the input queue of the CPU that sent it
    // (netif_rx()), which drops what comes beyond netdev_max_backlog.
    TestBus::SysctlOverride inputQueue(QStringLiteral("/proc/sys/net/core/netdev_max_backlog"), "1000000");
    QVERIFY2(inputQueue.ok, "cannot raise net.core.netdev_max_backlog (needs root)");
    OwnInterface bus("vcan8", CAN_MTU);
    QVERIFY2(bus.isValid(), "cannot create vcan8");

    auto device = TestBus::createDevice(QStringLiteral("vcan8"));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY2(fd >= 0, qPrintable(device->errorString()));
    int receiveBuffer = 0;
    socklen_t length = sizeof(receiveBuffer);
    QCOMPARE(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, &length), 0);
    // About 10 s of cangen at full load in the guest, as many frames as the receive queue holds
    // at most, less a tenth: each costs the queue its buffer's size (768 bytes on Linux 6.1,
    // 960 on 6.12), and the device may read none of them until cangen is done.
    const int charge = TestBus::frameCharge();
    QVERIFY2(charge > 0, "cannot measure what a frame costs the receive buffer (SO_MEMINFO)");
    const int frameCount = int(qMin<qint64>(800000, qint64(receiveBuffer) / charge * 9 / 10));

    qint64 received = 0;
    quint64 nextSequence = 0;
    int outOfOrder = 0;
    qint64 peakKilobytes = 0;
    int largestBatch = 0;
    const auto reader = connect(device.get(), &QCanBusDevice::framesReceived, this, [&] {
        const QVector<QCanBusFrame> batch = device->readAllFrames();
        largestBatch = qMax(largestBatch, batch.size());
        for (const QCanBusFrame &frame : batch) {
            quint64 sequence = 0;
            std::memcpy(&sequence, frame.payload().constData(), size_t(qMin(frame.payload().size(), 8)));
            if (frame.frameId() != 0x123 || frame.payload().size() != 8 || sequence != nextSequence)
                ++outOfOrder;
            nextSequence = sequence + 1;
            ++received;
        }
    });
    QElapsedTimer sinceTick;
    qint64 longestGapMs = 0;
    QTimer ticker;
    ticker.setInterval(10);
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, this, [&] {
        longestGapMs = qMax(longestGapMs, sinceTick.restart());
        // Reading /proc is slow in the guest: every 20th tick only.
        if (++ticks % 20 == 0)
            peakKilobytes = qMax(peakKilobytes, residentKilobytes());
    });

    // A warm-up, so that the memory measured next holds what a running device needs.
    QVERIFY(deliver(-1, "vcan8", classicRecord(0x123, QByteArray(8, '\0'))));
    QVERIFY(QTest::qWaitFor([&] { return received == 1; }, 2000));
    received = 0;
    nextSequence = 0;
    outOfOrder = 0;
    const qint64 kilobytesBefore = residentKilobytes();
    const qint64 dropsBefore = inputQueueDrops();

    QProcess cangen;
    cangen.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    sinceTick.start();
    ticker.start();
    // Full load: no gap; on ENOBUFS cangen waits for room (poll, 10 ms) and sends the same
    // frame again, so that the sequence in the payload has no holes. vcan hands each frame to
    // the receive backlog of the CPU that sent it (netif_rx()), which that CPU works off in
    // order, at once or, when softirqs pile up, later in its ksoftirqd: frames that one writer
    // sent from two CPUs may overtake one another, and a loaded machine moves a writer between
    // CPUs. The kernel keeps the order of what one writer sends from one CPU: cangen stays on
    // CPU 0, and every frame must come in that order.
    cangen.start(QStringLiteral("taskset"), { QStringLiteral("-c"), QStringLiteral("0"), QStringLiteral("cangen"),
                                             QStringLiteral("vcan8"), QStringLiteral("-g"), QStringLiteral("0"),
                                             QStringLiteral("-p"), QStringLiteral("10"), QStringLiteral("-I"),
                                             QStringLiteral("123"), QStringLiteral("-L"), QStringLiteral("8"),
                                             QStringLiteral("-D"), QStringLiteral("i"), QStringLiteral("-n"),
                                             QString::number(frameCount) });
    QVERIFY2(cangen.waitForStarted(5000), "cannot start cangen (can-utils) on CPU 0 (taskset, util-linux)");
    // An application's event loop, which waits in poll() (QTest::qWaitFor sleeps between
    // its passes, and a reader that sleeps falls behind).
    QEventLoop loop;
    connect(&cangen, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(cangen.state(), QProcess::NotRunning);
    const qint64 sendingMs = clock.elapsed();
    // What the kernel queued is read after cangen is done; the count is checked below.
    QTimer allRead;
    connect(&allRead, &QTimer::timeout, &loop, [&] {
        if (received >= frameCount || clock.elapsed() > sendingMs + 30000)
            loop.quit();
    });
    allRead.start(10);
    loop.exec();
    const bool allArrived = received >= frameCount;
    ticker.stop();
    const qint64 kilobytesAfter = residentKilobytes();
    peakKilobytes = qMax(peakKilobytes, kilobytesAfter);
    qInfo("flood: %s: %lld of %d frames in %lld ms (cangen done after %lld ms); longest event-loop gap %lld ms, "
          "largest batch %d; VmRSS %lld kB before, %lld kB after, %lld kB at most; receive buffer %d bytes",
          allArrived ? "all arrived" : "frames missing", received, frameCount, clock.elapsed(), sendingMs,
          longestGapMs, largestBatch, kilobytesBefore, kilobytesAfter, peakKilobytes, receiveBuffer);

    QVERIFY2(cangen.exitStatus() == QProcess::NormalExit && cangen.exitCode() == 0, cangen.readAll().constData());
    // A frame the input queue dropped is a gap in the sequence that no socket could see.
    QCOMPARE(inputQueueDrops() - dropsBefore, qint64(0));
    QCOMPARE(outOfOrder, 0);
    QCOMPARE(received, qint64(frameCount));
    // A drain that read until the socket ran dry would hold the event loop for as long as the
    // device reads slower than cangen writes, most of the flood under emulation; a bounded
    // one lets it run between drains (drainEndsWhileFramesKeepComing counts them). The
    // guest's vCPUs stop for hundreds of milliseconds now and then under emulation (with both
    // on one host thread, for over a second), so the bound is a quarter of the flood.
    QVERIFY2(longestGapMs < sendingMs / 4,
             qPrintable(QStringLiteral("the event loop stood still for %1 ms of %2").arg(longestGapMs).arg(sendingMs)));
    QVERIFY2(peakKilobytes - kilobytesBefore < 32 * 1024,
             qPrintable(QStringLiteral("VmRSS grew by %1 kB").arg(peakKilobytes - kilobytesBefore)));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    disconnect(reader);
    const QString exchange = exchangeBothWays(device.get(), "vcan8");
    QVERIFY2(exchange.isEmpty(), qPrintable(exchange));
}

void tst_Robustness::drainEndsWhileFramesKeepComing()
{
    const quint32 total = 20000;
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    if (!TestBus::onStandIn()) {
        refillPeer = TestBus::openPeerSocket(TestBus::fdBus, false);
        QVERIFY(refillPeer >= 0);
    }

    int batches = 0;
    int firstBatch = 0;
    int received = 0;
    int outOfOrder = 0;
    connect(device.get(), &QCanBusDevice::framesReceived, this, [&] {
        const QVector<QCanBusFrame> frames = device->readAllFrames();
        if (++batches == 1)
            firstBatch = frames.size();
        for (const QCanBusFrame &frame : frames) {
            quint32 sequence = 0;
            std::memcpy(&sequence, frame.payload().constData(), size_t(qMin(frame.payload().size(), 4)));
            if (sequence != quint32(received))
                ++outOfOrder;
            ++received;
        }
    });
    int ticksWhileRefilling = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (refillNext < total)
            ++ticksWhileRefilling;
    });
    ticker.start();

    // A backlog first, then one more frame for each one read.
    refillNext = 0;
    refillLimit = total;
    refillSocket = fd;
    for (int i = 0; i < 16; ++i)
        QVERIFY(queueRefill());
    const bool allArrived = QTest::qWaitFor([&] { return received >= int(total); }, 60000);
    refillSocket = -1;
    if (refillPeer >= 0)
        ::close(refillPeer);
    refillPeer = -1;
    qInfo("%d frames in %d batches; the timer fired %d times while the socket was being refilled", received,
          batches, ticksWhileRefilling);

    QVERIFY(allArrived);
    QCOMPARE(received, int(total));
    QCOMPARE(outOfOrder, 0);
    // Each notification's drain ends, and the event loop runs between them; the first one
    // found more frames than a drain takes.
    QVERIFY(batches > 1);
    QCOMPARE(firstBatch, 1024);
    QVERIFY(ticksWhileRefilling > 0);
}

void tst_Robustness::interfaceGoesAway_data()
{
    QTest::addColumn<int>("kind");     // GoingAway::Kind
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<int>("deviceCount");
    QTest::addColumn<int>("watchMs");  // how long the process is watched for CPU time after it
    // raw_notify(): NETDEV_DOWN keeps the binding and reports ENETDOWN; can_send() refuses
    // while the interface is down, and reading resumes when it is up again.
    QTest::newRow("vcan7: down, up again") << int(GoingAway::OwnVcan) << false << 3 << 500;
    // NETDEV_UNREGISTER unbinds the socket and reports ENODEV, once: the socket can never
    // receive again, and each device goes unconnected, to be connected again.
    QTest::newRow("vcan7: deleted, added again") << int(GoingAway::OwnVcan) << true << 3 << 500;
    // The SJA1000 the same way as vcan: the frames exchanged cross the bus to can1.
    QTest::newRow("can0: down, up again") << int(GoingAway::Controller) << false << 3 << 500;
    // An adapter unplugged: the pty's hangup unregisters the SLCAN interface, as a USB
    // adapter's removal does. The kernel's slcan is named anew when it comes back.
    QTest::newRow("SLCAN: adapter hung up, attached again") << int(GoingAway::Adapter) << true << 3 << 2000;
    // A USB adapter unplugged (its gadget unbound from the device controller): gs_usb
    // unregisters both channels. Plugged again, the driver names them as before.
    QTest::newRow("USB adapter: unplugged, plugged again") << int(GoingAway::UsbAdapter) << true << 3 << 2000;
}

void tst_Robustness::interfaceGoesAway()
{
    QFETCH(int, kind);
    QFETCH(bool, deleted);
    QFETCH(int, deviceCount);
    QFETCH(int, watchMs);

    GoingAway bus(GoingAway::Kind(kind), m_adapter.get());
    if (!bus.missing().isEmpty()) {
        if (TestBus::inGuest())
            QFAIL(bus.missing().constData());
        QSKIP(bus.missing().constData());
    }
    QVERIFY2(bus.isValid(), qPrintable(bus.errorString()));
    std::vector<std::unique_ptr<QCanBusDevice>> devices;
    QStringList errors;
    const auto watch = [this, &errors](QCanBusDevice *device, int i) {
        connect(device, &QCanBusDevice::errorOccurred, this, [&errors, device, i](QCanBusDevice::CanBusError error) {
            errors.append(QStringLiteral("%1 %2: %3").arg(i).arg(int(error)).arg(device->errorString()));
        });
    };
    for (int i = 0; i < deviceCount; ++i) {
        devices.push_back(TestBus::createDevice(bus.name()));
        QCanBusDevice *device = devices.back().get();
        QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
        const QString exchange = bus.exchange(device);
        QVERIFY2(exchange.isEmpty(), qPrintable(exchange));
        watch(device, i);
    }

    // Another thread makes the change, as another program would, while this one waits in
    // poll() as an application's event loop does (QTest::qWait wakes every 10 ms). This
    // thread's CPU time is then the devices' own work alone: starting ip (fork, exec) is
    // the changer's, and under TCG its cost follows the host's load.
    const qint64 cpuBefore = TestBus::threadCpuMs();
    bool changed = false;
    QEventLoop changing;
    const auto change = [&] {
        changed = bus.goAway(deleted);
        QMetaObject::invokeMethod(&changing, [&changing] { changing.quit(); }, Qt::QueuedConnection);
    };
    // The stand-in's state is this thread's, and its changes start no process.
    std::thread changer;
    if (TestBus::onStandIn())
        change();
    else
        changer = std::thread(change);
    changing.exec();
    if (changer.joinable())
        changer.join();
    QVERIFY2(changed, qPrintable(bus.errorString()));
    // The socket's error wakes each notifier; the drain takes it. Nothing spins after it:
    // less than a tenth of a CPU while the test watches, half of one with the change itself.
    const qint64 cpuGone = TestBus::threadCpuMs();
    QEventLoop idle;
    QTimer::singleShot(watchMs, &idle, &QEventLoop::quit);
    idle.exec();
    const qint64 cpuAfter = TestBus::threadCpuMs();
    QVERIFY2(cpuAfter - cpuBefore < watchMs / 2,
             qPrintable(QStringLiteral("%1 ms of CPU in %2 ms and the change").arg(cpuAfter - cpuBefore).arg(watchMs)));
    QVERIFY2(cpuAfter - cpuGone < watchMs / 10,
             qPrintable(QStringLiteral("%1 ms of CPU in %2 ms").arg(cpuAfter - cpuGone).arg(watchMs)));
    qInfo("%lld ms of CPU in the %d ms after the change, %lld ms with it", cpuAfter - cpuGone, watchMs,
          cpuAfter - cpuBefore);

    QStringList expected;
    for (int i = 0; i < deviceCount; ++i) {
        QCanBusDevice *device = devices.at(size_t(i)).get();
        if (deleted) {
            QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
            expected.append(QStringLiteral("%1 %2: %3").arg(i).arg(int(QCanBusDevice::ConnectionError)).arg(qt_error_string(ENODEV)));
            QVERIFY(!device->writeFrame(QCanBusFrame(0x100, QByteArray("gone"))));
        } else {
            QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
            QVERIFY(!device->writeFrame(QCanBusFrame(0x100, QByteArray("down"))));
            QCOMPARE(device->errorString(), qt_error_string(ENETDOWN));
            expected.append(QStringLiteral("%1 %2: %3").arg(i).arg(int(QCanBusDevice::WriteError)).arg(qt_error_string(ENETDOWN)));
        }
    }
    errors.sort();  // the devices' notifiers fire in any order
    QCOMPARE(errors, expected);

    const QString before = bus.name();
    QVERIFY2(bus.comeBack(deleted), qPrintable(bus.errorString()));
    if (!deleted) {
        // Up again: the same sockets read and write without a reconnect.
        for (const auto &device : devices) {
            const QString exchange = bus.exchange(device.get());
            QVERIFY2(exchange.isEmpty(), qPrintable(exchange));
        }
        return;
    }
    // The devices connect again; one made for a name that the interface no longer has
    // cannot, and a new device on the new name takes its place.
    for (size_t i = 0; i < devices.size(); ++i) {
        if (bus.name() != before) {
            QVERIFY(!devices.at(i)->connectDevice());
            QCOMPARE(devices.at(i)->errorString(), qt_error_string(ENODEV));
            devices.at(i) = TestBus::createDevice(bus.name());
        }
        QCanBusDevice *device = devices.at(i).get();
        QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
        const QString exchange = bus.exchange(device);
        QVERIFY2(exchange.isEmpty(), qPrintable(exchange));
    }
}

void tst_Robustness::deletedFromHandler_data()
{
    QTest::addColumn<int>("handler");    // DeletingHandler
    QTest::addColumn<bool>("later");
    QTest::newRow("framesReceived, deleteLater") << int(FramesReceived) << true;
    QTest::newRow("framesReceived, delete") << int(FramesReceived) << false;
    QTest::newRow("errorOccurred, deleteLater") << int(ErrorOccurred) << true;
    QTest::newRow("errorOccurred, delete") << int(ErrorOccurred) << false;
    // In a drain that also finds the interface gone, which it would report next.
    QTest::newRow("errorOccurred on frames lost, delete") << int(FramesLost) << false;
    QTest::newRow("framesWritten, delete, written at once") << int(FrameWrittenAtOnce) << false;
    QTest::newRow("framesWritten, delete, written after a wait") << int(FrameWrittenAfterWait) << false;
    QTest::newRow("errorOccurred, delete, a waiting frame refused") << int(ErrorOfWaitingFrame) << false;
}

void tst_Robustness::deletedFromHandler()
{
    QFETCH(int, handler);
    QFETCH(bool, later);
    const bool fromErrorHandler = handler == ErrorOccurred || handler == FramesLost;
    if (handler == ErrorOccurred)
        REQUIRE_STAND_IN("a record of a bad size, which makes a read error in the middle of a drain");
    if (handler == FramesLost)
        REQUIRE_STAND_IN("frames counted as dropped");
    if (handler == FrameWrittenAfterWait || handler == ErrorOfWaitingFrame)
        REQUIRE_STAND_IN("a transmit path held full");

    std::unique_ptr<OwnInterface> ownBus;
    if (handler == FramesLost) {
        ownBus.reset(new OwnInterface("vcan8", CAN_MTU));
        QVERIFY(ownBus->isValid());
    }
    // A CAN FD frame is refused by a classic interface.
    const bool classic = handler == ErrorOfWaitingFrame;
    const char *bus = ownBus ? "vcan8" : classic ? TestBus::classicBus : TestBus::fdBus;
    QCanBusDevice *device = TestBus::createDevice(QString::fromLatin1(bus)).release();
    QPointer<QCanBusDevice> alive(device);
    if (classic)
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    const int fd = TestBus::connectAndFindSocket(device);
    QVERIFY(fd >= 0);
    int calls = 0;
    QString errorText;
    const auto deleteIt = [&calls, &errorText, device, later] {
        ++calls;
        errorText = device->errorString();
        if (later)
            device->deleteLater();
        else
            delete device;
    };
    if (fromErrorHandler || handler == ErrorOfWaitingFrame)
        connect(device, &QCanBusDevice::errorOccurred, device, deleteIt);
    else if (handler == FramesReceived)
        connect(device, &QCanBusDevice::framesReceived, device, deleteIt);
    else
        connect(device, &QCanBusDevice::framesWritten, device, deleteIt);

    if (handler == FrameWrittenAtOnce) {
        // Taken inside the call, confirmed (and deleted) from the next turn of the event loop.
        QVERIFY(device->writeFrame(QCanBusFrame(0x100, QByteArray("once"))));
        QVERIFY(!alive.isNull());
    } else if (handler == FrameWrittenAfterWait) {
        // Confirmed, and deleted, when the kernel has room again.
        QCOMPARE(TestBus::stub()->blockTx(fd, EAGAIN), 0);
        QVERIFY(device->writeFrame(QCanBusFrame(0x100, QByteArray("waited"))));
        QCOMPARE(device->framesToWrite(), 1);
        QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
    } else if (handler == ErrorOfWaitingFrame) {
        // A frame, the CAN FD frame the interface refuses, more frames: they go in one turn.
        QCOMPARE(TestBus::stub()->blockTx(fd, EAGAIN), 0);
        QCanBusFrame fdFrame(0x101, QByteArray(12, 'x'));
        fdFrame.setFlexibleDataRateFormat(true);
        QVERIFY(device->writeFrame(QCanBusFrame(0x100, QByteArray("before"))));
        QVERIFY(device->writeFrame(fdFrame));
        for (int i = 0; i < 5; ++i)
            QVERIFY(device->writeFrame(QCanBusFrame(0x102, QByteArray(1, char(i)))));
        QCOMPARE(device->framesToWrite(), 7);
        // The frames behind it go with the device.
        QTest::ignoreMessage(QtWarningMsg, "Discarded 5 frames that were waiting to be written.");
        QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
    }
    // In one drain: a frame, a bad record, frames and another bad record after it. Or a whole
    // receive of frames, each after 3 that the kernel dropped, and then the interface gone:
    // the drain reports the losses after its frames, and would report the interface next.
    const QByteArray bad("\x01\x00\x00\x00\x08\x00\x00\x00", 8);
    const int records = handler == FramesLost ? 64 : 6;
    if (handler == FramesLost) {
        goneAfterName = bus;
        goneAfterSocket = fd;
    }
    for (int i = 0; i < records && (handler == FramesReceived || fromErrorHandler); ++i) {
        if (handler == FramesLost)
            QCOMPARE(TestBus::stub()->drop(fd, 3), 0);
        if (handler == ErrorOccurred && (i == 1 || i == 4))
            QVERIFY(TestBus::stub()->inject(fd, bad.constData(), size_t(bad.size()), 0) == 0);
        else
            QVERIFY(deliver(fd, bus, classicRecord(0x100 + quint32(i), QByteArray(1, char(i)))));
    }

    QVERIFY(QTest::qWaitFor([&] { return alive.isNull(); }, 2000));
    // After the deletion the drain touches nothing, the next notification finds no device,
    // and the socket is closed.
    QTest::qWait(20);
    if (!later)
        QCOMPARE(calls, 1);
    if (handler == FramesLost) {
        QCOMPARE(errorText, QStringLiteral("192 frames were lost: the receive buffer was full."));
        QCOMPARE(goneAfterSocket.load(), -1);
    }
    QVERIFY(calls >= 1);
    QVERIFY(!TestBus::canSockets().contains(fd));
}

// An application that shows a message box from its errorOccurred handler runs an event loop
// inside the drain, which reads more frames meanwhile: they must not land in the buffers
// that the interrupted drain has yet to convert.
void tst_Robustness::nestedEventLoopInErrorHandler()
{
    REQUIRE_STAND_IN("a record of a bad size in the middle of a batch");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    const auto inject = [fd](quint32 id) {
        const QByteArray record = classicRecord(id, QByteArray(1, char(id)));
        return TestBus::stub()->inject(fd, record.constData(), size_t(record.size()), 0) == 0;
    };
    QList<QList<quint32>> batches;
    connect(device.get(), &QCanBusDevice::framesReceived, this, [&] {
        QList<quint32> ids;
        for (const QCanBusFrame &frame : device->readAllFrames())
            ids.append(frame.frameId());
        batches.append(ids);
    });
    int reports = 0;
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&] {
        if (++reports > 1)
            return;
        for (quint32 id = 4; id <= 7; ++id)
            inject(id);
        QEventLoop dialog;
        QTimer::singleShot(50, &dialog, &QEventLoop::quit);
        dialog.exec();
    });

    const QByteArray bad("\x01\x00\x00\x00\x08\x00\x00\x00", 8);
    QVERIFY(inject(1));
    QCOMPARE(TestBus::stub()->inject(fd, bad.constData(), size_t(bad.size()), 0), 0);
    QVERIFY(inject(2));
    QVERIFY(inject(3));
    QVERIFY(QTest::qWaitFor([&] { return batches.size() >= 2; }, 2000));
    QTest::qWait(20);

    // The nested drain's frames are handed over first; the interrupted drain's follow, as
    // they were read.
    QCOMPARE(reports, 1);
    QCOMPARE(batches, (QList<QList<quint32>> { { 4, 5, 6, 7 }, { 1, 2, 3 } }));
}

void tst_Robustness::reconnectedFromHandler_data()
{
    QTest::addColumn<bool>("fromLossReport");   // else from framesReceived
    QTest::newRow("framesReceived") << false;
    QTest::newRow("errorOccurred on frames lost") << true;
}

// A drain takes a whole receive of frames and then finds the interface gone. A handler of the
// frames (or of the loss report that comes after them) sees it come back and connects the
// device again, and the kernel gives the new socket the number of the old one: the drain must
// leave that connection alone, neither closing it nor reporting the old socket's ENODEV.
void tst_Robustness::reconnectedFromHandler()
{
    QFETCH(bool, fromLossReport);
    if (fromLossReport)
        REQUIRE_STAND_IN("frames counted as dropped");
    const char *const bus = "vcan8";
    OwnInterface ownBus(bus, CAN_MTU);
    QVERIFY(ownBus.isValid());
    auto device = TestBus::createDevice(QString::fromLatin1(bus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    int reconnects = 0;
    int newSocket = -1;
    QStringList errors;
    const auto reconnect = [&] {
        if (reconnects++ > 0)
            return;
        // The interface is back before the device connects again.
        if (!TestBus::addInterface(bus, CAN_MTU))
            return;
        device->disconnectDevice();
        newSocket = TestBus::connectAndFindSocket(device.get());
    };
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&](QCanBusDevice::CanBusError error) {
        errors.append(QStringLiteral("%1: %2").arg(int(error)).arg(device->errorString()));
        if (fromLossReport && error == QCanBusDevice::ReadError)
            reconnect();
    });
    if (!fromLossReport)
        connect(device.get(), &QCanBusDevice::framesReceived, this, reconnect);

    // A whole receive of frames, then the interface gone.
    goneAfterName = bus;
    goneAfterSocket = fd;
    for (int i = 0; i < 64; ++i) {
        if (fromLossReport)
            QCOMPARE(TestBus::stub()->drop(fd, 1), 0);
        QVERIFY(deliver(fd, bus, classicRecord(0x100 + quint32(i), QByteArray(1, char(i)))));
    }
    QVERIFY(QTest::qWaitFor([&] { return reconnects > 0; }, 2000));
    QTest::qWait(50);
    QCOMPARE(goneAfterSocket.load(), -1);
    QCOMPARE(reconnects, 1);
    QVERIFY2(newSocket >= 0, qPrintable(device->errorString()));
    if (newSocket != fd)
        QSKIP("the new socket got another descriptor number, which cannot be mistaken for the old one");
    QCOMPARE(errors, fromLossReport ? QStringList { QStringLiteral("%1: 64 frames were lost: the receive buffer was full.").arg(int(QCanBusDevice::ReadError)) }
                                    : QStringList());
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    device->readAllFrames();
    const QString exchange = exchangeBothWays(device.get(), bus);
    QVERIFY2(exchange.isEmpty(), qPrintable(exchange));
}

void tst_Robustness::filterLimit_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("setWhileConnected");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("512, connected") << CAN_RAW_FILTER_MAX << true << true;
    QTest::newRow("513, connected") << CAN_RAW_FILTER_MAX + 1 << true << false;
    // Refused when it is set, as the kernel would refuse it at connect.
    QTest::newRow("513, unconnected") << CAN_RAW_FILTER_MAX + 1 << false << false;
    QTest::newRow("512, unconnected") << CAN_RAW_FILTER_MAX << false << true;
}

void tst_Robustness::filterLimit()
{
    QFETCH(int, count);
    QFETCH(bool, setWhileConnected);
    QFETCH(bool, accepted);

    QList<QCanBusDevice::Filter> filters;
    for (int i = 0; i < count; ++i)
        filters.append(dataFilter(quint32(i)));
    const QVariant previous = QVariant::fromValue(QList<QCanBusDevice::Filter> { dataFilter(0x7FF), dataFilter(0x7FE) });
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, previous);
    QStringList errors;
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&](QCanBusDevice::CanBusError error) {
        errors.append(QStringLiteral("%1: %2").arg(int(error)).arg(device->errorString()));
    });
    const QString refusal = QStringLiteral("%1: %2").arg(int(QCanBusDevice::ConfigurationError)).arg(qt_error_string(EINVAL));

    if (!setWhileConnected) {
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey, QVariant::fromValue(filters));
        const auto stored = device->configurationParameter(QCanBusDevice::RawFilterKey).value<QList<QCanBusDevice::Filter>>();
        QCOMPARE(errors, accepted ? QStringList() : QStringList { refusal });
        QCOMPARE(stored, accepted ? filters : previous.value<QList<QCanBusDevice::Filter>>());
        const int fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
        QCOMPARE(errors, accepted ? QStringList() : QStringList { refusal });
        QCOMPARE(socketFilterCount(fd), stored.size());
        return;
    }
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QCOMPARE(socketFilterCount(fd), 2);
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, QVariant::fromValue(filters));
    const auto stored = device->configurationParameter(QCanBusDevice::RawFilterKey).value<QList<QCanBusDevice::Filter>>();
    if (accepted) {
        QCOMPARE(errors, QStringList());
        QCOMPARE(socketFilterCount(fd), count);
        QCOMPARE(stored, filters);
    } else {
        QCOMPARE(errors, QStringList { refusal });
        QCOMPARE(socketFilterCount(fd), 2);
        QCOMPARE(stored, previous.value<QList<QCanBusDevice::Filter>>());
    }
}

void tst_Robustness::interfaceName_data()
{
    QTest::addColumn<QString>("name");
    // An interface made first, by its bytes in the kernel (empty: none).
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<bool>("connects");

    const QByteArray fifteen("robustnessname1");
    QTest::newRow("15 bytes") << QString::fromLatin1(fifteen) << fifteen << true;
    // IFNAMSIZ is 16 with the NUL: no interface has a longer name, and a longer one is not
    // looked up by its first 15 bytes.
    QTest::newRow("16 bytes, 15 of them an interface's")
            << QString::fromLatin1(fifteen + "X") << fifteen << false;
    QTest::newRow("an interface's name and more")
            << QString::fromLatin1(fifteen + "-other") << fifteen << false;
    QTest::newRow("16 bytes") << QStringLiteral("robustnesslong16") << QByteArray() << false;
    // The kernel's ioctl cuts a name at a colon (an alias) and at a NUL.
    QTest::newRow("alias of an interface") << QStringLiteral("vcan5:1") << QByteArray("vcan5") << false;
    QTest::newRow("NUL inside") << QString::fromLatin1("vcan5\0junk", 10) << QByteArray("vcan5") << false;
    // Encoded as the kernel and the listing hold names, a character either is what it is
    // there, or the name is no interface's: never a '?' standing in for it.
    const QString euro = QStringLiteral("vc\u20acn0");
    const bool euroEncodes = QFile::decodeName(QFile::encodeName(euro)) == euro;
    QTest::newRow("euro sign, not a '?'") << euro << QByteArray("vc?n0") << false;
    if (euroEncodes)
        QTest::newRow("euro sign") << euro << QFile::encodeName(euro) << true;
    QTest::newRow("letter a with umlaut") << QStringLiteral("vc\u00e4n0") << QFile::encodeName(QStringLiteral("vc\u00e4n0"))
                                         << (QFile::decodeName(QFile::encodeName(QStringLiteral("vc\u00e4n0"))) == QStringLiteral("vc\u00e4n0"));
    QTest::newRow("half of a surrogate pair") << QString(QChar(0xD83D)) + QStringLiteral("vcan5") << QByteArray("?vcan5") << false;
    QTest::newRow("empty") << QString() << QByteArray() << false;
}

void tst_Robustness::interfaceName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, existing);
    QFETCH(bool, connects);

    if (!existing.isEmpty())
        QVERIFY2(TestBus::addInterface(existing.constData(), CAN_MTU), existing.constData());
    const auto removeExisting = qScopeGuard([&existing] {
        if (!existing.isEmpty())
            TestBus::removeInterface(existing.constData());
    });

    auto device = TestBus::createDevice(name);
    QVERIFY(device);
    if (connects) {
        QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
        const QString exchange = exchangeBothWays(device.get(), existing.constData());
        QVERIFY2(exchange.isEmpty(), qPrintable(exchange));
        // The listing names it as the device takes it.
        if (!TestBus::onStandIn()) {
            const auto listed = QCanBus::instance()->availableDevices(QStringLiteral("socketcan"));
            QVERIFY(std::any_of(listed.cbegin(), listed.cend(),
                                [&name](const QCanBusDeviceInfo &info) { return info.name() == name; }));
        }
        return;
    }
    const QSet<int> before = TestBus::canSockets();
    QVERIFY(!device->connectDevice());
    QCOMPARE(device->error(), QCanBusDevice::ConnectionError);
    QCOMPARE(device->errorString(), qt_error_string(ENODEV));
    QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    QCOMPARE(TestBus::canSockets(), before);
}

// A connected device on a CAN controller, moved to another thread and disconnected and
// deleted there, while the thread it came from waits: on that thread the device follows the
// changes of its link (its bit rate, set by another device there), and the thread it came
// from runs its event loop on afterwards, where a new device follows its link too. A crash
// would end this process, so the scenario runs in a process of its own (this test again).
void tst_Robustness::movedToAnotherThread()
{
    const char *const scenario = "SOCKETCAN_MOVED_DEVICE_SCENARIO";
    const QString name = QString::fromLatin1(TestBus::onStandIn() ? "can7" : TestBus::controllerBus);
    if (qEnvironmentVariableIsEmpty(scenario)) {
        if (!TestBus::onStandIn())
            REQUIRE_BUS(TestBus::controllerPair);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(scenario), QStringLiteral("1"));
        environment.insert(QStringLiteral("QTEST_DISABLE_STACK_DUMP"), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("movedToAnotherThread") });
        const bool finished = child.waitForFinished(60000);
        if (!finished) {
            child.kill();
            child.waitForFinished(5000);
        }
        if (!TestBus::onStandIn())
            TestBus::setBitRate({ name }, 500000);
        QStringList shown;
        const QList<QByteArray> lines = child.readAll().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.startsWith("PASS") && !line.startsWith("Totals") && !line.startsWith("*****")
                    && !line.startsWith("Config") && !line.trimmed().isEmpty() && shown.size() < 12) {
                shown << QString::fromLocal8Bit(line.trimmed());
            }
        }
        const QString output = shown.join(QLatin1String(" | "));
        QVERIFY2(finished, qPrintable(QStringLiteral("the scenario hung: ") + output));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                 qPrintable(QStringLiteral("the scenario crashed: ") + output));
        QVERIFY2(child.exitCode() == 0, qPrintable(QStringLiteral("the scenario failed: ") + output));
        return;
    }

    // The scenario, in the process of its own.
    const bool declared = !TestBus::onStandIn()
            || (TestBus::stub()->addInterface("can7", 77, CAN_MTU, 1) == 0
                && TestBus::stub()->setController("can7", CAN_STATE_ERROR_ACTIVE, 500000, 1) == 0);
    QVERIFY(declared);
    TestBus::WarningLog warnings;
    const auto rateOf = [](QCanBusDevice *device) {
        return device->configurationParameter(QCanBusDevice::BitRateKey);
    };
    QThread worker;
    worker.start();
    const auto stop = qScopeGuard([&worker] {
        worker.quit();
        worker.wait();
    });
    QCanBusDevice *moved = TestBus::createDevice(name).release();
    QVERIFY(moved);
    QVERIFY2(moved->connectDevice(), qPrintable(moved->errorString()));
    QCOMPARE(rateOf(moved), QVariant(500000));
    moved->moveToThread(&worker);

    // This thread waits, its event loop still, while the worker has the device.
    QString followed;
    QSemaphore done;
    QMetaObject::invokeMethod(moved, [&] {
        auto changer = TestBus::createDevice(name);
        if (!changer->connectDevice()) {
            followed = QStringLiteral("no second device: ") + changer->errorString();
        } else {
            changer->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
            if (!QTest::qWaitFor([&] { return rateOf(moved) == QVariant(250000); }, 5000))
                followed = QStringLiteral("the moved device read %1 after the change to 250000").arg(rateOf(moved).toString());
        }
        moved->disconnectDevice();
        delete moved;
        done.release();
    }, Qt::QueuedConnection);
    QVERIFY(done.tryAcquire(1, 30000));
    if (!followed.isEmpty())
        qInfo("%s", qPrintable(followed));

    // The thread the device came from runs on, and a device made there follows its link.
    QTest::qWait(300);
    auto device = TestBus::createDevice(name);
    auto changer = TestBus::createDevice(name);
    QVERIFY(device->connectDevice() && changer->connectDevice());
    QCOMPARE(rateOf(device.get()), QVariant(250000));
    changer->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
    QTRY_COMPARE_WITH_TIMEOUT(rateOf(device.get()), QVariant(500000), 5000);
    QVERIFY2(followed.isEmpty(), qPrintable(followed));
    for (const QString &warning : std::as_const(warnings.entries))
        QVERIFY2(!warning.contains(QLatin1String("thread")), qPrintable(warning));
}

QTEST_GUILESS_MAIN(tst_Robustness)
#include "tst_robustness.moc"
