// Frames written faster than the kernel takes them: they wait in order and go out when
// there is room, a bounded number of them; a frame written from a framesWritten handler
// waits for the call that emitted it.

#include "testbus.h"

#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

QCanBusFrame sequenceFrame(quint32 sequence)
{
    return QCanBusFrame(0x321, QByteArray(reinterpret_cast<const char *>(&sequence), sizeof(sequence)));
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

} // namespace

class tst_FlowControl : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void plainLoopConfirmsAtOnce();
    void writeFromFramesWritten();
};

void tst_FlowControl::initTestCase()
{
    TestBus::initTier();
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
        const char here = 0;
        lowest = qMin(lowest, quintptr(&here));
        highest = qMax(highest, quintptr(&here));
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

QTEST_GUILESS_MAIN(tst_FlowControl)
#include "tst_flowcontrol.moc"
