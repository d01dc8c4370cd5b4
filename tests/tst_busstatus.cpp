// SPDX-License-Identifier: MIT
// The bus status of a CAN controller and its reset, through the framework's own API: read
// from the kernel (the link's CAN state, as `ip -details link` shows it) at each call, on
// the guest's SLCAN adapter and the channels of its USB adapter (gs_usb), whose states the
// test chooses, and on the SJA1000 pair.

#include "guestsettings.h"
#include "gsusbadapter.h"
#include "linkstate.h"
#include "slcanadapter.h"
#include "testbus.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qscopeguard.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can/netlink.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

Q_DECLARE_METATYPE(QCanBusDevice::CanBusStatus)

namespace {

// The framework's status for the state the kernel reports.
QCanBusDevice::CanBusStatus statusOfKernelState(const QString &state)
{
    if (state == QLatin1String("ERROR-ACTIVE"))
        return QCanBusDevice::CanBusStatus::Good;
    if (state == QLatin1String("ERROR-WARNING"))
        return QCanBusDevice::CanBusStatus::Warning;
    if (state == QLatin1String("ERROR-PASSIVE"))
        return QCanBusDevice::CanBusStatus::Error;
    if (state == QLatin1String("BUS-OFF"))
        return QCanBusDevice::CanBusStatus::BusOff;
    return QCanBusDevice::CanBusStatus::Unknown;
}

} // namespace

class tst_BusStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void noStatusWithoutController();
    void controllerStatus_data();
    void controllerStatus();
    void resetFromBusOff();
    void resetRefusedOutsideBusOff_data();
    void resetRefusedOutsideBusOff();
    void resetWithStalledAdapter();
    void usbAdapterStatus_data();
    void usbAdapterStatus();
    void usbAdapterResetFromBusOff();
    void resetOfStandInController_data();
    void resetOfStandInController();

private:
    bool haveControllers() const { return bool(adapter); }
    std::unique_ptr<QCanBusDevice> deviceInBusOff();
    std::unique_ptr<SlcanAdapter> adapter;
    std::unique_ptr<GsUsbAdapter> usbAdapter;
};

void tst_BusStatus::initTestCase()
{
    TestBus::initTier();
    adapter = SlcanAdapter::ofGuest();
    if (adapter) {
        QVERIFY2(adapter->isAvailable(), qPrintable(adapter->errorString()));
    }
    usbAdapter = GsUsbAdapter::ofGuest();
    if (usbAdapter)
        QVERIFY2(usbAdapter->isAvailable(), qPrintable(usbAdapter->errorString()));
}

void tst_BusStatus::init()
{
    if (adapter)
        QVERIFY2(adapter->reset(), qPrintable(adapter->errorString()));
    if (usbAdapter)
        QVERIFY2(usbAdapter->reset(), qPrintable(usbAdapter->errorString()));
}

// A device connected to the SLCAN interface, whose adapter has reported bus-off; null when
// that failed.
std::unique_ptr<QCanBusDevice> tst_BusStatus::deviceInBusOff()
{
    auto device = TestBus::createDevice(adapter->interfaceName());
    if (!device->connectDevice() || !adapter->send("sb256256")
            || !QTest::qWaitFor([&] { return device->busStatus() == QCanBusDevice::CanBusStatus::BusOff; }, 3000)) {
        device.reset();
    }
    return device;
}

void tst_BusStatus::cleanupTestCase()
{
    if (adapter)
        QVERIFY2(adapter->reset(), qPrintable(adapter->errorString()));
    if (usbAdapter)
        QVERIFY2(usbAdapter->reset(), qPrintable(usbAdapter->errorString()));
}

// vcan has no controller, and an unconnected device no interface: no status, no reset.
void tst_BusStatus::noStatusWithoutController()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(!device->hasBusStatus());
    QVERIFY(device->connectDevice());
    QVERIFY(!device->hasBusStatus());
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Unknown);

    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);
    const QString notAvailable = QStringLiteral("This CAN bus plugin does not support hardware controller reset.");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(notAvailable));
    device->resetController();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), notAvailable);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QVERIFY(device->writeFrame(QCanBusFrame(0x123, QByteArray("ok"))));
}

