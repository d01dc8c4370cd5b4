// SPDX-License-Identifier: MIT
// Frames written through the device: the kernel record of each kind of frame, and the
// refusals, each with its text and nothing on the bus; on vcan and on the SJA1000 pair.

#include "records.h"
#include "testbus.h"

#include <QtCore/qscopeguard.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Checks what a CAN device does with the frames handed to it, by comparing its return value,
// error, signals and socket records with table rows. The data slots build the rows, and the slot
// of the same name without the suffix runs once for each of them. A row opens the device on the
// near interface and, where the bus traffic matters, a raw socket on the far one. Refusals are
// covered at three levels: the device's own checks, the missing connection and an error from the
// kernel. The frame type is made known to the meta-type system here because the rows carry frames
// as a column.
Q_DECLARE_METATYPE(QCanBusFrame)

namespace {

using TestRecords::withoutFdfMark;
using TestRecords::frameRecord;

// A peer on the interface that receives every frame, error frames included.
struct Peer
{
    explicit Peer(const char *interfaceName)
        : fd(TestBus::openPeerSocket(interfaceName, true))
    {
        // A raw CAN socket gets no error frames until it asks for them. Without this mask the row
        // that expects an error record on the virtual bus would time out with a null result.
        const can_err_mask_t all = CAN_ERR_MASK;
        if (fd >= 0)
            ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &all, sizeof(all));
    }
    ~Peer() { ::close(fd); }
    // Returns one record, or a null array when the read gives a negative size. Tests rely on
    // isNull() to prove silence, which differs from isEmpty(): a read of zero bytes would give an
    // array that is empty but not null.
    QByteArray next(int timeoutMs = 1000)
    {
        // Sized for the larger of the two record kinds, 72 bytes for CAN FD against 16 for classic
        // CAN, so the length of what is read also tells which kind arrived.
        char buffer[CANFD_MTU];
        const int size = TestBus::readRecord(fd, buffer, sizeof(buffer), timeoutMs);
        return size < 0 ? QByteArray() : QByteArray(buffer, size);
    }
    int fd;
};

} // namespace

// Qt Test finds the slots by name: initTestCase runs once before the others, and a slot ending in
// _data fills the table of the slot it is named after.
class tst_Writing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void recordOfEachFrame_data();
    void recordOfEachFrame();
    void refusedByTheDevice_data();
    void refusedByTheDevice();
    void notConnected();
    void refusedByTheKernel_data();
    void refusedByTheKernel();
    void refusedBySocketFault();
};

void tst_Writing::initTestCase()
{
    TestBus::initTier();
}

