// SPDX-License-Identifier: MIT
// Frames written faster than the kernel takes them: they wait in order and go out when
// there is room, a bounded number of them, from the event loop in bounded turns, as does a
// frame written from a framesWritten handler; clear() and the waits count what goes out.

#include "guestadapters.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "slcanadapter.h"
#include "testbus.h"
#include "warninglog.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>
#include <QtCore/qhash.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qtimer.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QtCore/qscopeguard.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

QCanBusFrame sequenceFrame(quint32 sequence, quint32 id = 0x321)
{
    return QCanBusFrame(id, QByteArray(reinterpret_cast<const char *>(&sequence), sizeof(sequence)));
}

// Frames from several writers, each with its own identifier: empty when each writer's frames
// 0..count-1 all came, in order, else what went wrong.
class SequenceCheck
{
public:
    void add(quint32 id, quint32 sequence)
    {
        quint32 &next = expected[id];
        if (sequence != next && problem.isEmpty())
            problem = QStringLiteral("0x%1: frame %2 came where %3 was due").arg(id, 0, 16).arg(sequence).arg(next);
        next = sequence + 1;
    }
    QString check(const QList<quint32> &ids, quint32 count) const
    {
        if (!problem.isEmpty())
            return problem;
        for (quint32 id : ids) {
            if (expected.value(id) != count)
                return QStringLiteral("0x%1: %2 of %3 frames").arg(id, 0, 16).arg(expected.value(id)).arg(count);
        }
        return QString();
    }

private:
    QHash<quint32, quint32> expected;
    QString problem;
};

// The adapter's line for a frame of sequenceFrame(): "t" id, length 4, the payload bytes.
bool parseLine(const QByteArray &line, quint32 *id, quint32 *sequence)
{
    if (line.size() != 13 || line.at(0) != 't' || line.at(4) != '4')
        return false;
    bool ok = false;
    *id = line.mid(1, 3).toUInt(&ok, 16);
    const QByteArray payload = QByteArray::fromHex(line.mid(5));
    if (!ok || payload.size() != 4)
        return false;
    std::memcpy(sequence, payload.constData(), sizeof(*sequence));
    return true;
}

bool runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
}

// The sequence numbers of the frames on an interface, in the order they went out: from the
// stand-in's log of written records, or from a peer socket on a real kernel.
class BusLog
{
public:
    explicit BusLog(const char *interfaceName)
        : name(interfaceName)
    {
        if (TestBus::onStandIn()) {
            TestBus::stub()->clearWritten(interfaceName);
            return;
        }
        peer = TestBus::openPeerSocket(interfaceName, false);
        // Room for every frame of a long run, read only at the end (root may force it).
        const int room = 256 * 1024 * 1024;
        if (peer >= 0)
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    }
    ~BusLog()
    {
        if (peer >= 0)
            ::close(peer);
    }
    bool isValid() const { return TestBus::onStandIn() || peer >= 0; }

    // Empty when exactly 0..count-1 went out in order, else what went wrong.
    QString check(quint32 count)
    {
        quint32 next = 0;
        can_frame record;
        for (;;) {
            int size;
            if (TestBus::onStandIn()) {
                size = int(TestBus::stub()->writtenRecord(name, next, &record, sizeof(record)));
            } else {
                size = TestBus::readRecord(peer, &record, sizeof(record), next < count ? 2000 : 50);
            }
            if (size < 0)
                break;
            quint32 sequence = 0;
            std::memcpy(&sequence, record.data, sizeof(sequence));
            if (size != CAN_MTU || record.can_id != 0x321 || sequence != next)
                return QStringLiteral("frame %1 on the bus is number %2").arg(next).arg(sequence);
            ++next;
        }
        if (next != count)
            return QStringLiteral("%1 of %2 frames on the bus").arg(next).arg(count);
        return QString();
    }

private:
    const char *name;
    int peer = -1;
};

// Empty when the writes that the hold on the stand-in socket fd refused came as a device
// that backs off does: the first retry soon after the write that met the full queue (within
// 32 ms), no two retries closer than 1 ms (no spinning), no wait longer than 200 ms (a queue
// with room again is found within that, on a loaded machine too), and at least atLeast but
// at most atMost retries in all (a device that kept retrying every few milliseconds makes
// far more). The times are the stand-in's stamps of the refused writes. Else what the
// retries show.
QString retriesBackOff(int fd, int atLeast, int atMost)
{
    std::vector<long long> times(1024);
    const long count = qMin(TestBus::stub()->refusedWrites(fd, times.data(), times.size()), long(times.size()));
    if (count < atLeast + 1)
        return QStringLiteral("%1 writes while held, where a write and %2 retries at least were due").arg(count).arg(atLeast);
    if (count > atMost + 1)
        return QStringLiteral("%1 retries while held, where a device that backs off makes %2 at most").arg(count - 1).arg(atMost);
    if (times[1] - times[0] >= 32000)
        return QStringLiteral("the first retry %1 us after the write").arg(times[1] - times[0]);
    for (long i = 1; i < count; ++i) {
        const long long waitedUs = times[size_t(i)] - times[size_t(i - 1)];
        if (waitedUs < 1000 || waitedUs > 200000)
            return QStringLiteral("retry %1 %2 us after the one before, not within 1 to 200 ms").arg(i).arg(waitedUs);
    }
    return QString();
}

// A device on the stand-in whose socket's transmit path is held full with errnum (EAGAIN:
// its send buffer, ENOBUFS: the interface's queue), with its framesWritten counted.
struct HeldDevice
{
    HeldDevice(const char *interfaceName, int errnum)
        : device(TestBus::createDevice(QString::fromLatin1(interfaceName)))
        , fd(TestBus::connectAndFindSocket(device.get()))
        , written(device.get(), &QCanBusDevice::framesWritten)
        , held(fd >= 0 && TestBus::stub()->blockTx(fd, errnum) == 0)
    {
    }
    bool release() { return TestBus::stub()->unblockTx(fd) == 0; }
    bool holdAgain(int errnum) { return TestBus::stub()->blockTx(fd, errnum) == 0; }

    QString retriesBackOff(int atLeast, int atMost) const { return ::retriesBackOff(fd, atLeast, atMost); }

    // The frames confirmed: framesWritten(n) may confirm several at once.
    qint64 frames() const
    {
        qint64 total = 0;
        for (const QList<QVariant> &signal : written)
            total += signal.first().toLongLong();
        return total;
    }

    std::unique_ptr<QCanBusDevice> device;
    const int fd;
    QSignalSpy written;
    const bool held;
};

// A transmit path that stands still until release(): on the stand-in a device on vcan1
// (classic only) whose socket is held full with EAGAIN or ENOBUFS; in the guest a device on
// the SLCAN interface, whose adapter stops reading (the kernel takes a few frames, then its
// send buffer is full). sent() is what reached the bus, as sequence numbers, in order.
class StalledPath
{
public:
    StalledPath(SlcanAdapter *slcan, int errnum)
        : adapter(errnum == 0 ? slcan : nullptr)
    {
        if (errnum != 0) {
            held.reset(new HeldDevice(TestBus::classicBus, errnum));
            if (held->held)
                TestBus::stub()->clearWritten(TestBus::classicBus);
            return;
        }
        if (!adapter || !adapter->pause())
            return;
        adapter->takeFrames();
        ownDevice = TestBus::createDevice(adapter->interfaceName());
        if (!ownDevice->connectDevice())
            ownDevice.reset();
    }
    ~StalledPath()
    {
        // What the kernel took goes on once the adapter reads again: gone before the next
        // test begins.
        if (adapter && adapter->resume()) {
            do
                QTest::qWait(100);
            while (!adapter->takeFrames().isEmpty());
        }
    }
    bool isValid() const { return held ? held->held : ownDevice != nullptr; }
    QCanBusDevice *device() const { return held ? held->device.get() : ownDevice.get(); }
    // Deleting the device is the test's: it takes it.
    QCanBusDevice *takeDevice() { return held ? held->device.release() : ownDevice.release(); }
    bool release() { return held ? held->release() : adapter->resume(); }