void tst_BusStatus::controllerStatus_data()
{
    QTest::addColumn<bool>("slcan");              // else the SJA1000 can0
    QTest::addColumn<QList<QByteArray>>("lines");  // what the adapter reports first
    QTest::addColumn<QString>("kernelState");
    QTest::addColumn<QCanBusDevice::CanBusStatus>("status");
    QTest::newRow("SJA1000 at 500 kbit/s") << false << QList<QByteArray>() << QStringLiteral("ERROR-ACTIVE")
                                           << QCanBusDevice::CanBusStatus::Good;
    QTest::newRow("slcan, active") << true << QList<QByteArray>() << QStringLiteral("ERROR-ACTIVE")
                                   << QCanBusDevice::CanBusStatus::Good;
    QTest::newRow("slcan, warning") << true << QList<QByteArray> { "sw096000" } << QStringLiteral("ERROR-WARNING")
                                    << QCanBusDevice::CanBusStatus::Warning;
    QTest::newRow("slcan, passive") << true << QList<QByteArray> { "sp128050" } << QStringLiteral("ERROR-PASSIVE")
                                    << QCanBusDevice::CanBusStatus::Error;
    QTest::newRow("slcan, bus off") << true << QList<QByteArray> { "sb256256" } << QStringLiteral("BUS-OFF")
                                    << QCanBusDevice::CanBusStatus::BusOff;
    QTest::newRow("slcan, passive then active again")
            << true << QList<QByteArray> { "sp130060", "sa010005" } << QStringLiteral("ERROR-ACTIVE")
            << QCanBusDevice::CanBusStatus::Good;
}

void tst_BusStatus::controllerStatus()
{
    QFETCH(bool, slcan);
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QString, kernelState);
    QFETCH(QCanBusDevice::CanBusStatus, status);
    if (!haveControllers())
        QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");

    const QString name = slcan ? adapter->interfaceName() : QString::fromLatin1(TestBus::controllerBus);
    auto device = TestBus::createDevice(name);
    QVERIFY(!device->hasBusStatus());
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    QVERIFY(device->hasBusStatus());
    for (const QByteArray &line : lines)
        QVERIFY2(adapter->send(line), qPrintable(adapter->errorString()));

    // The kernel's own word for the state is the expectation.
    QVERIFY2(QTest::qWaitFor([&] { return TestBus::canState(name) == kernelState; }, 3000),
             qPrintable(TestBus::linkDetails(name)));
    QCOMPARE(device->busStatus(), statusOfKernelState(TestBus::canState(name)));
    QCOMPARE(device->busStatus(), status);

    device->disconnectDevice();
    QVERIFY(!device->hasBusStatus());
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Unknown);
}

// slcan has no restart of its own: the reset takes the interface down and up again, which
// needs CAP_NET_ADMIN; the device stays connected through it.
void tst_BusStatus::resetFromBusOff()
{
    if (!haveControllers())
        QSKIP("needs the SLCAN adapter, which the guest of tools/run-in-guest has");
    const QString name = adapter->interfaceName();
    auto device = deviceInBusOff();
    QVERIFY2(device, qPrintable(adapter->errorString()));
    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);

    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        device->resetController();
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), qt_error_string(EPERM));
    QCOMPARE(TestBus::canState(name), QStringLiteral("BUS-OFF"));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);

    device->resetController();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(TestBus::canState(name), QStringLiteral("ERROR-ACTIVE"));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);

    // The same socket carries frames both ways again, at once.
    adapter->takeFrames();
    QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray::fromHex("1122"))), qPrintable(device->errorString()));
    QVERIFY2(adapter->waitForFrames(1), qPrintable(adapter->errorString()));
    QCOMPARE(adapter->takeFrames(), QList<QByteArray> { "t32121122" });
    QVERIFY2(adapter->send("t1232AABB"), qPrintable(adapter->errorString()));
    // Error frames of the state changes come first.
    QCanBusFrame frame(QCanBusFrame::InvalidFrame);
    QVERIFY(QTest::qWaitFor([&] {
        while (device->framesAvailable() > 0 && frame.frameType() != QCanBusFrame::DataFrame)
            frame = device->readFrame();
        return frame.frameType() == QCanBusFrame::DataFrame;
    }, 3000));
    QCOMPARE(frame.frameId(), 0x123u);
    QCOMPARE(frame.payload(), QByteArray::fromHex("aabb"));
    QCOMPARE(errors.size(), 1);
}

