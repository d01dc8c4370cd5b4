// SPDX-License-Identifier: MIT
// The bit rates of a CAN controller through the framework's own keys, BitRateKey and
// DataBitRateKey: set on the guest's SJA1000 can0 (computed timing, classic CAN only), on
// its SLCAN adapter (a fixed list of rates, told to the adapter as "Sn" when the link comes
// up) and on its USB adapter's gs_usb channel (computed timing with a CAN FD data phase,
// told to the adapter in its bit-timing requests when the link comes up), checked against
// `ip -details -json link` and the frames that still cross; read back from the kernel by a
// device that set nothing. What a value must be, and that vcan has no bit rate, shows on
// both tiers.

#include "cansockets.h"
#include "devicelog.h"
#include "frameworkdevice.h"
#include "guestcontrollers.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "slcanadapter.h"
#include "testbus.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// The rate the guest gives its controllers, and the data phase of its USB adapter's.
const int guestRate = TestBus::GuestControllers::bitRate;
const int guestDataRate = TestBus::GuestControllers::dataBitRate;
// The gs_usb emulator's controller clock (tests/support/gsusbemulator.c).
constexpr qint64 usbAdapterClockHz = 80000000;

using TestBus::Sja1000;
using TestBus::Slcan;
using TestBus::UsbAdapter;

const QString noSuchKey = QStringLiteral("SocketCanBackend: No such configuration as %1 in SocketCanBackend");

using TestBus::Log;

QString configurationError(const QString &text)
{
    return QStringLiteral("%1: %2").arg(int(QCanBusDevice::ConfigurationError)).arg(text);
}

QStringList expectedErrors(const QString &text)
{
    return text.isEmpty() ? QStringList() : QStringList { configurationError(text) };
}

// The first data frame of that identifier that the log has, waiting at most 5 s for it;
// an invalid frame when none came.
QCanBusFrame frameOf(const Log &log, quint32 id)
{
    QCanBusFrame found(QCanBusFrame::InvalidFrame);
    (void)QTest::qWaitFor([&] {
        for (const QCanBusFrame &frame : log.frames) {
            if (frame.frameType() == QCanBusFrame::DataFrame && frame.frameId() == id) {
                found = frame;
                return true;
            }
        }
        return false;
    }, 5000);
    return found;
}

QByteArray payloadOf(const Log &log, quint32 id)
{
    return frameOf(log, id).payload();
}

// The process's open netlink sockets.
int netlinkSockets()
{
    int count = 0;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries) {
        int domain = 0;
        socklen_t length = sizeof(domain);
        if (::getsockopt(entry.toInt(), SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_NETLINK)
            ++count;
    }
    return count;
}

// The rate of the last bit-timing request of that kind ("bittiming", "data-bittiming") for
// channel 0 among the USB adapter's requests, from the time quanta the kernel computed: the
// clock over brp * (1 + prop + phase1 + phase2). 0 when there is none.
qint64 requestedRate(const QList<QByteArray> &requests, const QByteArray &kind)
{
    qint64 rate = 0;
    for (const QByteArray &line : requests) {
        // "bittiming 0 prop P phase1 A phase2 B sjw S brp R"
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 12 || fields.at(0) != kind || fields.at(1) != "0")
            continue;
        const qint64 quanta = 1 + fields.at(3).toLongLong() + fields.at(5).toLongLong() + fields.at(7).toLongLong();
        const qint64 prescaler = fields.at(11).toLongLong();
        rate = quanta > 0 && prescaler > 0 ? usbAdapterClockHz / (prescaler * quanta) : 0;
    }
    return rate;
}

// A raw socket bound to the interface, as another program has one: whether the link went down
// since it was made shows as the ENETDOWN that the kernel leaves pending on it (raw_notify()).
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
    // The error pending on the socket, taken from it; -1 when it cannot be read.
    int takeError() const
    {
        int pending = 0;
        socklen_t length = sizeof(pending);
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 ? pending : -1;
    }

private:
    const int fd;
};

} // namespace

class tst_BitTiming : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void refusedValue_data();
    void refusedValue();
    void noBitRateOnVcan_data();
    void noBitRateOnVcan();
    void removed_data();
    void removed();
    void changeBitRate_data();
    void changeBitRate();
    void readBack_data();
    void readBack();
    void readBackFollows_data();
    void readBackFollows();
    void withoutPrivilege_data();
    void withoutPrivilege();
    void dataRateAfterOutsideChange();
    void standInController_data();
    void standInController();
    void roundedRateRuns_data();
    void roundedRateRuns();
    void sameRateAfterFailedChange_data();
    void sameRateAfterFailedChange();
    void changeWhileFramesWait();
    void kernelTolerance_data();
    void kernelTolerance();

private:
    // The controller's rate for that key as a device that set nothing reads it back: the
    // guest's rate, and the data phase's where the controller is in CAN FD mode.
    static QVariant guestReading(int kind, int key)
    {
        if (key == QCanBusDevice::BitRateKey)
            return guestRate;
        return kind == UsbAdapter ? QVariant(guestDataRate) : QVariant();
    }
    // Frames cross the controller both ways after a change: can0 with can1, the SLCAN
    // interface with its adapter, the USB adapter's channel 0 with its channel 1 (CAN FD
    // frames with BRS and classic ones), once channel 1 runs at the same rates.
    void checkFramesCross(int kind, QCanBusDevice *device, const Log &log);

    TestBus::GuestControllers guest;
    bool changesControllers = false;
};

