// Frames written faster than the kernel takes them: they wait in order and go out when
// there is room, a bounded number of them; a frame written from a framesWritten handler
// waits for the call that emitted it.

#include "guestsettings.h"
#include "slcanadapter.h"
#include "testbus.h"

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
#include <memory>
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

    std::unique_ptr<QCanBusDevice> device;
    const int fd;
    QSignalSpy written;
    const bool held;
};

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
    void burstOnController_data();
    void burstOnController();
    void busThatDoesNotMove();
    void interfaceDownWhileFramesWait();

private:
    std::unique_ptr<SlcanAdapter> adapter;
};

void tst_FlowControl::initTestCase()
{
    TestBus::initTier();
    adapter = SlcanAdapter::ofGuest();
    if (adapter) {
        QVERIFY2(adapter->isAvailable(), qPrintable(adapter->errorString()));
        QVERIFY2(adapter->reset(), qPrintable(adapter->errorString()));
    }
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

    QVERIFY(held.release());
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
    HeldDevice held(TestBus::fdBus, EAGAIN);
    QVERIFY(held.held);
    QCanBusDevice *device = held.device.get();

    const quint32 bound = 4096;
    for (quint32 i = 0; i < bound; ++i)
        QVERIFY(device->writeFrame(sequenceFrame(i)));
    QVERIFY(!device->writeFrame(sequenceFrame(bound)));
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    QCOMPARE(device->errorString(), qt_error_string(EAGAIN));
    QCOMPARE(device->framesToWrite(), qint64(bound));

    QVERIFY(held.release());
    QVERIFY(QTest::qWaitFor([&] { return held.written.size() == int(bound); }, 5000));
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
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(held.written.size(), 0);
    QCOMPARE(bus.check(0), QString());
    TestBus::stub()->addInterface(name, 60, CAN_MTU, 1);
}

void tst_FlowControl::burstOnController_data()
{
    QTest::addColumn<bool>("slcan");    // else the SJA1000 pair, can0 to can1
    QTest::addColumn<int>("writers");
    // The adapter passes frames on at the pace of a 500 kbit/s bus: the driver's queue stops
    // and fills as on a board, and the burst outruns the bus.
    QTest::newRow("SLCAN at 500 kbit/s") << true << 1;
    QTest::newRow("SJA1000 pair") << false << 1;
    QTest::newRow("SJA1000 pair, 4 devices at once") << false << 4;
}

// A burst of frames written back to back, as a firmware download writes them: none is
// refused, each is confirmed once the kernel took it, and all reach the far end in order.
void tst_FlowControl::burstOnController()
{
    QFETCH(bool, slcan);
    QFETCH(int, writers);
    if (!adapter)
        QSKIP("needs the CAN controllers of the guest that tools/run-in-guest boots");
    const quint32 count = 2000;

    const QString name = slcan ? adapter->interfaceName() : QString::fromLatin1(TestBus::controllerBus);
    int farEnd = -1;
    if (slcan) {
        QVERIFY(adapter->setRate(500000));
    } else {
        // Room for the whole burst on can1, read at the end.
        farEnd = TestBus::openPeerSocket(TestBus::peerControllerBus, false);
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
    for (int d = 0; d < writers; ++d)
        QCOMPARE(written.at(d), qint64(count));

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
    const qint64 takenByTheKernel = written;
    QCOMPARE(qint64(accepted), takenByTheKernel + 4096);

    const qint64 cpuMs = TestBus::cpuWhileIdle(2000);
    qInfo("stalled: %u frames accepted, %lld taken by the kernel, %lld ms of CPU in 2 s", accepted,
          takenByTheKernel, cpuMs);
    QVERIFY2(cpuMs < 200, qPrintable(QStringLiteral("%1 ms of CPU in 2 s").arg(cpuMs)));
    QCOMPARE(written, takenByTheKernel);

    QVERIFY(adapter->resume());
    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 20000));
    QCOMPARE(written, qint64(accepted));
    QVERIFY2(adapter->waitForFrames(int(accepted), 10000), qPrintable(adapter->errorString()));
    SequenceCheck arrived;
    for (const QByteArray &line : adapter->takeFrames()) {
        quint32 id = 0, sequence = 0;
        QVERIFY2(parseLine(line, &id, &sequence), line.constData());
        arrived.add(id, sequence);
    }
    QCOMPARE(arrived.check({ 0x321 }, accepted), QString());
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

QTEST_GUILESS_MAIN(tst_FlowControl)
#include "tst_flowcontrol.moc"