// The kernel restarts only a controller that is bus-off: an error-active SJA1000 it leaves
// alone, and says so. slcan's down and up is held to the same: in any other state the
// link stays up, with the frames in its queue, and no other socket on it hears ENETDOWN.
void tst_BusStatus::resetRefusedOutsideBusOff_data()
{
    QTest::addColumn<bool>("slcan");
    QTest::addColumn<QByteArray>("line");  // the state the adapter reports first
    QTest::addColumn<QCanBusDevice::CanBusStatus>("status");
    QTest::newRow("SJA1000, error-active") << false << QByteArray() << QCanBusDevice::CanBusStatus::Good;
    QTest::newRow("slcan, error-active") << true << QByteArray() << QCanBusDevice::CanBusStatus::Good;
    QTest::newRow("slcan, warning") << true << QByteArray("sw096000") << QCanBusDevice::CanBusStatus::Warning;
    QTest::newRow("slcan, passive") << true << QByteArray("sp128050") << QCanBusDevice::CanBusStatus::Error;
}

void tst_BusStatus::resetRefusedOutsideBusOff()
{
    QFETCH(bool, slcan);
    QFETCH(QByteArray, line);
    QFETCH(QCanBusDevice::CanBusStatus, status);
    if (!haveControllers())
        QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");
    const QString name = slcan ? adapter->interfaceName() : QString::fromLatin1(TestBus::controllerBus);
    auto device = TestBus::createDevice(name);
    auto neighbour = TestBus::createDevice(name);
    QVERIFY(device->connectDevice() && neighbour->connectDevice());
    if (!line.isEmpty())
        QVERIFY2(adapter->send(line), qPrintable(adapter->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return device->busStatus() == status; }, 3000));
    if (slcan)
        adapter->takeCommands();
    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);
    QSignalSpy neighbourErrors(neighbour.get(), &QCanBusDevice::errorOccurred);

    device->resetController();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), qt_error_string(EBUSY));
    QCOMPARE(device->busStatus(), status);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    // The link never went down: the neighbour's write, before its event loop has run, goes out.
    QVERIFY2(neighbour->writeFrame(QCanBusFrame(0x456, QByteArray("still"))), qPrintable(neighbour->errorString()));
    QCOMPARE(neighbourErrors.size(), 0);
    if (slcan) {
        QCOMPARE(adapter->takeCommands(), QList<QByteArray>());
        QVERIFY2(adapter->waitForFrames(1), qPrintable(adapter->errorString()));
        QCOMPARE(adapter->takeFrames(), QList<QByteArray> { "t45657374696C6C" });
    } else {
        auto peer = TestBus::createDevice(QString::fromLatin1(TestBus::peerControllerBus));
        QVERIFY(peer->connectDevice());
        QVERIFY(device->writeFrame(QCanBusFrame(0x457, QByteArray("again"))));
        // The neighbour's frame may still be on its way when the peer binds: the peer hears
        // it first then.
        QCanBusFrame heard(QCanBusFrame::InvalidFrame);
        QVERIFY(QTest::qWaitFor([&] {
            while (peer->framesAvailable() > 0 && heard.frameId() != 0x457)
                heard = peer->readFrame();
            return heard.frameId() == 0x457;
        }, 3000));
        QCOMPARE(heard.payload(), QByteArray("again"));
    }
}

// A stalled adapter stalls the driver's commands: down waits a second for its "C", up fails
// after a second ("Connection timed out"). The reset says that the link is left down.
void tst_BusStatus::resetWithStalledAdapter()
{
    if (!haveControllers())
        QSKIP("needs the SLCAN adapter, which the guest of tools/run-in-guest has");
    const QString name = adapter->interfaceName();
    auto device = deviceInBusOff();
    QVERIFY2(device, qPrintable(adapter->errorString()));
    QVERIFY2(adapter->pause(), qPrintable(adapter->errorString()));
    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);

    QElapsedTimer clock;
    clock.start();
    device->resetController();
    const qint64 resetMs = clock.elapsed();
    QVERIFY2(adapter->resume(), qPrintable(adapter->errorString()));
    qInfo("reset with the adapter stalled: %lld ms", resetMs);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), QStringLiteral("%1 is down: it was taken down and cannot be brought up again: %2.")
                                            .arg(name, qt_error_string(ETIMEDOUT)));
    QVERIFY(!TestBus::bitTiming(name).up);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

