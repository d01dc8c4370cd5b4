// SPDX-License-Identifier: MIT
// framesWritten once the controller has sent the frame (SocketCan::TransmitConfirmationKey),
// where the driver hands each sent frame back (IFF_ECHO): on the stand-in's echoing controller
// (frames held and released, in order and by priority, another device's frames, echoes lost,
// a frame nobody acknowledges, bus-off, the link down) and on the guest's USB adapter (gs_usb:
// held frames, no acknowledging node, one-shot, bus-off, a burst, the controller's time of
// transmission) and SJA1000 pair; refused on vcan and slcan, which do not echo.

#include "devicelog.h"
#include "guestcontrollers.h"
#include "guestsettings.h"
#include "records.h"
#include "testbus.h"
#include "warninglog.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qscopeguard.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

using TestBus::Log;

const auto confirmationKey = SocketCan::TransmitConfirmationKey;

// The stand-in's echoing controller: an SJA1000 whose driver hands sent frames back.
// An index of its own: the modes devices hold are recorded across processes, and the host tier
// runs test programs side by side.
const char *const echoBus = "can9";
constexpr int echoIndex = 89;

QString writeError(const QString &text)
{
    return QStringLiteral("%1: %2").arg(int(QCanBusDevice::WriteError)).arg(text);
}

QString configurationError(const QString &text)
{
    return QStringLiteral("%1: %2").arg(int(QCanBusDevice::ConfigurationError)).arg(text);
}

QString notSent(int count, const QString &reason)
{
    return writeError(count == 1 ? QStringLiteral("1 frame was not sent: %1.").arg(reason)
                                 : QStringLiteral("%1 frames were not sent: %2.").arg(count).arg(reason));
}

QCanBusFrame frameOf(quint32 id, char byte = 'x')
{
    return QCanBusFrame(id, QByteArray(2, byte));
}

// A frame that carries its sequence number in its first four bytes.
QCanBusFrame sequenceFrame(quint32 sequence, quint32 id)
{
    QByteArray payload(4, '\0');
    std::memcpy(payload.data(), &sequence, sizeof(sequence));
    return QCanBusFrame(id, payload);
}

// Takes the stand-in's link up or down as another program does, over rtnetlink.
bool setStandInLinkUp(int ifindex, bool up)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        ifinfomsg link;
    } request = {};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_NEWLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.link.ifi_family = AF_UNSPEC;
    request.link.ifi_index = ifindex;
    request.link.ifi_flags = up ? IFF_UP : 0;
    request.link.ifi_change = IFF_UP;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    bool ok = ::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel))
            == ssize_t(sizeof(request));
    char answer[4096];
    pollfd waiting = { fd, POLLIN, 0 };
    ok = ok && ::poll(&waiting, 1, 1000) == 1 && ::recv(fd, answer, sizeof(answer), 0) > 0;
    if (ok) {
        const auto *header = reinterpret_cast<const nlmsghdr *>(answer);
        ok = header->nlmsg_type == NLMSG_ERROR && static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error == 0;
    }
    ::close(fd);
    return ok;
}

// The sum of the counts of the framesWritten that came.
qint64 confirmed(const QSignalSpy &written)
{
    qint64 sum = 0;
    for (const QList<QVariant> &arguments : written)
        sum += arguments.first().toLongLong();
    return sum;
}

// A controller of the stand-in's whose driver echoes, up, at 500 kbit/s; removed again.
class EchoController
{
public:
    EchoController()
    {
        ok = TestBus::stub()->addInterface(echoBus, echoIndex, CAN_MTU, 1) == 0
                && TestBus::stub()->setController(echoBus, CAN_STATE_ERROR_ACTIVE, 500000, 1) == 0
                && TestBus::stub()->setEcho(echoBus, 1) == 0;
    }
    ~EchoController() { TestBus::stub()->removeInterface(echoBus); }
    bool ok = false;
};

// A device on the interface with confirmation asked before the connect.
std::unique_ptr<QCanBusDevice> confirmingDevice(const QString &name, bool receiveOwn = false)
{
    auto device = TestBus::createDevice(name);
    device->setConfigurationParameter(confirmationKey, true);
    if (receiveOwn)
        device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
    return device;
}

} // namespace