void tst_BitTiming::initTestCase()
{
    TestBus::initTier();
    const QString error = guest.open();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// The controllers as the guest starts them, after a test that may have changed them.
void tst_BitTiming::cleanup()
{
    if (!changesControllers)
        return;
    changesControllers = false;
    guest.restore();
}

// A bit rate is a positive integer in bits per second; anything else is refused when set,
// connected or not, and the store keeps what it had.
void tst_BitTiming::refusedValue_data()
{
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    const int rate = QCanBusDevice::BitRateKey;
    const int dataRate = QCanBusDevice::DataBitRateKey;
    QTest::newRow("zero") << rate << QVariant(0) << QStringLiteral("0");
    QTest::newRow("negative") << rate << QVariant(-250000) << QStringLiteral("-250000");
    QTest::newRow("fraction") << rate << QVariant(250000.5) << QStringLiteral("250000.5");
    QTest::newRow("beyond 32 bits") << rate << QVariant(qulonglong(1) << 32) << QStringLiteral("4294967296");
    // 2^32 + 250000: cut to 32 bits, it would be 250000.
    QTest::newRow("beyond 32 bits, 250000 in the low ones") << rate << QVariant(qulonglong(4295217296)) << QStringLiteral("4295217296");
    QTest::newRow("beyond 32 bits, signed") << rate << QVariant(qlonglong(4295217296)) << QStringLiteral("4295217296");
    QTest::newRow("beyond 32 bits, as text") << dataRate << QVariant(QStringLiteral("4295217296")) << QStringLiteral("4295217296");
    QTest::newRow("words") << rate << QVariant(QStringLiteral("fast")) << QStringLiteral("fast");
    QTest::newRow("unit") << rate << QVariant(QStringLiteral("250k")) << QStringLiteral("250k");
    QTest::newRow("sign") << rate << QVariant(QStringLiteral("+250000")) << QStringLiteral("+250000");
    QTest::newRow("bool") << rate << QVariant(true) << QStringLiteral("true");
    QTest::newRow("data rate zero") << dataRate << QVariant(0u) << QStringLiteral("0");
    QTest::newRow("data rate not a number") << dataRate << QVariant(qQNaN()) << QStringLiteral("nan");
    // Hexadecimal text is the modes' alone.
    QTest::newRow("hexadecimal text") << rate << QVariant(QStringLiteral("0x7A120")) << QStringLiteral("0x7A120");
    QTest::newRow("data rate, hexadecimal text") << dataRate << QVariant(QStringLiteral("0x7A120")) << QStringLiteral("0x7A120");
    QTest::newRow("hexadecimal bytes") << rate << QVariant(QByteArray("0x7a120")) << QStringLiteral("0x7a120");
}

void tst_BitTiming::refusedValue()
{
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    const QString refusal = QStringLiteral("Cannot set bit rate %1: a bit rate is a positive integer, in bits per second.").arg(text);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(key, 125000);
    for (bool connected : { false, true }) {
        if (connected) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: 125000.").arg(key)));
            QVERIFY(device->connectDevice());
        }
        Log log(device.get());
        device->setConfigurationParameter(key, value);
        QCOMPARE(log.errors, QStringList { configurationError(refusal) });
        QCOMPARE(device->configurationParameter(key), QVariant(125000));
    }
}

// vcan has no bit rate: a rate in any accepted form is stored, and refused at connect as
// every key without a socket option is; while connected it is refused and not stored.
void tst_BitTiming::noBitRateOnVcan_data()
{
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("int") << int(QCanBusDevice::BitRateKey) << QVariant(250000) << QStringLiteral("250000");
    QTest::newRow("double of JSON") << int(QCanBusDevice::BitRateKey) << QVariant(250000.0) << QStringLiteral("250000");
    QTest::newRow("text of a settings file") << int(QCanBusDevice::BitRateKey) << QVariant(QStringLiteral("250000"))
                                             << QStringLiteral("250000");
    QTest::newRow("data rate, unsigned") << int(QCanBusDevice::DataBitRateKey) << QVariant(2000000u)
                                         << QStringLiteral("2000000");
}

void tst_BitTiming::noBitRateOnVcan()
{
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    Log log(device.get());
    device->setConfigurationParameter(key, value);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(device->configurationParameter(key), value);

    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: %2.").arg(key).arg(text)));
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList { configurationError(noSuchKey.arg(key)) });
    QCOMPARE(device->configurationParameter(key), value);
    device->setConfigurationParameter(key, 125000);
    QCOMPARE(log.errors.size(), 2);
    QCOMPARE(log.errors.last(), configurationError(noSuchKey.arg(key)));
    QCOMPARE(device->configurationParameter(key), value);
}

// An invalid value is the framework's way to remove a key: no error, and nothing stored; on a
// controller, while connected, nothing sent either (the link stays up).
void tst_BitTiming::removed_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<bool>("whileConnected");
    const int rate = QCanBusDevice::BitRateKey;
    const int dataRate = QCanBusDevice::DataBitRateKey;
    QTest::newRow("vcan0, bit rate") << -1 << rate << false;
    QTest::newRow("vcan0, data rate") << -1 << dataRate << false;
    QTest::newRow("can0, bit rate, while connected") << int(Sja1000) << rate << true;
    QTest::newRow("usb, data rate, while connected") << int(UsbAdapter) << dataRate << true;
}

void tst_BitTiming::removed()
{
    QFETCH(int, kind);
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(bool, whileConnected);
    if (kind >= 0)
        REQUIRE_CONTROLLER(guest, kind);
    const QString name = kind >= 0 ? guest.name(kind) : QString::fromLatin1(TestBus::fdBus);
    auto device = TestBus::createDevice(name);
    if (kind == UsbAdapter)
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    Log log(device.get());
    if (whileConnected)
        QVERIFY(device->connectDevice());
    // The rate the controller runs at already, which needs nothing.
    const QVariant own = kind >= 0 ? guestReading(kind, key) : QVariant(250000);
    device->setConfigurationParameter(key, own);
    QCOMPARE(device->configurationParameter(key), own);
    const Bystander bystander(name);
    QVERIFY(!whileConnected || bystander.isValid());

    device->setConfigurationParameter(key, QVariant());
    QCOMPARE(log.errors, QStringList());
    if (!whileConnected) {
        QCOMPARE(device->configurationParameter(key), QVariant());
        QVERIFY(!device->configurationKeys().contains(key));
        return;
    }
    // Removed, it reads the controller's own rate, as a key a connected device never set does.
    QCOMPARE(device->configurationParameter(key), guestReading(kind, key));
    QVERIFY(device->configurationKeys().contains(key));
    QCOMPARE(bystander.takeError(), 0);
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.bitRate, qint64(guestRate));
    QCOMPARE(timing.dataBitRate, qint64(guestReading(kind, QCanBusDevice::DataBitRateKey).toInt()));
    QVERIFY(timing.up);
}

