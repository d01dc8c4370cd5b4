// SPDX-License-Identifier: MIT
// The sample points of a CAN controller's bit timing, SocketCan::SamplePointKey and
// DataSamplePointKey: set with the phase's bit rate in one change, as `ip link set DEV type can
// bitrate B sample-point P` sets them, and read back from the controller. On the host tier on
// the stand-in's SJA1000 (8 MHz, Linux 6.1's timing computation), on the kernel tier on the
// guest's SJA1000 can0, checked with `ip -details -json link`, and on its USB adapter's gs_usb
// channel (the data phase's too, and the timing requests the adapter receives). What a value
// must be, and that vcan has none, shows on both tiers.

#include "devicelog.h"
#include "frameworkdevice.h"
#include "guestcontrollers.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "testbus.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qscopeguard.h>
#include <QtTest/qtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

using TestBus::Log;
using TestBus::Sja1000;
using TestBus::Slcan;
using TestBus::UsbAdapter;

const int guestRate = TestBus::GuestControllers::bitRate;
const int guestDataRate = TestBus::GuestControllers::dataBitRate;
const int pointKey = SocketCan::SamplePointKey.number();
const int dataPointKey = SocketCan::DataSamplePointKey.number();
// The stand-in's controller of the host tier.
const char *const standInName = "can7";

QString configurationError(const QString &text)
{
    return QStringLiteral("%1: %2").arg(int(QCanBusDevice::ConfigurationError)).arg(text);
}

QStringList expectedErrors(const QString &text)
{
    return text.isEmpty() ? QStringList() : QStringList { configurationError(text) };
}

// %1 the interface, as the test puts it in.
QString pointTooFar(bool dataPhase, const char *asked, int rate, const char *running = nullptr)
{
    QString text = QLatin1String(dataPhase ? "Cannot set data sample point " : "Cannot set sample point ")
            + QLatin1String(asked) + QLatin1String(": the controller of %1 cannot sample within 5% of it at ")
            + QString::number(rate) + QLatin1String(" bit/s");
    if (running)
        text += QLatin1String(" (it would sample at ") + QLatin1String(running) + QLatin1Char(')');
    return text + QLatin1Char('.');
}

// A raw socket bound to the interface, as another program has one: whether the link went down
// since it was made shows as the ENETDOWN that the kernel leaves pending on it.
class Bystander
{
public:
    explicit Bystander(const QString &name) : fd(TestBus::openPeerSocket(qPrintable(name), false)) {}
    ~Bystander()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Bystander(const Bystander &) = delete;
    Bystander &operator=(const Bystander &) = delete;
    bool isValid() const { return fd >= 0; }
    bool sawDown() const
    {
        int pending = 0;
        socklen_t length = sizeof(pending);
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == ENETDOWN;
    }

private:
    const int fd;
};

// The sample points of the phases as a device that set none reads them back from the
// controller: a device of its own, connected for the reading.
QPair<QVariant, QVariant> readBack(const QString &name, bool canFd)
{
    auto reader = TestBus::createDevice(name);
    reader->setConfigurationParameter(QCanBusDevice::CanFdKey, canFd);
    if (!reader->connectDevice())
        return {};
    return { reader->configurationParameter(SocketCan::ExtendedKey(pointKey)),
             reader->configurationParameter(SocketCan::ExtendedKey(dataPointKey)) };
}

// The sample point a timing request of the USB adapter's for channel 0 gives, in tenths of a
// percent: (1 + prop + phase1) / (1 + prop + phase1 + phase2) of the last request of that kind
// ("bittiming", "data-bittiming"); 0 when there is none.
int requestedPoint(const QList<QByteArray> &requests, const QByteArray &kind)
{
    int point = 0;
    for (const QByteArray &line : requests) {
        // "bittiming 0 prop P phase1 A phase2 B sjw S brp R"
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 12 || fields.at(0) != kind || fields.at(1) != "0")
            continue;
        const int before = 1 + fields.at(3).toInt() + fields.at(5).toInt();
        point = 1000 * before / (before + fields.at(7).toInt());
    }
    return point;
}

} // namespace