class tst_TransmitConfirmation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void refusedWithoutEcho_data();
    void refusedWithoutEcho();
    void confirmedOnceSent_data();
    void confirmedOnceSent();
    void framesNeverSent_data();
    void framesNeverSent();
    void echoesAndErrorFrames_data();
    void echoesAndErrorFrames();
    void turnedOffWhileInFlight();

    void usbAdapterConfirms_data();
    void usbAdapterConfirms();
    void usbAdapterReportsFramesNotSent_data();
    void usbAdapterReportsFramesNotSent();
    void usbAdapterBurst();
    void sja1000Confirms();

private:
    TestBus::GuestControllers guest;
};

void tst_TransmitConfirmation::initTestCase()
{
    TestBus::initTier();
    const QString error = guest.open();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_TransmitConfirmation::cleanup()
{
    if (guest.usb)
        QVERIFY2(guest.usb->reset(), qPrintable(guest.usb->errorString()));
}

// Where the driver does not hand sent frames back, the key is refused, naming the interface
// and why, and nothing is stored; so is it with LoopbackKey false, for which the kernel hands
// nothing back, and LoopbackKey false while it is on.
void tst_TransmitConfirmation::refusedWithoutEcho_data()
{
    QTest::addColumn<QString>("interface");   // "slcan": the guest's SLCAN adapter's
    QTest::addColumn<bool>("whileConnected");
    QTest::addColumn<bool>("loopbackOff");
    for (bool whileConnected : { false, true }) {
        const char *when = whileConnected ? "while connected" : "at connect";
        QTest::addRow("vcan0, %s", when) << QString::fromLatin1(TestBus::fdBus) << whileConnected << false;
        QTest::addRow("slcan, %s", when) << QStringLiteral("slcan") << whileConnected << false;
        QTest::addRow("echoing controller, LoopbackKey false, %s", when)
                << QString::fromLatin1(echoBus) << whileConnected << true;
    }
}

void tst_TransmitConfirmation::refusedWithoutEcho()
{
    QFETCH(QString, interface);
    QFETCH(bool, whileConnected);
    QFETCH(bool, loopbackOff);
    std::unique_ptr<EchoController> controller;
    if (interface == QLatin1String(echoBus)) {
        REQUIRE_STAND_IN("a controller whose driver echoes, played over rtnetlink");
        controller.reset(new EchoController);
        QVERIFY(controller->ok);
    } else if (interface == QLatin1String("slcan")) {
        if (!guest.slcan)
            QSKIP("needs the SLCAN adapter of the guest that tools/run-in-guest boots");
        interface = guest.slcan->interfaceName();
    }
    auto device = TestBus::createDevice(interface);
    Log log(device.get());
    if (loopbackOff)
        device->setConfigurationParameter(QCanBusDevice::LoopbackKey, false);
    const QString refusal = loopbackOff
            ? QStringLiteral("Cannot confirm transmissions on %1 with LoopbackKey false: the kernel hands back only "
                             "the frames it loops back.").arg(interface)
            : QStringLiteral("Cannot confirm transmissions on %1: its driver does not hand sent frames back (no "
                             "IFF_ECHO).").arg(interface);
    {
        TestBus::WarningLog warnings;
        if (!whileConnected)
            device->setConfigurationParameter(confirmationKey, true);
        QVERIFY(device->connectDevice());
        if (whileConnected)
            device->setConfigurationParameter(confirmationKey, true);
        QCOMPARE(log.errors, QStringList { configurationError(refusal) });
        QCOMPARE(warnings.entries.size(), whileConnected ? 0 : 1);
    }
    // Refused, the key reads what the socket does.
    QCOMPARE(device->configurationParameter(confirmationKey), whileConnected ? QVariant() : QVariant(false));
    // A frame is confirmed once the kernel took it, as without the key.
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QVERIFY2(device->writeFrame(frameOf(0x123)), qPrintable(device->errorString()));
    QVERIFY(written.wait(2000));
    QCOMPARE(confirmed(written), 1);
    if (!loopbackOff)
        return;
    // With the key on, LoopbackKey false is refused in turn.
    device->setConfigurationParameter(QCanBusDevice::LoopbackKey, true);
    device->setConfigurationParameter(confirmationKey, true);
    log.errors.clear();
    device->setConfigurationParameter(QCanBusDevice::LoopbackKey, false);
    QCOMPARE(log.errors, QStringList { configurationError(refusal) });
    QCOMPARE(device->configurationParameter(QCanBusDevice::LoopbackKey), QVariant(true));
}

void tst_TransmitConfirmation::confirmedOnceSent_data()
{
    QTest::addColumn<bool>("byPriority");   // the controller sends by identifier, not as written
    QTest::newRow("sent as written") << false;
    QTest::newRow("sent by priority") << true;
}

// Frames the controller holds are written only once it has sent them, and in flight they count
// in framesToWrite(); a controller that sends by priority confirms the frames of its order.
void tst_TransmitConfirmation::confirmedOnceSent()
{
    QFETCH(bool, byPriority);
    REQUIRE_STAND_IN("a controller whose driver echoes, played over rtnetlink");
    EchoController controller;
    QVERIFY(controller.ok);
    auto device = confirmingDevice(QString::fromLatin1(echoBus));
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QCOMPARE(device->configurationParameter(confirmationKey), QVariant(true));
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QCOMPARE(TestBus::stub()->holdTx(echoBus, 1, byPriority ? CANSTUB_TX_BY_PRIORITY : CANSTUB_TX_AS_WRITTEN), 0);

    for (quint32 id : { 0x300u, 0x200u, 0x100u })
        QVERIFY2(device->writeFrame(frameOf(id)), qPrintable(device->errorString()));
    QTest::qWait(50);
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 3);

    QCOMPARE(TestBus::stub()->releaseTx(echoBus, 2), 2L);
    QTRY_COMPARE(confirmed(written), 2);
    QCOMPARE(device->framesToWrite(), 1);
    QCOMPARE(TestBus::stub()->releaseTx(echoBus, -1), 1L);
    QVERIFY(device->waitForFramesWritten(2000));
    QCOMPARE(confirmed(written), 3);
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(log.errors, QStringList());
    // Nothing of it goes to the application, which asked for no frames of its own.
    QTest::qWait(20);
    QCOMPARE(device->framesAvailable(), 0);
}