void tst_BitTiming::checkFramesCross(int kind, QCanBusDevice *device, const Log &log)
{
    if (kind == Slcan) {
        guest.slcan->takeFrames();
        QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray::fromHex("1122"))), qPrintable(device->errorString()));
        QVERIFY2(guest.slcan->waitForFrames(1), qPrintable(guest.slcan->errorString()));
        QCOMPARE(guest.slcan->takeFrames(), QList<QByteArray> { "t32121122" });
        QVERIFY2(guest.slcan->send("t1232AABB"), qPrintable(guest.slcan->errorString()));
        QCOMPARE(payloadOf(log, 0x123), QByteArray::fromHex("aabb"));
        return;
    }
    const bool usb = kind == UsbAdapter;
    const QString far = QString::fromLatin1(usb ? TestBus::usbAdapterPair().far : TestBus::peerControllerBus);
    if (usb) {
        // The emulated bus links the channels at any rates; a real one only at the same.
        const TestBus::BitTiming near = TestBus::bitTiming(guest.name(kind));
        const TestBus::BitTiming other = TestBus::bitTiming(far);
        if (other.bitRate != near.bitRate || other.dataBitRate != near.dataBitRate)
            QVERIFY(TestBus::setBitRate({ far }, int(near.bitRate), int(near.dataBitRate)));
    }
    auto peer = TestBus::createDevice(far);
    if (usb)
        peer->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QVERIFY(peer->connectDevice());
    const Log atPeer(peer.get());
    QVERIFY2(peer->writeFrame(QCanBusFrame(0x124, QByteArray("from1"))), qPrintable(peer->errorString()));
    QCOMPARE(payloadOf(log, 0x124), QByteArray("from1"));
    QVERIFY2(device->writeFrame(QCanBusFrame(0x125, QByteArray("from0"))), qPrintable(device->errorString()));
    QCOMPARE(payloadOf(atPeer, 0x125), QByteArray("from0"));
    if (!usb)
        return;
    // CAN FD with the faster data phase, both ways.
    const QByteArray payload = QByteArray("sixty-four bytes in the data phase, at the data bit rate........");
    QCOMPARE(payload.size(), 64);
    const std::pair<QCanBusDevice *, const Log *> ways[] = { { peer.get(), &log }, { device, &atPeer } };
    for (const auto &way : ways) {
        const quint32 id = way.first == device ? 0x127 : 0x126;
        const QCanBusFrame sent = TestBus::makeFrame(QCanBusFrame::DataFrame, id, payload, false, true, true);
        QVERIFY2(way.first->writeFrame(sent), qPrintable(way.first->errorString()));
        const QCanBusFrame received = frameOf(*way.second, id);
        QCOMPARE(TestBus::describeFrame(received), TestBus::describeFrame(sent));
    }
}

// As root, before connect (the push at connect) and while connected, one key or both. A
// refusal leaves the controller up at its rates; on slcan the adapter hears of a change as
// "Sn" at up, and of a refused one nothing at all; the USB adapter gets the timing the kernel
// computed in its bit-timing requests at up, one down and up for both keys at connect.
void tst_BitTiming::changeBitRate_data()
{
    QTest::addColumn<int>("kind");                    // Controller
    QTest::addColumn<QVariant>("bitRate");            // set when valid
    QTest::addColumn<QVariant>("dataBitRate");        // set when valid, after the bit rate
    QTest::addColumn<bool>("whileConnected");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("rate");                    // the controller's afterwards
    QTest::addColumn<int>("dataRate");                // its data phase's; 0: not in CAN FD mode
    QTest::addColumn<QList<QByteArray>>("commands");  // what the SLCAN adapter got
    QTest::addColumn<int>("cycles");                  // the USB adapter's downs and ups
    const QVariant none;
    const QList<QByteArray> no;
    // %3 the interface, put in by the test.
    const QString rateTooFar = QStringLiteral("Cannot set bit rate %1: the controller of %3 cannot run within 5% of it (it would run at %2).");
    const QString dataRateTooFar = QStringLiteral("Cannot set data bit rate %1: the controller of %3 cannot run within 5% of it (it would run at %2).");
    const QString rateNotMade = QStringLiteral("Cannot set bit rate %1: the controller of %2 cannot run within 5% of it.");
    const QList<QByteArray> at250k = { "C", "C", "S5", "O" };
    for (bool whileConnected : { false, true }) {
        const QByteArray when = whileConnected ? ", while connected" : ", before connect";
        QTest::newRow("can0 at 250000" + when) << int(Sja1000) << QVariant(250000) << none << whileConnected << QString()
                                               << 250000 << 0 << no << -1;
        QTest::newRow("can0 at its own 500000" + when) << int(Sja1000) << QVariant(500000) << none << whileConnected
                                                       << QString() << 500000 << 0 << no << -1;
        QTest::newRow("can0, data rate 2000000" + when) << int(Sja1000) << none << QVariant(2000000) << whileConnected
                                                        << qt_error_string(EOPNOTSUPP) << 500000 << 0 << no << -1;
        QTest::newRow("slcan at 250000" + when) << int(Slcan) << QVariant(250000) << none << whileConnected << QString()
                                                << 250000 << 0 << at250k << -1;
        QTest::newRow("slcan at 300000" + when) << int(Slcan) << QVariant(300000) << none << whileConnected
                                                << qt_error_string(EINVAL) << 500000 << 0 << no << -1;
        // Both keys while connected are two changes: the bit rate, then the data phase.
        QTest::newRow("usb at 250000, data rate 1000000" + when)
                << int(UsbAdapter) << QVariant(250000) << QVariant(1000000) << whileConnected << QString() << 250000
                << 1000000 << no << (whileConnected ? 2 : 1);
        QTest::newRow("usb at its own 500000, data rate 2000000" + when)
                << int(UsbAdapter) << QVariant(500000) << QVariant(2000000) << whileConnected << QString() << 500000
                << 2000000 << no << 0;
        // Beyond what an 80 MHz clock makes with at least 3 time quanta a bit (26666666 at
        // most): refused before the link goes down.
        QTest::newRow("usb, data rate 30000000" + when)
                << int(UsbAdapter) << none << QVariant(30000000) << whileConnected
                << dataRateTooFar.arg(30000000).arg(26666666) << 500000 << 2000000 << no << 0;
        // The kernel would take these and run at 320000 and 1632653.
        QTest::newRow("can0 at 4294967295" + when) << int(Sja1000) << QVariant(4294967295u) << none << whileConnected
                                                   << rateTooFar.arg(4294967295u).arg(2666666) << 500000 << 0 << no << -1;
        QTest::newRow("usb, data rate 4294967295" + when)
                << int(UsbAdapter) << none << QVariant(4294967295u) << whileConnected
                << dataRateTooFar.arg(4294967295u).arg(26666666) << 500000 << 2000000 << no << 0;
        // The kernel's own tolerance, an error of at most 5.0 % in tenths truncated: 846560 runs
        // at 888888, 5.00 % off, and is taken; 843000 would run at 800000, 5.10 % off, and is
        // refused before the link goes down.
        QTest::newRow("can0 at 846560, 5.00% off" + when) << int(Sja1000) << QVariant(846560) << none << whileConnected
                                                          << QString() << 888888 << 0 << no << -1;
        QTest::newRow("can0 at 843000, 5.10% off" + when) << int(Sja1000) << QVariant(843000) << none << whileConnected
                                                          << rateTooFar.arg(843000).arg(800000) << 500000 << 0 << no << -1;
        QTest::newRow("can0 at 1234, below its slowest" + when)
                << int(Sja1000) << QVariant(1234) << none << whileConnected << rateNotMade.arg(1234) << 500000 << 0 << no << -1;
        // The kernel takes it, but brings a CAN FD controller up only with a data rate at
        // least its bit rate.
        QTest::newRow("usb, data rate 250000 below its bit rate" + when)
                << int(UsbAdapter) << none << QVariant(250000) << whileConnected << qt_error_string(EINVAL) << 500000
                << 2000000 << no << 0;
    }
    QTest::newRow("usb at 4000000, above its data rate") << int(UsbAdapter) << QVariant(4000000) << none << true
                                                         << qt_error_string(EINVAL) << 500000 << 2000000 << no << 0;
    // The kernel brings a CAN FD controller up with a data rate at least its bit rate: equal is enough.
    QTest::newRow("usb at 1000000, data rate 1000000") << int(UsbAdapter) << QVariant(1000000) << QVariant(1000000) << false
                                                       << QString() << 1000000 << 1000000 << no << 1;
    QTest::newRow("can0 at 125000 as JSON's double") << int(Sja1000) << QVariant(125000.0) << none << true << QString()
                                                     << 125000 << 0 << no << -1;
    QTest::newRow("slcan at 1000000 as text") << int(Slcan) << QVariant(QStringLiteral("1000000")) << none << true
                                              << QString() << 1000000 << 0 << QList<QByteArray> { "C", "C", "S8", "O" } << -1;
}

