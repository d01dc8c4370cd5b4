// The bus status of a CAN controller and its reset, through the framework's own API: read
// from the kernel (the link's CAN state, as `ip -details link` shows it) at each call.

#include "testbus.h"

#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

class tst_BusStatus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void noStatusWithoutController();
};

void tst_BusStatus::initTestCase()
{
    TestBus::initTier();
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

QTEST_GUILESS_MAIN(tst_BusStatus)
#include "tst_busstatus.moc"