// Crosses the buses with the frame kinds. The expected record is spelled out from its size, the
// identifier with its kernel flags, the payload and, for CAN FD, the flags byte.
void tst_Writing::recordOfEachFrame_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<bool>("canFd");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray eight = QByteArray::fromHex("0102030405060708");
    const QByteArray sixtyFour = QByteArray(64, '\xA5');
    // The extended format is set on purpose: the expected records carry no CAN_EFF_FLAG, so this
    // shows that the setting does not leak into an error frame's identifier. On the virtual bus
    // the identifier must come out as 0x20000000 | 0x40 = 0x20000040.
    QCanBusFrame busOff(QCanBusFrame::ErrorFrame);
    busOff.setError(QCanBusFrame::BusOffError);
    busOff.setPayload(QByteArray(8, '\0'));
    busOff.setExtendedFrameFormat(true);
    for (const TestBus::Bus &bus : TestBus::buses) {
        // Streams the bus as the first column and returns the row, so each use below supplies just
        // the other three in column order: frame, canFd, expected.
        const auto row = [&bus](const char *name) -> QTestData & {
            return QTest::addRow("%s: %s", bus.label().constData(), name) << bus;
        };
        // 0x7FF is the largest 11-bit identifier, so it must go out without the extended flag.
        row("data, standard, 8 bytes")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x7FF, eight, false) << false << frameRecord(CAN_MTU, 0x7FF, eight);
        // 0x123 would fit in 11 bits, so the flag has to come from the frame's format and not from
        // the size of the number: the record holds 0x80000123.
        row("data, extended")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, QByteArray("\x11\x22", 2), true) << false
                << frameRecord(CAN_MTU, 0x123 | CAN_EFF_FLAG, QByteArray("\x11\x22", 2));
        row("data, empty payload")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x0, QByteArray(), false) << false << frameRecord(CAN_MTU, 0x0, QByteArray());
        // The largest 29-bit identifier fills all the bits below the flags, giving 0x9FFFFFFF with
        // CAN_EFF_FLAG added.
        row("data, 29-bit identifier")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1FFFFFFF, QByteArray(1, '\x01'), true) << false
                << frameRecord(CAN_MTU, 0x1FFFFFFF | CAN_EFF_FLAG, QByteArray(1, '\x01'));
        row("remote request, standard")
                << TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x7FF, QByteArray(), false) << false
                << frameRecord(CAN_MTU, 0x7FF | CAN_RTR_FLAG, QByteArray());
        row("unknown type, sent as data")
                << TestBus::makeFrame(QCanBusFrame::UnknownFrame, 0x100, QByteArray(3, '\x07'), false) << false
                << frameRecord(CAN_MTU, 0x100, QByteArray(3, '\x07'));
        // The option permits CAN FD records but must not convert classic ones: the record stays at
        // CAN_MTU, 16 bytes.
        row("classic frame while CAN FD is on")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x321, eight, false) << true << frameRecord(CAN_MTU, 0x321, eight);
        // The rows above apply to both kinds of bus. A bus with controllers gets one more row and
        // then leaves the loop body, so the CAN FD rows below are never built for it.
        if (bus.controllers) {
            // An error frame is the kernel's report to the sockets of this machine, not a
            // frame of the bus: can0's driver (sja1000) sends its record as it sends any,
            // the identifier's 11 bits as a data frame, and can1 receives that.
            row("error frame, sent by the controller as data") << busOff << false
                                                               << frameRecord(CAN_MTU, CAN_ERR_BUSOFF, QByteArray(8, '\0'));
            continue;
        }
        row("error, never extended") << busOff << false << frameRecord(CAN_MTU, CAN_ERR_FLAG | CAN_ERR_BUSOFF, QByteArray(8, '\0'));
        // Not on the SJA1000 pair (TestBus::Bus): a remote request with a length.
        row("remote request, extended, with payload")
                << TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x123, QByteArray("\xAB\xCD", 2), true) << false
                << frameRecord(CAN_MTU, 0x123 | CAN_EFF_FLAG | CAN_RTR_FLAG, QByteArray("\xAB\xCD", 2));
        // The last four arguments are extended format, CAN FD, BRS and ESI. 64 bytes is the
        // longest CAN FD payload, and both flags together make a flags byte of 0x01 | 0x02 = 0x03.
        row("CAN FD, 64 bytes, BRS and ESI")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x18DAF110, sixtyFour, true, true, true, true) << true
                << frameRecord(CANFD_MTU, 0x18DAF110 | CAN_EFF_FLAG, sixtyFour, CANFD_BRS | CANFD_ESI);
        // 12 is the first CAN FD length above 8; the lengths in between do not exist.
        row("CAN FD, 12 bytes, BRS")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, QByteArray(12, '\x5A'), false, true, true) << true
                << frameRecord(CANFD_MTU, 0x123, QByteArray(12, '\x5A'), CANFD_BRS);
        // Eight bytes would also fit a classic record, so the frame's CAN FD setting alone must
        // select the 72-byte one.
        row("CAN FD, 8 bytes")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x42, eight, false, true) << true << frameRecord(CANFD_MTU, 0x42, eight);
        row("CAN FD, ESI only, empty")
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x42, QByteArray(), false, true, false, true) << true
                << frameRecord(CANFD_MTU, 0x42, QByteArray(), CANFD_ESI);
    }
}

// On vcan0 a peer on vcan0 sees the record; on the SJA1000 pair a peer on can1 receives it
// from the bus.
void tst_Writing::recordOfEachFrame()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(QCanBusFrame, frame);
    QFETCH(bool, canFd);
    QFETCH(QByteArray, expected);
    REQUIRE_BUS(bus);

    // Opened before the write, because a raw socket receives only what passes after it is bound.
    Peer peer(bus.far);
    QVERIFY(peer.fd >= 0);
    auto device = TestBus::createDevice(QString::fromLatin1(bus.near));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, canFd);
    QVERIFY(device->connectDevice());
    // The spy has to exist before the write, or the check that no signal came from inside the call
    // would prove nothing.
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    QVERIFY(device->writeFrame(frame));
    // Confirmed from the next turn of the event loop, never from inside the call.
    QCOMPARE(written.size(), 0);
    QVERIFY(written.wait(1000));
    QCOMPARE(written.size(), 1);
    // The signal's argument is the number of frames written, so one write must report 1.
    QCOMPARE(written.first().first().toLongLong(), 1LL);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    // Kernels differ in whether they set CANFD_FDF in a received CAN FD record, so that mark is
    // removed before comparing. Hex text makes a mismatch readable byte by byte.
    QCOMPARE(withoutFdfMark(peer.next()).toHex(' '), expected.toHex(' '));
    QVERIFY(peer.next(50).isNull());  // one write, one frame
}

