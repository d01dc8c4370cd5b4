// SPDX-License-Identifier: MIT
// Frames that the kernel dropped for a device's socket while its receive buffer was full:
// each drain that learns of losses reports them once, after its frames, as a ReadError whose
// text begins with their number. The frames that did arrive come as they are.

#include "records.h"
#include "testbus.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qfile.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qthread.h>
#include <QtCore/qtimer.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

const QString lossText = QStringLiteral("%1 frames were lost: the receive buffer was full.");
constexpr quint32 sequenceId = 0x321;

// A record that carries its sequence number, and its complement to show it intact.
QByteArray sequenceRecord(quint32 sequence)
{
    const quint32 words[2] = { sequence, ~sequence };
    return TestRecords::classicRecord(sequenceId, QByteArray(reinterpret_cast<const char *>(words), sizeof(words)));
}

// What a device delivers, drain by drain: the frames by sequence number, how many numbers
// were missing before each, and each report of losses, beside the numbers that were missing
// since the report before it.
struct LossLog
{
    explicit LossLog(QCanBusDevice *device)
        : device(device)
    {
        QObject::connect(device, &QCanBusDevice::framesReceived, device, [this] {
            const QVector<QCanBusFrame> frames = this->device->readAllFrames();
            events.append(QStringLiteral("frames %1").arg(frames.size()));
            for (const QCanBusFrame &frame : frames)
                take(frame);
        });
        QObject::connect(device, &QCanBusDevice::errorOccurred, device, [this](QCanBusDevice::CanBusError code) {
            const QString text = this->device->errorString();
            const QRegularExpressionMatch number = QRegularExpression(QStringLiteral("^(\\d+) ")).match(text);
            if (code != QCanBusDevice::ReadError || !number.hasMatch() || text != lossText.arg(number.captured(1))) {
                events.append(QStringLiteral("error %1: %2").arg(int(code)).arg(text));
                return;
            }
            const quint64 lost = number.captured(1).toULongLong();
            events.append(QStringLiteral("lost %1").arg(lost));
            reports.append({ lost, missingSinceReport });
            reported += lost;
            missingSinceReport = 0;
        });
    }

    void take(const QCanBusFrame &frame)
    {
        quint32 words[2] = {};
        const QByteArray payload = frame.payload();
        if (frame.frameId() != sequenceId || payload.size() != int(sizeof(words))) {
            damaged.append(TestBus::describeFrame(frame));
            return;
        }
        std::memcpy(words, payload.constData(), sizeof(words));
        if (words[1] != ~words[0] || (received > 0 && words[0] < next)) {
            damaged.append(TestBus::describeFrame(frame));
            return;
        }
        missingSinceReport += words[0] - next;
        next = words[0] + 1;
        ++received;
    }

    QCanBusDevice *device;
    QStringList events;
    QStringList damaged;   // frames out of order or not as written
    qint64 received = 0;
    quint32 next = 0;
    quint64 missingSinceReport = 0;
    quint64 reported = 0;
    QVector<QPair<quint64, quint64>> reports;   // (reported, missing since the report before)
};

