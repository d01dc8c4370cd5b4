// Frames written faster than the kernel takes them: they wait in order and go out when
// there is room, a bounded number of them; a frame written from a framesWritten handler
// waits for the call that emitted it.

#include "testbus.h"

#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QCanBusFrame sequenceFrame(quint32 sequence)
{
    return QCanBusFrame(0x321, QByteArray(reinterpret_cast<const char *>(&sequence), sizeof(sequence)));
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

// CPU time of this process, user and system, in milliseconds.
qint64 processCpuMs()
{
    timespec time = {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

} // namespace

class tst_FlowControl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void plainLoopConfirmsAtOnce();
    void writeFromFramesWritten();
    void waitsForRoom_data();
    void waitsForRoom();
    void boundedWaiting();
    void failureWhileWaiting_data();
    void failureWhileWaiting();
};

void tst_FlowControl::initTestCase()
{
    TestBus::initTier();
}

void tst_FlowControl::plainLoopConfirmsAtOnce()
{
    BusLog bus(TestBus::fdBus);
    QVERIFY(bus.isValid());
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    // A controller that keeps up: each frame is confirmed inside its own call.
    for (quint32 i = 0; i < 20; ++i) {
        QVERIFY(device->writeFrame(sequenceFrame(i)));
        QCOMPARE(written.size(), int(i) + 1);
        QCOMPARE(written.last().first().toLongLong(), 1LL);
        QCOMPARE(device->framesToWrite(), 0);
    }
    QCOMPARE(bus.check(20), QString());
}

// The common pattern of flow control: the next frame from the handler of the last one's
// framesWritten. Emitted from inside writeFrame, it used to recurse once per frame.
void tst_FlowControl::writeFromFramesWritten()
{
    const quint32 total = 200000;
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
    QVERIFY(QTest::qWaitFor([&] { return confirmed == total; }, 60000));

    QVERIFY(!refused);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(device->framesToWrite(), 0);
    QVERIFY2(highest - lowest < 4096, qPrintable(QStringLiteral("the stack grew by %1 bytes").arg(highest - lowest)));
    QCOMPARE(bus.check(total), QString());
}

void tst_FlowControl::waitsForRoom_data()
{
    QTest::addColumn<int>("errnum");
    // The socket's send buffer is full: the kernel wakes a write notifier when it has room.
    QTest::newRow("send buffer full") << EAGAIN;
    // The interface's queue is full, which wakes nobody: a timer tries again.
    QTest::newRow("interface queue full") << ENOBUFS;
}

void tst_FlowControl::waitsForRoom()
{
    QFETCH(int, errnum);
    REQUIRE_STAND_IN("a transmit path held full");

    BusLog bus(TestBus::fdBus);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QCOMPARE(TestBus::stub()->blockTx(fd, errnum), 0);

    for (quint32 i = 0; i < 10; ++i)
        QVERIFY2(device->writeFrame(sequenceFrame(i)), qPrintable(device->errorString()));
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 10);

    // Nothing moves, and the device waits without spinning.
    const qint64 cpuBefore = processCpuMs();
    QTest::qWait(500);
    const qint64 cpuMs = processCpuMs() - cpuBefore;
    QVERIFY2(cpuMs < 100, qPrintable(QStringLiteral("%1 ms of CPU in 500 ms").arg(cpuMs)));
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 10);

    QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
    QVERIFY(device->waitForFramesWritten(5000));
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(written.size(), 10);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(bus.check(10), QString());
}

void tst_FlowControl::boundedWaiting()
{
    REQUIRE_STAND_IN("a transmit path held full");
    BusLog bus(TestBus::fdBus);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QCOMPARE(TestBus::stub()->blockTx(fd, EAGAIN), 0);

    const quint32 bound = 1000;
    for (quint32 i = 0; i < bound; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QVERIFY(!device->writeFrame(sequenceFrame(bound)));
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    QCOMPARE(device->errorString(), qt_error_string(EAGAIN));
    QCOMPARE(device->framesToWrite(), qint64(bound));

    QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
    QVERIFY(QTest::qWaitFor([&] { return written.size() == int(bound); }, 5000));
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(bus.check(bound), QString());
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
    auto device = TestBus::createDevice(QString::fromLatin1(name));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QStringList errors;
    connect(device.get(), &QCanBusDevice::errorOccurred, this, [&](QCanBusDevice::CanBusError code) {
        errors.append(QStringLiteral("%1: %2").arg(int(code)).arg(device->errorString()));
    });
    QCOMPARE(TestBus::stub()->blockTx(fd, EAGAIN), 0);
    for (quint32 i = 0; i < 5; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QCOMPARE(device->framesToWrite(), 5);

    QTest::ignoreMessage(QtWarningMsg, "Discarded 5 frames that were waiting to be written.");
    QStringList expected;
    if (event == QLatin1String("down")) {
        QCOMPARE(TestBus::stub()->addInterface(name, 60, CAN_MTU, 0), 0);
        QTest::qWait(20);   // the drain takes the socket's ENETDOWN
        QCOMPARE(TestBus::stub()->unblockTx(fd), 0);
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
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(written.size(), 0);
    QCOMPARE(bus.check(0), QString());
    TestBus::stub()->addInterface(name, 60, CAN_MTU, 1);
}

QTEST_GUILESS_MAIN(tst_FlowControl)
#include "tst_flowcontrol.moc"