// The USB adapter reports its state in error frames, from which gs_usb sets the link's.
void tst_BusStatus::usbAdapterStatus_data()
{
    QTest::addColumn<QByteArray>("reports");  // state letter, receive and transmit errors, ...
    QTest::addColumn<QString>("kernelState");
    QTest::addColumn<QCanBusDevice::CanBusStatus>("status");
    QTest::newRow("active") << QByteArray() << QStringLiteral("ERROR-ACTIVE") << QCanBusDevice::CanBusStatus::Good;
    QTest::newRow("warning") << QByteArray("w 96 0") << QStringLiteral("ERROR-WARNING") << QCanBusDevice::CanBusStatus::Warning;
    QTest::newRow("passive") << QByteArray("p 128 50") << QStringLiteral("ERROR-PASSIVE") << QCanBusDevice::CanBusStatus::Error;
    QTest::newRow("bus off") << QByteArray("b 256 256") << QStringLiteral("BUS-OFF") << QCanBusDevice::CanBusStatus::BusOff;
    QTest::newRow("passive then active again")
            << QByteArray("p 130 60,a 10 5") << QStringLiteral("ERROR-ACTIVE") << QCanBusDevice::CanBusStatus::Good;
}

void tst_BusStatus::usbAdapterStatus()
{
    QFETCH(QByteArray, reports);
    QFETCH(QString, kernelState);
    QFETCH(QCanBusDevice::CanBusStatus, status);
    if (!usbAdapter)
        QSKIP("needs the USB adapter, which the guest of tools/run-in-guest has");

    const QString name = QLatin1String(TestBus::usbAdapterPair().near);
    auto device = TestBus::createDevice(name);
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    QVERIFY(device->hasBusStatus());
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);
    const QList<QByteArray> steps = reports.isEmpty() ? QList<QByteArray>() : reports.split(',');
    for (const QByteArray &step : steps) {
        const QList<QByteArray> fields = step.split(' ');
        QVERIFY2(usbAdapter->reportState(0, fields.at(0).at(0), fields.at(1).toInt(), fields.at(2).toInt()),
                 qPrintable(usbAdapter->errorString()));
    }
    // Each report reaches the device as an error frame too.
    QVERIFY(QTest::qWaitFor([&] { return device->framesAvailable() >= steps.size(); }, 3000));
    for (const QCanBusFrame &frame : device->readAllFrames())
        QCOMPARE(frame.frameType(), QCanBusFrame::ErrorFrame);
    QVERIFY2(QTest::qWaitFor([&] { return TestBus::canState(name) == kernelState; }, 3000),
             qPrintable(TestBus::linkDetails(name)));
    QCOMPARE(device->busStatus(), status);
}

// 6.1's gs_usb has no restart from bus-off: the kernel answers "not supported", and the reset
// takes the interface down and up, after which the adapter starts the channel error-active.
void tst_BusStatus::usbAdapterResetFromBusOff()
{
    if (!usbAdapter)
        QSKIP("needs the USB adapter, which the guest of tools/run-in-guest has");
    const TestBus::Bus pair = TestBus::usbAdapterPair();
    const QString name = QLatin1String(pair.near);
    auto device = TestBus::createDevice(name);
    auto peer = TestBus::createDevice(QLatin1String(pair.far));
    QVERIFY2(device->connectDevice() && peer->connectDevice(), qPrintable(device->errorString()));
    QVERIFY2(usbAdapter->reportState(0, 'b', 256, 256), qPrintable(usbAdapter->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return device->busStatus() == QCanBusDevice::CanBusStatus::BusOff; }, 3000));
    QVERIFY(QTest::qWaitFor([&] { return device->framesAvailable() > 0; }, 3000));
    QVERIFY(device->readFrame().error() & QCanBusFrame::BusOffError);
    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);

    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        device->resetController();
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(device->errorString(), qt_error_string(EPERM));
    QCOMPARE(TestBus::canState(name), QStringLiteral("BUS-OFF"));

    QElapsedTimer clock;
    clock.start();
    device->resetController();
    qInfo("reset of %s from bus-off (down and up): %lld ms", qPrintable(name), clock.elapsed());
    QCOMPARE(errors.size(), 1);
    QCOMPARE(TestBus::canState(name), QStringLiteral("ERROR-ACTIVE"));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(usbAdapter->state(0), 'a');

    // Frames cross both ways again, on the same sockets.
    QCOMPARE(device->framesAvailable(), 0);
    QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray::fromHex("1122"))), qPrintable(device->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return peer->framesAvailable() > 0; }, 3000));
    QCOMPARE(peer->readFrame().payload(), QByteArray::fromHex("1122"));
    QVERIFY(peer->writeFrame(QCanBusFrame(0x123, QByteArray::fromHex("aabb"))));
    QVERIFY(QTest::qWaitFor([&] { return device->framesAvailable() > 0; }, 3000));
    QCOMPARE(device->readFrame().payload(), QByteArray::fromHex("aabb"));
    QCOMPARE(errors.size(), 1);
}

