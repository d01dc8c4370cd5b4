// SPDX-License-Identifier: MIT
// Frames that reach a device: between two devices on one bus (vcan, and the SJA1000 pair),
// from records of every shape, faulty ones among them, and many at once.

#include "records.h"
#include "testbus.h"

#include <QtCore/qdatetime.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qthread.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>

namespace {

using TestRecords::record;

QByteArray counting(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i + 1);
    return bytes;
}

QStringList describeAll(const QVector<QCanBusFrame> &frames)
{
    QStringList result;
    for (const QCanBusFrame &frame : frames)
        result.append(TestBus::describeFrame(frame));
    return result;
}

bool stampIsRecent(const QCanBusFrame &frame)
{
    const QCanBusFrame::TimeStamp stamp = frame.timeStamp();
    const qint64 stampUs = stamp.seconds() * 1000000 + stamp.microSeconds();
    const qint64 nowUs = QDateTime::currentMSecsSinceEpoch() * 1000;
    return stampUs > nowUs - 1000000 && stampUs <= nowUs + 1000000;
}

qint64 stampMicroseconds(const QCanBusFrame::TimeStamp &stamp)
{
    return stamp.seconds() * 1000000 + stamp.microSeconds();
}

// The system's clock of reception times, in nanoseconds.
qint64 realTimeNs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One record from a socket with SO_TIMESTAMP on, with the reception time that came with it
// (-1 when none did). False when nothing came within a second.
bool readStamped(int fd, can_frame *record, qint64 *stampUs)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
    iovec vector = { record, sizeof(*record) };
    msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    pollfd waiting = { fd, POLLIN, 0 };
    if (::poll(&waiting, 1, 1000) <= 0 || ::recvmsg(fd, &message, 0) != CAN_MTU)
        return false;
    *stampUs = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
            timeval time;
            std::memcpy(&time, CMSG_DATA(c), sizeof(time));
            *stampUs = qint64(time.tv_sec) * 1000000 + time.tv_usec;
        }
    }
    return true;
}

// Linux switches reception stamps on for the whole machine when the first socket asks for
// them, from a work queue (net_enable_timestamp()): until that has run, a frame arrives
// without a stamp, and each socket that reads it stamps its copy then (__sock_recv_timestamp(),
// "Race occurred between timestamp enabling and packet receiving"), late by the reader's own
// delay. A socket of the test's own asks first and returns once a frame on the bus has come
// stamped before it was read; a socket that asks after that is counted at once, and keeps the
// stamps on when this one is closed. False when that never happened.
bool waitForKernelStamping(const TestBus::Bus &bus)
{
    const int probe = TestBus::openPeerSocket(bus.far, false);
    const int sender = TestBus::openPeerSocket(bus.near, false);
    const int on = 1;
    bool stamping = probe >= 0 && sender >= 0
            && ::setsockopt(probe, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)) == 0;
    for (int attempt = 0; stamping && attempt < 100; ++attempt) {
        const QByteArray bytes = record(CAN_MTU, 0x7AB, 0, QByteArray());
        if (::write(sender, bytes.constData(), size_t(bytes.size())) != ssize_t(bytes.size()))
            break;
        QThread::msleep(20);
        const qint64 readingUs = realTimeNs() / 1000;
        can_frame seen = {};
        qint64 stampUs = -1;
        if (!readStamped(probe, &seen, &stampUs))
            break;
        if (stampUs >= 0 && stampUs < readingUs - 10000) {
            ::close(probe);
            ::close(sender);
            return true;
        }
    }
    if (probe >= 0)
        ::close(probe);
    if (sender >= 0)
        ::close(sender);
    return false;
}

// Everything a device reports, in the order it reports it.
struct Receiver
{
    explicit Receiver(QCanBusDevice *device)
        : device(device)
    {
        QObject::connect(device, &QCanBusDevice::framesReceived, device, [this] {
            ++batches;
            const QVector<QCanBusFrame> batch = this->device->readAllFrames();
            events.append(QStringLiteral("frames %1").arg(batch.size()));
            frames += batch;
        });
        QObject::connect(device, &QCanBusDevice::errorOccurred, device, [this](QCanBusDevice::CanBusError code) {
            events.append(QStringLiteral("error %1: %2").arg(int(code)).arg(this->device->errorString()));
        });
    }
    bool waitFor(int count, int timeoutMs = 2000)
    {
        return QTest::qWaitFor([&] { return frames.size() >= count; }, timeoutMs);
    }
    QCanBusDevice *device;
    QVector<QCanBusFrame> frames;
    QStringList events;
    int batches = 0;
};

} // namespace