int sysctlValue(const char *name)
{
    QFile file(QLatin1String("/proc/sys/net/core/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
}

// A counter of an interface's statistics in sysfs, -1 when there is none.
qint64 interfaceCounter(const char *interfaceName, const char *counter)
{
    QFile file(QStringLiteral("/sys/class/net/%1/statistics/%2").arg(QLatin1String(interfaceName), QLatin1String(counter)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : -1;
}

// Writes a record on a peer socket, waiting while the controller's queue is full (ENOBUFS,
// which wakes nobody) or the send buffer is (EAGAIN).
bool writeWaiting(int peer, const QByteArray &record)
{
    for (int attempt = 0; attempt < 20000; ++attempt) {
        if (::write(peer, record.constData(), size_t(record.size())) == ssize_t(record.size()))
            return true;
        if (errno != ENOBUFS && errno != EAGAIN)
            return false;
        ::usleep(100);
    }
    return false;
}

// Lets the device drain until its socket is empty.
bool drained(int deviceSocket)
{
    return QTest::qWaitFor([deviceSocket] {
        pollfd readable = { deviceSocket, POLLIN, 0 };
        return ::poll(&readable, 1, 0) == 0;
    }, 10000);
}

} // namespace

class tst_FrameLoss : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void lossesPerDrain_data();
    void lossesPerDrain();
    void reconnectStartsFromZero();
    void lossesInANestedDrain();
    void kernelWithoutTheCount();
    void heldUpDevice_data();
    void heldUpDevice();
    void deviceThatKeepsUp();
};

void tst_FrameLoss::initTestCase()
{
    TestBus::initTier();
    // Measured before any device listens on vcan0, which would hear the frames it takes.
    QVERIFY(TestBus::frameCharge() > 0);
}

void tst_FrameLoss::lossesPerDrain_data()
{
    // For each drain, the frames counted as dropped right before each of its records, and the
    // drain's report (0: none); the records (numbered over all drains) whose control data
    // comes cut short (MSG_CTRUNC), without their count.
    QTest::addColumn<QVector<QVector<quint32>>>("drops");
    QTest::addColumn<QVector<quint64>>("reports");
    QTest::addColumn<QVector<int>>("cutShort");
    const QVector<int> none;

    QTest::newRow("nothing lost") << QVector<QVector<quint32>>{ { 0, 0, 0 } } << QVector<quint64>{ 0 } << none;
    QTest::newRow("before the first record") << QVector<QVector<quint32>>{ { 4, 0 } } << QVector<quint64>{ 4 } << none;
    QTest::newRow("before several records: one report of their sum")
            << QVector<QVector<quint32>>{ { 3, 0, 2, 1 } } << QVector<quint64>{ 6 } << none;
    QTest::newRow("each drain its own")
            << QVector<QVector<quint32>>{ { 2 }, { 0, 0 }, { 7, 1 } } << QVector<quint64>{ 2, 0, 8 } << none;
    QTest::newRow("over more than one receive call")
            << QVector<QVector<quint32>>{ QVector<quint32>(150, 1) } << QVector<quint64>{ 150 } << none;
    QTest::newRow("up to the wrap-around, then past it")
            << QVector<QVector<quint32>>{ { 0xFFFFFFFEu }, { 1 }, { 3 } } << QVector<quint64>{ 0xFFFFFFFEu, 1, 3 } << none;
    // The kernel attaches no count of 0, which the counter is once more after 2^32 drops.
    QTest::newRow("to a count of 0 again")
            << QVector<QVector<quint32>>{ { 0xFFFFFFFFu }, { 1 }, { 0 } } << QVector<quint64>{ 0xFFFFFFFFu, 1, 0 } << none;
    QTest::newRow("past the wrap-around within one drain")
            << QVector<QVector<quint32>>{ { 0xFFFFFFF0u, 0x20 } } << QVector<quint64>{ 0x100000010u } << none;
    // A record whose count is unknown counts for nothing; the next one's tells it all.
    QTest::newRow("control data cut short")
            << QVector<QVector<quint32>>{ { 5, 2, 3 } } << QVector<quint64>{ 10 } << QVector<int>{ 1 };
    QTest::newRow("control data cut short, last of its drain")
            << QVector<QVector<quint32>>{ { 4, 3 }, { 0 } } << QVector<quint64>{ 4, 3 } << QVector<int>{ 1 };
}

// Counted by the stand-in as the kernel counts, before records injected one drain at a time.
void tst_FrameLoss::lossesPerDrain()
{
    REQUIRE_STAND_IN("frames counted as dropped before injected records");
    QFETCH(QVector<QVector<quint32>>, drops);
    QFETCH(QVector<quint64>, reports);
    QFETCH(QVector<int>, cutShort);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    LossLog log(device.get());

    quint32 sequence = 0;
    for (int drain = 0; drain < drops.size(); ++drain) {
        log.events.clear();
        for (quint32 dropped : drops.at(drain)) {
            QCOMPARE(TestBus::stub()->drop(fd, dropped), 0);
            const int flags = cutShort.contains(int(sequence)) ? MSG_CTRUNC : 0;
            const QByteArray record = sequenceRecord(sequence++);
            QCOMPARE(TestBus::stub()->inject(fd, record.constData(), size_t(record.size()), flags), 0);
        }
        QVERIFY(log.received < sequence);
        QVERIFY(QTest::qWaitFor([&] { return log.received == sequence; }, 2000));
        QTest::qWait(10);
        QStringList expected{ QStringLiteral("frames %1").arg(drops.at(drain).size()) };
        if (reports.at(drain) > 0)
            expected.append(QStringLiteral("lost %1").arg(reports.at(drain)));
        QCOMPARE(log.events, expected);
    }
    QCOMPARE(log.damaged, QStringList());
}

// The count is the socket's: a device connected again starts from its new socket's 0.
void tst_FrameLoss::reconnectStartsFromZero()
{
    REQUIRE_STAND_IN("frames counted as dropped before injected records");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    LossLog log(device.get());
    quint32 sequence = 0;
    for (quint32 dropped : { 10u, 3u, 0u }) {
        if (device->state() == QCanBusDevice::ConnectedState)
            device->disconnectDevice();
        const int fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
        log.events.clear();
        QCOMPARE(TestBus::stub()->drop(fd, dropped), 0);
        const QByteArray record = sequenceRecord(sequence++);
        QCOMPARE(TestBus::stub()->inject(fd, record.constData(), size_t(record.size()), 0), 0);
        QVERIFY(QTest::qWaitFor([&] { return log.received == sequence; }, 2000));
        QTest::qWait(10);
        QStringList expected{ QStringLiteral("frames 1") };
        if (dropped > 0)
            expected.append(QStringLiteral("lost %1").arg(dropped));
        QCOMPARE(log.events, expected);
    }
}

// An application that runs an event loop from its errorOccurred handler in the middle of a
// drain: the drain inside it reads later records, with higher counts, and the interrupted
// one must not count its own records against them.
void tst_FrameLoss::lossesInANestedDrain()
{
    REQUIRE_STAND_IN("a record of a bad size, and frames counted as dropped");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    LossLog log(device.get());
    const auto inject = [fd](const QByteArray &record) {
        return TestBus::stub()->inject(fd, record.constData(), size_t(record.size()), 0) == 0;
    };
    bool nested = false;
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, device.get(), [&] {
        if (nested)
            return;
        nested = true;
        TestBus::stub()->drop(fd, 4);
        inject(sequenceRecord(6));
        QEventLoop dialog;
        QTimer::singleShot(50, &dialog, &QEventLoop::quit);
        dialog.exec();
    });

    QVERIFY(inject(sequenceRecord(0)));
    QVERIFY(inject(QByteArray(8, '\0')));
    QVERIFY(inject(sequenceRecord(1)));
    QVERIFY(QTest::qWaitFor([&] { return log.events.size() >= 4; }, 2000));
    QTest::qWait(20);
    QCOMPARE(log.events, (QStringList{ QStringLiteral("error 1: ERROR SocketCanBackend: incomplete CAN frame"),
                                       QStringLiteral("frames 1"), QStringLiteral("lost 4"), QStringLiteral("frames 2") }));
}

namespace {

QStringList capturedWarnings;

void captureWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && qstrcmp(context.category, "qt.canbus.plugins.socketcan") == 0)
        capturedWarnings.append(message);
}

} // namespace