// A controller in each state, with the kernel's restart (an SJA1000, which qemu's cannot
// bring to bus-off) and without one (slcan), as the stand-in plays them over rtnetlink: a
// reset from bus-off leaves the link up where the kernel restarts the controller, and takes
// it down and up only where it cannot; outside bus-off it is refused with the link up. A
// kernel that answers no request within the wait (only the stand-in holds one back): the
// reset fails with "Connection timed out", and the controller stays bus-off.
void tst_BusStatus::resetOfStandInController_data()
{
    QTest::addColumn<int>("state");       // CAN_STATE_*
    QTest::addColumn<bool>("canRestart");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QCanBusDevice::CanBusStatus>("status");  // afterwards
    QTest::addColumn<int>("downs");
    QTest::addColumn<bool>("answered");   // the kernel answers the reset's requests
    QTest::newRow("SJA1000, bus-off") << int(CAN_STATE_BUS_OFF) << true << QString()
                                      << QCanBusDevice::CanBusStatus::Good << 0 << true;
    QTest::newRow("SJA1000, error-active") << int(CAN_STATE_ERROR_ACTIVE) << true << qt_error_string(EBUSY)
                                           << QCanBusDevice::CanBusStatus::Good << 0 << true;
    QTest::newRow("slcan, bus-off") << int(CAN_STATE_BUS_OFF) << false << QString()
                                    << QCanBusDevice::CanBusStatus::Good << 1 << true;
    QTest::newRow("slcan, error-passive") << int(CAN_STATE_ERROR_PASSIVE) << false << qt_error_string(EBUSY)
                                          << QCanBusDevice::CanBusStatus::Error << 0 << true;
    QTest::newRow("SJA1000, bus-off, unanswered") << int(CAN_STATE_BUS_OFF) << true << qt_error_string(ETIMEDOUT)
                                                  << QCanBusDevice::CanBusStatus::BusOff << 0 << false;
}

void tst_BusStatus::resetOfStandInController()
{
    QFETCH(int, state);
    QFETCH(bool, canRestart);
    QFETCH(QString, error);
    QFETCH(QCanBusDevice::CanBusStatus, status);
    QFETCH(int, downs);
    QFETCH(bool, answered);
    REQUIRE_STAND_IN("a controller played over rtnetlink");
    const char *name = "can7";
    QCOMPARE(TestBus::stub()->addInterface(name, 77, CAN_MTU, 1), 0);
    const auto remove = qScopeGuard([name] {
        TestBus::stub()->holdLinkChanges(0);
        TestBus::stub()->removeInterface(name);
    });
    QCOMPARE(TestBus::stub()->setController(name, state, 500000, canRestart), 0);
    auto device = TestBus::createDevice(QString::fromLatin1(name));
    auto neighbour = TestBus::createDevice(QString::fromLatin1(name));
    QVERIFY(device->connectDevice() && neighbour->connectDevice());
    QVERIFY(device->hasBusStatus());
    QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(500000));
    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);
    QSignalSpy neighbourErrors(neighbour.get(), &QCanBusDevice::errorOccurred);

    TestBus::stub()->holdLinkChanges(!answered);
    device->resetController();
    TestBus::stub()->holdLinkChanges(0);
    QCOMPARE(errors.size(), error.isEmpty() ? 0 : 1);
    if (!error.isEmpty()) {
        QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
        QCOMPARE(device->errorString(), error);
    }
    QCOMPARE(device->busStatus(), status);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(TestBus::stub()->linkDowns(name), long(downs));
    // The neighbour's write, before its event loop has run, meets the ENETDOWN of a down.
    QCOMPARE(neighbour->writeFrame(QCanBusFrame(0x456, QByteArray("still"))), downs == 0);
    QCOMPARE(neighbourErrors.size(), downs == 0 ? 0 : 1);
}

QTEST_GUILESS_MAIN(tst_BusStatus)
#include "tst_busstatus.moc"