void tst_TransmitConfirmation::framesNeverSent_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("written");     // frames written, held by the controller
    QTest::addColumn<QString>("error");   // the report; %1 the interface
    QTest::addColumn<int>("boundMs");     // the report comes within this
    QTest::newRow("bus-off") << QStringLiteral("bus-off") << 3 << notSent(3, QStringLiteral("%1 is bus-off")) << 500;
    QTest::newRow("the link taken down by another program")
            << QStringLiteral("down") << 2 << notSent(2, QStringLiteral("%1 went down")) << 500;
    QTest::newRow("the interface gone") << QStringLiteral("gone") << 2 << notSent(2, QStringLiteral("%1 is gone")) << 500;
    // The controller tries it again and again: reported once no frame came back for the bound.
    QTest::newRow("no node acknowledging") << QStringLiteral("no acknowledgement") << 2
                                           << notSent(2, QStringLiteral("no node acknowledged them within 1000 ms"))
                                           << 3000;
    // Given up after one attempt: reported from the controller's error frame, at once.
    QTest::newRow("one-shot, no node acknowledging") << QStringLiteral("one-shot") << 1
                                                     << notSent(1, QStringLiteral("no node acknowledged it")) << 500;
    // The kernel dropped the echo as a full receive buffer drops it: not confirmed, nor
    // taken for sent.
    QTest::newRow("the echo lost") << QStringLiteral("echo lost") << 1
                                   << writeError(QStringLiteral("1 frame was not confirmed: its confirmation was lost, "
                                                                "the receive buffer was full."))
                                   << 3000;
}

