// SPDX-License-Identifier: MIT
// The controller's error counters: read-only through SocketCan::ErrorCountersKey, as the kernel
// last reported them (the error frames with CAN_ERR_CNT that the device receives, and the
// link's IFLA_CAN_BERR_COUNTER at connect, at busStatus() and at each change the kernel
// announces), and in the text of the error frames that carry them. On the host tier on the
// stand-in's controller; on the kernel tier on the guest's SJA1000 (counters on the link), its
// SLCAN adapter (in the error frames of its state reports alone) and its USB adapter (the
// emulator's counters in its error frames; on the link too from Linux 6.12).

#include "devicelog.h"
#include "frameworkdevice.h"
#include "guestcontrollers.h"
#include "linkstate.h"
#include "testbus.h"

#include <socketcan/socketcankeys.h>

#include <QtTest/qtest.h>

#include <linux/can/error.h>

#include <cstring>
#include <memory>

namespace {

using TestBus::Log;
using TestBus::Sja1000;
using TestBus::Slcan;
using TestBus::UsbAdapter;

const int countersKey = SocketCan::ErrorCountersKey.number();
const char *const standInName = "can7";
const QString readOnlyError =
        QStringLiteral("%1: Cannot set the error counters: they are read-only, the controller's as the kernel reports them.")
                .arg(int(QCanBusDevice::ConfigurationError));

QVariant counters(int transmit, int receive)
{
    QVariantMap map;
    map.insert(QStringLiteral("transmit"), transmit);
    map.insert(QStringLiteral("receive"), receive);
    return map;
}

QVariant countersOf(QCanBusDevice *device)
{
    return device->configurationParameter(SocketCan::ExtendedKey(countersKey));
}

// Whether the device lists the key, read by numbers: a key beyond ConfigurationKey's range is
// never loaded as the enumeration.
bool listsCounters(QCanBusDevice *device)
{
    const auto keys = device->configurationKeys();
    for (const auto &key : keys) {
        if (SocketCanQt::keyNumber(key) == countersKey)
            return true;
    }
    return false;
}

// The texts of the error frames in the log that carry the counters.
QStringList counterTexts(QCanBusDevice *device, const Log &log)
{
    QStringList texts;
    for (const QCanBusFrame &frame : log.frames) {
        if (frame.frameType() == QCanBusFrame::ErrorFrame && (int(frame.error()) & CAN_ERR_CNT))
            texts << device->interpretErrorFrame(frame);
    }
    return texts;
}

} // namespace

class tst_ErrorCounters : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void readOnly_data();
    void readOnly();
    void noCountersOnVcan();
    void standInController();
    void standInFilteredOut();
    void sja1000();
    void slcanStateReports();
    void usbAdapterFrames();

private:
    TestBus::GuestControllers guest;
};

void tst_ErrorCounters::initTestCase()
{
    TestBus::initTier();
    const QString error = guest.open();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_ErrorCounters::cleanup()
{
    if (TestBus::onStandIn())
        TestBus::stub()->removeInterface(standInName);
    else
        guest.restore();
}

// Any value is refused, connected or not, on a controller or not, a removal too; the key
// keeps what it had.
void tst_ErrorCounters::readOnly_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("controller");
    for (bool controller : { false, true }) {
        const QByteArray where = controller ? ", controller" : ", vcan0";
        QTest::newRow("counters" + where) << counters(0, 0) << controller;
        QTest::newRow("an integer" + where) << QVariant(0) << controller;
        QTest::newRow("removed" + where) << QVariant() << controller;
    }
}