    // The sequence numbers of the frames on the bus, waiting in the guest until count came
    // (and a little longer, for any that should not come).
    QList<quint32> sent(int count)
    {
        QList<quint32> result;
        if (held) {
            can_frame record;
            for (size_t i = 0; TestBus::stub()->writtenRecord(TestBus::classicBus, i, &record, sizeof(record)) == CAN_MTU; ++i) {
                quint32 sequence = 0;
                std::memcpy(&sequence, record.data, sizeof(sequence));
                result.append(sequence);
            }
            return result;
        }
        adapter->waitForFrames(count, 5000);
        QTest::qWait(100);
        for (const QByteArray &line : adapter->takeFrames()) {
            quint32 id = 0, sequence = 0;
            if (parseLine(line, &id, &sequence))
                result.append(sequence);
        }
        return result;
    }

private:
    SlcanAdapter *adapter;
    std::unique_ptr<HeldDevice> held;
    std::unique_ptr<QCanBusDevice> ownDevice;
};

// The row name of a StalledPath's errnum.
const char *stallName(int stall)
{
    return stall == EAGAIN ? "stand-in: send buffer full"
         : stall == ENOBUFS ? "stand-in: interface queue full" : "SLCAN adapter stalled";
}

// Runs the event loop, as an application's exec() does, until done() holds or timeoutMs
// have passed. (QTest::qWaitFor() gives it one pass every 10 ms.)
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

QList<quint32> range(quint32 first, quint32 end)
{
    QList<quint32> result;
    for (quint32 i = first; i < end; ++i)
        result.append(i);
    return result;
}

// Adds the frames of every framesWritten signal of the device.
void countWritten(QObject *context, QCanBusDevice *device, qint64 *total)
{
    QObject::connect(device, &QCanBusDevice::framesWritten, context, [total](qint64 n) { *total += n; });
}

} // namespace

class tst_FlowControl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void plainLoopConfirmedOnceATurn();
    void writeFromFramesWritten();
    void waitsForRoom_data();
    void waitsForRoom();
    void backOffStartsAgain_data();
    void backOffStartsAgain();
    void boundedWaiting_data();
    void boundedWaiting();
    void clearedFramesStay_data();
    void clearedFramesStay();
    void waitInsideFramesWritten_data();
    void waitInsideFramesWritten();
    void waitEndsWhenFramesCannotGo_data();
    void waitEndsWhenFramesCannotGo();
    void waitReportsAsTheFramework_data();
    void waitReportsAsTheFramework();
    void refusedFrameAlone_data();
    void refusedFrameAlone();
    void newConnectionStartsAfresh_data();
    void newConnectionStartsAfresh();
    void burstLetsOthersRun();
    void failureWhileWaiting_data();
    void failureWhileWaiting();
    void burstOnController_data();
    void burstOnController();
    void busThatDoesNotMove();
    void usbAdapterSlotsFill();
    void interfaceDownWhileFramesWait();
    void listenOnlyWhileFramesWait();

private:
    std::unique_ptr<SlcanAdapter> adapter;
    std::unique_ptr<GsUsbAdapter> usbAdapter;
};

void tst_FlowControl::initTestCase()
{
    TestBus::initTier();
    const QString error = TestBus::openGuestAdapters(&adapter, &usbAdapter);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_FlowControl::plainLoopConfirmedOnceATurn()
{
    BusLog bus(TestBus::fdBus);
    QVERIFY(bus.isValid());
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    // A controller that keeps up: each frame goes to the kernel inside its own call, and the
    // frames of one turn of the event loop are confirmed together in the next, as QIODevice's
    // bytesWritten confirms bytes: never from inside writeFrame().
    for (quint32 i = 0; i < 20; ++i) {
        QVERIFY(device->writeFrame(sequenceFrame(i)));
        QCOMPARE(written.size(), 0);
        QCOMPARE(device->framesToWrite(), 0);
    }
    QVERIFY(written.wait(1000));
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.first().first().toLongLong(), 20LL);
    QVERIFY(device->writeFrame(sequenceFrame(20)));
    QCOMPARE(written.size(), 1);
    QVERIFY(written.wait(1000));
    QCOMPARE(written.size(), 2);
    QCOMPARE(written.last().first().toLongLong(), 1LL);
    QCOMPARE(bus.check(21), QString());
}

// The common pattern of flow control: the next frame from the handler of the last one's
// framesWritten. A framesWritten emitted from inside writeFrame would recurse once per frame:
// over 4,000 frames a stack hundreds of times the 4 KB allowed below.
void tst_FlowControl::writeFromFramesWritten()
{
    const quint32 total = 4000;
    BusLog bus(TestBus::fdBus);
    QVERIFY(bus.isValid());
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());

    quint32 next = 1;
    qint64 confirmed = 0;
    quintptr lowest = ~quintptr(0);
    quintptr highest = 0;
    bool refused = false;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&](qint64 count) {
        // The frame itself, not a local: AddressSanitizer moves locals off the stack.
        const quintptr here = quintptr(__builtin_frame_address(0));
        lowest = qMin(lowest, here);
        highest = qMax(highest, here);
        confirmed += count;
        if (next < total && !device->writeFrame(sequenceFrame(next++)))
            refused = true;
    });
    QVERIFY(device->writeFrame(sequenceFrame(0)));
    QVERIFY(runUntil([&] { return confirmed == total; }, 60000));

    QVERIFY(!refused);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(device->framesToWrite(), 0);
    QVERIFY2(highest - lowest < 4096, qPrintable(QStringLiteral("the stack grew by %1 bytes").arg(highest - lowest)));
    QCOMPARE(bus.check(total), QString());
}

void tst_FlowControl::waitsForRoom_data()
{
    QTest::addColumn<int>("errnum");
    QTest::addColumn<int>("then");   // what the kernel answers once the first wait is over, or 0
    // The socket's send buffer is full: the kernel wakes a write notifier when it has room.
    QTest::newRow("send buffer full") << EAGAIN << 0;
    // The interface's queue is full, which wakes nobody: a timer tries again.
    QTest::newRow("interface queue full") << ENOBUFS << 0;
    // The send buffer empties into an interface queue that is full: the socket stays writable,
    // and only the timer may try again.
    QTest::newRow("send buffer full, then the interface queue") << EAGAIN << ENOBUFS;
}