void tst_BitTiming::changeBitRate()
{
    QFETCH(int, kind);
    QFETCH(QVariant, bitRate);
    QFETCH(QVariant, dataBitRate);
    QFETCH(bool, whileConnected);
    QFETCH(QString, error);
    QFETCH(int, rate);
    QFETCH(int, dataRate);
    QFETCH(QList<QByteArray>, commands);
    QFETCH(int, cycles);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    if (error.contains(QLatin1String("%")))
        error = error.arg(name);
    QVector<QPair<SocketCanQt::ConfigurationKey, QVariant>> settings;
    if (bitRate.isValid())
        settings.append({ QCanBusDevice::BitRateKey, bitRate });
    if (dataBitRate.isValid())
        settings.append({ QCanBusDevice::DataBitRateKey, dataBitRate });
    if (guest.usb)
        guest.usb->takeRequests();
    // Another program's socket on the controller sees the link go down only where a rate
    // changed, or the kernel refused it once the link was down (its timing for the rate).
    const Bystander bystander(name);
    QVERIFY(bystander.isValid());
    const bool goesDown = cycles > 0 || (cycles < 0 && error.isEmpty() && rate != guestRate);

    auto device = TestBus::createDevice(name);
    if (kind == UsbAdapter)
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    Log log(device.get());
    QElapsedTimer clock;
    qint64 changeMs = 0;
    if (whileConnected) {
        QVERIFY(device->connectDevice());
        clock.start();
        for (const auto &setting : std::as_const(settings))
            device->setConfigurationParameter(setting.first, setting.second);
        changeMs = clock.elapsed();
    } else {
        for (const auto &setting : std::as_const(settings)) {
            device->setConfigurationParameter(setting.first, setting.second);
            // The one key that a row refuses is the last it sets.
            if (!error.isEmpty() && setting == settings.last()) {
                QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: %2.")
                                                                      .arg(setting.first).arg(setting.second.toString())));
            }
        }
        clock.start();
        QVERIFY(device->connectDevice());
        changeMs = clock.elapsed();
    }
    qInfo("%s: %lld ms", QTest::currentDataTag(), changeMs);

    QCOMPARE(log.errors, expectedErrors(error));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.bitRate, qint64(rate));
    QCOMPARE(timing.dataBitRate, qint64(dataRate));
    QCOMPARE(timing.fdMode, dataRate != 0);
    QVERIFY(timing.up);
    QCOMPARE(bystander.takeError(), goesDown ? ENETDOWN : 0);
    // A refusal while connected stores nothing (the controller's reading stays); at connect
    // the value stays stored, as any.
    const bool stored = error.isEmpty() || !whileConnected;
    for (const auto &setting : std::as_const(settings))
        QCOMPARE(device->configurationParameter(setting.first), stored ? setting.second : guestReading(kind, setting.first));
    if (kind == Slcan)
        QCOMPARE(guest.slcan->takeCommands(), commands);
    if (kind == UsbAdapter) {
        // The adapter is reset at down, and gets the timing the kernel computed at up.
        const QList<QByteArray> requests = guest.usb->takeRequests();
        QCOMPARE(requests.count("mode 0 reset 0x0"), cycles);
        if (cycles > 0) {
            QCOMPARE(requestedRate(requests, "bittiming"), qint64(rate));
            QCOMPARE(requestedRate(requests, "data-bittiming"), qint64(dataRate));
        }
    }
    checkFramesCross(kind, device.get(), log);
    QCOMPARE(log.errors, expectedErrors(error));

    // The application's values are its own: they stay when the device is unconnected.
    device->disconnectDevice();
    for (const auto &setting : std::as_const(settings))
        QCOMPARE(device->configurationParameter(setting.first), stored ? setting.second : QVariant());
}

// A device that set no rate answers with the controller's, as long as it is connected, and
// with its data phase's where the controller is in CAN FD mode; they are the kernel's, not
// pushed at the next connect. vcan has none.
void tst_BitTiming::readBack_data()
{
    QTest::addColumn<QString>("link");  // "slcan", "usb": the guest's SLCAN interface, USB adapter
    QTest::addColumn<int>("rate");      // 0: none
    QTest::addColumn<int>("dataRate");  // 0: none
    QTest::newRow("vcan0") << QString::fromLatin1(TestBus::fdBus) << 0 << 0;
    QTest::newRow("can0") << QString::fromLatin1(TestBus::controllerBus) << guestRate << 0;
    QTest::newRow("slcan") << QStringLiteral("slcan") << guestRate << 0;
    QTest::newRow("usb") << QStringLiteral("usb") << guestRate << guestDataRate;
}