void tst_ErrorCounters::readOnly()
{
    QFETCH(QVariant, value);
    QFETCH(bool, controller);
    QString name = QString::fromLatin1(TestBus::fdBus);
    if (controller) {
        if (TestBus::onStandIn()) {
            QCOMPARE(TestBus::stub()->addInterface(standInName, 77, CAN_MTU, 1), 0);
            QCOMPARE(TestBus::stub()->setController(standInName, 0, 500000, 1), 0);
            name = QString::fromLatin1(standInName);
        } else {
            REQUIRE_CONTROLLER(guest, Sja1000);
            name = guest.name(Sja1000);
        }
    }
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    const SocketCan::ExtendedKey key(countersKey);
    device->setConfigurationParameter(key, value);
    QCOMPARE(log.errors, QStringList { readOnlyError });
    QCOMPARE(countersOf(device.get()), QVariant());
    QVERIFY(device->connectDevice());
    const QVariant connected = countersOf(device.get());
    QCOMPARE(connected, controller ? counters(0, 0) : QVariant());
    device->setConfigurationParameter(key, value);
    QCOMPARE(log.errors, QStringList({ readOnlyError, readOnlyError }));
    QCOMPARE(countersOf(device.get()), connected);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

// vcan has no controller: no key, also for an error frame that carries counters.
void tst_ErrorCounters::noCountersOnVcan()
{
    const QString name = QString::fromLatin1(TestBus::fdBus);
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QVERIFY(!listsCounters(device.get()));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Unknown);
    auto writer = TestBus::createDevice(name);
    QVERIFY(writer->connectDevice());
    QCanBusFrame frame(QCanBusFrame::ErrorFrame);
    frame.setError(QCanBusFrame::FrameErrors(QFlag(CAN_ERR_CRTL | CAN_ERR_CNT)));
    frame.setPayload(QByteArray::fromHex("0008000000006000"));
    QVERIFY2(writer->writeFrame(frame), qPrintable(writer->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return !log.frames.isEmpty(); }, 5000));
    QCOMPARE(device->interpretErrorFrame(log.frames.first()),
             QStringLiteral("Controller problem:\n reached warning level for TX errors\n"
                            "transmit error counter 96, receive error counter 0"));
    QVERIFY(!listsCounters(device.get()));
    QCOMPARE(countersOf(device.get()), QVariant());
}

// The stand-in's controller: counters on the link at connect; the error frame of a state the
// counters reach; counters that reach none come with the next reading of the link (busStatus())
// or the next announcement of a change (the link down and up by another device: the driver
// starts the controller at 0), and not from a link that reports none; an error frame written
// by a socket of this machine is no report. Gone at disconnect, back at the next connect.
void tst_ErrorCounters::standInController()
{
    REQUIRE_STAND_IN("a CAN controller played over rtnetlink");
    const CanStubControl *stub = TestBus::stub();
    QCOMPARE(stub->addInterface(standInName, 77, CAN_MTU, 1), 0);
    QCOMPARE(stub->setController(standInName, 0, 500000, 1), 0);
    QCOMPARE(stub->setErrorCounters(standInName, 3, 2), 0);
    const QString name = QString::fromLatin1(standInName);
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    QVERIFY(!listsCounters(device.get()));
    QVERIFY(device->connectDevice());
    QCOMPARE(countersOf(device.get()), counters(3, 2));
    QVERIFY(listsCounters(device.get()));

    // Error-warning: the frame with the counters.
    QCOMPARE(stub->setErrorCounters(standInName, 100, 5), 0);
    QVERIFY(QTest::qWaitFor([&] { return countersOf(device.get()) == counters(100, 5); }, 5000));
    QCOMPARE(counterTexts(device.get(), log),
             QStringList { QStringLiteral("Controller problem:\n reached warning level for TX errors\n"
                                          "transmit error counter 100, receive error counter 5") });
    // No level reached, no frame: the link has them at the next reading.
    QCOMPARE(stub->setErrorCounters(standInName, 110, 7), 0);
    QTest::qWait(50);
    QCOMPARE(countersOf(device.get()), counters(100, 5));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Warning);
    QCOMPARE(countersOf(device.get()), counters(110, 7));
    // A driver that reports none on the link: the reading leaves the frame's.
    QCOMPARE(stub->reportErrorCounters(standInName, 0), 0);
    QCOMPARE(stub->setErrorCounters(standInName, 120, 9), 0);
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Warning);
    QCOMPARE(countersOf(device.get()), counters(110, 7));
    QCOMPARE(stub->reportErrorCounters(standInName, 1), 0);

    // An error frame that another device writes is looped back to this one: no report.
    auto writer = TestBus::createDevice(name);
    QVERIFY(writer->connectDevice());
    QCanBusFrame written(QCanBusFrame::ErrorFrame);
    written.setError(QCanBusFrame::FrameErrors(QFlag(CAN_ERR_CRTL | CAN_ERR_CNT)));
    written.setPayload(QByteArray::fromHex("00200000000080ff"));
    const int framesBefore = log.frames.size();
    QVERIFY2(writer->writeFrame(written), qPrintable(writer->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return log.frames.size() > framesBefore; }, 5000));
    QCOMPARE(countersOf(device.get()), counters(110, 7));

    // Another device's rate: down and up, announced; the controller starts at 0 again.
    writer->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    QCOMPARE(writer->errorString(), QString());
    QVERIFY(QTest::qWaitFor([&] { return countersOf(device.get()) == counters(0, 0); }, 5000));

    device->disconnectDevice();
    QVERIFY(!listsCounters(device.get()));
    QCOMPARE(countersOf(device.get()), QVariant());
    QCOMPARE(stub->setErrorCounters(standInName, 40, 1), 0);
    QVERIFY(device->connectDevice());
    QCOMPARE(countersOf(device.get()), counters(40, 1));
    QCOMPARE(log.errors, QStringList());
}