// A kernel that refuses SO_RXQ_OVFL: the device connects, says so once on its category, and
// delivers every frame that came, without reports.
void tst_FrameLoss::kernelWithoutTheCount()
{
    REQUIRE_STAND_IN("SO_RXQ_OVFL refused");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    LossLog log(device.get());
    TestBus::stub()->failNext(CANSTUB_SO_RXQ_OVFL, ENOPROTOOPT);
    capturedWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureWarning);
    const int fd = TestBus::connectAndFindSocket(device.get());
    qInstallMessageHandler(previous);
    QVERIFY(fd >= 0);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(capturedWarnings,
             QStringList{ QStringLiteral("Cannot count the frames that the kernel drops: %1.").arg(qt_error_string(ENOPROTOOPT)) });
    int option = -1;
    socklen_t length = sizeof(option);
    QCOMPARE(::getsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &option, &length), 0);
    QCOMPARE(option, 0);

    for (quint32 sequence = 0; sequence < 3; ++sequence) {
        QCOMPARE(TestBus::stub()->drop(fd, 5), 0);
        const QByteArray record = sequenceRecord(sequence);
        QCOMPARE(TestBus::stub()->inject(fd, record.constData(), size_t(record.size()), 0), 0);
    }
    QVERIFY(QTest::qWaitFor([&] { return log.received == 3; }, 2000));
    QTest::qWait(10);
    QCOMPARE(log.events, QStringList{ QStringLiteral("frames 3") });
    QCOMPARE(log.damaged, QStringList());
}