void tst_FlowControl::waitsForRoom()
{
    QFETCH(int, errnum);
    QFETCH(int, then);
    REQUIRE_STAND_IN("a transmit path held full");

    BusLog bus(TestBus::fdBus);
    HeldDevice held(TestBus::fdBus, errnum);
    QVERIFY(held.held);
    QCanBusDevice *device = held.device.get();
    QSignalSpy &written = held.written;

    for (quint32 i = 0; i < 10; ++i)
        QVERIFY2(device->writeFrame(sequenceFrame(i)), qPrintable(device->errorString()));
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 10);

    // Nothing moves, and the device waits without spinning.
    const qint64 cpuMs = TestBus::cpuWhileIdle(500);
    QVERIFY2(cpuMs < 100, qPrintable(QStringLiteral("%1 ms of CPU in 500 ms").arg(cpuMs)));
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 10);
    // Backing off from 1 ms to 64 ms makes twelve retries in 500 ms; every 16 ms, 31.
    if (errnum == ENOBUFS)
        QCOMPARE(held.retriesBackOff(8, 24), QString());
    if (then != 0) {
        QVERIFY(held.holdAgain(then));
        const qint64 thenCpuMs = TestBus::cpuWhileIdle(500);
        QVERIFY2(thenCpuMs < 100, qPrintable(QStringLiteral("%1 ms of CPU in 500 ms once the kernel answered %2").arg(thenCpuMs).arg(qt_error_string(then))));
        QCOMPARE(written.size(), 0);
        QCOMPARE(device->framesToWrite(), 10);
        QCOMPARE(held.retriesBackOff(8, 24), QString());
    }

    QVERIFY(held.release());
    QVERIFY(device->waitForFramesWritten(5000));
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(held.frames(), 10);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(bus.check(10), QString());

    // Nothing waits any more: the device sleeps again.
    const qint64 drainedCpuMs = TestBus::cpuWhileIdle(500);
    QVERIFY2(drainedCpuMs < 100, qPrintable(QStringLiteral("%1 ms of CPU in 500 ms after the drain").arg(drainedCpuMs)));

    // Frames moved: the next full queue is retried after 1 ms again.
    if (errnum == ENOBUFS) {
        QVERIFY(held.holdAgain(errnum));
        QVERIFY(device->writeFrame(sequenceFrame(10)));
        QTest::qWait(150);
        QCOMPARE(held.retriesBackOff(2, 12), QString());
        QVERIFY(held.release());
        QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 5000));
        QCOMPARE(bus.check(11), QString());
    }
}

void tst_FlowControl::backOffStartsAgain_data()
{
    QTest::addColumn<bool>("reconnect");   // else frames move
    // The queue takes five frames and is full again while the others still wait.
    QTest::newRow("frames moved, others still waiting") << false;
    // The waiting frames are discarded; the new socket's queue is full from the start.
    QTest::newRow("disconnected and connected again") << true;
}

// The device has backed off to 64 ms on a full interface queue; then something starts afresh,
// and the next full queue is retried after 1 ms again, not 64 ms.
void tst_FlowControl::backOffStartsAgain()
{
    QFETCH(bool, reconnect);
    REQUIRE_STAND_IN("a transmit path held full");
    BusLog bus(TestBus::fdBus);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    qint64 written = 0;
    countWritten(this, device.get(), &written);
    QCOMPARE(TestBus::stub()->blockTx(fd, ENOBUFS), 0);
    for (quint32 i = 0; i < 20; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    // Backed off: nine retries in 300 ms from 1 ms to 64 ms.
    QTest::qWait(300);
    QCOMPARE(retriesBackOff(fd, 7, 16), QString());

    quint32 sent = 0;
    bool first = true;
    if (reconnect) {
        QTest::ignoreMessage(QtWarningMsg, "Discarded 20 frames that were waiting to be written.");
        device->disconnectDevice();
        fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
        QCOMPARE(TestBus::stub()->blockTx(fd, ENOBUFS), 0);
        QVERIFY(device->writeFrame(sequenceFrame(0)));
        sent = 1;
    } else {
        // Five go out, the sixth meets a full queue; the first confirmation holds the queue
        // full from then on.
        connect(device.get(), &QCanBusDevice::framesWritten, this, [&] {
            if (std::exchange(first, false))
                QCOMPARE(TestBus::stub()->blockTx(fd, ENOBUFS), 0);
        });
        TestBus::stub()->failLater(CANSTUB_WRITE, 5, ENOBUFS);
        QVERIFY(TestBus::stub()->unblockTx(fd) == 0);
        QVERIFY(QTest::qWaitFor([&] { return written == 5; }, 1000));
        sent = 20;
    }
    QTest::qWait(150);
    QCOMPARE(retriesBackOff(fd, 2, 12), QString());
    QCOMPARE(device->framesToWrite(), reconnect ? 1 : 15);

    QVERIFY(TestBus::stub()->unblockTx(fd) == 0);
    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 5000));
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    // framesWritten comes from the next turn of the event loop.
    QTRY_COMPARE(written, qint64(sent));
    QCOMPARE(bus.check(sent), QString());
}

#define REQUIRE_STALL(stall)                                                              \
    do {                                                                                  \
        if ((stall) != 0)                                                                 \
            REQUIRE_STAND_IN("a transmit path held full");                                \
        else if (!adapter)                                                                \
            QSKIP("needs the SLCAN adapter of the guest that tools/run-in-guest boots");  \
    } while (false)

void tst_FlowControl::boundedWaiting_data()
{
    QTest::addColumn<int>("held");          // the kernel's answer while the frames are written, or 0
    QTest::addColumn<bool>("fromHandler");  // written from the first framesWritten handler
    // The kernel is full, and says why.
    QTest::newRow("send buffer full") << EAGAIN << false;
    // framesWritten comes from the event loop: frames written from its handler go to the
    // kernel as any others, and vcan takes them all.
    QTest::newRow("written from one framesWritten handler") << 0 << true;
    // The same once the first frame has waited for a full interface queue: the queue moved,
    // and what held it back holds nothing any more.
    QTest::newRow("written from one framesWritten handler, after a full queue") << ENOBUFS << true;
}

void tst_FlowControl::boundedWaiting()
{
    QFETCH(int, held);
    QFETCH(bool, fromHandler);
    const quint32 bound = 4096;
    const quint32 extra = 904;
    BusLog bus(TestBus::fdBus);
    QVERIFY(bus.isValid());
    std::unique_ptr<HeldDevice> heldDevice;
    std::unique_ptr<QCanBusDevice> free;
    QCanBusDevice *device;
    if (held == 0) {
        free = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
        device = free.get();
        QVERIFY(device->connectDevice());
    } else {
        REQUIRE_STAND_IN("a transmit path held full");
        heldDevice.reset(new HeldDevice(TestBus::fdBus, held));
        QVERIFY(heldDevice->held);
        device = heldDevice->device.get();
    }
    // Each run of frames from the queue is at most one turn's share.
    qint64 written = 0;
    qint64 largestConfirmation = 0;
    connect(device, &QCanBusDevice::framesWritten, this, [&](qint64 n) {
        written += n;
        largestConfirmation = qMax(largestConfirmation, n);
    });

    // The frames beyond the bound, refused, and the texts of their refusals.
    quint32 refused = 0;
    QSet<QString> texts;
    const auto writeAll = [&](quint32 first, quint32 end) {
        for (quint32 i = first; i < end; ++i) {
            if (!device->writeFrame(sequenceFrame(i))) {
                ++refused;
                texts.insert(device->errorString());
            }
        }
    };
    bool first = true;
    qint64 waiting = -1;
    if (fromHandler) {
        connect(device, &QCanBusDevice::framesWritten, this, [&] {
            if (!std::exchange(first, false))
                return;
            writeAll(1, 1 + bound + extra);
            waiting = device->framesToWrite();
        });
        QVERIFY(device->writeFrame(sequenceFrame(0)));
        if (heldDevice) {
            QCOMPARE(device->framesToWrite(), 1);
            QTest::qWait(20);
            QVERIFY(heldDevice->release());
        }
        QVERIFY(QTest::qWaitFor([&] { return !first; }, 2000));
    } else {
        writeAll(0, bound + extra);
        waiting = device->framesToWrite();
    }
    QCOMPARE(refused, fromHandler ? 0 : extra);
    QCOMPARE(device->error(), fromHandler ? QCanBusDevice::NoError : QCanBusDevice::WriteError);
    QCOMPARE(texts, fromHandler ? QSet<QString>() : QSet<QString>{ qt_error_string(held) });
    QCOMPARE(waiting, fromHandler ? 0 : qint64(bound));

    const quint32 out = fromHandler ? 1 + bound + extra : bound;
    if (heldDevice && !fromHandler)
        QVERIFY(heldDevice->release());
    QVERIFY(QTest::qWaitFor([&] { return written == qint64(out); }, 5000));
    QCOMPARE(device->framesToWrite(), 0);
    // From the queue, one turn's share at a time; from the handler, the frames of its turn.
    const qint64 largest = fromHandler ? bound + extra : 64;
    QVERIFY2(largestConfirmation <= largest, qPrintable(QStringLiteral("framesWritten(%1)").arg(largestConfirmation)));
    QCOMPARE(bus.check(out), QString());
}