void tst_Writing::refusedByTheDevice_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<bool>("canFd");
    QTest::addColumn<QString>("message");

    const QString invalid = QStringLiteral("Cannot write invalid QCanBusFrame");
    const QString fdOff = QStringLiteral("Cannot write CAN FD frame because CAN FD option is not enabled.");
    // An identifier above 0x7FF makes the frame extended by itself. Switching that off afterwards
    // leaves 0x800, one past the 11-bit range, in a standard frame, which is the invalid
    // combination wanted here.
    QCanBusFrame noLongerExtended(0x800, QByteArray(1, '\x01'));
    noLongerExtended.setExtendedFrameFormat(false);
    // The same on a controller, which never sees these frames.
    for (const TestBus::Bus &bus : TestBus::buses) {
        const QByteArray on = bus.label();
        QTest::addRow("%s: invalid frame type", on.constData()) << bus << QCanBusFrame(QCanBusFrame::InvalidFrame) << false << invalid;
        QTest::addRow("%s: identifier above 0x7FF, not extended", on.constData()) << bus << noLongerExtended << false << invalid;
        // 0x20000000 is one more than 0x1FFFFFFF, the largest 29-bit identifier.
        QTest::addRow("%s: identifier above 29 bits", on.constData())
                << bus << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x20000000, QByteArray(), true) << false << invalid;
        // CAN FD is on here, so the refusal can only come from the ninth byte in a classic frame
        // and not from the option.
        QTest::addRow("%s: 9 bytes, classic", on.constData())
                << bus << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1, QByteArray(9, 'x'), false) << true << invalid;
        // Validity is judged before the option. A 9-byte CAN FD frame with CAN FD off must report
        // the invalid-frame text, not the one about the option, hence the same message for both
        // settings.
        for (bool canFd : { false, true }) {
            const char *option = canFd ? "CAN FD on" : "CAN FD off";
            QTest::addRow("%s: CAN FD, 9 bytes, %s", on.constData(), option)
                    << bus << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1, QByteArray(9, 'x'), false, true) << canFd << invalid;
            QTest::addRow("%s: CAN FD, 65 bytes, %s", on.constData(), option)
                    << bus << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1, QByteArray(65, 'x'), false, true) << canFd << invalid;
            QTest::addRow("%s: CAN FD remote request, %s", on.constData(), option)
                    << bus << TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x1, QByteArray(), false, true) << canFd << invalid;
        }
        // 12 bytes is a valid CAN FD length, so the disabled option is the sole reason left for
        // refusing.
        QTest::addRow("%s: valid CAN FD frame, CAN FD off", on.constData())
                << bus << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1, QByteArray(12, 'x'), false, true) << false << fdOff;
    }
}

void tst_Writing::refusedByTheDevice()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(QCanBusFrame, frame);
    QFETCH(bool, canFd);
    QFETCH(QString, message);
    REQUIRE_BUS(bus);

    Peer peer(bus.far);
    auto device = TestBus::createDevice(QString::fromLatin1(bus.near));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, canFd);
    QVERIFY(device->connectDevice());
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    // This refusal is also logged as a warning. The expectation must be registered before the
    // write, and the test fails if the warning does not appear.
    if (message.startsWith(QLatin1String("Cannot write CAN FD")))
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
    QVERIFY(!device->writeFrame(frame));
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    QCOMPARE(device->errorString(), message);
    QCOMPARE(written.size(), 0);
    // Nothing may reach the far interface within 50 ms; a null array is the sign of that silence.
    QVERIFY(peer.next(50).isNull());
    // A refused frame costs the caller that frame and not the connection.
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

void tst_Writing::notConnected()
{
    auto device = TestBus::createDevice(QStringLiteral("nosuchcan7"));
    const QCanBusFrame frame(0x123, QByteArray(2, 'x'));
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    // An unconnected device returns false without recording an error, so callers must look at the
    // return value and not at error() alone.
    QVERIFY(!device->writeFrame(frame));
    QCOMPARE(device->error(), QCanBusDevice::NoError);

    // A failed connect leaves its error; a write while unconnected keeps it.
    QVERIFY(!device->connectDevice());
    // Kept to show that the second write replaces neither the code nor the text of the connection
    // error.
    const QString connectError = device->errorString();
    QVERIFY(!device->writeFrame(frame));
    QCOMPARE(device->error(), QCanBusDevice::ConnectionError);
    QCOMPARE(device->errorString(), connectError);

    // Nor after a disconnect, even for a frame that is not valid.
    auto other = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(other->connectDevice());
    other->disconnectDevice();
    // The connection is checked before the frame. In the opposite order this invalid frame would
    // leave WriteError, as it does on a connected device.
    QVERIFY(!other->writeFrame(QCanBusFrame(QCanBusFrame::InvalidFrame)));
    QCOMPARE(other->error(), QCanBusDevice::NoError);
    QCOMPARE(written.size(), 0);
}