// An application that takes no error frames of those classes (ErrorFilterKey) still gets the
// counters the link reports, not those of the frames it does not receive; bus-off, which the
// device's transmit confirmation receives for itself, reports them too.
void tst_ErrorCounters::standInFilteredOut()
{
    REQUIRE_STAND_IN("a CAN controller played over rtnetlink");
    const CanStubControl *stub = TestBus::stub();
    QCOMPARE(stub->addInterface(standInName, 77, CAN_MTU, 1), 0);
    QCOMPARE(stub->setController(standInName, 0, 500000, 1), 0);
    QCOMPARE(stub->setEcho(standInName, 1), 0);
    auto device = TestBus::createDevice(QString::fromLatin1(standInName));
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, 0);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QCOMPARE(countersOf(device.get()), counters(0, 0));
    QCOMPARE(stub->setErrorCounters(standInName, 100, 5), 0);
    QTest::qWait(50);
    QCOMPARE(countersOf(device.get()), counters(0, 0));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Warning);
    QCOMPARE(countersOf(device.get()), counters(100, 5));

    device->setConfigurationParameter(SocketCan::TransmitConfirmationKey, true);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(stub->reportErrorCounters(standInName, 0), 0);
    QCOMPARE(stub->busOff(standInName), 0);
    QVERIFY(QTest::qWaitFor([&] { return countersOf(device.get()) == counters(255, 5); }, 5000));
    QCOMPARE(log.frames.size(), 0);
}

// The SJA1000 reports its counters on the link (qemu's cards keep them at 0): the key reads
// what ip reads, at connect and at each busStatus().
void tst_ErrorCounters::sja1000()
{
    if (TestBus::onStandIn())
        QSKIP("needs the guest's SJA1000");
    REQUIRE_CONTROLLER(guest, Sja1000);
    const QString name = guest.name(Sja1000);
    const TestBus::ErrorCounters ip = TestBus::errorCounters(name);
    QCOMPARE(ip.transmit, 0);
    QCOMPARE(ip.receive, 0);
    auto device = TestBus::createDevice(name);
    QVERIFY(device->connectDevice());
    QCOMPARE(countersOf(device.get()), counters(0, 0));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);
    QCOMPARE(countersOf(device.get()), counters(0, 0));
    device->disconnectDevice();
    QCOMPARE(countersOf(device.get()), QVariant());
}