class tst_Reading : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void twoDevicesExchange_data();
    void twoDevicesExchange();
    void recordToFrame_data();
    void recordToFrame();
    void faultyRecordsAmongValidOnes();
    void emptyRecordIsIncomplete();
    void recordWithoutTimeStamp();
    void manyFramesInOneBatch();
    void keptFramesOutliveLaterDrains_data();
    void keptFramesOutliveLaterDrains();
    void stampsAreReceptionTimes_data();
    void stampsAreReceptionTimes();
    void filteredFramesNeverArriveAtConnect_data();
    void filteredFramesNeverArriveAtConnect();
};

void tst_Reading::initTestCase()
{
    TestBus::initTier();
}

void tst_Reading::twoDevicesExchange_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<bool>("receiveOwn");
    QTest::addColumn<bool>("receiverFd");
    QTest::addColumn<QVariant>("receiverFilters");
    QTest::addColumn<QVector<int>>("receivedBySender");   // indexes into the frames sent
    // What the receiver's CAN FD setting and filters let through, of what reaches it.
    QTest::addColumn<QVector<int>>("passedByReceiver");

    const QVector<int> all = { 0, 1, 2, 3, 4, 5 };
    const QVector<int> classic = { 0, 1, 2, 5 };
    QCanBusDevice::Filter only123;
    only123.frameId = 0x123;
    only123.frameIdMask = 0x7FF;
    only123.type = QCanBusFrame::DataFrame;
    only123.format = QCanBusDevice::Filter::MatchBaseFormat;
    QCanBusDevice::Filter extendedOnly;
    extendedOnly.frameId = 0;
    extendedOnly.frameIdMask = 0;
    extendedOnly.type = QCanBusFrame::InvalidFrame;
    extendedOnly.format = QCanBusDevice::Filter::MatchExtendedFormat;
    QCanBusDevice::Filter remoteOnly;
    remoteOnly.frameId = 0;
    remoteOnly.frameIdMask = 0;
    remoteOnly.type = QCanBusFrame::RemoteRequestFrame;
    remoteOnly.format = QCanBusDevice::Filter::MatchBaseAndExtendedFormat;
    const auto filters = [](const QList<QCanBusDevice::Filter> &list) { return QVariant::fromValue(list); };

    for (const TestBus::Bus &bus : TestBus::buses) {
        const auto row = [&bus](const char *name) -> QTestData & {
            return QTest::addRow("%s: %s", bus.label().constData(), name) << bus;
        };
        row("defaults") << true << false << true << QVariant() << QVector<int>() << all;
        row("receive own") << true << true << true << QVariant() << all << all;
        row("loopback off") << false << true << true << QVariant() << QVector<int>() << all;
        row("receiver without CAN FD") << true << false << false << QVariant() << QVector<int>() << classic;
        row("filter 0x123, data, base format") << true << false << true << filters({ only123 }) << QVector<int>() << QVector<int>{ 0, 3 };
        row("extended format only") << true << false << true << filters({ extendedOnly }) << QVector<int>() << QVector<int>{ 1, 4 };
        row("remote requests only") << true << false << true << filters({ remoteOnly }) << QVector<int>() << QVector<int>{ 2 };
        row("two filters") << true << false << true << filters({ only123, remoteOnly }) << QVector<int>() << QVector<int>{ 0, 2, 3 };
    }
}