// Frames that never go out are reported with a WriteError that says how many and why, and
// are never confirmed; they leave framesToWrite(), and frames written later are confirmed as
// usual.
void tst_TransmitConfirmation::framesNeverSent()
{
    QFETCH(QString, how);
    QFETCH(int, written);
    QFETCH(QString, error);
    QFETCH(int, boundMs);
    REQUIRE_STAND_IN("a controller whose driver echoes, played over rtnetlink");
    EchoController controller;
    QVERIFY(controller.ok);
    auto device = confirmingDevice(QString::fromLatin1(echoBus));
    if (how == QLatin1String("one-shot"))
        device->setConfigurationParameter(SocketCan::ControllerModesKey, int(SocketCan::OneShotMode));
    Log log(device.get());
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QSignalSpy confirmations(device.get(), &QCanBusDevice::framesWritten);
    if (how == QLatin1String("echo lost"))
        QCOMPARE(TestBus::stub()->dropOwnFrames(fd, 1), 0);
    else
        QCOMPARE(TestBus::stub()->holdTx(echoBus, 1, CANSTUB_TX_AS_WRITTEN), 0);
    for (int i = 0; i < written; ++i)
        QVERIFY2(device->writeFrame(frameOf(0x100 + quint32(i))), qPrintable(device->errorString()));

    QElapsedTimer clock;
    clock.start();
    if (how == QLatin1String("bus-off")) {
        QCOMPARE(TestBus::stub()->busOff(echoBus), 0);
    } else if (how == QLatin1String("down")) {
        QVERIFY(setStandInLinkUp(echoIndex, false));
    } else if (how == QLatin1String("gone")) {
        QCOMPARE(TestBus::stub()->removeInterface(echoBus), 0);
    } else if (how == QLatin1String("no acknowledgement")) {
        for (int attempt = 0; attempt < 3; ++attempt)
            QVERIFY(TestBus::stub()->unacknowledged(echoBus, 0) >= 0);
    } else if (how == QLatin1String("one-shot")) {
        QVERIFY(TestBus::stub()->unacknowledged(echoBus, 1) >= 0);
    }
    const QString expected = error.contains(QLatin1String("%1")) ? error.arg(QString::fromLatin1(echoBus)) : error;
    QVERIFY2(QTest::qWaitFor([&] { return log.errors.contains(expected); }, boundMs + 2000),
             qPrintable(log.errors.join(QLatin1String(" | "))));
    qInfo("reported after %lld ms", clock.elapsed());
    QVERIFY2(clock.elapsed() < boundMs, qPrintable(QStringLiteral("%1 ms").arg(clock.elapsed())));
    QCOMPARE(confirmed(confirmations), 0);
    QTest::qWait(50);
    QCOMPARE(log.errors.count(expected), 1);
    if (how == QLatin1String("gone")) {
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
        return;
    }
    QCOMPARE(device->framesToWrite(), 0);

    // What comes after is confirmed as usual.
    if (how != QLatin1String("echo lost"))
        TestBus::stub()->holdTx(echoBus, 0, CANSTUB_TX_AS_WRITTEN);
    if (how == QLatin1String("bus-off"))
        device->resetController();
    else if (how == QLatin1String("down"))
        QVERIFY(setStandInLinkUp(echoIndex, true));
    log.errors.clear();
    QTRY_COMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);
    QVERIFY2(device->writeFrame(frameOf(0x200)), qPrintable(device->errorString()));
    QTRY_COMPARE(confirmed(confirmations), 1);
    // The next record carries the kernel's count of the frames it dropped, the lost echo.
    QCOMPARE(log.errors, how == QLatin1String("echo lost")
                     ? QStringList { QStringLiteral("%1: 1 frames were lost: the receive buffer was full.")
                                             .arg(int(QCanBusDevice::ReadError)) }
                     : QStringList());
}

void tst_TransmitConfirmation::echoesAndErrorFrames_data()
{
    QTest::addColumn<bool>("receiveOwn");
    QTest::addColumn<bool>("errorFrames");   // the application asks for error frames
    QTest::newRow("own frames and error frames not asked for") << false << false;
    QTest::newRow("own frames asked for") << true << false;
    QTest::newRow("error frames asked for") << false << true;
}

