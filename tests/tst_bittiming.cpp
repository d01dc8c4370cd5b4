// The bit rates of a CAN controller through the framework's own keys, BitRateKey and
// DataBitRateKey: set on the guest's SJA1000 can0 (computed timing, classic CAN only) and on
// its SLCAN adapter (a fixed list of rates, told to the adapter as "Sn" when the link comes
// up), checked against `ip -details -json link` and the frames that still cross; read back
// from the kernel by a device that set nothing. What a value must be, and that vcan has no
// bit rate, shows on both tiers.

#include "devicelog.h"
#include "frameworkdevice.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "slcanadapter.h"
#include "testbus.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The rate the guest gives its controllers.
constexpr int guestRate = 500000;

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

// The payload of the first data frame of that identifier that the log has, waiting at most
// 5 s for it; empty when none came.
QByteArray payloadOf(const Log &log, quint32 id)
{
    QByteArray payload;
    (void)QTest::qWaitFor([&] {
        for (const QCanBusFrame &frame : log.frames) {
            if (frame.frameType() == QCanBusFrame::DataFrame && frame.frameId() == id) {
                payload = frame.payload();
                return true;
            }
        }
        return false;
    }, 5000);
    return payload;
}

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
    void changeBitRate_data();
    void changeBitRate();
    void readBack_data();
    void readBack();
    void withoutPrivilege_data();
    void withoutPrivilege();
    void changeWhileFramesWait();

private:
    bool haveControllers() const { return bool(adapter); }
    QString controller(bool slcan) const
    {
        return slcan ? adapter->interfaceName() : QString::fromLatin1(TestBus::controllerBus);
    }
    // Frames cross the controller both ways after a change: can0 with can1, the SLCAN
    // interface with its adapter.
    void checkFramesCross(bool slcan, QCanBusDevice *device, const Log &log);

    std::unique_ptr<SlcanAdapter> adapter;
    bool changesControllers = false;
};

void tst_BitTiming::initTestCase()
{
    TestBus::initTier();
    adapter = SlcanAdapter::ofGuest();
    if (adapter) {
        QVERIFY2(adapter->isAvailable(), qPrintable(adapter->errorString()));
        QVERIFY2(adapter->reset(), qPrintable(adapter->errorString()));
    }
}

// Every controller at the guest's rate again, and up, and the adapter as the guest starts it,
// after a test that may have changed them.
void tst_BitTiming::cleanup()
{
    if (!adapter || !changesControllers)
        return;
    changesControllers = false;
    QVERIFY(TestBus::setBitRate({ controller(false), controller(true) }, guestRate));
    QVERIFY2(adapter->reset(), qPrintable(adapter->errorString()));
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
    QTest::newRow("words") << rate << QVariant(QStringLiteral("fast")) << QStringLiteral("fast");
    QTest::newRow("unit") << rate << QVariant(QStringLiteral("250k")) << QStringLiteral("250k");
    QTest::newRow("sign") << rate << QVariant(QStringLiteral("+250000")) << QStringLiteral("+250000");
    QTest::newRow("bool") << rate << QVariant(true) << QStringLiteral("true");
    QTest::newRow("data rate zero") << dataRate << QVariant(0u) << QStringLiteral("0");
    QTest::newRow("data rate not a number") << dataRate << QVariant(qQNaN()) << QStringLiteral("nan");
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

void tst_BitTiming::checkFramesCross(bool slcan, QCanBusDevice *device, const Log &log)
{
    if (slcan) {
        adapter->takeFrames();
        QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray::fromHex("1122"))), qPrintable(device->errorString()));
        QVERIFY2(adapter->waitForFrames(1), qPrintable(adapter->errorString()));
        QCOMPARE(adapter->takeFrames(), QList<QByteArray> { "t32121122" });
        QVERIFY2(adapter->send("t1232AABB"), qPrintable(adapter->errorString()));
        QCOMPARE(payloadOf(log, 0x123), QByteArray::fromHex("aabb"));
        return;
    }
    auto peer = TestBus::createDevice(QString::fromLatin1(TestBus::peerControllerBus));
    QVERIFY(peer->connectDevice());
    const Log atPeer(peer.get());
    QVERIFY2(peer->writeFrame(QCanBusFrame(0x124, QByteArray("from1"))), qPrintable(peer->errorString()));
    QCOMPARE(payloadOf(log, 0x124), QByteArray("from1"));
    QVERIFY2(device->writeFrame(QCanBusFrame(0x125, QByteArray("from0"))), qPrintable(device->errorString()));
    QCOMPARE(payloadOf(atPeer, 0x125), QByteArray("from0"));
}

