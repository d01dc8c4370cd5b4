// SPDX-License-Identifier: MIT
// Reception times from the controller's clock (the plugin's HardwareTimeStampKey): a frame
// that the driver stamped in hardware carries that stamp, any other the system's reception
// time; a link whose driver stamps nothing in hardware refuses the key. On the stand-in an
// interface of its own plays a driver with hardware stamps; in the guest the USB adapter does
// (gs_usb, whose emulator stamps each frame with its own microsecond counter).

#include "devicelog.h"
#include "guestadapters.h"
#include "records.h"
#include "testbus.h"
#include "warninglog.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qdatetime.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qsysinfo.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>

#include <cstring>
#include <map>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

const auto key = SocketCan::HardwareTimeStampKey;
const QString refusedText = QStringLiteral("Cannot take reception times from the controller's clock: %1 has no hardware time stamps.");
// The stand-in's interface whose driver stamps in hardware.
const char *const stampingBus = "hwcan0";
// The drivers whose links refuse the key: vcan's, and the stand-in's that report one of the
// two hardware flags alone, or a kernel of the stand-in's without ethtool.
enum Driver { Vcan, ReceiveFlagAlone, RawFlagAlone, NoEthtool };
// How far ahead of the system's clock the controller's stamps are put.
constexpr qint64 aheadUs = 10 * 1000000;

qint64 microseconds(const QCanBusFrame::TimeStamp &stamp)
{
    return stamp.seconds() * 1000000 + stamp.microSeconds();
}

qint64 nowUs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000;
}

// A socket of the test's own on the interface, with error frames and SO_TIMESTAMPING, that
// tells which frames the kernel gave a hardware stamp: which ones do differs between kernels.
// -1 on failure.
int openStampObserver(const QString &interfaceName)
{
    const int fd = TestBus::openPeerSocket(interfaceName.toLatin1().constData(), false);
    const can_err_mask_t errors = CAN_ERR_MASK;
    const int flags = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE
            | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    if (fd >= 0
            && (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &errors, sizeof(errors)) < 0
                || ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) < 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads count frames from an observer: for each identifier (error frames under CAN_ERR_FLAG)
// the hardware stamp in microseconds, 0 where there was none. Empty when fewer came within 5 s.
std::map<canid_t, qint64> readStamps(int fd, int count)
{
    std::map<canid_t, qint64> stamps;
    for (int i = 0; i < count; ++i) {
        pollfd waiting = { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 5000) <= 0)
            return {};
        can_frame frame = {};
        iovec vector = { &frame, sizeof(frame) };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(scm_timestamping)) + 64] = {};
        msghdr message = {};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (::recvmsg(fd, &message, 0) != ssize_t(sizeof(frame)))
            return {};
        const QVector<qint64> times = TestRecords::timestampingTimes(
                QByteArray(control, int(message.msg_controllen)));
        stamps[frame.can_id & (CAN_ERR_FLAG | CAN_EFF_MASK)] = times.isEmpty() ? 0 : times.at(2) / 1000;
    }
    return stamps;
}

} // namespace

class tst_HardwareStamps : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void refusedWithoutHardwareStamps_data();
    void refusedWithoutHardwareStamps();
    void controllerClock_data();
    void controllerClock();
    void framesWithoutHardwareStamp();
    void refusedOnControllers_data();
    void refusedOnControllers();
    void renamedLink_data();
    void renamedLink();

private:
    // The interface of a driver that stamps in hardware: the stand-in's, or the USB adapter's
    // second channel in the guest; empty, with the reason in skipReason, where there is none.
    QString stampingInterface();
    // The frame arrives at the interface as the controller stamped it, at counter (the
    // controller's microseconds; a frame the stand-in receives: since the epoch).
    bool receiveStamped(int deviceSocket, quint32 id, qint64 counter);
    // The controller's counter now, in the units of receiveStamped.
    qint64 counterNow();

    std::unique_ptr<SlcanAdapter> m_slcan;
    std::unique_ptr<GsUsbAdapter> m_usb;
    QString m_skipReason;
};