// The sender writes on the bus's near interface and the receiver listens on its far one.
// On vcan0 the receiver is a second socket on the sender's interface: it gets what loopback
// gives it. On the SJA1000 pair the sender writes only the classic frames, the receiver on
// can1 gets them from the bus whatever the sender's loopback, and a neighbour on can0 gets
// them by loopback only; the sender's own frames come back after can0 has sent them.
void tst_Reading::twoDevicesExchange()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(bool, loopback);
    QFETCH(bool, receiveOwn);
    QFETCH(bool, receiverFd);
    QFETCH(QVariant, receiverFilters);
    QFETCH(QVector<int>, receivedBySender);
    QFETCH(QVector<int>, passedByReceiver);
    REQUIRE_BUS(bus);

    const QVector<QCanBusFrame> sent = {
        TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, QByteArray::fromHex("0102030405060708"), false),
        TestBus::makeFrame(QCanBusFrame::DataFrame, 0x18DAF110, QByteArray::fromHex("aabb"), true),
        TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x7DF, QByteArray(), false),
        TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, counting(64), false, true, true),
        TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1ABCDE, counting(12), true, true),
        TestBus::makeFrame(QCanBusFrame::DataFrame, 0x000, QByteArray(1, '\x42'), false),
    };
    const auto onTheBus = [&](const QVector<int> &indexes) {
        QVector<int> result;
        for (int index : indexes) {
            if (bus.canFd() || !sent.at(index).hasFlexibleDataRateFormat())
                result.append(index);
        }
        return result;
    };
    QVector<int> everyFrame(sent.size());
    std::iota(everyFrame.begin(), everyFrame.end(), 0);
    receivedBySender = onTheBus(receivedBySender);
    const QVector<int> receivedByReceiver = bus.controllers || loopback ? onTheBus(passedByReceiver) : QVector<int>();
    const QVector<int> receivedByNeighbour = loopback ? onTheBus(everyFrame) : QVector<int>();

    auto sender = TestBus::createDevice(QString::fromLatin1(bus.near));
    auto receiver = TestBus::createDevice(QString::fromLatin1(bus.far));
    std::unique_ptr<QCanBusDevice> neighbour;
    if (bus.controllers)
        neighbour = TestBus::createDevice(QString::fromLatin1(bus.near));
    sender->setConfigurationParameter(QCanBusDevice::LoopbackKey, loopback);
    sender->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, receiveOwn);
    sender->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    receiver->setConfigurationParameter(QCanBusDevice::CanFdKey, receiverFd);
    if (receiverFilters.isValid())
        receiver->setConfigurationParameter(QCanBusDevice::RawFilterKey, receiverFilters);
    QVERIFY(sender->connectDevice());
    QVERIFY(receiver->connectDevice());
    QVERIFY(!neighbour || neighbour->connectDevice());
    Receiver atSender(sender.get());
    Receiver atReceiver(receiver.get());
    std::unique_ptr<Receiver> atNeighbour(neighbour ? new Receiver(neighbour.get()) : nullptr);

    for (int index : onTheBus(everyFrame))
        QVERIFY2(sender->writeFrame(sent.at(index)), qPrintable(sender->errorString()));

    const auto expectFrames = [&sent](const QVector<int> &indexes, bool echo) {
        QStringList result;
        for (int index : indexes) {
            QCanBusFrame frame = sent.at(index);
            frame.setLocalEcho(echo);
            result.append(TestBus::describeFrame(frame));
        }
        return result;
    };
    atSender.waitFor(receivedBySender.size());
    atReceiver.waitFor(receivedByReceiver.size());
    if (atNeighbour)
        atNeighbour->waitFor(receivedByNeighbour.size());
    QTest::qWait(50);  // nothing more arrives
    QCOMPARE(describeAll(atReceiver.frames), expectFrames(receivedByReceiver, false));
    QCOMPARE(describeAll(atSender.frames), expectFrames(receivedBySender, true));
    if (atNeighbour)
        QCOMPARE(describeAll(atNeighbour->frames), expectFrames(receivedByNeighbour, false));
    for (const QCanBusFrame &frame : atReceiver.frames + atSender.frames)
        QVERIFY2(stampIsRecent(frame), qPrintable(TestBus::describeFrame(frame)));
    QCOMPARE(receiver->error(), QCanBusDevice::NoError);
    QCOMPARE(sender->error(), QCanBusDevice::NoError);
}