// As root, before connect (the push at connect) and while connected. A refusal leaves the
// controller up at its rate; on slcan the adapter hears of a change as "Sn" at up, and of a
// refused one nothing at all.
void tst_BitTiming::changeBitRate_data()
{
    QTest::addColumn<bool>("slcan");                  // else can0
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("whileConnected");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("rate");                    // the controller's afterwards
    QTest::addColumn<QList<QByteArray>>("commands");  // what the SLCAN adapter got
    const int rate = QCanBusDevice::BitRateKey;
    const int dataRate = QCanBusDevice::DataBitRateKey;
    const QList<QByteArray> none;
    const QList<QByteArray> at250k = { "C", "C", "S5", "O" };
    for (bool whileConnected : { false, true }) {
        const QByteArray when = whileConnected ? ", while connected" : ", before connect";
        QTest::newRow("can0 at 250000" + when) << false << rate << QVariant(250000) << whileConnected << QString()
                                               << 250000 << none;
        QTest::newRow("can0 at its own 500000" + when) << false << rate << QVariant(500000) << whileConnected << QString()
                                                       << 500000 << none;
        QTest::newRow("can0, data rate 2000000" + when) << false << dataRate << QVariant(2000000) << whileConnected
                                                        << qt_error_string(EOPNOTSUPP) << 500000 << none;
        QTest::newRow("slcan at 250000" + when) << true << rate << QVariant(250000) << whileConnected << QString()
                                                << 250000 << at250k;
        QTest::newRow("slcan at 300000" + when) << true << rate << QVariant(300000) << whileConnected
                                                << qt_error_string(EINVAL) << 500000 << none;
    }
    QTest::newRow("can0 at 125000 as JSON's double") << false << rate << QVariant(125000.0) << true << QString()
                                                     << 125000 << none;
    QTest::newRow("slcan at 1000000 as text") << true << rate << QVariant(QStringLiteral("1000000")) << true
                                              << QString() << 1000000 << QList<QByteArray> { "C", "C", "S8", "O" };
}

void tst_BitTiming::changeBitRate()
{
    QFETCH(bool, slcan);
    QFETCH(int, keyNumber);
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    QFETCH(QVariant, value);
    QFETCH(bool, whileConnected);
    QFETCH(QString, error);
    QFETCH(int, rate);
    QFETCH(QList<QByteArray>, commands);
    if (!haveControllers())
        QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");
    changesControllers = true;
    const QString name = controller(slcan);
    const QVariant before = key == QCanBusDevice::BitRateKey ? QVariant(guestRate) : QVariant();

    auto device = TestBus::createDevice(name);
    Log log(device.get());
    QElapsedTimer clock;
    qint64 changeMs = 0;
    if (whileConnected) {
        QVERIFY(device->connectDevice());
        clock.start();
        device->setConfigurationParameter(key, value);
        changeMs = clock.elapsed();
    } else {
        device->setConfigurationParameter(key, value);
        if (!error.isEmpty()) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: %2.")
                                                                  .arg(key).arg(value.toString())));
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
    QVERIFY(!timing.fdMode);
    QVERIFY(timing.up);
    // A refusal while connected stores nothing; at connect the value stays stored, as any.
    QCOMPARE(device->configurationParameter(key), error.isEmpty() || !whileConnected ? value : before);
    if (slcan)
        QCOMPARE(adapter->takeCommands(), commands);
    checkFramesCross(slcan, device.get(), log);
    QCOMPARE(log.errors, expectedErrors(error));

    // The application's value is its own: it stays when the device is unconnected.
    device->disconnectDevice();
    QCOMPARE(device->configurationParameter(key), error.isEmpty() || !whileConnected ? value : QVariant());
}