void tst_HardwareStamps::initTestCase()
{
    TestBus::initTier();
    if (TestBus::onStandIn()) {
        QCOMPARE(TestBus::stub()->addInterface(stampingBus, 40, CANFD_MTU, 1), 0);
        QCOMPARE(TestBus::stub()->setHardwareStamps(stampingBus, 1), 0);
        return;
    }
    const QString failed = TestBus::openGuestAdapters(&m_slcan, &m_usb);
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    if (!m_usb)
        m_skipReason = QStringLiteral("needs the USB adapter (gs_usb), which the guest of tools/run-in-guest has");
}

void tst_HardwareStamps::cleanup()
{
    if (m_usb)
        QVERIFY2(m_usb->runClock() && m_usb->reset(), qPrintable(m_usb->errorString()));
}

QString tst_HardwareStamps::stampingInterface()
{
    if (TestBus::onStandIn())
        return QString::fromLatin1(stampingBus);
    if (!m_usb)
        return QString();
    const QStringList channels = GsUsbAdapter::channels();
    return channels.size() == 2 ? channels.at(1) : QString();
}

bool tst_HardwareStamps::receiveStamped(int deviceSocket, quint32 id, qint64 counter)
{
    const QByteArray payload = QByteArray::number(id, 16).rightJustified(4, '0');
    if (TestBus::onStandIn()) {
        const QByteArray record = TestRecords::classicRecord(id, payload);
        return TestBus::stub()->injectStamped(deviceSocket, record.constData(), size_t(record.size()), 0, counter) == 0;
    }
    const QByteArray frame = QByteArray::number(id, 16) + '#' + payload.toHex();
    return m_usb->holdClock(quint32(counter)) && m_usb->send(1, frame);
}

qint64 tst_HardwareStamps::counterNow()
{
    return TestBus::onStandIn() ? nowUs() : qint64(m_usb->clock());
}

void tst_HardwareStamps::refusedWithoutHardwareStamps_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("driver");   // the stand-in's driver: Driver
    for (bool connected : { true, false }) {
        const QByteArray when = connected ? "while connected" : "at connect";
        QTest::newRow(when) << connected << int(Vcan);
        QTest::newRow("receive stamps without raw ones, " + when) << connected << int(ReceiveFlagAlone);
        QTest::newRow("raw stamps without receive ones, " + when) << connected << int(RawFlagAlone);
        QTest::newRow("kernel without ethtool, " + when) << connected << int(NoEthtool);
    }
}