void tst_FlowControl::clearedFramesStay_data()
{
    QTest::addColumn<int>("stall");
    QTest::addColumn<quint32>("later");
    QTest::addColumn<bool>("roomFirst");   // the kernel has room again before the later frames
    for (int stall : { EAGAIN, ENOBUFS, 0 }) {
        const char *name = stallName(stall);
        QTest::addRow("%s, nothing written after", name) << stall << 0u << false;
        QTest::addRow("%s, 5 written after", name) << stall << 5u << false;
        // Nothing waits: the next frame goes at once, confirmed from the next turn.
        if (stall != 0)
            QTest::addRow("%s, room again, 1 written after", name) << stall << 1u << true;
    }
}

// clear(Output) while frames wait, as an emergency stop does: none of them reaches the bus,
// and framesToWrite() and the confirmations count exactly the frames that go out.
void tst_FlowControl::clearedFramesStay()
{
    QFETCH(int, stall);
    QFETCH(quint32, later);
    QFETCH(bool, roomFirst);
    REQUIRE_STALL(stall);
    StalledPath path(adapter.get(), stall);
    QVERIFY(path.isValid());
    QCanBusDevice *device = path.device();
    qint64 written = 0;
    countWritten(this, device, &written);

    const quint32 count = 50;
    for (quint32 i = 0; i < count; ++i)
        QVERIFY2(device->writeFrame(sequenceFrame(i)), qPrintable(device->errorString()));
    // Taken by the kernel before it was full (SLCAN): the frames that do not wait.
    const qint64 taken = qint64(count) - device->framesToWrite();
    QVERIFY(taken >= 0);
    device->clear(QCanBusDevice::Output);
    QCOMPARE(device->framesToWrite(), 0);
    if (roomFirst) {
        QVERIFY(path.release());
        for (quint32 i = 0; i < later; ++i) {
            QVERIFY(device->writeFrame(sequenceFrame(count + i)));
            QCOMPARE(device->framesToWrite(), 0);
        }
    } else {
        for (quint32 i = 0; i < later; ++i)
            QVERIFY(device->writeFrame(sequenceFrame(count + i)));
        QCOMPARE(device->framesToWrite(), qint64(later));
        QVERIFY(path.release());
    }

    if (later > 0 && !roomFirst)
        QVERIFY(device->waitForFramesWritten(5000));
    QTest::qWait(100);
    QCOMPARE(device->framesToWrite(), 0);
    QTRY_COMPARE(written, taken + qint64(later));
    QCOMPARE(path.sent(int(taken + later)), range(0, quint32(taken)) + range(count, count + later));
    QCOMPARE(device->error(), QCanBusDevice::NoError);
}

void tst_FlowControl::waitInsideFramesWritten_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("waits");         // the wait ends as its caller meant it
    QTest::addColumn<int>("inHandler");      // frames confirmed by the wait's end
    // The frame went to the kernel inside writeFrame(): the framework's wait has nothing to
    // wait for, and says so at once.
    QTest::newRow("waitForFramesWritten") << QStringLiteral("waitForFramesWritten") << false << 1;
    QTest::newRow("an event loop until framesWritten") << QStringLiteral("event loop") << true << 2;
    QTest::newRow("processEvents until framesToWrite() is 0") << QStringLiteral("processEvents") << true << 1;
}

// A frame written from a framesWritten handler goes out, also where the handler waits for it
// itself, and is confirmed from the event loop.
void tst_FlowControl::waitInsideFramesWritten()
{
    QFETCH(QString, how);
    QFETCH(bool, waits);
    QFETCH(int, inHandler);
    BusLog bus(TestBus::fdBus);
    QVERIFY(bus.isValid());
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    qint64 written = 0;
    countWritten(this, device.get(), &written);

    bool first = true;
    bool waited = false;
    qint64 writtenInHandler = 0;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&] {
        if (!std::exchange(first, false))
            return;
        QVERIFY(device->writeFrame(sequenceFrame(1)));
        if (how == QLatin1String("waitForFramesWritten")) {
            waited = device->waitForFramesWritten(1500);
        } else if (how == QLatin1String("event loop")) {
            QEventLoop loop;
            connect(device.get(), &QCanBusDevice::framesWritten, &loop, [&loop] { loop.exit(1); });
            QTimer::singleShot(1500, &loop, [&loop] { loop.exit(0); });
            waited = loop.exec() == 1;
        } else {
            QElapsedTimer timer;
            timer.start();
            while (device->framesToWrite() > 0 && !timer.hasExpired(1500))
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            waited = device->framesToWrite() == 0;
        }
        writtenInHandler = written;
    });
    QVERIFY(device->writeFrame(sequenceFrame(0)));
    QTRY_VERIFY(!first);
    QCOMPARE(waited, waits);
    QCOMPARE(writtenInHandler, qint64(inHandler));
    QTRY_COMPARE(written, 2);
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(bus.check(2), QString());
}

void tst_FlowControl::waitEndsWhenFramesCannotGo_data()
{
    QTest::addColumn<int>("stall");
    QTest::addColumn<QString>("event");
    for (int stall : { EAGAIN, ENOBUFS, 0 }) {
        const char *name = stallName(stall);
        for (const char *event : { "disconnect", "clear", "delete" })
            QTest::addRow("%s, %s", name, event) << stall << QString::fromLatin1(event);
    }
}

// Frames wait on a bus that does not move, and something makes sure they never go out: a
// wait for them ends then, for that reason, and not by its time-out.
void tst_FlowControl::waitEndsWhenFramesCannotGo()
{
    QFETCH(int, stall);
    QFETCH(QString, event);
    REQUIRE_STALL(stall);
    StalledPath path(adapter.get(), stall);
    QVERIFY(path.isValid());
    QCanBusDevice *device = path.device();
    for (quint32 i = 0; i < 20; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QVERIFY(device->framesToWrite() > 0);

    if (event == QLatin1String("disconnect")) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Discarded \\d+ frames that were waiting to be written\\.$")));
        QTimer::singleShot(50, device, [device] { device->disconnectDevice(); });
    } else if (event == QLatin1String("clear")) {
        QTimer::singleShot(50, device, [device] { device->clear(QCanBusDevice::Output); });
    } else {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Discarded \\d+ frames that were waiting to be written\\.$")));
        device = path.takeDevice();
        QTimer::singleShot(50, this, [device] { delete device; });
    }
    const int timeoutMs = 10000;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!device->waitForFramesWritten(timeoutMs));
    QVERIFY2(timer.elapsed() < timeoutMs, "the wait ended by its time-out");
    if (event == QLatin1String("delete"))
        return;
    QCOMPARE(device->framesToWrite(), 0);
    QVERIFY(device->error() != QCanBusDevice::TimeoutError);
}

void tst_FlowControl::waitReportsAsTheFramework_data()
{
    QTest::addColumn<int>("stall");
    QTest::addColumn<bool>("nested");   // else the wait times out
    for (int stall : { EAGAIN, 0 }) {
        QTest::addRow("%s, timed out", stallName(stall)) << stall << false;
        QTest::addRow("%s, nested in another wait", stallName(stall)) << stall << true;
    }
}