void tst_FrameLoss::heldUpDevice_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<int>("burst");
    QTest::addColumn<int>("bufferSize");   // ReceiveBufferSizeKey; 0: the device's own
    QTest::newRow("vcan0") << TestBus::virtualBus << 3000 << 0;
    QTest::newRow("can0-can1") << TestBus::controllerPair << 1000 << 0;
    QTest::newRow("vcan0, 8 MiB buffer") << TestBus::virtualBus << 3000 << 8 * 1024 * 1024;
}

// A device whose application is held up while a burst arrives, then one frame more once it
// has caught up: the kernel can tell of the losses only with that frame. On vcan the kernel's
// receive buffer is the only place a frame is lost, and the reports account for every frame
// missing; on the SJA1000 pair they account for what the socket dropped of the frames that
// can1 passed on (its own counters), not for what the controller or the emulation lost. The
// device's buffer is twice net.core.rmem_max, and holds as many frames as it takes of the
// kernel's charge; one of 8 MiB (as root) holds the whole burst.
void tst_FrameLoss::heldUpDevice()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(int, burst);
    QFETCH(int, bufferSize);
    REQUIRE_BUS(bus);
    if (bufferSize != 0 && TestBus::onStandIn())
        QSKIP("the stand-in's queue is bounded by a socket of the host's as well");
    if (bufferSize != 0 && ::geteuid() != 0)
        QSKIP("needs root, for CAP_NET_ADMIN");
    const bool overflows = bufferSize == 0;
    auto device = TestBus::createDevice(QString::fromLatin1(bus.far));
    // Error frames would take room in the receive buffer that the interface's counters do
    // not account for.
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, QVariant::fromValue(QCanBusFrame::FrameErrors()));
    if (bufferSize != 0)
        device->setConfigurationParameter(SocketCan::ReceiveBufferSizeKey, bufferSize);
    const int deviceSocket = TestBus::connectAndFindSocket(device.get());
    QVERIFY2(deviceSocket >= 0, qPrintable(device->errorString()));
    int buffer = 0;
    socklen_t length = sizeof(buffer);
    QCOMPARE(::getsockopt(deviceSocket, SOL_SOCKET, SO_RCVBUF, &buffer, &length), 0);
    QCOMPARE(buffer, bufferSize != 0 ? bufferSize : 2 * qMin(sysctlValue("rmem_max"), INT_MAX / 2));
    const int charge = TestBus::frameCharge();
    QVERIFY(charge > 0);
    const int held = (buffer + charge - 1) / charge;
    if (overflows)
        burst = qMax(burst, held + 1000);
    LossLog log(device.get());
    const int peer = TestBus::openPeerSocket(bus.near, false);
    QVERIFY(peer >= 0);
    const qint64 passedOnBefore = interfaceCounter(bus.far, "rx_packets") - interfaceCounter(bus.far, "rx_dropped");

    // Held up: the event loop does not run while the burst arrives.
    for (int i = 0; i < burst; ++i)
        QVERIFY2(writeWaiting(peer, sequenceRecord(quint32(i))), qPrintable(qt_error_string(errno)));
    if (bus.controllers) {
        // Until can1 has passed on all that it took from the bus.
        qint64 last = -1;
        for (qint64 now = interfaceCounter(bus.far, "rx_packets"); now != last; now = interfaceCounter(bus.far, "rx_packets")) {
            last = now;
            QThread::msleep(100);
        }
    }
    QVERIFY(drained(deviceSocket));
    QTest::qWait(20);
    if (overflows) {
        QVERIFY2(log.received > 0 && log.received < burst,
                 qPrintable(QStringLiteral("%1 of %2 frames arrived: the burst must fill the receive buffer").arg(log.received).arg(burst)));
    } else {
        QCOMPARE(log.received, qint64(burst));
    }
    // The stand-in's queue is bounded by its own socket too.
    if (!bus.controllers && !TestBus::onStandIn())
        QCOMPARE(log.received, qMin(qint64(held), qint64(burst)));
    QCOMPARE(log.reported, quint64(0));

    QVERIFY(writeWaiting(peer, sequenceRecord(quint32(burst))));
    QVERIFY(QTest::qWaitFor([&] { return log.next == quint32(burst) + 1 || !log.damaged.isEmpty(); }, 5000));
    QVERIFY(drained(deviceSocket));
    QTest::qWait(20);
    ::close(peer);

    qInfo("%s: %lld of %d frames arrived, %llu reported lost, in %d reports", bus.label().constData(),
          log.received, burst + 1, log.reported, int(log.reports.size()));
    QCOMPARE(log.damaged, QStringList());
    QCOMPARE(log.events.filter(QStringLiteral("error")), QStringList());
    QCOMPARE(log.reported > 0, overflows);
    if (!bus.controllers) {
        QCOMPARE(qint64(log.reported), qint64(burst + 1) - log.received);
        for (const auto &report : std::as_const(log.reports))
            QCOMPARE(report.first, report.second);
        QCOMPARE(log.missingSinceReport, quint64(0));
    } else {
        const qint64 passedOn = interfaceCounter(bus.far, "rx_packets") - interfaceCounter(bus.far, "rx_dropped") - passedOnBefore;
        qInfo("%s passed on %lld frames", bus.far, passedOn);
        QCOMPARE(qint64(log.reported), passedOn - log.received);
    }
}

// A device whose application keeps up hears every frame of a long run and reports nothing.
void tst_FrameLoss::deviceThatKeepsUp()
{
    const int total = 3000;
    const int chunk = 100;   // well within the kernel's default receive buffer
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    LossLog log(device.get());
    const int peer = TestBus::openPeerSocket(TestBus::fdBus, false);
    QVERIFY(peer >= 0);
    for (int i = 0; i < total; ++i) {
        QVERIFY(writeWaiting(peer, sequenceRecord(quint32(i))));
        if ((i + 1) % chunk == 0)
            QVERIFY(QTest::qWaitFor([&] { return log.received == i + 1; }, 5000));
    }
    ::close(peer);
    QTest::qWait(20);
    QCOMPARE(log.received, qint64(total));
    QCOMPARE(log.next, quint32(total));
    QCOMPARE(log.missingSinceReport, quint64(0));
    QCOMPARE(log.damaged, QStringList());
    QCOMPARE(log.events.filter(QRegularExpression(QStringLiteral("^(lost|error)"))), QStringList());
}

QTEST_GUILESS_MAIN(tst_FrameLoss)
#include "tst_frameloss.moc"