// A device that set no rate answers with the controller's, as long as it is connected; it
// is the kernel's, not pushed at the next connect. vcan has none.
void tst_BitTiming::readBack_data()
{
    QTest::addColumn<QString>("link");  // "slcan": the guest's SLCAN interface
    QTest::addColumn<int>("rate");      // 0: none
    QTest::newRow("vcan0") << QString::fromLatin1(TestBus::fdBus) << 0;
    QTest::newRow("can0") << QString::fromLatin1(TestBus::controllerBus) << guestRate;
    QTest::newRow("slcan") << QStringLiteral("slcan") << guestRate;
}

void tst_BitTiming::readBack()
{
    QFETCH(QString, link);
    QFETCH(int, rate);
    if (rate != 0 && !haveControllers())
        QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");
    const QString name = link == QLatin1String("slcan") ? controller(true) : link;
    const SocketCanQt::ConfigurationKey bitRate = QCanBusDevice::BitRateKey;
    const SocketCanQt::ConfigurationKey dataBitRate = QCanBusDevice::DataBitRateKey;
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    const QVector<SocketCanQt::ConfigurationKey> unconnectedKeys = device->configurationKeys();

    for (int round = 0; round < 2; ++round) {
        QVERIFY(device->connectDevice());
        QCOMPARE(log.errors, QStringList());
        if (rate == 0) {
            QCOMPARE(device->configurationParameter(bitRate), QVariant());
            QCOMPARE(device->configurationKeys(), unconnectedKeys);
        } else {
            QCOMPARE(device->configurationParameter(bitRate), QVariant(rate));
            QCOMPARE(device->configurationKeys(), unconnectedKeys + QVector<SocketCanQt::ConfigurationKey> { bitRate });
        }
        // Not in CAN FD mode: no data rate.
        QCOMPARE(device->configurationParameter(dataBitRate), QVariant());

        device->disconnectDevice();
        QCOMPARE(device->configurationParameter(bitRate), QVariant());
        QCOMPARE(device->configurationKeys(), unconnectedKeys);
    }
}

// Changing a controller needs CAP_NET_ADMIN; the rate it runs at already needs nothing. The
// privilege is dropped once the device is connected.
void tst_BitTiming::withoutPrivilege_data()
{
    QTest::addColumn<bool>("slcan");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("error");
    QTest::newRow("can0 at its own 500000") << false << 500000 << QString();
    QTest::newRow("can0 at 250000") << false << 250000 << qt_error_string(EPERM);
    QTest::newRow("slcan at its own 500000") << true << 500000 << QString();
    QTest::newRow("slcan at 250000") << true << 250000 << qt_error_string(EPERM);
}

void tst_BitTiming::withoutPrivilege()
{
    QFETCH(bool, slcan);
    QFETCH(int, value);
    QFETCH(QString, error);
    if (!haveControllers())
        QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");
    changesControllers = true;
    const QString name = controller(slcan);
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, value);
    }
    QCOMPARE(log.errors, expectedErrors(error));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), error.isEmpty() ? QVariant(value) : QVariant(guestRate));
    const TestBus::BitTiming timing = TestBus::bitTiming(name);
    QCOMPARE(timing.bitRate, qint64(guestRate));
    QVERIFY(timing.up);
    if (slcan)
        QCOMPARE(adapter->takeCommands(), QList<QByteArray>());
    checkFramesCross(slcan, device.get(), log);
    QCOMPARE(log.errors, expectedErrors(error));
}

// A change while frames wait in the device (can0 paced by tbf at 125 kbit/s): going down
// frees the frames in the kernel's queue (the kernel's doing), and the frames that wait in
// the device go out, in order, once the link is up again; none is refused or reported.
void tst_BitTiming::changeWhileFramesWait()
{
    if (!haveControllers())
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
          writtenBefore, waiting, sequences.size(), count, changeMs);
    QVERIFY2(sequences.size() >= waited.size(), qPrintable(QString::number(sequences.size())));
    QCOMPARE(sequences.mid(sequences.size() - waited.size()), waited);
    QVERIFY(std::is_sorted(sequences.cbegin(), sequences.cend()));
    QCOMPARE(sent.written, qint64(count));
    QCOMPARE(sent.errors, QStringList());
    QCOMPARE(received.errors, QStringList());
}

QTEST_GUILESS_MAIN(tst_BitTiming)
#include "tst_bittiming.moc"