void tst_BitTiming::readBack()
{
    QFETCH(QString, link);
    QFETCH(int, rate);
    QFETCH(int, dataRate);
    const int kind = link == QLatin1String("slcan") ? Slcan : link == QLatin1String("usb") ? UsbAdapter : Sja1000;
    if (rate != 0)
        REQUIRE_CONTROLLER(guest, kind);
    const QString name = kind == Sja1000 ? link : guest.name(kind);
    const SocketCanQt::ConfigurationKey bitRate = QCanBusDevice::BitRateKey;
    const SocketCanQt::ConfigurationKey dataBitRate = QCanBusDevice::DataBitRateKey;
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    // By their numbers: the plugin's keys beyond ConfigurationKey's range are never loaded as it.
    const auto numbers = [](const QVector<SocketCanQt::ConfigurationKey> &keys) {
        QList<int> result;
        for (const auto &key : keys)
            result.append(SocketCanQt::keyNumber(key));
        return result;
    };
    const QList<int> unconnectedKeys = numbers(device->configurationKeys());
    QList<int> connectedKeys = unconnectedKeys;
    if (rate != 0)
        connectedKeys.append(bitRate);
    if (dataRate != 0)
        connectedKeys.append(dataBitRate);
    // A controller's modes are read back too (tst_controllermodes), its sample points where the
    // kernel computed its timing (not slcan's), and its error counters where the link reports
    // them (tst_samplepoint, tst_errorcounters); the receive buffer's size, the kernel's as
    // well, after them.
    if (rate != 0)
        connectedKeys.append(SocketCan::ControllerModesKey);
    if (rate != 0 && kind != Slcan)
        connectedKeys.append(SocketCan::SamplePointKey.number());
    if (dataRate != 0)
        connectedKeys.append(SocketCan::DataSamplePointKey.number());
    if (rate != 0 && TestBus::errorCounters(name).transmit >= 0)
        connectedKeys.append(SocketCan::ErrorCountersKey.number());
    connectedKeys.append(SocketCan::ReceiveBufferSizeKey);

    for (int round = 0; round < 2; ++round) {
        QVERIFY(device->connectDevice());
        QCOMPARE(log.errors, QStringList());
        QCOMPARE(device->configurationParameter(bitRate), rate != 0 ? QVariant(rate) : QVariant());
        QCOMPARE(device->configurationParameter(dataBitRate), dataRate != 0 ? QVariant(dataRate) : QVariant());
        QCOMPARE(numbers(device->configurationKeys()), connectedKeys);

        device->disconnectDevice();
        QCOMPARE(device->configurationParameter(bitRate), QVariant());
        QCOMPARE(device->configurationParameter(dataBitRate), QVariant());
        QCOMPARE(numbers(device->configurationKeys()), unconnectedKeys);
    }
}

// A device that set no rate reads the controller's rate as it changes while the device is
// connected, whoever changes it: another process with ip, another device of this process.
// A rate the application set stays as it set it. The device connects with and without
// privilege (reading a link's changes needs none). The thread is blocked while ip runs: a
// change behind more announcements of another link than the listener's socket holds is
// lost with them, and read again from the kernel.
void tst_BitTiming::readBackFollows_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("privileged");
    QTest::addColumn<QByteArray>("ipChange");  // ip -batch lines, %1 the link; empty: another device's
    QTest::addColumn<int>("deviceRate");       // the other device's BitRateKey
    QTest::addColumn<int>("rate");             // read back afterwards
    QTest::addColumn<int>("dataRate");         // read back afterwards; 0: none
    const QByteArray byIp = "link set %1 down\nlink set %1 type can bitrate 250000\nlink set %1 up\n";
    for (bool privileged : { true, false }) {
        const QByteArray as = privileged ? ", as root" : ", unprivileged";
        QTest::newRow("can0, ip of another process" + as) << int(Sja1000) << privileged << byIp << 0 << 250000 << 0;
        QTest::newRow("can0, another device" + as) << int(Sja1000) << privileged << QByteArray() << 125000 << 125000 << 0;
        QTest::newRow("can0, ip of another process, after lost announcements" + as)
                << int(Sja1000) << privileged << QByteArray("link set vcan2 up\nlink set vcan2 down\n").repeated(1500) + byIp
                << 0 << 250000 << 0;
        QTest::newRow("slcan, ip of another process" + as) << int(Slcan) << privileged << byIp << 0 << 250000 << 0;
        QTest::newRow("slcan, another device" + as) << int(Slcan) << privileged << QByteArray() << 125000 << 125000 << 0;
        QTest::newRow("usb, ip of another process" + as)
                << int(UsbAdapter) << privileged
                << QByteArray("link set %1 down\nlink set %1 type can bitrate 250000 dbitrate 1000000 fd on\n"
                              "link set %1 up\n")
                << 0 << 250000 << 1000000;
        QTest::newRow("usb, CAN FD off by ip of another process" + as)
                << int(UsbAdapter) << privileged
                << QByteArray("link set %1 down\nlink set %1 type can bitrate 250000 fd off\nlink set %1 up\n") << 0
                << 250000 << 0;
    }
}

void tst_BitTiming::readBackFollows()
{
    QFETCH(int, kind);
    QFETCH(bool, privileged);
    QFETCH(QByteArray, ipChange);
    QFETCH(int, deviceRate);
    QFETCH(int, rate);
    QFETCH(int, dataRate);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    const SocketCanQt::ConfigurationKey bitRate = QCanBusDevice::BitRateKey;
    const SocketCanQt::ConfigurationKey dataBitRate = QCanBusDevice::DataBitRateKey;
    auto reader = TestBus::createDevice(name);
    // Sets the rate the controller runs at: nothing changes, and the key is its own.
    auto setter = TestBus::createDevice(name);
    setter->setConfigurationParameter(bitRate, guestRate);
    Log log(reader.get());
    Log setterLog(setter.get());
    {
        std::unique_ptr<TestBus::NotRoot> user(privileged ? nullptr : new TestBus::NotRoot);
        QVERIFY(!user || user->dropped);
        QVERIFY(reader->connectDevice());
        QVERIFY(setter->connectDevice());
    }
    // One listener of the thread's for both.
    QCOMPARE(netlinkSockets(), 1);
    QCOMPARE(reader->configurationParameter(bitRate), QVariant(guestRate));
    QCOMPARE(reader->configurationParameter(dataBitRate), guestReading(kind, dataBitRate));

    if (!ipChange.isEmpty()) {
        QProcess ip;
        ip.start(QStringLiteral("ip"), { QStringLiteral("-batch"), QStringLiteral("-") });
        ip.write(QString::fromLatin1(ipChange).arg(name).toLatin1());
        ip.closeWriteChannel();
        QVERIFY(ip.waitForFinished(10000));
        QCOMPARE(ip.exitCode(), 0);
    } else {
        auto other = TestBus::createDevice(name);
        QVERIFY(other->connectDevice());
        other->setConfigurationParameter(bitRate, deviceRate);
        QCOMPARE(other->errorString(), QString());
    }
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.bitRate, qint64(rate));
    QCOMPARE(timing.dataBitRate, qint64(dataRate));
    QVERIFY(QTest::qWaitFor([&] { return reader->configurationParameter(bitRate) == QVariant(rate); }, 5000));
    QVERIFY(QTest::qWaitFor([&] {
        return reader->configurationParameter(dataBitRate) == (dataRate != 0 ? QVariant(dataRate) : QVariant());
    }, 5000));
    QCOMPARE(reader->configurationKeys().contains(dataBitRate), dataRate != 0);
    // The application's own value stays.
    QCOMPARE(setter->configurationParameter(bitRate), QVariant(guestRate));
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(setterLog.errors, QStringList());

    reader->disconnectDevice();
    QCOMPARE(reader->configurationParameter(bitRate), QVariant());
    QCOMPARE(reader->configurationParameter(dataBitRate), QVariant());
    QCOMPARE(netlinkSockets(), 1);
    setter->disconnectDevice();
    QCOMPARE(netlinkSockets(), 0);
}