// Frames wait on a bus that does not move. A wait that times out, and one called inside
// another, end as the framework's own wait ends: false, with its warning and its error.
void tst_FlowControl::waitReportsAsTheFramework()
{
    QFETCH(int, stall);
    QFETCH(bool, nested);
    REQUIRE_STALL(stall);
    StalledPath path(adapter.get(), stall);
    QVERIFY(path.isValid());
    QCanBusDevice *device = path.device();
    for (quint32 i = 0; i < 20; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QVERIFY(device->framesToWrite() > 0);
    QStringList errors;
    connect(device, &QCanBusDevice::errorOccurred, this, [&] {
        errors.append(QStringLiteral("%1: %2").arg(int(device->error())).arg(device->errorString()));
    });

    QElapsedTimer timer;
    // The framework's category, as its own wait logs.
    TestBus::WarningLog warnings;
    if (!nested) {
        const QString text = QStringLiteral("Timeout (200 ms) during wait for frames written.");
        QTest::ignoreMessage(QtWarningMsg, qPrintable(text));
        timer.start();
        QVERIFY(!device->waitForFramesWritten(200));
        QVERIFY2(timer.elapsed() >= 190, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(errors, QStringList { QStringLiteral("%1: %2").arg(int(QCanBusDevice::TimeoutError)).arg(text) });
        QCOMPARE(warnings.entries, QStringList { QStringLiteral("qt.canbus: ") + text });
    } else {
        QTest::ignoreMessage(QtWarningMsg,
                             "QCanBusDevice::waitForFramesWritten() must not be called recursively. Check that no "
                             "slot containing waitForFramesReceived() is called in response to framesWritten(qint64) "
                             "or errorOccurred(CanBusError) signals.");
        bool inner = true;
        qint64 innerMs = -1;
        QTimer::singleShot(50, this, [&] {
            QElapsedTimer innerTimer;
            innerTimer.start();
            inner = device->waitForFramesWritten(5000);
            innerMs = innerTimer.elapsed();
        });
        timer.start();
        // The inner wait's error ends the outer one, as it would the framework's.
        QVERIFY(!device->waitForFramesWritten(10000));
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!inner);
        QVERIFY2(innerMs >= 0 && innerMs < 100, qPrintable(QString::number(innerMs)));
        QCOMPARE(errors, QStringList { QStringLiteral("%1: %2").arg(int(QCanBusDevice::OperationError))
                                               .arg(QStringLiteral("QCanBusDevice::waitForFramesWritten() must not be called recursively.")) });
        QCOMPARE(warnings.entries.size(), 1);
        QVERIFY2(warnings.entries.first().startsWith(
                         QLatin1String("qt.canbus: QCanBusDevice::waitForFramesWritten() must not")),
                 qPrintable(warnings.entries.first()));
    }
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);

    // The frames still wait, and go once the bus moves.
    const qint64 waiting = device->framesToWrite();
    QVERIFY(waiting > 0);
    QVERIFY(path.release());
    QVERIFY(device->waitForFramesWritten(5000));
    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 5000));
}

void tst_FlowControl::refusedFrameAlone_data()
{
    QTest::addColumn<int>("stall");     // -1: not stalled, written from a framesWritten handler
    QTest::addColumn<int>("refusal");   // what the kernel refuses the frame with
    // EINVAL: a CAN FD frame on a classic interface.
    QTest::newRow("vcan1, written from a framesWritten handler") << -1 << EINVAL;
    for (int stall : { EAGAIN, 0 })
        QTest::addRow("%s, behind waiting frames", stallName(stall)) << stall << EINVAL;
    // EMSGSIZE: a record the socket cannot send whole (stand-in).
    QTest::newRow("stand-in: vcan1, written from a framesWritten handler, Message too long") << -1 << EMSGSIZE;
    QTest::addRow("%s, behind waiting frames, Message too long", stallName(EAGAIN)) << EAGAIN << EMSGSIZE;
}

// A frame that the kernel refuses for itself (CAN FD on a classic interface: EINVAL; a
// record too long: EMSGSIZE) while frames wait is refused alone, with the system's text; the
// frames behind it go on.
void tst_FlowControl::refusedFrameAlone()
{
    QFETCH(int, stall);
    QFETCH(int, refusal);
    if (refusal != EINVAL)
        REQUIRE_STAND_IN("a record refused with EMSGSIZE");
    std::unique_ptr<StalledPath> path;
    std::unique_ptr<QCanBusDevice> free;
    QCanBusDevice *device;
    if (stall < 0) {
        free = TestBus::createDevice(QString::fromLatin1(TestBus::classicBus));
        device = free.get();
    } else {
        REQUIRE_STALL(stall);
        path.reset(new StalledPath(adapter.get(), stall));
        QVERIFY(path->isValid());
        device = path->device();
    }
    BusLog bus(TestBus::classicBus);
    if (!path)
        QVERIFY(device->connectDevice());
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    qint64 written = 0;
    countWritten(this, device, &written);
    QStringList errors;
    connect(device, &QCanBusDevice::errorOccurred, this, [&] {
        errors.append(QStringLiteral("%1: %2").arg(int(device->error())).arg(device->errorString()));
    });

    // 20 frames, the refused frame, 5 more. The stand-in refuses the 21st write.
    QCanBusFrame refused(0x321, QByteArray(8, 'x'));
    if (refusal == EINVAL) {
        refused.setPayload(QByteArray(12, 'x'));
        refused.setFlexibleDataRateFormat(true);
    }
    // Behind waiting frames the refused one waits too, and is refused when its turn comes;
    // written where nothing waits, it is refused inside its call.
    const auto writeFrom = [&](quint32 first) {
        for (quint32 i = first; i < 25; ++i) {
            if (i == 20)
                QCOMPARE(device->writeFrame(refused), stall >= 0);
            QVERIFY2(device->writeFrame(sequenceFrame(i)), qPrintable(device->errorString()));
        }
    };
    const auto refuseLater = [&] {
        if (refusal != EINVAL)
            TestBus::stub()->failLater(CANSTUB_WRITE, 20, refusal);
    };
    bool first = true;
    if (stall < 0) {
        connect(device, &QCanBusDevice::framesWritten, this, [&] {
            if (std::exchange(first, false))
                writeFrom(1);
        });
        refuseLater();
        QVERIFY(device->writeFrame(sequenceFrame(0)));
    } else {
        writeFrom(0);
        QVERIFY(device->framesToWrite() > 0);
        refuseLater();
        QVERIFY(path->release());
    }
    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0 && written == 25; }, 5000));
    QTest::qWait(50);
    QCOMPARE(errors, QStringList{ QStringLiteral("%1: %2").arg(int(QCanBusDevice::WriteError)).arg(qt_error_string(refusal)) });
    QCOMPARE(written, 25);
    if (path && stall == 0)
        QCOMPARE(path->sent(25), range(0, 25));
    else
        QCOMPARE(bus.check(25), QString());
}

void tst_FlowControl::newConnectionStartsAfresh_data()
{
    QTest::addColumn<QString>("how");
    // Frames wait for a full interface queue; the application disconnects and connects again.
    QTest::newRow("disconnected while frames wait for a full queue") << QStringLiteral("disconnect");
    // The queue took three and is full again; the confirmation's handler disconnects.
    QTest::newRow("disconnected from a framesWritten handler") << QStringLiteral("handler");
    // Frames wait for a full send buffer; of those the old socket sends when it has room, the
    // fourth fails for good (the interface went down), which is reported then, and the frames
    // behind it discarded; the confirmation's handler connects again and writes.
    QTest::newRow("reconnected from a framesWritten handler, the old socket failing") << QStringLiteral("reconnect");
}