// The socket receives its own frames and the error frames of a missing acknowledgement for the
// confirmation; the application gets them only where it asked for them, its own frames marked
// as its own. A frame of another device on the link confirms nothing of this one's.
void tst_TransmitConfirmation::echoesAndErrorFrames()
{
    QFETCH(bool, receiveOwn);
    QFETCH(bool, errorFrames);
    REQUIRE_STAND_IN("a controller whose driver echoes, played over rtnetlink");
    EchoController controller;
    QVERIFY(controller.ok);
    auto device = confirmingDevice(QString::fromLatin1(echoBus), receiveOwn);
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey,
                                      QVariant::fromValue(QCanBusFrame::FrameErrors(errorFrames ? QCanBusFrame::AnyError
                                                                                                : QCanBusFrame::NoError)));
    auto other = TestBus::createDevice(QString::fromLatin1(echoBus));
    Log log(device.get());
    QVERIFY(device->connectDevice() && other->connectDevice());
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QCOMPARE(TestBus::stub()->holdTx(echoBus, 1, CANSTUB_TX_AS_WRITTEN), 0);

    // The other's frame first: sent and echoed, it confirms nothing of the device's.
    QVERIFY(other->writeFrame(frameOf(0x111, 'o')));
    QVERIFY(device->writeFrame(frameOf(0x111, 'd')));
    QVERIFY(TestBus::stub()->unacknowledged(echoBus, 0) >= 0);
    QCOMPARE(TestBus::stub()->releaseTx(echoBus, 1), 1L);
    QTest::qWait(50);
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 1);
    QCOMPARE(TestBus::stub()->releaseTx(echoBus, 1), 1L);
    QTRY_COMPARE(confirmed(written), 1);
    QCOMPARE(log.errors, QStringList());

    QTest::qWait(20);
    int own = 0;
    int errors = 0;
    for (const QCanBusFrame &frame : log.frames) {
        if (frame.frameType() == QCanBusFrame::ErrorFrame) {
            ++errors;
            QVERIFY(frame.error() & QCanBusFrame::MissingAcknowledgmentError);
        } else if (frame.hasLocalEcho()) {
            ++own;
            QCOMPARE(frame.payload(), QByteArray(2, 'd'));
        } else {
            QCOMPARE(frame.payload(), QByteArray(2, 'o'));
        }
    }
    QCOMPARE(own, receiveOwn ? 1 : 0);
    QCOMPARE(errors, errorFrames ? 1 : 0);
}

// Turned off while frames are in flight: they count as written, as the kernel took them.
void tst_TransmitConfirmation::turnedOffWhileInFlight()
{
    REQUIRE_STAND_IN("a controller whose driver echoes, played over rtnetlink");
    EchoController controller;
    QVERIFY(controller.ok);
    auto device = confirmingDevice(QString::fromLatin1(echoBus));
    QVERIFY(device->connectDevice());
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QCOMPARE(TestBus::stub()->holdTx(echoBus, 1, CANSTUB_TX_AS_WRITTEN), 0);
    QVERIFY(device->writeFrame(frameOf(0x100)) && device->writeFrame(frameOf(0x101)));
    QCOMPARE(device->framesToWrite(), 2);
    device->setConfigurationParameter(confirmationKey, false);
    QCOMPARE(device->framesToWrite(), 0);
    QTRY_COMPARE(confirmed(written), 2);
    QVERIFY(device->writeFrame(frameOf(0x102)));
    QTRY_COMPARE(confirmed(written), 3);
}

void tst_TransmitConfirmation::usbAdapterConfirms_data()
{
    QTest::addColumn<bool>("byPriority");
    QTest::newRow("sent as written") << false;
    QTest::newRow("sent by priority") << true;
}