// Changing a controller needs CAP_NET_ADMIN; the rate it runs at already needs nothing. The
// privilege is dropped once the device is connected.
void tst_BitTiming::withoutPrivilege_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("error");
    const int rate = QCanBusDevice::BitRateKey;
    const int dataRate = QCanBusDevice::DataBitRateKey;
    QTest::newRow("can0 at its own 500000") << int(Sja1000) << rate << 500000 << QString();
    QTest::newRow("can0 at 250000") << int(Sja1000) << rate << 250000 << qt_error_string(EPERM);
    QTest::newRow("slcan at its own 500000") << int(Slcan) << rate << 500000 << QString();
    QTest::newRow("slcan at 250000") << int(Slcan) << rate << 250000 << qt_error_string(EPERM);
    QTest::newRow("usb at its own data rate 2000000") << int(UsbAdapter) << dataRate << 2000000 << QString();
    QTest::newRow("usb, data rate 1000000") << int(UsbAdapter) << dataRate << 1000000 << qt_error_string(EPERM);
    // Refused for what it is, before any change that would need the privilege.
    QTest::newRow("can0 at 1000000000") << int(Sja1000) << rate << 1000000000
                                        << QStringLiteral("Cannot set bit rate 1000000000: the controller of %1 cannot run "
                                                          "within 5% of it (it would run at 2666666).");
}

void tst_BitTiming::withoutPrivilege()
{
    QFETCH(int, kind);
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(int, value);
    QFETCH(QString, error);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    if (error.contains(QLatin1String("%1")))
        error = error.arg(name);
    auto device = TestBus::createDevice(name);
    if (kind == UsbAdapter)
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        device->setConfigurationParameter(key, value);
    }
    QCOMPARE(log.errors, expectedErrors(error));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(device->configurationParameter(key), error.isEmpty() ? QVariant(value) : guestReading(kind, key));
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.bitRate, qint64(guestRate));
    QCOMPARE(timing.dataBitRate, qint64(guestReading(kind, QCanBusDevice::DataBitRateKey).toInt()));
    QVERIFY(timing.up);
    if (kind == Slcan)
        QCOMPARE(guest.slcan->takeCommands(), QList<QByteArray>());
    checkFramesCross(kind, device.get(), log);
    QCOMPARE(log.errors, expectedErrors(error));
}

// Connected without a bit rate of its own, the USB adapter's rates changed by another program,
// then only a data rate set: the controller keeps the bit rate it runs at now, not the one the
// device read at connect (a filled-in rate is never taken for the application's).
void tst_BitTiming::dataRateAfterOutsideChange()
{
    REQUIRE_CONTROLLER(guest, UsbAdapter);
    changesControllers = true;
    const QString name = guest.name(UsbAdapter);
    auto device = TestBus::createDevice(name);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QVERIFY(TestBus::setBitRate({ name }, 250000, guestDataRate));
    device->setConfigurationParameter(QCanBusDevice::DataBitRateKey, 1000000);
    QCOMPARE(log.errors, QStringList());
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.bitRate, qint64(250000));
    QCOMPARE(timing.dataBitRate, qint64(1000000));
    QVERIFY(timing.up);
    QCOMPARE(device->configurationParameter(QCanBusDevice::DataBitRateKey), QVariant(1000000));
    checkFramesCross(UsbAdapter, device.get(), log);
    QCOMPARE(log.errors, QStringList());
}

// A classic controller at 500000 as the stand-in plays it over rtnetlink (its supported
// modes in a nest flagged NLA_F_NESTED, as Linux 6.1 sends them): a data rate is refused
// before the link goes down, its own rate needs nothing, another takes one down and up.
// What only the stand-in makes: a driver whose own timing (8 MHz, 16 time quanta a bit, its
// limits not reported, so nothing foresees it) runs the asked rate far off, which is undone
// with a second down and up; a kernel that refuses the new timing once the link is down
// (EINVAL), after which the link is up again; a kernel that answers no request within the
// wait. Each time the controller, as a device connected afterwards reads it, runs at its old
// rate.
enum StandInFault { NoFault, TimingFarOff, TimingRefused, NoAnswer };

void tst_BitTiming::standInController_data()
{
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("fault");  // StandInFault
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("rate");   // the controller's afterwards
    QTest::addColumn<int>("downs");
    const int bitRate = QCanBusDevice::BitRateKey;
    QTest::newRow("data rate 2000000") << int(QCanBusDevice::DataBitRateKey) << 2000000 << int(NoFault)
                                       << qt_error_string(EOPNOTSUPP) << 500000 << 0;
    QTest::newRow("its own 500000") << bitRate << 500000 << int(NoFault) << QString() << 500000 << 0;
    QTest::newRow("250000") << bitRate << 250000 << int(NoFault) << QString() << 250000 << 1;
    QTest::newRow("300000, run at 250000 by the driver's timing")
            << bitRate << 300000 << int(TimingFarOff)
            << QStringLiteral("Cannot set bit rate 300000: the controller of can7 cannot run within 5% of it (it would run at 250000).")
            << 500000 << 2;
    // Within 5 %: taken as it runs.
    QTest::newRow("490000, run at 500000 by the driver's timing")
            << bitRate << 490000 << int(TimingFarOff) << QString() << 500000 << 1;
    QTest::newRow("250000, refused by the kernel once down")
            << bitRate << 250000 << int(TimingRefused) << qt_error_string(EINVAL) << 500000 << 1;
    QTest::newRow("250000, unanswered") << bitRate << 250000 << int(NoAnswer) << qt_error_string(ETIMEDOUT) << 500000 << 0;
}

void tst_BitTiming::standInController()
{
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(int, value);
    QFETCH(int, fault);
    QFETCH(QString, error);
    QFETCH(int, rate);
    QFETCH(int, downs);
    REQUIRE_STAND_IN("a CAN controller played over rtnetlink");
    const CanStubControl *stub = TestBus::stub();
    const char *name = "can7";
    QCOMPARE(stub->addInterface(name, 77, CAN_MTU, 1), 0);
    const auto remove = qScopeGuard([stub, name] {
        stub->holdLinkChanges(0);
        stub->failNext(CANSTUB_LINK_CHANGE, 0);
        stub->removeInterface(name);
    });
    QCOMPARE(stub->setController(name, 0, guestRate, 1), 0);
    if (fault == TimingFarOff)
        QCOMPARE(stub->setControllerTiming(name, 8000000, 16), 0);
    auto device = TestBus::createDevice(QString::fromLatin1(name));
    Log log(device.get());
    QVERIFY(device->connectDevice());
    if (fault == TimingRefused)
        stub->failNext(CANSTUB_LINK_CHANGE, EINVAL);
    stub->holdLinkChanges(fault == NoAnswer);
    device->setConfigurationParameter(key, value);
    stub->holdLinkChanges(0);
    QCOMPARE(log.errors, expectedErrors(error));
    QCOMPARE(stub->linkDowns(name), long(downs));
    // A rate taken is the application's value; after a refusal the key reads the controller's.
    const bool taken = key == QCanBusDevice::BitRateKey && error.isEmpty();
    QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(taken ? value : rate));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QVERIFY2(device->writeFrame(QCanBusFrame(0x123, QByteArray("up"))), qPrintable(device->errorString()));
    auto reader = TestBus::createDevice(QString::fromLatin1(name));
    QVERIFY(reader->connectDevice());
    QCOMPARE(reader->configurationParameter(QCanBusDevice::BitRateKey), QVariant(rate));
    QVERIFY2(reader->writeFrame(QCanBusFrame(0x124, QByteArray("up"))), qPrintable(reader->errorString()));
}