// What made frames wait on the old socket does not outlive it: on the new connection a frame
// written from a framesWritten handler goes out, nothing is discarded and no old error comes.
void tst_FlowControl::newConnectionStartsAfresh()
{
    QFETCH(QString, how);
    REQUIRE_STAND_IN("a transmit path held full, a write that fails with ENETDOWN");
    BusLog bus(TestBus::fdBus);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    qint64 written = 0;
    countWritten(this, device.get(), &written);
    QStringList errors;
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&] {
        errors.append(QStringLiteral("%1: %2").arg(int(device->error())).arg(device->errorString()));
    });

    // The frames that went out on the old socket, and the first sequence number of the new;
    // the errors the old socket had.
    quint32 next = 0;
    QStringList oldErrors;
    if (how == QLatin1String("reconnect")) {
        int calls = 0;
        const auto handler = connect(device.get(), &QCanBusDevice::framesWritten, this, [&] {
            if (++calls == 1) {
                // Frames 1 to 9 wait for room; the fourth of them meets ENETDOWN.
                QCOMPARE(TestBus::stub()->blockTx(fd, EAGAIN), 0);
                for (quint32 i = 1; i < 10; ++i)
                    QVERIFY(device->writeFrame(sequenceFrame(i)));
                TestBus::stub()->failLater(CANSTUB_WRITE, 3, ENETDOWN);
                QTest::ignoreMessage(QtWarningMsg, "Discarded 6 frames that were waiting to be written.");
                QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
            } else if (calls == 2) {
                device->disconnectDevice();
                QVERIFY(device->connectDevice());
                for (quint32 i = 4; i < 9; ++i)
                    QVERIFY(device->writeFrame(sequenceFrame(i)));
            }
        });
        QVERIFY(device->writeFrame(sequenceFrame(0)));
        QVERIFY(QTest::qWaitFor([&] { return written == 9; }, 2000));
        disconnect(handler);
        next = 9;
        oldErrors << QStringLiteral("%1: %2").arg(int(QCanBusDevice::WriteError)).arg(qt_error_string(ENETDOWN));
    } else {
        QCOMPARE(TestBus::stub()->blockTx(fd, ENOBUFS), 0);
        for (quint32 i = 0; i < 10; ++i)
            QVERIFY(device->writeFrame(sequenceFrame(i)));
        QTest::qWait(20);
        if (how == QLatin1String("disconnect")) {
            QTest::ignoreMessage(QtWarningMsg, "Discarded 10 frames that were waiting to be written.");
            device->disconnectDevice();
        } else {
            const auto handler = connect(device.get(), &QCanBusDevice::framesWritten, this, [&] {
                QTest::ignoreMessage(QtWarningMsg, "Discarded 7 frames that were waiting to be written.");
                device->disconnectDevice();
            });
            TestBus::stub()->failLater(CANSTUB_WRITE, 3, ENOBUFS);
            QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
            QVERIFY(QTest::qWaitFor([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 2000));
            disconnect(handler);
            next = 3;
        }
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
        QTest::qWait(20);
        QVERIFY(device->connectDevice());
    }
    QCOMPARE(written, qint64(next));

    // A frame whose handler writes the next.
    bool first = true;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&] {
        if (std::exchange(first, false))
            QVERIFY(device->writeFrame(sequenceFrame(next + 1)));
    });
    QVERIFY(device->writeFrame(sequenceFrame(next)));
    QCOMPARE(written, qint64(next));
    QVERIFY2(QTest::qWaitFor([&] { return written == qint64(next) + 2; }, 2000), "the frame written from the handler never went out");
    QTest::qWait(20);
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(errors, oldErrors);
    QCOMPARE(bus.check(next + 2), QString());
}

// A burst driven by framesWritten, 20,000 frames: the first writeFrame() returns after the
// frame it wrote, and the rest go out from the event loop in bounded turns, while another
// device of the thread hears every one of them.
void tst_FlowControl::burstLetsOthersRun()
{
    const quint32 total = 20000;
    auto listener = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(listener->connectDevice());
    QList<quint32> heard;
    connect(listener.get(), &QCanBusDevice::framesReceived, this, [&] {
        for (const QCanBusFrame &frame : listener->readAllFrames()) {
            // A frame too short for a sequence number is heard as one that was never sent.
            const QByteArray payload = frame.payload();
            quint32 sequence = ~0u;
            if (payload.size() >= int(sizeof(sequence)))
                std::memcpy(&sequence, payload.constData(), sizeof(sequence));
            heard.append(sequence);
        }
    });
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    qint64 written = 0;
    quint32 next = 1;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&](qint64 n) {
        written += n;
        for (qint64 i = 0; i < n && next < total; ++i)
            device->writeFrame(sequenceFrame(next++));
    });

    QVERIFY(device->writeFrame(sequenceFrame(0)));
    QVERIFY2(written < 1024, qPrintable(QStringLiteral("%1 frames written inside the first call").arg(written)));
    QVERIFY(runUntil([&] { return written == qint64(total) && heard.size() >= int(total); }, 60000));
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(listener->error(), QCanBusDevice::NoError);
    QCOMPARE(heard.size(), int(total));
    QCOMPARE(heard, range(0, total));
}

void tst_FlowControl::failureWhileWaiting_data()
{
    QTest::addColumn<QString>("event");
    QTest::newRow("interface down") << QStringLiteral("down");
    QTest::newRow("interface removed") << QStringLiteral("removed");
    QTest::newRow("disconnect") << QStringLiteral("disconnect");
}

// Frames wait; then something fails that no waiting mends: one report, the waiting frames
// are discarded with a warning that counts them, and none is reported written.
void tst_FlowControl::failureWhileWaiting()
{
    QFETCH(QString, event);
    REQUIRE_STAND_IN("a transmit path held full");

    const char *name = "vcan6";
    QCOMPARE(TestBus::stub()->addInterface(name, 60, CAN_MTU, 1), 0);
    BusLog bus(name);
    HeldDevice held(name, EAGAIN);
    QVERIFY(held.held);
    QCanBusDevice *device = held.device.get();
    QStringList errors;
    connect(device, &QCanBusDevice::errorOccurred, this, [&](QCanBusDevice::CanBusError code) {
        errors.append(QStringLiteral("%1: %2").arg(int(code)).arg(device->errorString()));
    });
    for (quint32 i = 0; i < 5; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QCOMPARE(device->framesToWrite(), 5);

    TestBus::WarningLog warnings;
    QTest::ignoreMessage(QtWarningMsg, "Discarded 5 frames that were waiting to be written.");
    QStringList expected;
    if (event == QLatin1String("down")) {
        QCOMPARE(TestBus::stub()->addInterface(name, 60, CAN_MTU, 0), 0);
        QTest::qWait(20);   // the drain takes the socket's ENETDOWN
        QVERIFY(held.release());
        QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 2000));
        expected.append(QStringLiteral("%1: %2").arg(int(QCanBusDevice::WriteError)).arg(qt_error_string(ENETDOWN)));
    } else if (event == QLatin1String("removed")) {
        QCOMPARE(TestBus::stub()->removeInterface(name), 0);
        QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 2000));
        expected.append(QStringLiteral("%1: %2").arg(int(QCanBusDevice::ConnectionError)).arg(qt_error_string(ENODEV)));
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    } else {
        device->disconnectDevice();
    }
    QTest::qWait(20);
    QCOMPARE(errors, expected);
    QCOMPARE(warnings.entries, QStringList { QStringLiteral("qt.canbus.plugins.socketcan: Discarded 5 frames that were waiting to be written.") });
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(held.written.size(), 0);
    QCOMPARE(bus.check(0), QString());
    TestBus::stub()->addInterface(name, 60, CAN_MTU, 1);
}