// The stand-in plays an SJA1000 alone; the guest has every controller.
#define REQUIRE_SJA1000_OR(kind)                                                           \
    do {                                                                                   \
        if (TestBus::onStandIn()) {                                                        \
            if ((kind) != Sja1000)                                                         \
                QSKIP("needs the guest's adapters, which the stand-in does not play");     \
        } else {                                                                           \
            REQUIRE_CONTROLLER(guest, kind);                                               \
        }                                                                                  \
    } while (false)

class tst_SamplePoint : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void refusedValue_data();
    void refusedValue();
    void noSamplePointOnVcan();
    void change_data();
    void change();
    void withRate_data();
    void withRate();
    void withoutPrivilege_data();
    void withoutPrivilege();
    void readBackFollows();

private:
    // The row's controller: the stand-in's SJA1000 on the host tier, made here; the guest's
    // otherwise (REQUIRE_SJA1000_OR).
    QString controller(int kind);

    TestBus::GuestControllers guest;
    bool changesControllers = false;
};

void tst_SamplePoint::initTestCase()
{
    TestBus::initTier();
    const QString error = guest.open();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// The controllers at the guest's rates and the kernel's own sample points again: a rate set
// without a point brings it back. The stand-in's controller goes.
void tst_SamplePoint::cleanup()
{
    if (TestBus::onStandIn()) {
        TestBus::stub()->removeInterface(standInName);
        return;
    }
    if (!changesControllers)
        return;
    changesControllers = false;
    QVERIFY(TestBus::setBitRate({ guest.name(Sja1000) }, guestRate));
    if (guest.usb)
        QVERIFY(TestBus::setBitRate(GsUsbAdapter::channels(), guestRate, guestDataRate));
    guest.restore();
}

QString tst_SamplePoint::controller(int kind)
{
    if (!TestBus::onStandIn()) {
        changesControllers = true;
        return guest.name(kind);
    }
    const CanStubControl *stub = TestBus::stub();
    [&] {
        QCOMPARE(stub->addInterface(standInName, 77, CAN_MTU, 1), 0);
        QCOMPARE(stub->setController(standInName, 0, guestRate, 1), 0);
    }();
    return QString::fromLatin1(standInName);
}

// A sample point is a tenth of a percent from 1 to 999, or a fraction between 0 and 1;
// anything else is refused when set, connected or not, and the store keeps what it had.
void tst_SamplePoint::refusedValue_data()
{
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << pointKey << QVariant(0) << QStringLiteral("0");
    QTest::newRow("1000") << pointKey << QVariant(1000) << QStringLiteral("1000");
    QTest::newRow("negative") << pointKey << QVariant(-875) << QStringLiteral("-875");
    QTest::newRow("100 %") << pointKey << QVariant(QStringLiteral("1.0")) << QStringLiteral("1.0");
    QTest::newRow("a percentage") << pointKey << QVariant(87.5) << QStringLiteral("87.5");
    QTest::newRow("a fraction as text") << pointKey << QVariant(QStringLiteral("0.875")) << QStringLiteral("0.875");
    QTest::newRow("1.5") << pointKey << QVariant(1.5) << QStringLiteral("1.5");
    QTest::newRow("bool") << pointKey << QVariant(true) << QStringLiteral("true");
    QTest::newRow("data phase, 0.0") << dataPointKey << QVariant(0.0) << QStringLiteral("0");
    QTest::newRow("data phase, words") << dataPointKey << QVariant(QStringLiteral("late")) << QStringLiteral("late");
}

void tst_SamplePoint::refusedValue()
{
    QFETCH(int, keyNumber);
    const SocketCan::ExtendedKey key(keyNumber);
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    const QString refusal = QStringLiteral("Cannot set %1sample point %2: a sample point is in tenths of a percent, 1 to 999 (875 "
                                           "for 87.5%), or a fraction between 0 and 1 (0.875).")
                                    .arg(QLatin1String(keyNumber == dataPointKey ? "data " : ""), text);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(key, 750);
    for (bool connected : { false, true }) {
        if (connected) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: 750.").arg(keyNumber)));
            QVERIFY(device->connectDevice());
        }
        Log log(device.get());
        device->setConfigurationParameter(key, value);
        QCOMPARE(log.errors, QStringList { configurationError(refusal) });
        QCOMPARE(device->configurationParameter(key), QVariant(750));
    }
}