// On the USB adapter (gs_usb echoes once the controller has sent a frame and a node
// acknowledged it): held frames are not confirmed, released they are, after the far channel
// has them; with ReceiveOwnKey and the controller's clock, the echo carries its time of
// transmission, after the write.
void tst_TransmitConfirmation::usbAdapterConfirms()
{
    QFETCH(bool, byPriority);
    REQUIRE_CONTROLLER(guest, TestBus::UsbAdapter);
    const TestBus::Bus pair = TestBus::usbAdapterPair();
    auto device = confirmingDevice(QString::fromLatin1(pair.near), true);
    device->setConfigurationParameter(SocketCan::HardwareTimeStampKey, true);
    Log log(device.get());
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    QCOMPARE(log.errors, QStringList());
    const int farEnd = TestBus::openPeerSocket(pair.far, false);
    QVERIFY(farEnd >= 0);
    const auto closeFarEnd = qScopeGuard([farEnd] { ::close(farEnd); });
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);
    QVERIFY2(guest.usb->hold(0, byPriority), qPrintable(guest.usb->errorString()));

    timeval before = {};
    ::gettimeofday(&before, nullptr);
    for (quint32 id : { 0x300u, 0x200u, 0x100u })
        QVERIFY2(device->writeFrame(frameOf(id)), qPrintable(device->errorString()));
    QTest::qWait(300);
    QCOMPARE(written.size(), 0);
    QCOMPARE(device->framesToWrite(), 3);
    can_frame record;
    QCOMPARE(TestBus::readRecord(farEnd, &record, sizeof(record), 50), -1);

    QCOMPARE(guest.usb->release(0, 1), 1);
    QCOMPARE(TestBus::readRecord(farEnd, &record, sizeof(record), 2000), int(CAN_MTU));
    QCOMPARE(record.can_id, byPriority ? 0x100u : 0x300u);
    QTRY_COMPARE(confirmed(written), 1);
    QCOMPARE(device->framesToWrite(), 2);
    QCOMPARE(guest.usb->release(0, -1), 2);
    QTRY_COMPARE(confirmed(written), 3);
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(log.errors, QStringList());

    // The echoes, own frames of the application's, in the order the controller sent them, each
    // with the controller's time of its transmission.
    QTRY_COMPARE(log.frames.size(), 3);
    const QList<quint32> order = byPriority ? QList<quint32> { 0x100, 0x200, 0x300 } : QList<quint32> { 0x300, 0x200, 0x100 };
    for (int i = 0; i < 3; ++i) {
        const QCanBusFrame &frame = log.frames.at(i);
        QVERIFY(frame.hasLocalEcho());
        QCOMPARE(frame.frameId(), order.at(i));
        const qint64 stampUs = frame.timeStamp().seconds() * 1000000 + frame.timeStamp().microSeconds();
        QVERIFY2(stampUs > qint64(before.tv_sec) * 1000000 + before.tv_usec,
                 "the echo's time is not after the write");
    }
}

void tst_TransmitConfirmation::usbAdapterReportsFramesNotSent_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("error");   // %1 the interface
    QTest::newRow("no node acknowledging") << QStringLiteral("no acknowledgement")
                                           << notSent(3, QStringLiteral("no node acknowledged them within 1000 ms"));
    QTest::newRow("one-shot, no node acknowledging") << QStringLiteral("one-shot")
                                                     << notSent(1, QStringLiteral("no node acknowledged it"));
    QTest::newRow("bus-off") << QStringLiteral("bus-off") << notSent(3, QStringLiteral("%1 is bus-off"));
    QTest::newRow("unplugged") << QStringLiteral("unplugged") << notSent(3, QStringLiteral("%1 is gone"));
}

// On the USB adapter, frames that do not go out are reported, never confirmed: each frame is
// confirmed or reported, and the confirmed ones are those the far channel received.
void tst_TransmitConfirmation::usbAdapterReportsFramesNotSent()
{
    QFETCH(QString, how);
    QFETCH(QString, error);
    REQUIRE_CONTROLLER(guest, TestBus::UsbAdapter);
    const TestBus::Bus pair = TestBus::usbAdapterPair();
    const QString name = QString::fromLatin1(pair.near);
    auto device = confirmingDevice(name);
    if (how == QLatin1String("one-shot"))
        device->setConfigurationParameter(SocketCan::ControllerModesKey, int(SocketCan::OneShotMode));
    Log log(device.get());
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    QCOMPARE(log.errors, QStringList());
    const int farEnd = TestBus::openPeerSocket(pair.far, false);
    QVERIFY(farEnd >= 0);
    const auto closeFarEnd = qScopeGuard([farEnd] { ::close(farEnd); });
    QSignalSpy written(device.get(), &QCanBusDevice::framesWritten);

    if (how == QLatin1String("bus-off") || how == QLatin1String("unplugged"))
        QVERIFY2(guest.usb->hold(0), qPrintable(guest.usb->errorString()));
    else
        QVERIFY2(guest.usb->setAcknowledged(0, false, 20000), qPrintable(guest.usb->errorString()));
    const int count = how == QLatin1String("one-shot") ? 1 : 3;
    for (int i = 0; i < count; ++i)
        QVERIFY2(device->writeFrame(frameOf(0x100 + quint32(i))), qPrintable(device->errorString()));
    QTest::qWait(100);
    if (how == QLatin1String("bus-off"))
        QVERIFY2(guest.usb->setCounters(0, 256, 0), qPrintable(guest.usb->errorString()));
    else if (how == QLatin1String("unplugged"))
        QVERIFY2(guest.usb->unplug(), qPrintable(guest.usb->errorString()));
    const QString expected = error.contains(QLatin1String("%1")) ? error.arg(name) : error;
    QVERIFY2(QTest::qWaitFor([&] { return log.errors.contains(expected); }, 5000),
             qPrintable(log.errors.join(QLatin1String(" | "))));
    QCOMPARE(confirmed(written), 0);
    can_frame record;
    QCOMPARE(TestBus::readRecord(farEnd, &record, sizeof(record), 100), -1);
    if (how == QLatin1String("unplugged")) {
        QVERIFY2(guest.usb->plug(), qPrintable(guest.usb->errorString()));
        return;
    }
    QCOMPARE(device->framesToWrite(), 0);
}