void tst_FlowControl::burstOnController_data()
{
    QTest::addColumn<bool>("slcan");    // else the SJA1000 pair, can0 to can1
    QTest::addColumn<int>("writers");
    QTest::addColumn<bool>("usb");      // the USB adapter's channel 0 to channel 1 instead
    // The adapter passes frames on at the pace of a 500 kbit/s bus: the driver's queue stops
    // and fills as on a board, and the burst outruns the bus.
    QTest::newRow("SLCAN at 500 kbit/s") << true << 1 << false;
    QTest::newRow("SJA1000 pair") << false << 1 << false;
    QTest::newRow("SJA1000 pair, 4 devices at once") << false << 4 << false;
    // gs_usb's ten transmit slots, each freed by the adapter's echo.
    QTest::newRow("USB adapter") << false << 1 << true;
}

// A burst of frames written back to back, as a firmware download writes them: none is
// refused, each is confirmed once the kernel took it, and all reach the far end in order.
void tst_FlowControl::burstOnController()
{
    QFETCH(bool, slcan);
    QFETCH(int, writers);
    QFETCH(bool, usb);
    if (!adapter || (usb && !usbAdapter))
        QSKIP("needs the CAN controllers of the guest that tools/run-in-guest boots");
    const quint32 count = 2000;

    const TestBus::Bus pair = usb ? TestBus::usbAdapterPair() : TestBus::controllerPair;
    const QString name = slcan ? adapter->interfaceName() : QString::fromLatin1(pair.near);
    int farEnd = -1;
    if (slcan) {
        QVERIFY(adapter->setRate(500000));
    } else {
        // Room for the whole burst at the far end, read at the end.
        farEnd = TestBus::openPeerSocket(pair.far, false);
        QVERIFY(farEnd >= 0);
        const int room = 64 * 1024 * 1024;
        QCOMPARE(::setsockopt(farEnd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    }

    std::vector<std::unique_ptr<QCanBusDevice>> devices;
    QList<quint32> ids;
    QVector<qint64> written(writers, 0);
    qint64 mostWaiting = 0;
    QStringList errors;
    // The writers do not read: each would take the others' frames by loopback until its
    // receive buffer overflowed, and report the frames lost. They hear an identifier that
    // nobody sends.
    QCanBusDevice::Filter nothing;
    nothing.frameId = CAN_SFF_MASK;
    nothing.frameIdMask = CAN_SFF_MASK;
    nothing.type = QCanBusFrame::DataFrame;
    nothing.format = QCanBusDevice::Filter::MatchBaseFormat;
    for (int d = 0; d < writers; ++d) {
        devices.push_back(TestBus::createDevice(name));
        QCanBusDevice *device = devices.back().get();
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                          QVariant::fromValue(QList<QCanBusDevice::Filter>{ nothing }));
        QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
        ids.append(0x100 + quint32(d));
        connect(device, &QCanBusDevice::framesWritten, this, [&written, d](qint64 n) { written[d] += n; });
        connect(device, &QCanBusDevice::errorOccurred, this,
                [&errors, device] { errors.append(device->errorString()); });
    }

    for (quint32 i = 0; i < count; ++i) {
        for (int d = 0; d < writers; ++d) {
            QVERIFY2(devices[size_t(d)]->writeFrame(sequenceFrame(i, ids.at(d))), qPrintable(devices[size_t(d)]->errorString()));
            mostWaiting = qMax(mostWaiting, devices[size_t(d)]->framesToWrite());
        }
    }
    for (const auto &device : devices) {
        if (device->framesToWrite() > 0)
            QVERIFY(device->waitForFramesWritten(10000));
        QCOMPARE(device->framesToWrite(), 0);
    }
    qInfo("%s: at most %lld frames waited in a device", qPrintable(name), mostWaiting);
    if (slcan)
        QVERIFY2(mostWaiting > 0, "the burst never outran the bus");
    QCOMPARE(errors, QStringList());
    // Confirmed from the event loop, after the last frame went to the kernel.
    for (int d = 0; d < writers; ++d)
        QTRY_COMPARE(written.at(d), qint64(count));

    SequenceCheck arrived;
    if (slcan) {
        QVERIFY2(adapter->waitForFrames(int(count) * writers, 10000), qPrintable(adapter->errorString()));
        for (const QByteArray &line : adapter->takeFrames()) {
            quint32 id = 0, sequence = 0;
            QVERIFY2(parseLine(line, &id, &sequence), line.constData());
            arrived.add(id, sequence);
        }
        QVERIFY(adapter->setRate(0));
    } else {
        can_frame record;
        while (TestBus::readRecord(farEnd, &record, sizeof(record), 1000) == CAN_MTU) {
            quint32 sequence = 0;
            std::memcpy(&sequence, record.data, sizeof(sequence));
            arrived.add(record.can_id, sequence);
        }
        ::close(farEnd);
    }
    QCOMPARE(arrived.check(ids, count), QString());
}

// The adapter stops reading: the driver's queue stays stopped. Frames wait up to the bound,
// the one beyond it is refused, the device sleeps meanwhile, and when the bus moves again
// every waiting frame goes out in order.
void tst_FlowControl::busThatDoesNotMove()
{
    if (!adapter)
        QSKIP("needs the SLCAN adapter of the guest that tools/run-in-guest boots");
    auto device = TestBus::createDevice(adapter->interfaceName());
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    qint64 written = 0;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });
    QVERIFY(adapter->pause());

    quint32 accepted = 0;
    while (accepted < 5000 && device->writeFrame(sequenceFrame(accepted)))
        ++accepted;
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    QCOMPARE(device->errorString(), qt_error_string(EAGAIN));
    QCOMPARE(device->framesToWrite(), 4096);
    // The frames that do not wait went to the kernel, confirmed from the event loop.
    const qint64 takenByTheKernel = qint64(accepted) - 4096;
    QCOMPARE(written, 0);
    QTRY_COMPARE(written, takenByTheKernel);

    const qint64 cpuMs = TestBus::cpuWhileIdle(2000);
    qInfo("stalled: %u frames accepted, %lld taken by the kernel, %lld ms of CPU in 2 s", accepted,
          takenByTheKernel, cpuMs);
    QVERIFY2(cpuMs < 200, qPrintable(QStringLiteral("%1 ms of CPU in 2 s").arg(cpuMs)));
    QCOMPARE(written, takenByTheKernel);

    QVERIFY(adapter->resume());
    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 20000));
    QTRY_COMPARE(written, qint64(accepted));
    QVERIFY2(adapter->waitForFrames(int(accepted), 10000), qPrintable(adapter->errorString()));
    SequenceCheck arrived;
    for (const QByteArray &line : adapter->takeFrames()) {
        quint32 id = 0, sequence = 0;
        QVERIFY2(parseLine(line, &id, &sequence), line.constData());
        arrived.add(id, sequence);
    }
    QCOMPARE(arrived.check({ 0x321 }, accepted), QString());
}