// vcan has no bit timing: a point is stored, and refused at connect as every key without a
// socket option is; while connected it is refused and not stored. A device on vcan reads none.
void tst_SamplePoint::noSamplePointOnVcan()
{
    const QString noSuchKey = QStringLiteral("SocketCanBackend: No such configuration as %1 in SocketCanBackend");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QCOMPARE(readBack(QString::fromLatin1(TestBus::fdBus), true), qMakePair(QVariant(), QVariant()));
    Log log(device.get());
    const SocketCan::ExtendedKey key(pointKey);
    device->setConfigurationParameter(key, 0.875);
    QCOMPARE(log.errors, QStringList());
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: 0.875.").arg(pointKey)));
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList { configurationError(noSuchKey.arg(pointKey)) });
    device->setConfigurationParameter(SocketCan::ExtendedKey(dataPointKey), 750);
    QCOMPARE(log.errors.size(), 2);
    QCOMPARE(log.errors.last(), configurationError(noSuchKey.arg(dataPointKey)));
    QCOMPARE(device->configurationParameter(key), QVariant(0.875));
    QCOMPARE(device->configurationParameter(SocketCan::ExtendedKey(dataPointKey)), QVariant());
}

// As root, before connect (the push at connect) and while connected: the controller samples
// where the kernel computes it for the point asked, the nearest sixteenth not above it on the
// SJA1000 at 500 kbit/s, the link down and up only where it changed; refused before the link
// goes down where the kernel reaches no point within 5 % of it. The USB adapter is told the
// timing at up, its data phase's too.
void tst_SamplePoint::change_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("whileConnected");
    QTest::addColumn<QString>("error");       // %1 the interface
    QTest::addColumn<int>("point");           // the controller's afterwards
    QTest::addColumn<int>("dataPoint");       // its data phase's; 0: none
    QTest::addColumn<bool>("goesDown");
    for (bool whileConnected : { false, true }) {
        const QByteArray when = whileConnected ? ", while connected" : ", before connect";
        QTest::newRow("can0 at 75%" + when) << int(Sja1000) << pointKey << QVariant(750) << whileConnected << QString()
                                            << 750 << 0 << true;
        QTest::newRow("can0 at 0.75" + when) << int(Sja1000) << pointKey << QVariant(0.75) << whileConnected << QString()
                                             << 750 << 0 << true;
        QTest::newRow("can0 at its own 0.875" + when) << int(Sja1000) << pointKey << QVariant(0.875) << whileConnected
                                                      << QString() << 875 << 0 << false;
        QTest::newRow("can0 at 50%" + when) << int(Sja1000) << pointKey << QVariant(500) << whileConnected << QString()
                                            << 500 << 0 << true;
        // 93.7 % is 1.3 % off 95 %.
        QTest::newRow("can0 at 95%, sampling at 93.7%" + when) << int(Sja1000) << pointKey << QVariant(950) << whileConnected
                                                               << QString() << 937 << 0 << true;
        QTest::newRow("can0 at 87%, 81.2% refused" + when)
                << int(Sja1000) << pointKey << QVariant(0.87) << whileConnected << pointTooFar(false, "87.0%", guestRate, "81.2%")
                << 875 << 0 << false;
        QTest::newRow("can0 at 80%, 75% refused" + when)
                << int(Sja1000) << pointKey << QVariant(800) << whileConnected << pointTooFar(false, "80.0%", guestRate, "75.0%")
                << 875 << 0 << false;
        QTest::newRow("can0 at 10%, out of reach" + when) << int(Sja1000) << pointKey << QVariant(100) << whileConnected
                                                          << pointTooFar(false, "10.0%", guestRate) << 875 << 0 << false;
        QTest::newRow("can0, data phase" + when) << int(Sja1000) << dataPointKey << QVariant(750) << whileConnected
                                                 << qt_error_string(EOPNOTSUPP) << 875 << 0 << false;
        QTest::newRow("usb at 75%" + when) << int(UsbAdapter) << pointKey << QVariant(0.75) << whileConnected << QString()
                                           << 750 << 750 << true;
        QTest::newRow("usb, data phase at 80%" + when) << int(UsbAdapter) << dataPointKey << QVariant(800) << whileConnected
                                                       << QString() << 875 << 800 << true;
        QTest::newRow("usb, data phase at its own 75%" + when) << int(UsbAdapter) << dataPointKey << QVariant(750)
                                                               << whileConnected << QString() << 875 << 750 << false;
        QTest::newRow("slcan" + when) << int(Slcan) << pointKey << QVariant(875) << whileConnected
                                      << QStringLiteral("Cannot set sample point 87.5%: the driver of %1 takes its bit rates "
                                                        "from a fixed list, without a sample point.")
                                      << 0 << 0 << false;
    }
}