// vcan stamps nothing in hardware (ETHTOOL_GET_TS_INFO): the key is refused with the link's
// name, and frames keep the system's time; false is taken. On the stand-in alone: a driver
// that reports SOF_TIMESTAMPING_RX_HARDWARE without SOF_TIMESTAMPING_RAW_HARDWARE or the
// other way round has no stamps an application can read, and a kernel without ethtool
// (EOPNOTSUPP) none at all: refused with the same text, though the interface is one whose
// driver stamps in hardware.
void tst_HardwareStamps::refusedWithoutHardwareStamps()
{
    QFETCH(bool, connected);
    QFETCH(int, driver);
    if (driver != Vcan)
        REQUIRE_STAND_IN("a driver that reports one hardware flag without the other, a kernel without ethtool");
    const QString name = driver == Vcan ? QString::fromLatin1(TestBus::fdBus)
                       : driver == NoEthtool ? QString::fromLatin1(stampingBus)
                                             : QStringLiteral("hwcan1");
    const QByteArray interfaceName = name.toLatin1();
    const auto remove = qScopeGuard([&] {
        if (driver == ReceiveFlagAlone || driver == RawFlagAlone)
            TestBus::stub()->removeInterface(interfaceName.constData());
        if (driver == NoEthtool)
            TestBus::stub()->failNext(CANSTUB_SIOCETHTOOL, 0);
    });
    if (driver == ReceiveFlagAlone || driver == RawFlagAlone) {
        QCOMPARE(TestBus::stub()->addInterface(interfaceName.constData(), 41, CANFD_MTU, 1), 0);
        const unsigned flags = driver == ReceiveFlagAlone ? SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RX_HARDWARE
                                                          : SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE;
        QCOMPARE(TestBus::stub()->setHardwareStampFlags(interfaceName.constData(), flags), 0);
    }
    auto device = TestBus::createDevice(name);
    TestBus::Log log(device.get());
    TestBus::WarningLog warnings;
    if (!connected)
        device->setConfigurationParameter(key, true);
    if (driver == NoEthtool && !connected)
        TestBus::stub()->failNext(CANSTUB_SIOCETHTOOL, EOPNOTSUPP);
    QVERIFY(device->connectDevice());
    if (driver == NoEthtool && connected)
        TestBus::stub()->failNext(CANSTUB_SIOCETHTOOL, EOPNOTSUPP);
    if (connected)
        device->setConfigurationParameter(key, true);
    QCOMPARE(log.errors, QStringList{ QStringLiteral("4: %1").arg(refusedText.arg(name)) });
    QCOMPARE(warnings.entries, connected ? QStringList()
                                         : QStringList{ QStringLiteral("qt.canbus.plugins.socketcan: Cannot apply parameter: %1 with value: true.")
                                                                .arg(int(key)) });
    // Refused at connect, it reads what the socket has: no stamps from the controller.
    QCOMPARE(device->configurationParameter(key), connected ? QVariant() : QVariant(false));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);

    const int peer = TestBus::openPeerSocket(interfaceName.constData(), false);
    QVERIFY(peer >= 0);
    const qint64 before = nowUs();
    const QByteArray record = TestRecords::classicRecord(0x2A5, QByteArray("\x01", 1));
    QCOMPARE(::write(peer, record.constData(), size_t(record.size())), ssize_t(record.size()));
    ::close(peer);
    QVERIFY(QTest::qWaitFor([&] { return !log.frames.isEmpty(); }, 2000));
    const qint64 stamp = microseconds(log.frames.first().timeStamp());
    QVERIFY2(stamp >= before - 1000000 && stamp <= nowUs() + 1000000, qPrintable(QString::number(stamp - before)));

    log.errors.clear();
    device->setConfigurationParameter(key, false);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(device->configurationParameter(key), QVariant(false));
}

void tst_HardwareStamps::controllerClock_data()
{
    QTest::addColumn<bool>("on");
    QTest::newRow("on: the controller's") << true;
    QTest::newRow("off: the system's") << false;
}

// The controller's clock is put well ahead of the system's, then moved by known steps: with
// the key on the frames' times follow it to the microsecond, off they are the system's.
void tst_HardwareStamps::controllerClock()
{
    QFETCH(bool, on);
    const QString name = stampingInterface();
    if (name.isEmpty())
        QSKIP(qPrintable(m_skipReason));
    auto device = TestBus::createDevice(name);
    TestBus::Log log(device.get());
    device->setConfigurationParameter(key, on);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(device->configurationParameter(key), QVariant(on));

    const qint64 steps[] = { 0, 1, 1234, 50000, 1000000 };
    const qint64 start = counterNow() + aheadUs;
    const qint64 before = nowUs();
    for (int i = 0; i < int(std::size(steps)); ++i) {
        QVERIFY(receiveStamped(fd, quint32(0x300 + i), start + steps[i]));
        QVERIFY(QTest::qWaitFor([&] { return log.frames.size() == i + 1; }, 5000));
    }
    const qint64 after = nowUs();
    QCOMPARE(log.errors, QStringList());
    for (int i = 0; i < log.frames.size(); ++i) {
        const QCanBusFrame &frame = log.frames.at(i);
        QCOMPARE(frame.frameId(), quint32(0x300 + i));
        const qint64 stamp = microseconds(frame.timeStamp());
        if (on) {
            QCOMPARE(stamp - microseconds(log.frames.first().timeStamp()), steps[i]);
            QVERIFY2(stamp >= before + aheadUs - 1000000 && stamp <= after + aheadUs + steps[i] + 1000000,
                     qPrintable(QStringLiteral("frame %1: %2 µs after the system's time").arg(i).arg(stamp - after)));
        } else {
            QVERIFY2(stamp >= before - 1000000 && stamp <= after + 1000000,
                     qPrintable(QStringLiteral("frame %1: %2 µs after the system's time").arg(i).arg(stamp - after)));
        }
    }
}