// A rate that the kernel rounds: set with ip by the administrator, the controller runs at
// the rate the kernel computed for it; the same rate asked by the device, before connect or
// while connected, runs already. Nothing is sent (another socket on the link sees no
// "Network is down", the USB adapter no reset) and no privilege is needed.
void tst_BitTiming::roundedRateRuns_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("privileged");
    QTest::addColumn<bool>("whileConnected");
    const int rate = QCanBusDevice::BitRateKey;
    const int dataRate = QCanBusDevice::DataBitRateKey;
    for (bool privileged : { true, false }) {
        for (bool whileConnected : { false, true }) {
            const QByteArray when = QByteArray(privileged ? ", as root" : ", unprivileged")
                    + (whileConnected ? ", while connected" : ", at connect");
            QTest::newRow("can0 at 300000" + when) << int(Sja1000) << rate << 300000 << privileged << whileConnected;
            QTest::newRow("usb at 300000" + when) << int(UsbAdapter) << rate << 300000 << privileged << whileConnected;
            QTest::newRow("usb, data rate 7777777" + when)
                    << int(UsbAdapter) << dataRate << 7777777 << privileged << whileConnected;
        }
    }
}

void tst_BitTiming::roundedRateRuns()
{
    QFETCH(int, kind);
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(int, value);
    QFETCH(bool, privileged);
    QFETCH(bool, whileConnected);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    const bool dataPhase = key == QCanBusDevice::DataBitRateKey;
    QVERIFY(TestBus::setBitRate({ name }, dataPhase ? guestRate : value,
                                kind == UsbAdapter ? (dataPhase ? value : guestDataRate) : 0));
    const TestBus::BitTiming before = TestBus::bitTiming(name);
    const qint64 running = dataPhase ? before.dataBitRate : before.bitRate;
    qInfo("%s runs at %lld for %d", qPrintable(name), running, value);
    QVERIFY2(running != value, "the kernel ran at the asked rate: the row shows no rounding");
    QVERIFY(before.up);
    if (guest.usb)
        guest.usb->takeRequests();

    // Another socket on the link, which a down would leave with ENETDOWN.
    auto watcher = TestBus::createDevice(name);
    const int watcherSocket = TestBus::connectAndFindSocket(watcher.get());
    QVERIFY(watcherSocket >= 0);
    auto device = TestBus::createDevice(name);
    if (kind == UsbAdapter)
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    Log log(device.get());
    {
        std::unique_ptr<TestBus::NotRoot> user(privileged ? nullptr : new TestBus::NotRoot);
        QVERIFY(!user || user->dropped);
        if (!whileConnected)
            device->setConfigurationParameter(key, value);
        QVERIFY(device->connectDevice());
        if (whileConnected)
            device->setConfigurationParameter(key, value);
        // Once more: still nothing to do.
        device->setConfigurationParameter(key, value);
    }
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(device->configurationParameter(key), QVariant(value));
    int pending = 0;
    socklen_t length = sizeof(pending);
    QCOMPARE(::getsockopt(watcherSocket, SOL_SOCKET, SO_ERROR, &pending, &length), 0);
    QCOMPARE(qt_error_string(pending), qt_error_string(0));
    const TestBus::BitTiming after = TestBus::bitTiming(name);
    QCOMPARE(after.bitRate, before.bitRate);
    QCOMPARE(after.dataBitRate, before.dataBitRate);
    QVERIFY(after.up);
    if (kind == UsbAdapter)
        QCOMPARE(guest.usb->takeRequests().count("mode 0 reset 0x0"), 0);
}

// A change that an adapter that stopped reading could not finish leaves the link down (the
// kernel keeps the new rate). The same rate set again is no rate already running: the change
// is made again and brings the link up once the adapter answers, or fails again, as it fails
// without the privilege to make it.
void tst_BitTiming::sameRateAfterFailedChange_data()
{
    QTest::addColumn<bool>("answering");   // the adapter answers again before the second set
    QTest::addColumn<bool>("privileged");  // the second set
    QTest::addColumn<QString>("error");    // of the second set; %1 the interface
    const QString down = QStringLiteral("%1 is down: it was taken down and cannot be brought up again: %2.")
                                 .arg(QStringLiteral("%1"), qt_error_string(ETIMEDOUT));
    QTest::newRow("answering again") << true << true << QString();
    QTest::newRow("answering again, unprivileged") << true << false << qt_error_string(EPERM);
    QTest::newRow("still stalled") << false << true << down;
}

void tst_BitTiming::sameRateAfterFailedChange()
{
    QFETCH(bool, answering);
    QFETCH(bool, privileged);
    QFETCH(QString, error);
    REQUIRE_CONTROLLER(guest, Slcan);
    changesControllers = true;
    const QString name = guest.name(Slcan);
    if (error.contains(QLatin1String("%1")))
        error = error.arg(name);
    bool paused = false;
    const auto resume = qScopeGuard([&] {
        if (paused)
            guest.slcan->resume();
    });
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QVERIFY2(guest.slcan->pause(), qPrintable(guest.slcan->errorString()));
    paused = true;
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    const QString failure = QStringLiteral("%1 is down: it was taken down and cannot be brought up again: %2.")
                                    .arg(name, qt_error_string(ETIMEDOUT));
    QCOMPARE(log.errors, expectedErrors(failure));
    const TestBus::BitTiming failed = TestBus::bitTiming(name);
    QVERIFY(!failed.up);
    QCOMPARE(failed.bitRate, qint64(250000));
    if (answering) {
        QVERIFY2(guest.slcan->resume(), qPrintable(guest.slcan->errorString()));
        paused = false;
    }
    guest.slcan->takeCommands();

    log.errors.clear();
    {
        std::unique_ptr<TestBus::NotRoot> user(privileged ? nullptr : new TestBus::NotRoot);
        QVERIFY(!user || user->dropped);
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    }
    QCOMPARE(log.errors, expectedErrors(error));
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.up, error.isEmpty());
    QCOMPARE(timing.bitRate, qint64(250000));
    if (!error.isEmpty())
        return;
    QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(250000));
    // The adapter is told the rate and opened again.
    const QList<QByteArray> commands = guest.slcan->takeCommands();
    QVERIFY2(commands.contains("S5") && commands.endsWith("O"), commands.join(' ').constData());
    checkFramesCross(Slcan, device.get(), log);
    QCOMPARE(log.errors, QStringList());
}