void tst_SamplePoint::change()
{
    QFETCH(int, kind);
    QFETCH(int, keyNumber);
    const SocketCan::ExtendedKey key(keyNumber);
    QFETCH(QVariant, value);
    QFETCH(bool, whileConnected);
    QFETCH(QString, error);
    QFETCH(int, point);
    QFETCH(int, dataPoint);
    QFETCH(bool, goesDown);
    REQUIRE_SJA1000_OR(kind);
    const QString name = controller(kind);
    if (QTest::currentTestFailed())
        return;
    if (error.contains(QLatin1String("%1")))
        error = error.arg(name);
    const bool canFd = kind == UsbAdapter;
    if (guest.usb)
        guest.usb->takeRequests();
    const long downsBefore = TestBus::onStandIn() ? TestBus::stub()->linkDowns(qPrintable(name)) : 0;
    const Bystander bystander(name);
    QVERIFY(bystander.isValid());

    auto device = TestBus::createDevice(name);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, canFd);
    Log log(device.get());
    if (whileConnected) {
        QVERIFY(device->connectDevice());
        device->setConfigurationParameter(key, value);
    } else {
        device->setConfigurationParameter(key, value);
        if (!error.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: %2.")
                                                                  .arg(keyNumber).arg(value.toString())));
        }
        QVERIFY(device->connectDevice());
    }
    QCOMPARE(log.errors, expectedErrors(error));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    // Taken, or refused at connect, the application's value; refused while connected, the
    // controller's (none on slcan).
    const QVariant readsNow = error.isEmpty() || !whileConnected
            ? value
            : (point != 0 && (keyNumber == pointKey || canFd) ? QVariant(keyNumber == pointKey ? point : dataPoint) : QVariant());
    QCOMPARE(device->configurationParameter(key), readsNow);
    QCOMPARE(bystander.sawDown(), goesDown);
    if (TestBus::onStandIn())
        QCOMPARE(TestBus::stub()->linkDowns(qPrintable(name)) - downsBefore, long(goesDown ? 1 : 0));
    else
        QCOMPARE(TestBus::bitTiming(name).up, true);

    // What the controller samples at: as ip reads it, and as a device that set none reads it.
    const QPair<QVariant, QVariant> reading = readBack(name, canFd);
    QCOMPARE(reading.first, point != 0 ? QVariant(point) : QVariant());
    QCOMPARE(reading.second, dataPoint != 0 ? QVariant(dataPoint) : QVariant());
    if (!TestBus::onStandIn()) {
        const TestBus::BitTiming timing = TestBus::bitTiming(name);
        QCOMPARE(timing.bitRate, qint64(guestRate));
        QCOMPARE(timing.samplePoint, point);
        QCOMPARE(timing.dataSamplePoint, dataPoint);
        QCOMPARE(timing.dataBitRate, qint64(canFd ? guestDataRate : 0));
    }
    if (kind == UsbAdapter) {
        // The adapter is reset at down and gets the timing the kernel computed at up.
        const QList<QByteArray> requests = guest.usb->takeRequests();
        QCOMPARE(requests.count("mode 0 reset 0x0"), goesDown ? 1 : 0);
        if (goesDown) {
            QCOMPARE(requestedPoint(requests, "bittiming"), point);
            QCOMPARE(requestedPoint(requests, "data-bittiming"), dataPoint);
        }
    }
    // The link works: a frame crosses to can1, or to the adapter's other channel.
    if (kind != Slcan && !TestBus::onStandIn()) {
        auto peer = TestBus::createDevice(QString::fromLatin1(canFd ? TestBus::usbAdapterPair().far : TestBus::peerControllerBus));
        QVERIFY(peer->connectDevice());
        Log atPeer(peer.get());
        QVERIFY2(device->writeFrame(QCanBusFrame(0x125, QByteArray("point"))), qPrintable(device->errorString()));
        QVERIFY(QTest::qWaitFor([&] { return !atPeer.frames.isEmpty(); }, 5000));
        QCOMPARE(atPeer.frames.first().payload(), QByteArray("point"));
    }
    QCOMPARE(log.errors, expectedErrors(error));
}