// A frame without a hardware stamp gets the system's reception time, never 0: on the stand-in
// one injected without it; on the USB adapter the error frame that gs_usb makes itself for an
// overflow report, which Linux 6.1 leaves unstamped (6.12 stamps it from the adapter's clock,
// and then the frame must carry that stamp).
void tst_HardwareStamps::framesWithoutHardwareStamp()
{
    const QString name = stampingInterface();
    if (name.isEmpty())
        QSKIP(qPrintable(m_skipReason));
    auto device = TestBus::createDevice(name);
    TestBus::Log log(device.get());
    device->setConfigurationParameter(key, true);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    const qint64 before = nowUs();
    const qint64 counter = counterNow() + aheadUs;
    // What the kernel stamped in hardware, by identifier: on the stand-in just the data frame.
    std::map<canid_t, qint64> kernelStamps;
    if (TestBus::onStandIn()) {
        const QByteArray record = TestRecords::classicRecord(0x321, QByteArray("\x01\x02", 2));
        QCOMPARE(TestBus::stub()->injectStamped(fd, record.constData(), size_t(record.size()), 0, 0), 0);
        QVERIFY(receiveStamped(fd, 0x322, counter));
        kernelStamps = { { 0x321, 0 }, { 0x322, counter } };
    } else {
        const int observer = openStampObserver(name);
        QVERIFY2(observer >= 0, qPrintable(QStringLiteral("cannot observe %1's stamps").arg(name)));
        const auto closeObserver = qScopeGuard([observer] { ::close(observer); });
        QVERIFY(m_usb->holdClock(quint32(counter)));
        QVERIFY2(m_usb->send(1, "322#0102", true), qPrintable(m_usb->errorString()));
        kernelStamps = readStamps(observer, 2);
        QCOMPARE(int(kernelStamps.size()), 2);
        QVERIFY2(kernelStamps.count(0x322) == 1, "the observer did not hear the data frame");
        // gs_usb turns the adapter's counter into nanoseconds on a clock of its own.
        QVERIFY2(kernelStamps[0x322] != 0, "the kernel did not stamp the data frame in hardware");
    }
    QVERIFY(QTest::qWaitFor([&] { return log.frames.size() == 2; }, 5000));
    const qint64 after = nowUs();
    int unstamped = 0;
    int kernelUnstamped = 0;
    for (const auto &entry : kernelStamps)
        kernelUnstamped += entry.second == 0 ? 1 : 0;
    for (const QCanBusFrame &frame : std::as_const(log.frames)) {
        const qint64 stamp = microseconds(frame.timeStamp());
        const canid_t id = frame.frameType() == QCanBusFrame::ErrorFrame
                ? canid_t(CAN_ERR_FLAG | frame.error()) : canid_t(frame.frameId());
        const auto kernel = kernelStamps.find(id);
        QVERIFY2(kernel != kernelStamps.end(), qPrintable(QStringLiteral("frame %1 was not seen by the observer").arg(id, 0, 16)));
        if (kernel->second != 0) {
            QCOMPARE(stamp, kernel->second);
        } else {
            ++unstamped;
            QVERIFY2(stamp >= before - 1000000 && stamp <= after + 1000000, qPrintable(QString::number(stamp - after)));
        }
    }
    QCOMPARE(unstamped, kernelUnstamped);
    if (TestBus::onStandIn() || QSysInfo::kernelVersion().startsWith(QLatin1String("6.1.")))
        QCOMPARE(unstamped, 1);
}