// A burst of 10,000 frames on the USB adapter with confirmation: every frame confirmed, none
// reported, and the far channel gets them all, in order.
void tst_TransmitConfirmation::usbAdapterBurst()
{
    REQUIRE_CONTROLLER(guest, TestBus::UsbAdapter);
    const TestBus::Bus pair = TestBus::usbAdapterPair();
    auto device = confirmingDevice(QString::fromLatin1(pair.near));
    Log log(device.get());
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    const int farEnd = TestBus::openPeerSocket(pair.far, false);
    QVERIFY(farEnd >= 0);
    const auto closeFarEnd = qScopeGuard([farEnd] { ::close(farEnd); });
    const int room = 32 * 1024 * 1024;
    QCOMPARE(::setsockopt(farEnd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    qint64 written = 0;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });

    const quint32 count = 10000;
    quint32 accepted = 0;
    QElapsedTimer clock;
    clock.start();
    // As many as may wait; the rest once the confirmations have made room.
    while (accepted < count) {
        if (device->framesToWrite() >= 4000) {
            QTest::qWait(1);
            continue;
        }
        QVERIFY2(device->writeFrame(sequenceFrame(accepted, 0x321)), qPrintable(device->errorString()));
        ++accepted;
    }
    QVERIFY(QTest::qWaitFor([&] { return written == qint64(count); }, 60000));
    qInfo("%u frames confirmed in %lld ms", count, clock.elapsed());
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(log.errors, QStringList());
    quint32 arrived = 0;
    can_frame record;
    while (arrived < count && TestBus::readRecord(farEnd, &record, sizeof(record), 1000) == CAN_MTU) {
        quint32 sequence = 0;
        std::memcpy(&sequence, record.data, sizeof(sequence));
        QCOMPARE(sequence, arrived);
        ++arrived;
    }
    QCOMPARE(arrived, count);
}

// The SJA1000 pair echoes at its transmit interrupt: each frame confirmed is one can1 received.
void tst_TransmitConfirmation::sja1000Confirms()
{
    REQUIRE_CONTROLLER(guest, TestBus::Sja1000);
    auto device = confirmingDevice(QString::fromLatin1(TestBus::controllerBus));
    Log log(device.get());
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    const int farEnd = TestBus::openPeerSocket(TestBus::peerControllerBus, false);
    QVERIFY(farEnd >= 0);
    const auto closeFarEnd = qScopeGuard([farEnd] { ::close(farEnd); });
    // Room for every frame, read once all are confirmed.
    const int room = 4 * 1024 * 1024;
    QCOMPARE(::setsockopt(farEnd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)), 0);
    qint64 written = 0;
    connect(device.get(), &QCanBusDevice::framesWritten, this, [&written](qint64 n) { written += n; });
    const quint32 count = 500;
    for (quint32 i = 0; i < count; ++i)
        QVERIFY2(device->writeFrame(sequenceFrame(i, 0x321)), qPrintable(device->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return written == qint64(count); }, 20000));
    QCOMPARE(log.errors, QStringList());
    quint32 arrived = 0;
    can_frame record;
    while (TestBus::readRecord(farEnd, &record, sizeof(record), 500) == CAN_MTU)
        ++arrived;
    QCOMPARE(arrived, count);
}

QTEST_GUILESS_MAIN(tst_TransmitConfirmation)
#include "tst_transmitconfirmation.moc"