// A bit rate goes with the sample point the application set, in one change, at connect and
// while connected; removed, the kernel chooses the point at the next change of the rate. 250
// kbit/s on the SJA1000 is 16 time quanta of 250 ns: 75 % is had exactly.
void tst_SamplePoint::withRate_data()
{
    QTest::addColumn<bool>("whileConnected");
    QTest::newRow("before connect") << false;
    QTest::newRow("while connected") << true;
}

void tst_SamplePoint::withRate()
{
    QFETCH(bool, whileConnected);
    REQUIRE_SJA1000_OR(Sja1000);
    const QString name = controller(Sja1000);
    if (QTest::currentTestFailed())
        return;
    const long downsBefore = TestBus::onStandIn() ? TestBus::stub()->linkDowns(qPrintable(name)) : 0;
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    const SocketCan::ExtendedKey point(pointKey);
    if (whileConnected)
        QVERIFY(device->connectDevice());
    device->setConfigurationParameter(point, 750);
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    if (!whileConnected)
        QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList());
    if (TestBus::onStandIn())
        QCOMPARE(TestBus::stub()->linkDowns(qPrintable(name)) - downsBefore, long(whileConnected ? 2 : 1));
    QCOMPARE(readBack(name, false).first, QVariant(750));
    if (!TestBus::onStandIn()) {
        const TestBus::BitTiming timing = TestBus::bitTiming(name);
        QCOMPARE(timing.bitRate, qint64(250000));
        QCOMPARE(timing.samplePoint, 750);
    }

    // Removed: the next rate runs at the kernel's point, which the key reads again.
    device->setConfigurationParameter(point, QVariant());
    QCOMPARE(readBack(name, false).first, QVariant(750));
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 125000);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(readBack(name, false).first, QVariant(875));
    QCOMPARE(device->configurationParameter(point), QVariant(875));
}

// Changing a sample point needs CAP_NET_ADMIN; the point the controller samples at already
// needs nothing, also where another program set it. The privilege is dropped once the device
// is connected, and for the connect where the row says so.
void tst_SamplePoint::withoutPrivilege_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("atConnect");
    QTest::addColumn<QByteArray>("ipPoint");  // set with ip first; empty: none
    QTest::addColumn<QString>("error");
    for (bool atConnect : { false, true }) {
        const QByteArray when = atConnect ? ", at connect" : ", while connected";
        QTest::newRow("can0 at its own 0.875" + when) << int(Sja1000) << pointKey << QVariant(0.875) << atConnect << QByteArray()
                                                      << QString();
        QTest::newRow("can0 at 75% that ip set" + when) << int(Sja1000) << pointKey << QVariant(750) << atConnect
                                                        << QByteArray("0.75") << QString();
        QTest::newRow("can0 at 75%" + when) << int(Sja1000) << pointKey << QVariant(750) << atConnect << QByteArray()
                                            << qt_error_string(EPERM);
        QTest::newRow("usb, data phase at its own 0.75" + when) << int(UsbAdapter) << dataPointKey << QVariant(0.75) << atConnect
                                                                << QByteArray() << QString();
        QTest::newRow("usb, data phase at 80%" + when) << int(UsbAdapter) << dataPointKey << QVariant(800) << atConnect
                                                       << QByteArray() << qt_error_string(EPERM);
    }
}