// The USB adapter's bus stops: the driver's ten transmit slots fill (each frees only with the
// adapter's echo), then the interface's queue, and frames wait in the device. When the bus
// moves again every frame arrives at the far channel, in order.
void tst_FlowControl::usbAdapterSlotsFill()
{
    if (!usbAdapter)
        QSKIP("needs the USB adapter of the guest that tools/run-in-guest boots");
    const TestBus::Bus pair = TestBus::usbAdapterPair();
    const int farEnd = TestBus::openPeerSocket(pair.far, false);
    QVERIFY(farEnd >= 0);
    auto device = TestBus::createDevice(QString::fromLatin1(pair.near));
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    qint64 written = 0;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });
    const auto resume = qScopeGuard([this] { usbAdapter->resume(); });
    QVERIFY(usbAdapter->pause());
    const GsUsbAdapter::Stats before = usbAdapter->stats();

    const quint32 count = 100;
    for (quint32 i = 0; i < count; ++i)
        QVERIFY2(device->writeFrame(sequenceFrame(i)), qPrintable(device->errorString()));
    QTest::qWait(300);
    const qint64 taken = written;
    qInfo("bus stopped: the kernel took %lld of %u frames, %lld wait in the device", taken, count, device->framesToWrite());
    can_frame record;
    QCOMPARE(TestBus::readRecord(farEnd, &record, sizeof(record), 100), -1);
    QCOMPARE(usbAdapter->stats().out, before.out);
    QVERIFY2(taken >= 10 && taken < qint64(count), qPrintable(QString::number(taken)));
    QCOMPARE(device->framesToWrite(), qint64(count) - taken);

    QVERIFY(usbAdapter->resume());
    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 20000));
    QTRY_COMPARE(written, qint64(count));
    quint32 arrived = 0;
    while (TestBus::readRecord(farEnd, &record, sizeof(record), 1000) == CAN_MTU) {
        quint32 sequence = 0;
        std::memcpy(&sequence, record.data, sizeof(sequence));
        QCOMPARE(sequence, arrived);
        ++arrived;
    }
    ::close(farEnd);
    QCOMPARE(arrived, count);
}

// A controller held to the pace of a slow bus (a tbf qdisc), so that frames wait, and then
// taken down: one error, the waiting frames are discarded, and of the frames reported
// written none is missing at the far end but those the kernel itself dropped from its queue
// when the link went down (at most what the device's send buffer holds).
void tst_FlowControl::interfaceDownWhileFramesWait()
{
    if (!adapter)
        QSKIP("needs the SJA1000 pair of the guest that tools/run-in-guest boots");
    const QString can0 = QString::fromLatin1(TestBus::controllerBus);
    QVERIFY2(runTool(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"), can0,
                                             QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"),
                                             QStringLiteral("125kbit"), QStringLiteral("burst"), QStringLiteral("16"),
                                             QStringLiteral("limit"), QStringLiteral("160") }),
             "tc qdisc replace ... tbf failed (iproute2, sch_tbf)");
    const auto restore = qScopeGuard([&can0] {
        TestBus::setInterfaceUp(TestBus::controllerBus, true);
        runTool(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"), can0,
                                        QStringLiteral("root") });
    });
    const int farEnd = TestBus::openPeerSocket(TestBus::peerControllerBus, false);
    QVERIFY(farEnd >= 0);
    auto device = TestBus::createDevice(can0);
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    qint64 written = 0;
    QStringList errors;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&] {
        errors.append(QStringLiteral("%1: %2").arg(int(device->error())).arg(device->errorString()));
    });

    const quint32 count = 300;   // about 0.3 s of that bus
    for (quint32 i = 0; i < count; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QVERIFY(device->framesToWrite() > 0);
    QTest::qWait(50);
    QVERIFY(device->framesToWrite() > 0);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Discarded \\d+ frames that were waiting to be written\\.$")));
    QVERIFY(TestBus::setInterfaceUp(TestBus::controllerBus, false));
    QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 3000));
    QTest::qWait(100);
    QCOMPARE(errors, QStringList { QStringLiteral("%1: %2").arg(int(QCanBusDevice::WriteError)).arg(qt_error_string(ENETDOWN)) });
    QCOMPARE(device->framesToWrite(), 0);

    quint32 arrived = 0;
    can_frame record;
    while (TestBus::readRecord(farEnd, &record, sizeof(record), 200) == CAN_MTU) {
        quint32 sequence = 0;
        std::memcpy(&sequence, record.data, sizeof(sequence));
        QCOMPARE(sequence, arrived);
        ++arrived;
    }
    ::close(farEnd);
    qInfo("down: %lld of %u frames reported written, %u arrived", written, count, arrived);
    QVERIFY(written < qint64(count));
    QVERIFY(qint64(arrived) <= written);
    QVERIFY2(written - arrived <= 6, qPrintable(QStringLiteral("%1 written, %2 arrived").arg(written).arg(arrived)));
}

// Frames wait for can0's full queue (a tbf that lets a frame out every 16 s) when ip makes
// can0 listen-only: none of them would go out, so they are discarded with the listen-only
// refusal, none is confirmed, and none reaches the bus once listen-only is off again.
void tst_FlowControl::listenOnlyWhileFramesWait()
{
    if (!adapter)
        QSKIP("needs the SJA1000 pair of the guest that tools/run-in-guest boots");
    const QString can0 = QString::fromLatin1(TestBus::controllerBus);
    const auto unpace = [&can0] {
        return runTool(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"), can0,
                                               QStringLiteral("root") });
    };
    QVERIFY2(runTool(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"), can0,
                                             QStringLiteral("root"), QStringLiteral("tbf"), QStringLiteral("rate"),
                                             QStringLiteral("8bit"), QStringLiteral("burst"), QStringLiteral("16"),
                                             QStringLiteral("limit"), QStringLiteral("160") }),
             "tc qdisc replace ... tbf failed (iproute2, sch_tbf)");
    const auto restore = qScopeGuard([&] {
        unpace();
        TestBus::setControllerModes(can0, { QStringLiteral("listen-only"), QStringLiteral("off") });
    });
    const int farEnd = TestBus::openPeerSocket(TestBus::peerControllerBus, false);
    QVERIFY(farEnd >= 0);
    const auto closeFarEnd = qScopeGuard([farEnd] { ::close(farEnd); });
    auto device = TestBus::createDevice(can0);
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    qint64 written = 0;
    QStringList errors;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&] {
        errors.append(QStringLiteral("%1: %2").arg(int(device->error())).arg(device->errorString()));
    });

    const quint32 count = 50;
    for (quint32 i = 0; i < count; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QTest::qWait(50);
    QVERIFY(device->framesToWrite() > 0);
    const qint64 writtenBefore = written;
    can_frame record;
    while (TestBus::readRecord(farEnd, &record, sizeof(record), 0) == CAN_MTU) {
    }

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Discarded \\d+ frames that were waiting to be written\\.$")));
    QVERIFY(TestBus::setControllerModes(can0, { QStringLiteral("listen-only"), QStringLiteral("on") }));
    QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 3000));
    QTest::qWait(100);
    QCOMPARE(errors, QStringList { QStringLiteral("%1: Cannot write the frame: %2 is in listen-only mode.")
                                           .arg(int(QCanBusDevice::WriteError)).arg(can0) });
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(written, writtenBefore);

    // Unpaced and speaking again: the next frame is the first the far end hears.
    QVERIFY(unpace());
    QVERIFY(TestBus::setControllerModes(can0, { QStringLiteral("listen-only"), QStringLiteral("off") }));
    QVERIFY(QTest::qWaitFor([&] { return device->configurationParameter(SocketCan::ControllerModesKey) == QVariant(0); }, 3000));
    QTest::qWait(200);
    QVERIFY2(device->writeFrame(sequenceFrame(count, 0x322)), qPrintable(device->errorString()));
    QCOMPARE(TestBus::readRecord(farEnd, &record, sizeof(record), 2000), int(CAN_MTU));
    QCOMPARE(record.can_id, canid_t(0x322));
    QCOMPARE(TestBus::readRecord(farEnd, &record, sizeof(record), 300), -1);
    qInfo("listen-only: %lld of %u frames confirmed before it, none after", writtenBefore, count);
}

QTEST_GUILESS_MAIN(tst_FlowControl)
#include "tst_flowcontrol.moc"