void tst_Writing::refusedByTheKernel_data()
{
    QTest::addColumn<QString>("interfaceName");
    QTest::addColumn<bool>("takenDown");  // by the test, for the write, and up again after it
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<int>("expectedErrno");
    const QCanBusFrame classic(0x123, QByteArray(2, 'x'));
    // 16 bytes is a valid CAN FD length, so the device passes the frame on and the refusal has to
    // come from the kernel.
    const QCanBusFrame fd = TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, QByteArray(16, 'x'), false, true);
    // This interface is down from the start, yet connecting to it is expected to succeed; the
    // write is what fails.
    QTest::newRow("vcan2: interface down") << QString::fromLatin1(TestBus::downBus) << false << classic << ENETDOWN;
    // A CAN FD record of 72 bytes exceeds the classic interface's MTU of 16, which the kernel
    // answers with EINVAL.
    QTest::newRow("vcan1: CAN FD on a classic interface") << QString::fromLatin1(TestBus::classicBus) << false << fd << EINVAL;
    QTest::newRow("can0: controller down") << QString::fromLatin1(TestBus::controllerBus) << true << classic << ENETDOWN;
    // An SJA1000 has MTU 16: the socket takes the CAN FD option, the interface not the frame.
    QTest::newRow("can0: CAN FD on the SJA1000") << QString::fromLatin1(TestBus::controllerBus) << false << fd << EINVAL;
}

void tst_Writing::refusedByTheKernel()
{
    QFETCH(QString, interfaceName);
    QFETCH(bool, takenDown);
    QFETCH(QCanBusFrame, frame);
    QFETCH(int, expectedErrno);
    if (interfaceName == QLatin1String(TestBus::controllerBus))
        REQUIRE_BUS(TestBus::controllerPair);
    const QByteArray name = interfaceName.toLatin1();

    auto device = TestBus::createDevice(interfaceName);
    // On for all rows. With it off, the device itself would refuse the CAN FD frame with its own
    // text and the kernel would not be asked.
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    // Taken down only after connecting, so the write meets an interface that went away under an
    // open socket.
    if (takenDown)
        QVERIFY(TestBus::setInterfaceUp(name.constData(), false));
    // A failing QVERIFY or QCOMPARE returns from the function at once. The guard still brings the
    // interface up then, so later tests do not find the controller down.
    const auto upAgain = qScopeGuard([&] {
        if (takenDown)
            TestBus::setInterfaceUp(name.constData(), true);
    });
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QVERIFY(!device->writeFrame(frame));
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    // The device must pass on the system's text for the errno, unlike its own refusals, which have
    // fixed messages.
    QCOMPARE(device->errorString(), qt_error_string(expectedErrno));
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

void tst_Writing::refusedBySocketFault()
{
    REQUIRE_STAND_IN("write refused with EIO");
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    // Counted after connecting and before the fault is armed, as the base for both comparisons
    // below.
    const size_t before = TestBus::stub()->writtenCount(TestBus::fdBus);
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    // Armed right before the write it is meant for. It affects one write: the second one below
    // succeeds without any reset.
    TestBus::stub()->failNext(CANSTUB_WRITE, EIO);
    QVERIFY(!device->writeFrame(QCanBusFrame(0x123, QByteArray(2, 'x'))));
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    QCOMPARE(device->errorString(), qt_error_string(EIO));
    QCOMPARE(written.size(), 0);
    // The refused frame must not stay queued, or it could go out later although the caller was
    // told it failed.
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(TestBus::stub()->writtenCount(TestBus::fdBus), before);

    // The next write goes through, and only it is confirmed.
    QVERIFY(device->writeFrame(QCanBusFrame(0x124, QByteArray(2, 'y'))));
    // Exactly one more record proves that the first frame was not retried along with this one,
    // which would give before + 2. It is checked before the event loop runs, so the record is
    // written inside the call.
    QCOMPARE(TestBus::stub()->writtenCount(TestBus::fdBus), before + 1);
    QVERIFY(written.wait(1000));
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.first().first().toLongLong(), 1LL);
}

// Supplies a QCoreApplication, whose event loop the spies' wait() needs, without requiring a
// display. The moc output is included below because the Q_OBJECT class is defined in this source
// and not in a header.
QTEST_GUILESS_MAIN(tst_Writing)
#include "tst_writing.moc"