void tst_SamplePoint::withoutPrivilege()
{
    if (TestBus::onStandIn())
        QSKIP("the stand-in does not check privileges");
    QFETCH(int, kind);
    QFETCH(int, keyNumber);
    const SocketCan::ExtendedKey key(keyNumber);
    QFETCH(QVariant, value);
    QFETCH(bool, atConnect);
    QFETCH(QByteArray, ipPoint);
    QFETCH(QString, error);
    REQUIRE_SJA1000_OR(kind);
    const QString name = controller(kind);
    if (QTest::currentTestFailed())
        return;
    const bool canFd = kind == UsbAdapter;
    if (!ipPoint.isEmpty()) {
        QVERIFY(TestBus::setControllerModes(name, { QStringLiteral("bitrate"), QString::number(guestRate),
                                                    QStringLiteral("sample-point"), QString::fromLatin1(ipPoint) }));
    }
    const TestBus::BitTiming before = TestBus::bitTiming(name);
    const Bystander bystander(name);
    QVERIFY(bystander.isValid());
    auto device = TestBus::createDevice(name);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, canFd);
    Log log(device.get());
    if (atConnect) {
        device->setConfigurationParameter(key, value);
        if (!error.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: %2.")
                                                                  .arg(keyNumber).arg(value.toString())));
        }
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        QVERIFY(device->connectDevice());
    } else {
        QVERIFY(device->connectDevice());
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        device->setConfigurationParameter(key, value);
    }
    QCOMPARE(log.errors, expectedErrors(error));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QVERIFY(!bystander.sawDown());
    const TestBus::BitTiming after = TestBus::bitTiming(name);
    QCOMPARE(after.samplePoint, before.samplePoint);
    QCOMPARE(after.dataSamplePoint, before.dataSamplePoint);
    QVERIFY(after.up);
}

// A device that set no point reads the controller's, as long as it is connected, and as it
// changes: ip of another process sets another, the key follows. 75 % and 87.5 % on can0; on
// the USB adapter the data phase's too (CAN FD mode), 80 % by ip.
void tst_SamplePoint::readBackFollows()
{
    if (TestBus::onStandIn())
        QSKIP("needs ip and the guest's controllers");
    REQUIRE_SJA1000_OR(Sja1000);
    const QString name = controller(Sja1000);
    if (QTest::currentTestFailed())
        return;
    auto device = TestBus::createDevice(name);
    const SocketCan::ExtendedKey point(pointKey);
    QVERIFY(device->connectDevice());
    QCOMPARE(device->configurationParameter(point), QVariant(875));
    QVERIFY(TestBus::setControllerModes(name, { QStringLiteral("bitrate"), QString::number(guestRate),
                                                QStringLiteral("sample-point"), QStringLiteral("0.75") }));
    QVERIFY(QTest::qWaitFor([&] { return device->configurationParameter(point) == QVariant(750); }, 5000));
    device->disconnectDevice();
    QCOMPARE(device->configurationParameter(point), QVariant());

    if (!guest.usb)
        return;
    const QString usb = guest.name(UsbAdapter);
    auto fd = TestBus::createDevice(usb);
    fd->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    const SocketCan::ExtendedKey dataPoint(dataPointKey);
    QVERIFY(fd->connectDevice());
    QCOMPARE(fd->configurationParameter(point), QVariant(875));
    QCOMPARE(fd->configurationParameter(dataPoint), QVariant(750));
    QVERIFY(TestBus::setControllerModes(usb, { QStringLiteral("bitrate"), QString::number(guestRate), QStringLiteral("dbitrate"),
                                               QString::number(guestDataRate), QStringLiteral("dsample-point"),
                                               QStringLiteral("0.8"), QStringLiteral("fd"), QStringLiteral("on") }));
    QVERIFY(QTest::qWaitFor([&] { return fd->configurationParameter(dataPoint) == QVariant(800); }, 5000));
    QCOMPARE(fd->configurationParameter(point), QVariant(875));
}

QTEST_GUILESS_MAIN(tst_SamplePoint)
#include "tst_samplepoint.moc"