// slcan reports no counters on the link: none until the adapter reports a state, whose error
// frame carries them (the serial line's "s" + state + receive + transmit count); a bus-off
// report carries none and leaves them.
void tst_ErrorCounters::slcanStateReports()
{
    if (TestBus::onStandIn())
        QSKIP("needs the guest's SLCAN adapter");
    REQUIRE_CONTROLLER(guest, Slcan);
    const QString name = guest.name(Slcan);
    QCOMPARE(TestBus::errorCounters(name).transmit, -1);
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QVERIFY(!listsCounters(device.get()));
    QCOMPARE(countersOf(device.get()), QVariant());
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);
    QVERIFY(!listsCounters(device.get()));

    const struct {
        QByteArray line;
        QVariant counters;
        QString text;
    } reports[] = {
        { "sw097005", counters(5, 97),
          QStringLiteral("Controller problem:\n reached warning level for RX errors\ntransmit error counter 5, receive error counter 97") },
        { "sp128050", counters(50, 128),
          QStringLiteral("Controller problem:\n reached error passive status RX\ntransmit error counter 50, receive error counter 128") },
        // The side with the higher count is the one at that level (can_change_state()).
        { "sw100120", counters(120, 100),
          QStringLiteral("Controller problem:\n reached warning level for TX errors\n"
                         "transmit error counter 120, receive error counter 100") },
    };
    QStringList texts;
    for (const auto &report : reports) {
        QVERIFY2(guest.slcan->send(report.line), qPrintable(guest.slcan->errorString()));
        QVERIFY2(QTest::qWaitFor([&] { return countersOf(device.get()) == report.counters; }, 5000), report.line.constData());
        texts << report.text;
    }
    QVERIFY(listsCounters(device.get()));
    QCOMPARE(counterTexts(device.get(), log), texts);
    const int framesBefore = log.frames.size();
    QVERIFY2(guest.slcan->send("sb256256"), qPrintable(guest.slcan->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return log.frames.size() > framesBefore; }, 5000));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::BusOff);
    QCOMPARE(countersOf(device.get()), counters(120, 100));
    QCOMPARE(log.errors, QStringList());
}

// The USB adapter's emulator puts its counters in every error frame it sends; Linux 6.1's
// gs_usb reports none on the link, 6.12's asks the adapter at each reading of the link.
void tst_ErrorCounters::usbAdapterFrames()
{
    if (TestBus::onStandIn())
        QSKIP("needs the guest's USB adapter");
    REQUIRE_CONTROLLER(guest, UsbAdapter);
    const QString name = guest.name(UsbAdapter);
    const bool onLink = TestBus::errorCounters(name).transmit >= 0;
    qInfo("%s reports its counters on the link: %s", qPrintable(name), onLink ? "yes" : "no");
    auto device = TestBus::createDevice(name);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QCOMPARE(countersOf(device.get()), onLink ? counters(0, 0) : QVariant());

    QVERIFY2(guest.usb->reportState(0, 'w', 5, 100), qPrintable(guest.usb->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return countersOf(device.get()) == counters(100, 5); }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return !counterTexts(device.get(), log).isEmpty(); }, 5000));
    QCOMPARE(counterTexts(device.get(), log).first(),
             QStringLiteral("Controller problem:\n reached warning level for TX errors\n"
                            "transmit error counter 100, receive error counter 5"));
    // Within error-warning: no frame; the link has them where the driver asks the adapter.
    QVERIFY2(guest.usb->setCounters(0, 110, 7), qPrintable(guest.usb->errorString()));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Warning);
    QCOMPARE(countersOf(device.get()), onLink ? counters(110, 7) : counters(100, 5));
    // Error-passive from the emulator's counters: the state's frame.
    QVERIFY2(guest.usb->setCounters(0, 130, 7), qPrintable(guest.usb->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return countersOf(device.get()) == counters(130, 7); }, 5000));
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Error);
    QCOMPARE(log.errors, QStringList());
    device->disconnectDevice();
    QVERIFY(!listsCounters(device.get()));
}

QTEST_GUILESS_MAIN(tst_ErrorCounters)
#include "tst_errorcounters.moc"