void tst_Reading::recordToFrame_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("msgFlags");
    QTest::addColumn<bool>("standInOnly");   // a record a peer cannot make the kernel deliver
    QTest::addColumn<QString>("expected");

    const QByteArray eight = QByteArray::fromHex("0102030405060708");
    for (const TestBus::Bus &bus : TestBus::buses) {
        const auto row = [&bus](const char *name) -> QTestData & {
            return QTest::addRow("%s: %s", bus.label().constData(), name) << bus;
        };
        row("classic, standard")
                << record(CAN_MTU, 0x123, 8, eight) << 0 << false
                << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, eight, false));
        row("extended flag") << record(CAN_MTU, 0x123 | CAN_EFF_FLAG, 2, eight) << 0 << false
                             << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, eight.left(2), true));
        row("remote request") << record(CAN_MTU, 0x7FF | CAN_RTR_FLAG, 0, QByteArray()) << 0 << false
                              << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x7FF, QByteArray(), false));
        if (bus.controllers) {
            // vcan hands the record on as it is; can0's driver puts the 11 bits of a standard
            // identifier on the bus, and 0x800 has none of them set.
            row("0x800 without extended flag: 0x000 on the bus") << record(CAN_MTU, 0x800, 1, eight) << 0 << false
                    << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x000, eight.left(1), false));
            continue;
        }
        row("0x800 without extended flag") << record(CAN_MTU, 0x800, 1, eight) << 0 << false
                                           << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x800, eight.left(1), true));
        row("CAN FD, 5 bytes") << record(CANFD_MTU, 0x123, 5, counting(5)) << 0 << false
                               << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, counting(5), false, true));
        row("CAN FD, 64 bytes") << record(CANFD_MTU, 0x7, 64, counting(64)) << 0 << false
                                << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x7, counting(64), false, true));
        row("CAN FD, 12 bytes, BRS") << record(CANFD_MTU, 0x7, 12, counting(12), CANFD_BRS) << 0 << false
                                     << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x7, counting(12), false, true, true));
        QCanBusFrame esi = TestBus::makeFrame(QCanBusFrame::DataFrame, 0x7, counting(12), false, true);
        esi.setErrorStateIndicator(true);
        row("CAN FD, ESI") << record(CANFD_MTU, 0x7, 12, counting(12), CANFD_ESI) << 0 << false << TestBus::describeFrame(esi);
        // Error frames are the kernel's reports on this machine, which a bus does not carry.
        row("bus off error") << record(CAN_MTU, CAN_ERR_FLAG | CAN_ERR_BUSOFF, 8, QByteArray(8, '\0')) << 0 << false
                             << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::ErrorFrame, CAN_ERR_BUSOFF, QByteArray(8, '\0'), false));
        row("remote and error flags: error")
                << record(CAN_MTU, CAN_ERR_FLAG | CAN_RTR_FLAG | CAN_ERR_CRTL, 8, QByteArray(8, '\0')) << 0 << false
                << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::ErrorFrame, CAN_ERR_CRTL, QByteArray(8, '\0'), false));
        QCanBusFrame own = TestBus::makeFrame(QCanBusFrame::DataFrame, 0x321, eight, false);
        own.setLocalEcho(true);
        row("own frame") << record(CAN_MTU, 0x321, 8, eight) << int(MSG_CONFIRM) << true << TestBus::describeFrame(own);
        row("classic record with BRS in its flags byte")
                << record(CAN_MTU, 0x55, 8, eight, CANFD_BRS) << 0 << true
                << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x55, eight, false, true, true));
        row("CAN FD record with a short payload and junk after it")
                << record(CANFD_MTU, 0x55, 3, counting(64)) << 0 << true
                << TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x55, counting(3), false, true));
    }
}