// A change while frames wait in the device (can0 paced by tbf at 125 kbit/s): going down
// frees the frames in the kernel's queue (the kernel's doing), and the frames that wait in
// the device go out, in order, once the link is up again; none is refused or reported.
void tst_BitTiming::changeWhileFramesWait()
{
    if (!guest.have(Sja1000))
        QSKIP("needs the SJA1000 pair, which the guest of tools/run-in-guest has");
    changesControllers = true;
    const int count = 300;
    const QString sender = QString::fromLatin1(TestBus::controllerBus);
    TestBus::SysctlOverride bufferMax(QStringLiteral("/proc/sys/net/core/rmem_max"), "16777216");
    TestBus::SysctlOverride bufferDefault(QStringLiteral("/proc/sys/net/core/rmem_default"), "16777216");
    QVERIFY(bufferMax.ok && bufferDefault.ok);
    const auto unpace = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"),
                                                  sender, QStringLiteral("root") });
    });
    QCOMPARE(QProcess::execute(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"),
                                                       sender, QStringLiteral("root"), QStringLiteral("tbf"),
                                                       QStringLiteral("rate"), QStringLiteral("125kbit"), QStringLiteral("burst"),
                                                       QStringLiteral("16"), QStringLiteral("limit"), QStringLiteral("160") }), 0);
    auto device = TestBus::createDevice(sender);
    auto peer = TestBus::createDevice(QString::fromLatin1(TestBus::peerControllerBus));
    QVERIFY(device->connectDevice() && peer->connectDevice());
    Log sent(device.get());
    Log received(peer.get());

    for (quint32 sequence = 0; sequence < quint32(count); ++sequence) {
        QByteArray payload(4, '\0');
        std::memcpy(payload.data(), &sequence, sizeof(sequence));
        QVERIFY2(device->writeFrame(QCanBusFrame(0x123, payload)), qPrintable(device->errorString()));
    }
    QVERIFY(QTest::qWaitFor([&] { return sent.written >= 30; }, 10000));
    const qint64 writtenBefore = sent.written;
    const qint64 waiting = device->framesToWrite();
    QVERIFY2(waiting > 0, "no frame waits");

    QElapsedTimer clock;
    clock.start();
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    const qint64 changeMs = clock.elapsed();
    QCOMPARE(sent.errors, QStringList());
    QCOMPARE(device->framesToWrite(), waiting);
    QCOMPARE(TestBus::bitTiming(sender).bitRate, qint64(250000));

    QVERIFY(QTest::qWaitFor([&] { return device->framesToWrite() == 0; }, 30000));
    QTest::qWait(200);
    QVector<quint32> sequences;
    for (const QCanBusFrame &frame : received.frames) {
        quint32 sequence = 0xFFFFFFFF;
        if (frame.payload().size() == 4)
            std::memcpy(&sequence, frame.payload().constData(), sizeof(sequence));
        sequences.append(sequence);
    }
    // Every frame that waited in the device arrived, in order, after those that the kernel
    // kept; the kernel's queue lost at most its own frames.
    QVector<quint32> waited;
    for (quint32 sequence = quint32(count - waiting); sequence < quint32(count); ++sequence)
        waited.append(sequence);
    qInfo("%lld frames confirmed before the change, %lld waited in the device; %d of %d arrived; change %lld ms",
          writtenBefore, waiting, int(sequences.size()), count, changeMs);
    QVERIFY2(sequences.size() >= waited.size(), qPrintable(QString::number(sequences.size())));
    QCOMPARE(sequences.mid(sequences.size() - waited.size()), waited);
    QVERIFY(std::is_sorted(sequences.cbegin(), sequences.cend()));
    QCOMPARE(sent.written, qint64(count));
    QCOMPARE(sent.errors, QStringList());
    QCOMPARE(received.errors, QStringList());
}

// Rates near the edge of what the kernel takes for can0 (an 8 MHz clock: 1000000 the nearest
// it runs at): it allows an error below 5.1 %, in tenths of a percent cut off, so that it takes
// 1052632, 1053000 and 952380, and refuses 1053741 and 951474. What ip is told first shows
// the kernel's answer; the device takes each rate the kernel takes, and runs where ip ran, and
// refuses the others before the link goes down.
void tst_BitTiming::kernelTolerance_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("whileConnected");
    const struct {
        int rate;
        bool taken;
    } rates[] = { { 1052632, true }, { 1053000, true }, { 1053740, true }, { 1053741, false },
                  { 952380, true }, { 951475, true }, { 951474, false } };
    for (bool whileConnected : { false, true }) {
        for (const auto &r : rates) {
            QTest::addRow("%d%s", r.rate, whileConnected ? ", while connected" : ", before connect")
                    << r.rate << r.taken << whileConnected;
        }
    }
}

void tst_BitTiming::kernelTolerance()
{
    QFETCH(int, rate);
    QFETCH(bool, taken);
    QFETCH(bool, whileConnected);
    REQUIRE_CONTROLLER(guest, Sja1000);
    changesControllers = true;
    const QString name = guest.name(Sja1000);
    const bool ipTook = TestBus::setBitRate({ name }, rate);
    const qint64 ipRuns = TestBus::bitTiming(name).bitRate;
    QVERIFY2(ipTook == taken, qPrintable(QStringLiteral("the kernel %1 %2").arg(QLatin1String(ipTook ? "takes" : "refuses")).arg(rate)));
    QVERIFY(TestBus::setBitRate({ name }, guestRate));

    const Bystander bystander(name);
    QVERIFY(bystander.isValid());
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    if (whileConnected) {
        QVERIFY(device->connectDevice());
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, rate);
    } else {
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, rate);
        QVERIFY(device->connectDevice());
    }
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QVERIFY(timing.up);
    if (taken) {
        QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
        QCOMPARE(timing.bitRate, ipRuns);
        QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(rate));
    } else {
        QCOMPARE(log.errors.size(), 1);
        QVERIFY2(log.errors.first().startsWith(configurationError(QString())), qPrintable(log.errors.first()));
        QCOMPARE(timing.bitRate, qint64(guestRate));
        QCOMPARE(bystander.takeError(), 0);
    }
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_BitTiming)
#include "tst_bittiming.moc"