// Controllers whose drivers stamp nothing in hardware, the SJA1000 and slcan: the key set
// before connect is refused at connect, naming the interface, and then reads what the socket
// has, no SO_TIMESTAMPING.
void tst_HardwareStamps::refusedOnControllers_data()
{
    QTest::addColumn<bool>("slcan");
    QTest::newRow("can0") << false;
    QTest::newRow("slcan") << true;
}

void tst_HardwareStamps::refusedOnControllers()
{
    QFETCH(bool, slcan);
    if (!m_slcan)
        QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");
    const QString name = slcan ? m_slcan->interfaceName() : QString::fromLatin1(TestBus::controllerBus);
    auto device = TestBus::createDevice(name);
    TestBus::Log log(device.get());
    TestBus::WarningLog warnings;
    device->setConfigurationParameter(key, true);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QCOMPARE(log.errors, QStringList{ QStringLiteral("4: %1").arg(refusedText.arg(name)) });
    int flags = -1;
    socklen_t length = sizeof(flags);
    QCOMPARE(::getsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, &length), 0);
    QCOMPARE(flags, 0);
    QCOMPARE(device->configurationParameter(key), QVariant(false));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

// The USB adapter's channel renamed while a device is connected on it, and its old name
// taken by another link (vcan) or not: the key asks about the link the device is bound to, by
// its index, and the controller's stamps come through.
void tst_HardwareStamps::renamedLink_data()
{
    QTest::addColumn<bool>("nameTaken");
    QTest::newRow("renamed") << false;
    QTest::newRow("renamed, its name taken by a vcan") << true;
}

void tst_HardwareStamps::renamedLink()
{
    QFETCH(bool, nameTaken);
    const QString name = stampingInterface();
    if (name.isEmpty())
        QSKIP(qPrintable(m_skipReason));
    if (TestBus::onStandIn())
        QSKIP("the stand-in renames no link");
    const QString renamed = QStringLiteral("gsren");
    const auto ip = [](const QString &command) {
        return QProcess::execute(QStringLiteral("ip"), command.split(QLatin1Char(' '))) == 0;
    };
    // The name is the kernel's to change only while the link is down.
    const auto rename = [&](const QString &from, const QString &to) {
        return ip(QStringLiteral("link set %1 down").arg(from)) && ip(QStringLiteral("link set %1 name %2").arg(from, to))
                && ip(QStringLiteral("link set %1 up").arg(to));
    };
    bool takenOver = false;
    bool moved = false;
    const auto putBack = qScopeGuard([&] {
        if (takenOver)
            ip(QStringLiteral("link del %1").arg(name));
        if (moved)
            rename(renamed, name);
    });

    auto device = TestBus::createDevice(name);
    TestBus::Log log(device.get());
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    moved = rename(name, renamed);
    QVERIFY(moved);
    QTest::qWait(200);
    log.errors.clear();
    const auto stampedFrameArrives = [&](quint32 id) {
        const int before = log.frames.size();
        const qint64 counter = counterNow() + aheadUs;
        const qint64 now = nowUs();
        if (!receiveStamped(fd, id, counter) || !QTest::qWaitFor([&] { return log.frames.size() > before; }, 5000))
            return QStringLiteral("frame %1 did not arrive").arg(id, 0, 16);
        const qint64 stamp = microseconds(log.frames.last().timeStamp());
        if (stamp < now + aheadUs - 1000000)
            return QStringLiteral("frame %1 carries the system's time, %2 µs after it was sent, not the controller's")
                    .arg(id, 0, 16).arg(stamp - now);
        return QString();
    };

    if (nameTaken) {
        // Another link with the old name, which stamps nothing in hardware.
        takenOver = ip(QStringLiteral("link add %1 type vcan").arg(name)) && ip(QStringLiteral("link set %1 up").arg(name));
        QVERIFY(takenOver);
    }
    device->setConfigurationParameter(key, true);
    QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
    QCOMPARE(device->configurationParameter(key), QVariant(true));
    const QString failure = stampedFrameArrives(0x311);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QTEST_GUILESS_MAIN(tst_HardwareStamps)
#include "tst_hardwarestamps.moc"