// A peer writes the record on the bus's near interface, the device reads on its far one.
void tst_Reading::recordToFrame()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(QByteArray, bytes);
    QFETCH(int, msgFlags);
    QFETCH(bool, standInOnly);
    QFETCH(QString, expected);
    if (standInOnly)
        REQUIRE_STAND_IN("a record that only the kernel itself could queue");
    REQUIRE_BUS(bus);

    auto device = TestBus::createDevice(QString::fromLatin1(bus.far));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    Receiver receiver(device.get());

    if (TestBus::onStandIn()) {
        QCOMPARE(TestBus::stub()->inject(fd, bytes.constData(), size_t(bytes.size()), msgFlags), 0);
    } else {
        const int peer = TestBus::openPeerSocket(bus.near, true);
        QVERIFY(peer >= 0);
        QCOMPARE(::write(peer, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(peer);
    }
    QVERIFY(receiver.waitFor(1));
    QCOMPARE(receiver.frames.size(), 1);
    QCOMPARE(TestBus::describeFrame(receiver.frames.first()), expected);
    QVERIFY(stampIsRecent(receiver.frames.first()));
    QCOMPARE(receiver.events, QStringList{ QStringLiteral("frames 1") });
}

void tst_Reading::faultyRecordsAmongValidOnes()
{
    REQUIRE_STAND_IN("records of a size or length that the kernel never delivers");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    Receiver receiver(device.get());

    const QByteArray eight = QByteArray::fromHex("0102030405060708");
    const QVector<QByteArray> records = {
        record(CAN_MTU, 0x1, 8, eight),
        record(8, 0x2, 8, eight),                       // incomplete
        record(CAN_MTU, 0x3, 9, eight),                 // classic length above 8
        record(CANFD_MTU, 0x4, 64, counting(64)),
        record(CANFD_MTU, 0x5, 65, counting(64)),       // CAN FD length above 64
        record(17, 0x6, 8, eight),                      // incomplete
        record(CAN_MTU, 0x7, 255, eight),
        record(71, 0x8, 8, eight),                      // incomplete
        record(CAN_MTU, 0x9, 0, QByteArray()),
    };
    for (const QByteArray &bytes : records)
        QCOMPARE(TestBus::stub()->inject(fd, bytes.constData(), size_t(bytes.size()), 0), 0);

    QVERIFY(receiver.waitFor(3));
    QTest::qWait(20);
    const QString incomplete = QStringLiteral("error 1: ERROR SocketCanBackend: incomplete CAN frame");
    const QString badLength = QStringLiteral("error 1: ERROR SocketCanBackend: invalid CAN frame length");
    // All errors of a drain come before its frames.
    QCOMPARE(receiver.events, (QStringList{ incomplete, badLength, badLength, incomplete, badLength, incomplete,
                                            QStringLiteral("frames 3") }));
    QCOMPARE(describeAll(receiver.frames),
             (QStringList{ TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1, eight, false)), TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x4, counting(64), false, true)),
                           TestBus::describeFrame(TestBus::makeFrame(QCanBusFrame::DataFrame, 0x9, QByteArray(), false)) }));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

void tst_Reading::emptyRecordIsIncomplete()
{
    REQUIRE_STAND_IN("a record of 0 bytes");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    Receiver receiver(device.get());

    const QByteArray first = record(CAN_MTU, 0x1, 1, QByteArray(1, 'a'));
    const QByteArray second = record(CAN_MTU, 0x2, 1, QByteArray(1, 'b'));
    QCOMPARE(TestBus::stub()->inject(fd, first.constData(), size_t(first.size()), 0), 0);
    QCOMPARE(TestBus::stub()->inject(fd, "", 0, 0), 0);
    QCOMPARE(TestBus::stub()->inject(fd, second.constData(), size_t(second.size()), 0), 0);

    // Read in one batch with the others, a record of 0 bytes is one of the wrong size.
    QVERIFY(receiver.waitFor(2));
    QCOMPARE(receiver.frames.at(0).frameId(), 0x1u);
    QCOMPARE(receiver.frames.at(1).frameId(), 0x2u);
    QCOMPARE(receiver.events, (QStringList{ QStringLiteral("error 1: ERROR SocketCanBackend: incomplete CAN frame"),
                                            QStringLiteral("frames 2") }));
}

// Linux attaches the reception time to every record of a socket with SO_TIMESTAMP; one that
// came without it is asked for with SIOCGSTAMP, which such a socket answers with ENOENT.
void tst_Reading::recordWithoutTimeStamp()
{
    REQUIRE_STAND_IN("a record without its time stamp");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    Receiver receiver(device.get());

    const QByteArray bytes = record(CAN_MTU, 0x10, 2, QByteArray("hi", 2));
    QCOMPARE(TestBus::stub()->inject(fd, bytes.constData(), size_t(bytes.size()), CANSTUB_NO_TIMESTAMP), 0);
    QCOMPARE(TestBus::stub()->inject(fd, bytes.constData(), size_t(bytes.size()), 0), 0);

    QVERIFY(receiver.waitFor(2));
    QCOMPARE(receiver.events, (QStringList{ QStringLiteral("error 1: ") + qt_error_string(ENOENT),
                                            QStringLiteral("frames 2") }));
    QCOMPARE(receiver.frames.at(0).timeStamp().seconds(), 0);
    QCOMPARE(receiver.frames.at(0).timeStamp().microSeconds(), 0);
    QCOMPARE(receiver.frames.at(0).payload(), QByteArray("hi"));
    QVERIFY(stampIsRecent(receiver.frames.at(1)));
}

void tst_Reading::keptFramesOutliveLaterDrains_data()
{
    QTest::addColumn<QString>("kept");   // what the application keeps of each drain
    QTest::newRow("nothing") << QString();
    QTest::newRow("the vector") << QStringLiteral("vector");
    QTest::newRow("one frame") << QStringLiteral("frame");
    QTest::newRow("one payload") << QStringLiteral("payload");
}

// A drain reuses the vector and the payloads of the one before once the application has let
// go of them: what the application still holds of an earlier drain keeps its bytes, and each
// drain's frames are its own records, of classic and CAN FD sizes alike.
void tst_Reading::keptFramesOutliveLaterDrains()
{
    QFETCH(QString, kept);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QVERIFY(TestBus::connectAndFindSocket(device.get()) >= 0);
    const int peer = TestBus::openPeerSocket(TestBus::fdBus, true);
    QVERIFY(peer >= 0);
    const auto closePeer = qScopeGuard([peer] { ::close(peer); });

    constexpr int drains = 4;
    constexpr int perDrain = 10;
    const auto payloadOf = [](int drain, int i) {
        // Every third place has a payload of the other size in the next drain, the others
        // one of the same size.
        const int size = (i % 3 == 0 ? drain + i : i) % 2 ? 12 : 8;
        QByteArray bytes(size, char(0x10 * drain + i));
        bytes[0] = char(drain);
        return bytes;
    };
    int drained = 0;
    QStringList wrong;
    QVector<QVector<QCanBusFrame>> keptVectors;
    QVector<QCanBusFrame> keptFrames;
    QVector<QByteArray> keptPayloads;
    connect(device.get(), &QCanBusDevice::framesReceived, this, [&] {
        const QVector<QCanBusFrame> frames = device->readAllFrames();
        if (frames.size() != perDrain)
            wrong.append(QStringLiteral("drain %1: %2 frames").arg(drained).arg(frames.size()));
        for (int i = 0; i < frames.size(); ++i) {
            if (frames.at(i).payload() != payloadOf(drained, i) || frames.at(i).frameId() != quint32(0x200 + i))
                wrong.append(QStringLiteral("drain %1: %2").arg(drained).arg(TestBus::describeFrame(frames.at(i))));
        }
        if (kept == QLatin1String("vector"))
            keptVectors.append(frames);
        else if (kept == QLatin1String("frame") && frames.size() > 3)
            keptFrames.append(frames.at(3));
        else if (kept == QLatin1String("payload") && frames.size() > 3)
            keptPayloads.append(frames.at(3).payload());
        ++drained;
    });

    for (int drain = 0; drain < drains; ++drain) {
        // Written while the event loop does not run: one drain takes them all.
        for (int i = 0; i < perDrain; ++i) {
            const QByteArray payload = payloadOf(drain, i);
            const QByteArray bytes = record(payload.size() > 8 ? CANFD_MTU : CAN_MTU, 0x200 + i, payload.size(), payload);
            QCOMPARE(::write(peer, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        }
        QVERIFY(QTest::qWaitFor([&] { return drained == drain + 1; }, 2000));
    }
    QCOMPARE(wrong, QStringList());
    for (int drain = 0; drain < keptVectors.size(); ++drain) {
        for (int i = 0; i < perDrain; ++i)
            QCOMPARE(keptVectors.at(drain).at(i).payload(), payloadOf(drain, i));
    }
    for (int drain = 0; drain < keptFrames.size(); ++drain)
        QCOMPARE(keptFrames.at(drain).payload(), payloadOf(drain, 3));
    for (int drain = 0; drain < keptPayloads.size(); ++drain)
        QCOMPARE(keptPayloads.at(drain), payloadOf(drain, 3));
    QCOMPARE(keptVectors.size() + keptFrames.size() + keptPayloads.size(), kept.isEmpty() ? 0 : drains);
}

void tst_Reading::manyFramesInOneBatch()
{
    // Fits the kernel's default receive buffer of a raw socket with room to spare.
    const int count = 200;
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    Receiver receiver(device.get());
    const int peer = TestBus::openPeerSocket(TestBus::fdBus, true);
    QVERIFY(peer >= 0);

    // Linux turns time stamping on with a socket's first SIOCGSTAMP; frames queued before
    // that are stamped with the time they are read. One frame first, so that the batch
    // carries reception times.
    const QByteArray warmUp = record(CAN_MTU, 0x7FF, 0, QByteArray());
    QCOMPARE(::write(peer, warmUp.constData(), size_t(warmUp.size())), ssize_t(warmUp.size()));
    QVERIFY(receiver.waitFor(1));
    receiver.frames.clear();
    receiver.batches = 0;
    const long receivesBefore = TestBus::onStandIn() ? TestBus::stub()->receiveCalls(fd) : 0;

    // Queued while the event loop does not run: one notification drains them all.
    for (int i = 0; i < count; ++i) {
        const quint16 sequence = quint16(i);
        const QByteArray payload(reinterpret_cast<const char *>(&sequence), sizeof(sequence));
        const QByteArray bytes = i % 2 ? record(CANFD_MTU, 0x100 + i, 12, payload) : record(CAN_MTU, 0x100 + i, 2, payload);
        QCOMPARE(::write(peer, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    }
    ::close(peer);

    QVERIFY(receiver.waitFor(count));
    QCOMPARE(receiver.batches, 1);
    QCOMPARE(receiver.frames.size(), count);
    // In receives of 64 records: the fourth one, short, shows the socket empty.
    if (TestBus::onStandIn())
        QCOMPARE(TestBus::stub()->receiveCalls(fd) - receivesBefore, 4L);
    for (int i = 0; i < count; ++i) {
        const QCanBusFrame &frame = receiver.frames.at(i);
        quint16 sequence = 0;
        std::memcpy(&sequence, frame.payload().constData(), sizeof(sequence));
        QCOMPARE(int(sequence), i);
        QCOMPARE(frame.frameId(), quint32(0x100 + i));
        QCOMPARE(frame.hasFlexibleDataRateFormat(), i % 2 == 1);
        QVERIFY(stampIsRecent(frame));
        if (i > 0) {
            const auto previous = receiver.frames.at(i - 1).timeStamp();
            QVERIFY(previous.seconds() * 1000000 + previous.microSeconds()
                    <= frame.timeStamp().seconds() * 1000000 + frame.timeStamp().microSeconds());
        }
    }
}

void tst_Reading::stampsAreReceptionTimes_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<bool>("blocked");    // the device's event loop does not run while frames arrive
    QTest::addColumn<bool>("reference");  // beside a socket of the test's own that asked for stamps
    // Linux stamps a frame at reception only for sockets that asked before it arrived; the
    // first SIOCGSTAMP of a socket answers with the time of the question.
    for (const TestBus::Bus &bus : TestBus::buses) {
        const QByteArray on = bus.label();
        QTest::addRow("%s: queued while busy, no other stamping socket", on.constData()) << bus << true << false;
        QTest::addRow("%s: queued while busy, beside a stamping socket", on.constData()) << bus << true << true;
        QTest::addRow("%s: live reader, no other stamping socket", on.constData()) << bus << false << false;
        QTest::addRow("%s: live reader, beside a stamping socket", on.constData()) << bus << false << true;
    }
}

void tst_Reading::stampsAreReceptionTimes()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(bool, blocked);
    QFETCH(bool, reference);
    REQUIRE_BUS(bus);
    const int count = 5;

    // The device's socket alone keeps the stamps on; they are on when its frames arrive.
    QVERIFY2(waitForKernelStamping(bus), "the kernel never stamped a frame at reception");
    auto device = TestBus::createDevice(QString::fromLatin1(bus.far));
    QVERIFY(device->connectDevice());
    Receiver receiver(device.get());
    const int sender = TestBus::openPeerSocket(bus.near, false);
    QVERIFY(sender >= 0);
    int stamping = -1;
    if (reference) {
        stamping = TestBus::openPeerSocket(bus.far, false);
        const int on = 1;
        QVERIFY(stamping >= 0);
        QCOMPARE(::setsockopt(stamping, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof(on)), 0);
    }

    // A frame is stamped as it is queued: on vcan inside the sender's write(), so its stamp
    // lies within the write's own window. On the SJA1000 pair can1's driver stamps it when
    // it takes it from its controller, after can0 has sent it: after the write began, and
    // before the next write began (or the test saw the last one), whenever it is read.
    QVector<QPair<qint64, qint64>> windows;
    for (int i = 0; i < count; ++i) {
        if (!blocked && i > 0)
            QVERIFY(receiver.waitFor(i));
        const QByteArray bytes = record(CAN_MTU, quint32(0x200 + i), 1, QByteArray(1, char(i)));
        const qint64 before = realTimeNs() / 1000;
        QCOMPARE(::write(sender, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        const qint64 after = (realTimeNs() + 999) / 1000;
        if (bus.controllers && i > 0)
            windows.last().second = before;
        windows.append({ before, after });
        if (blocked)
            QThread::msleep(100);  // the application is busy elsewhere
    }
    ::close(sender);
    QVERIFY(receiver.waitFor(count));
    QCOMPARE(receiver.frames.size(), count);
    if (bus.controllers)
        windows.last().second = (realTimeNs() + 999) / 1000;

    for (int i = 0; i < count; ++i) {
        const qint64 stamp = stampMicroseconds(receiver.frames.at(i).timeStamp());
        QVERIFY2(stamp >= windows.at(i).first && stamp <= windows.at(i).second,
                 qPrintable(QStringLiteral("frame %1 stamped %2 us after its write began (its window: %3 us)")
                                    .arg(i).arg(stamp - windows.at(i).first)
                                    .arg(windows.at(i).second - windows.at(i).first)));
        if (stamping >= 0) {
            can_frame seen = {};
            qint64 seenUs = 0;
            QVERIFY(readStamped(stamping, &seen, &seenUs));
            QCOMPARE(seen.can_id, quint32(0x200 + i));
            QVERIFY2(qAbs(seenUs - stamp) <= 1000, qPrintable(QString::number(seenUs - stamp)));
        }
    }
    QCOMPARE(receiver.events.filter(QStringLiteral("error")), QStringList());
    if (stamping >= 0)
        ::close(stamping);
}

void tst_Reading::filteredFramesNeverArriveAtConnect_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::newRow("vcan1") << TestBus::Bus { TestBus::classicBus, TestBus::classicBus, false };
    // Frames that can1's controller takes from the bus while the devices connect on can1.
    QTest::newRow("can0-can1") << TestBus::controllerPair;
}

void tst_Reading::filteredFramesNeverArriveAtConnect()
{
    QFETCH(TestBus::Bus, bus);
    if (TestBus::onStandIn())
        QSKIP("needs a flood of frames from another process (cangen), which the stand-in cannot carry");
    REQUIRE_BUS(bus);

    // Frames outside the filter, at full load (cangen waits for room on ENOBUFS), while
    // devices with the filter connect.
    QProcess cangen;
    cangen.start(QStringLiteral("cangen"), { QString::fromLatin1(bus.near), QStringLiteral("-g"), QStringLiteral("0"),
                                             QStringLiteral("-p"), QStringLiteral("10"), QStringLiteral("-I"), QStringLiteral("7FF"),
                                             QStringLiteral("-L"), QStringLiteral("8") });
    QVERIFY2(cangen.waitForStarted(5000), "cannot start cangen (can-utils)");
    const auto stop = qScopeGuard([&cangen] {
        cangen.kill();
        cangen.waitForFinished();
    });
    auto watcher = TestBus::createDevice(QString::fromLatin1(bus.far));
    QVERIFY(watcher->connectDevice());
    QVERIFY2(QTest::qWaitFor([&] { return watcher->framesAvailable() > 100; }, 5000), "the flood does not run");

    QCanBusDevice::Filter only123;
    only123.frameId = 0x123;
    only123.frameIdMask = CAN_SFF_MASK;
    only123.type = QCanBusFrame::DataFrame;
    only123.format = QCanBusDevice::Filter::MatchBaseFormat;
    int unwanted = 0;
    for (int round = 0; round < 40; ++round) {
        const qint64 heard = watcher->framesAvailable();
        auto device = TestBus::createDevice(QString::fromLatin1(bus.far));
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                          QVariant::fromValue(QList<QCanBusDevice::Filter>{ only123 }));
        QVERIFY(device->connectDevice());
        // The flood ran while this device connected, however fast the loaded machine lets
        // it run: the watcher heard more of it since.
        QVERIFY2(QTest::qWaitFor([&] { return watcher->framesAvailable() > heard; }, 5000),
                 qPrintable(QStringLiteral("the flood stopped in round %1").arg(round)));
        QTest::qWait(5);
        for (const QCanBusFrame &frame : device->readAllFrames())
            unwanted += frame.frameId() != 0x123;
    }
    QCOMPARE(unwanted, 0);
}

QTEST_GUILESS_MAIN(tst_Reading)
#include "tst_reading.moc"
