// SPDX-License-Identifier: MIT
// The modes of a CAN controller through the plugin's SocketCan::ControllerModesKey: on the
// guest's SJA1000 can0, its SLCAN adapter (listen-only alone, told to the adapter as "L"
// instead of "O" when the link comes up) and its USB adapter's gs_usb channel (the flags of
// its start request, its termination requests), checked against `ip -details -json link`
// and the adapters' own counts; put back at disconnect; a listen-only controller hears its
// peer and the device refuses to send. What a mask must be, and that vcan has no modes but
// none, shows on both tiers.

#include "devicelog.h"
#include "warninglog.h"
#include "frameworkdevice.h"
#include "guestcontrollers.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "slcanadapter.h"
#include "testbus.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qdatetime.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qprocess.h>
#include <QtTest/qtest.h>

#include <linux/can.h>
#include <linux/can/netlink.h>

#include <cerrno>
#include <memory>

Q_DECLARE_METATYPE(QCanBusDevice::CanBusStatus)

namespace {

using TestBus::Sja1000;
using TestBus::Slcan;
using TestBus::UsbAdapter;

const SocketCanQt::ConfigurationKey modesKey = SocketCan::ControllerModesKey;

// What ip is told to make a controller listen-only, as another program does.
const QStringList ipListenOnly = { QStringLiteral("listen-only"), QStringLiteral("on") };

using TestBus::Log;

QString configurationError(const QString &text)
{
    return QStringLiteral("%1: %2").arg(int(QCanBusDevice::ConfigurationError)).arg(text);
}

QString notAMask(const QString &text)
{
    return QStringLiteral("Cannot set controller modes: %1 is not a mask of controller modes.").arg(text);
}

QString unsupported(const QString &interfaceName, const QString &mode)
{
    return QStringLiteral("Cannot set controller modes: %1 does not support %2.").arg(interfaceName, mode);
}

QString applyWarning(const QVariant &value)
{
    return QStringLiteral("Cannot apply parameter: %1 with value: %2.").arg(int(modesKey)).arg(value.toString());
}

const struct {
    unsigned mode;
    const char *name;     // in the device's refusal
    const char *ipMode;   // in ip's ctrlmode list; null for termination and restart
    quint32 startFlag;    // in the USB adapter's start request
} modes[] = {
    { SocketCan::ListenOnlyMode, "listen-only mode", "LISTEN-ONLY", 0x1 },
    { SocketCan::LoopbackMode, "loopback mode", "LOOPBACK", 0x2 },
    { SocketCan::OneShotMode, "one-shot mode", "ONE-SHOT", 0x8 },
    { SocketCan::TerminationMode, "bus termination", nullptr, 0 },
    { SocketCan::AutoRestartMode, "automatic restart from bus-off", nullptr, 0 },
};

// The guest's USB adapter starts its channels with CAN FD and hardware time stamps.
constexpr quint32 usbStartFlags = 0x110;

// The modes as ip shows them, as the mask.
unsigned ipModes(const TestBus::ControllerModes &link)
{
    unsigned mask = 0;
    for (const auto &mode : modes) {
        if (mode.ipMode && link.ctrlModes.contains(QLatin1String(mode.ipMode)))
            mask |= mode.mode;
    }
    if (link.termination != 0)
        mask |= SocketCan::TerminationMode;
    if (link.restartMs != 0)
        mask |= SocketCan::AutoRestartMode;
    return mask;
}

// The first data frame of that identifier in the log, waiting at most timeoutMs for it.
QCanBusFrame frameOf(const Log &log, quint32 id, int timeoutMs = 5000)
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
    }, timeoutMs);
    return found;
}

// The stand-in's CAN controller of the tests that show what two devices do to one controller:
// an SJA1000 at 500 kbit/s, up, in no modes.
const char *const standInController = "can7";

// Declared on the stand-in while this lives; nothing on a real kernel.
class StandInController
{
public:
    StandInController()
        : declared(TestBus::onStandIn() && TestBus::stub()->addInterface(standInController, 77, CAN_MTU, 1) == 0
                   && TestBus::stub()->setController(standInController, CAN_STATE_ERROR_ACTIVE, 500000, 1) == 0)
    {
    }
    ~StandInController()
    {
        if (declared)
            TestBus::stub()->removeInterface(standInController);
    }
    StandInController(const StandInController &) = delete;
    StandInController &operator=(const StandInController &) = delete;
    const bool declared;
};

// The controller's modes as the kernel reports them: ip's in the guest, and on the stand-in
// what a device that asks for none reads back.
unsigned modesNow(const QString &name)
{
    if (!TestBus::onStandIn())
        return ipModes(TestBus::controllerModes(name));
    auto observer = TestBus::createDevice(name);
    if (!observer->connectDevice())
        return ~0u;
    return observer->configurationParameter(modesKey).toUInt();
}

QString maskText(unsigned mask)
{
    return QStringLiteral("0x%1").arg(mask, 0, 16);
}

// A device of another application, tests/support/deviceholder.cpp, driven on its standard
// input: the other program on the same controller, and an application that ends.
class OtherApplication
{
public:
    explicit OtherApplication(const QString &interfaceName)
    {
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(SOCKETCAN_DEVICE_HOLDER), { interfaceName });
        started = process.waitForStarted(10000) && nextReply() == QLatin1String("ready");
    }
    ~OtherApplication()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(20000))
            process.kill();
        process.waitForFinished(5000);
    }
    OtherApplication(const OtherApplication &) = delete;
    OtherApplication &operator=(const OtherApplication &) = delete;

    bool isStarted() const { return started; }
    // Its answer to the command; the errors its device reported meanwhile go to errors.
    QString command(const QByteArray &line)
    {
        process.write(line + '\n');
        return nextReply();
    }
    // Ends it as an application returns from main; true when it exited with 0.
    bool exit()
    {
        process.write("exit\n");
        process.closeWriteChannel();
        return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit
                && process.exitCode() == 0;
    }

    // As TestBus::Log has them: "code: text".
    QStringList errors;

private:
    QString nextReply()
    {
        for (;;) {
            while (!process.canReadLine()) {
                if (!process.waitForReadyRead(20000))
                    return QString();
            }
            const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
            if (!line.startsWith(QLatin1String("error ")))
                return line;
            errors << line.mid(6);
        }
    }

    QProcess process;
    bool started = false;
};

// One of two devices on one controller: in this process, or another application's.
// Runs this application's event loop until no event is left.
void settleEvents()
{
    QAbstractEventDispatcher *dispatcher = QCoreApplication::eventDispatcher();
    for (int turn = 0; turn < 100 && dispatcher->processEvents(QEventLoop::AllEvents); ++turn) {
    }
}

class Party
{
public:
    Party(const char *label, const QString &interfaceName, bool otherProcess) : label(QString::fromLatin1(label))
    {
        if (otherProcess) {
            other.reset(new OtherApplication(interfaceName));
        } else {
            device = TestBus::createDevice(interfaceName);
            log.reset(new Log(device.get()));
        }
    }
    bool isValid() const { return other ? other->isStarted() : bool(device); }
    void ask(const QVariant &mask)
    {
        asked = mask;
        if (other)
            other->command("modes " + QByteArray::number(mask.toInt()));
        else
            device->setConfigurationParameter(modesKey, mask);
    }
    bool connectDevice()
    {
        connected = other ? other->command("connect") == QLatin1String("connected") : device->connectDevice();
        return connected;
    }
    void disconnectDevice()
    {
        connected = false;
        if (other)
            other->command("disconnect");
        else
            device->disconnectDevice();
    }
    bool writeFrame()
    {
        return other ? other->command("write") == QLatin1String("written")
                     : device->writeFrame(QCanBusFrame(0x321, QByteArray("x")));
    }
    // Its application has run until no event is left.
    void settle()
    {
        if (other)
            other->command("settle");
        else
            settleEvents();
    }
    QStringList errors()
    {
        if (!other)
            return log->errors;
        // Any error reported before it is printed before the answer.
        other->command("read");
        return other->errors;
    }

    const QString label;
    // The mask it asked for; invalid where it asked for none.
    QVariant asked;
    bool connected = false;
    // Its request was refused: it holds no modes.
    bool refused = false;

private:
    std::unique_ptr<OtherApplication> other;
    std::unique_ptr<QCanBusDevice> device;
    std::unique_ptr<Log> log;
};

// The controller at the far end of KIND's bus, connected, with what it hears: can1 for can0,
// the USB adapter's other channel for its first; none for slcan, whose adapter is the far end.
struct Peer
{
    explicit Peer(int kind)
    {
        if (kind == Slcan)
            return;
        device = TestBus::createDevice(QString::fromLatin1(kind == UsbAdapter ? TestBus::usbAdapterPair().far
                                                                              : TestBus::peerControllerBus));
        if (device->connectDevice())
            log.reset(new Log(device.get()));
    }
    std::unique_ptr<QCanBusDevice> device;
    std::unique_ptr<Log> log;
};

// What must hold for a connected device that asked for modes, beside another device of this
// plugin and no other program: the controller is in them, and the device was told nothing (a
// device is told where another program, such as ip, changed them: heldListenOnlyTurnedOff).
// Empty, or what does not hold.
QString modesHeld(Party &party, const QString &name)
{
    if (!party.connected || !party.asked.isValid() || party.refused)
        return QString();
    const unsigned asked = party.asked.toUInt();
    const unsigned controller = modesNow(name);
    const QStringList errors = party.errors();
    if (controller == asked && errors.isEmpty())
        return QString();
    QString what = QStringLiteral("%1 asked for %2, %3 is in %4").arg(party.label, maskText(asked), name,
                                                                    maskText(controller));
    if (!errors.isEmpty())
        what += QStringLiteral(", and %1 was told: %2").arg(party.label, errors.join(QLatin1String("; ")));
    if ((asked & SocketCan::ListenOnlyMode) && !(controller & SocketCan::ListenOnlyMode) && party.writeFrame())
        what += QStringLiteral(", and %1 wrote a frame onto the bus").arg(party.label);
    return what;
}

// A refusal that says why: a configuration error that names the controller and a mode that
// cannot hold for both; empty when there is none among the errors.
QString refusalOf(const QStringList &errors, const QString &name, unsigned differing)
{
    static const char *const words[] = { "listen-only", "loopback", "one-shot", "termination", "restart" };
    for (const QString &error : errors) {
        if (!error.startsWith(QStringLiteral("%1: ").arg(int(QCanBusDevice::ConfigurationError))) || !error.contains(name))
            continue;
        for (int bit = 0; bit < 5; ++bit) {
            if ((differing & (1u << bit)) && error.contains(QLatin1String(words[bit]), Qt::CaseInsensitive))
                return error;
        }
    }
    return QString();
}

} // namespace

class tst_ControllerModes : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void maskValues_data();
    void maskValues();
    void refusedMask_data();
    void refusedMask();
    void noModesOnVcan_data();
    void noModesOnVcan();
    void changeMode_data();
    void changeMode();
    void turnedOff_data();
    void turnedOff();
    void readBack_data();
    void readBack();
    void followsTheController_data();
    void followsTheController();
    void withoutPrivilege_data();
    void withoutPrivilege();
    void withBitRate_data();
    void withBitRate();
    void listenOnly_data();
    void listenOnly();
    void heldListenOnlyTurnedOff_data();
    void heldListenOnlyTurnedOff();
    void automaticRestartOfStandInController_data();
    void automaticRestartOfStandInController();
    void changedTwice_data();
    void changedTwice();
    void putBackOnLinkDown_data();
    void putBackOnLinkDown();
    void otherLinkChanged_data();
    void otherLinkChanged();
    void twoDevices_data();
    void twoDevices();
    void onALinkThatIsDown_data();
    void onALinkThatIsDown();
    void putBackAtExit_data();
    void putBackAtExit();

private:
    // A device on the controller, with CAN FD on the USB adapter, whose channels run it.
    std::unique_ptr<QCanBusDevice> createDevice(int kind) const
    {
        auto device = TestBus::createDevice(guest.name(kind));
        if (kind == UsbAdapter)
            device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
        return device;
    }
    void takeAdapterRecords()
    {
        if (guest.slcan)
            guest.slcan->takeCommands();
        if (guest.usb)
            guest.usb->takeRequests();
    }

    TestBus::GuestControllers guest;
    bool changesControllers = false;
};

void tst_ControllerModes::initTestCase()
{
    TestBus::initTier();
    const QString error = guest.open();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Every controller in none of the modes, at the guest's rates and up, after a test that may
// have changed them.
void tst_ControllerModes::cleanup()
{
    if (!guest.slcan || !changesControllers)
        return;
    changesControllers = false;
    for (const QString &name : guest.names()) {
        const TestBus::ControllerModes link = TestBus::controllerModes(name);
        QStringList off;
        for (const auto &mode : modes) {
            if (mode.ipMode && link.ctrlModes.contains(QLatin1String(mode.ipMode)))
                off << QString::fromLatin1(mode.ipMode).toLower() << QStringLiteral("off");
        }
        if (link.restartMs != 0)
            off << QStringLiteral("restart-ms") << QStringLiteral("0");
        if (link.termination != 0)
            off << QStringLiteral("termination") << QStringLiteral("0");
        if (!off.isEmpty())
            QVERIFY(TestBus::setControllerModes(name, off));
    }
    guest.restore();
}

// The mask as the other integer keys take it: stored as given, connected or not (on vcan,
// where 0 is all it can be while connected).
void tst_ControllerModes::maskValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("int 0") << QVariant(0);
    QTest::newRow("int 0x1f") << QVariant(0x1f);
    QTest::newRow("unsigned 17") << QVariant(17u);
    QTest::newRow("long long 1") << QVariant(qlonglong(1));
    QTest::newRow("JSON's double 8") << QVariant(8.0);
    QTest::newRow("decimal text") << QVariant(QStringLiteral("16"));
    QTest::newRow("0x text") << QVariant(QStringLiteral("0x1F"));
    QTest::newRow("bytes 0x01") << QVariant(QByteArray("0x01"));
    QTest::newRow("text with blanks") << QVariant(QStringLiteral(" 3 "));
}

void tst_ControllerModes::maskValues()
{
    QFETCH(QVariant, value);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    Log log(device.get());
    device->setConfigurationParameter(modesKey, value);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(device->configurationParameter(modesKey), value);

    // Connected, vcan takes the same forms of 0.
    device->setConfigurationParameter(modesKey, 0);
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList());
    const QVariant zero = value.userType() == QMetaType::QString ? QVariant(QStringLiteral("0x0"))
                        : value.userType() == QMetaType::QByteArray ? QVariant(QByteArray("0"))
                        : value.userType() == QMetaType::Double ? QVariant(0.0)
                                                                 : QVariant(0u);
    device->setConfigurationParameter(modesKey, zero);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(device->configurationParameter(modesKey), zero);
}

// Anything but a mask of the five modes is refused when set, connected or not, and the
// store keeps what it had.
void tst_ControllerModes::refusedMask_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("bit above the modes") << QVariant(0x20) << QStringLiteral("32");
    QTest::newRow("all bits") << QVariant(-1) << QStringLiteral("-1");
    QTest::newRow("unsigned beyond 32 bits") << QVariant(qulonglong(1) << 32) << QStringLiteral("4294967296");
    QTest::newRow("fraction") << QVariant(1.5) << QStringLiteral("1.5");
    QTest::newRow("negative double") << QVariant(-1.0) << QStringLiteral("-1");
    QTest::newRow("not a number") << QVariant(qQNaN()) << QStringLiteral("nan");
    QTest::newRow("bool") << QVariant(true) << QStringLiteral("true");
    QTest::newRow("words") << QVariant(QStringLiteral("listen-only")) << QStringLiteral("listen-only");
    QTest::newRow("sign") << QVariant(QStringLiteral("+1")) << QStringLiteral("+1");
    QTest::newRow("0x alone") << QVariant(QStringLiteral("0x")) << QStringLiteral("0x");
    QTest::newRow("0x100") << QVariant(QStringLiteral("0x100")) << QStringLiteral("0x100");
    QTest::newRow("empty text") << QVariant(QString()) << QStringLiteral("QString");
    QTest::newRow("list") << QVariant(QStringList { QStringLiteral("1"), QStringLiteral("2") }) << QStringLiteral("QStringList");
}

void tst_ControllerModes::refusedMask()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(modesKey, 0);
    for (bool connected : { false, true }) {
        if (connected)
            QVERIFY(device->connectDevice());
        Log log(device.get());
        device->setConfigurationParameter(modesKey, value);
        QCOMPARE(log.errors, QStringList { configurationError(notAMask(text)) });
        QCOMPARE(device->configurationParameter(modesKey), QVariant(0));
    }
}

// A link that is no CAN controller has no modes: each is refused, named with the
// interface, at connect (it stays stored, as any key the socket refuses) and while connected
// (not stored). A device that set none reads none back.
void tst_ControllerModes::noModesOnVcan_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("name");
    for (const auto &mode : modes)
        QTest::newRow(mode.name) << int(mode.mode) << QString::fromLatin1(mode.name);
}

void tst_ControllerModes::noModesOnVcan()
{
    QFETCH(int, mode);
    QFETCH(QString, name);
    const QString vcan = QString::fromLatin1(TestBus::fdBus);
    auto device = TestBus::createDevice(vcan);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QCOMPARE(device->configurationParameter(modesKey), QVariant());
    device->setConfigurationParameter(modesKey, mode | SocketCan::ListenOnlyMode);
    const QString refusal = configurationError(unsupported(vcan, QStringLiteral("listen-only mode")));
    QCOMPARE(log.errors, QStringList { refusal });
    QCOMPARE(device->configurationParameter(modesKey), QVariant());
    device->disconnectDevice();

    device->setConfigurationParameter(modesKey, mode);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(applyWarning(mode)));
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors.size(), 2);
    QCOMPARE(log.errors.last(), configurationError(unsupported(vcan, name)));
    QCOMPARE(device->configurationParameter(modesKey), QVariant(mode));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    device->setConfigurationParameter(modesKey, 0);
    QCOMPARE(log.errors.size(), 2);
    QCOMPARE(device->configurationParameter(modesKey), QVariant(0));
}

// Each mode on each controller, as root, at connect or while connected: on where the
// controller has it, refused where it has not (the link untouched: no down and up, nothing
// to the adapter), read back, and put back at disconnect.
void tst_ControllerModes::changeMode_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("whileConnected");
    QTest::addColumn<QString>("refusal"); // the mode's name in the refusal; empty: supported
    const struct {
        int kind;
        const char *name;
        unsigned supported;
    } controllers[] = {
        { Sja1000, "can0", SocketCan::ListenOnlyMode | SocketCan::LoopbackMode | SocketCan::OneShotMode
                                   | SocketCan::AutoRestartMode },
        { Slcan, "slcan", SocketCan::ListenOnlyMode },
        { UsbAdapter, "usb", SocketCan::ListenOnlyMode | SocketCan::LoopbackMode | SocketCan::OneShotMode
                                     | SocketCan::TerminationMode },
    };
    for (const auto &c : controllers) {
        for (const auto &mode : modes) {
            const bool supported = c.supported & mode.mode;
            QTest::addRow("%s, %s", c.name, mode.name) << c.kind << int(mode.mode) << false
                                                      << (supported ? QString() : QString::fromLatin1(mode.name));
        }
        QTest::addRow("%s, listen-only mode while connected", c.name)
                << c.kind << int(SocketCan::ListenOnlyMode) << true << QString();
    }
    QTest::newRow("slcan, loopback mode while connected") << int(Slcan) << int(SocketCan::LoopbackMode) << true
                                                          << QStringLiteral("loopback mode");
}

void tst_ControllerModes::changeMode()
{
    QFETCH(int, kind);
    QFETCH(int, mode);
    QFETCH(bool, whileConnected);
    QFETCH(QString, refusal);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    const bool supported = refusal.isEmpty();
    takeAdapterRecords();

    auto device = createDevice(kind);
    Log log(device.get());
    if (whileConnected) {
        QVERIFY(device->connectDevice());
        takeAdapterRecords();
        device->setConfigurationParameter(modesKey, mode);
    } else {
        device->setConfigurationParameter(modesKey, mode);
        if (!supported)
            QTest::ignoreMessage(QtWarningMsg, qPrintable(applyWarning(mode)));
        QVERIFY(device->connectDevice());
    }
    QCOMPARE(log.errors, supported ? QStringList() : QStringList { configurationError(unsupported(name, refusal)) });
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    const TestBus::ControllerModes link = TestBus::controllerModes(name);
    QCOMPARE(ipModes(link), supported ? unsigned(mode) : 0u);
    QVERIFY(link.up);
    if (mode == SocketCan::TerminationMode && supported)
        QCOMPARE(link.termination, 120);
    if (mode == SocketCan::AutoRestartMode && supported)
        QCOMPARE(link.restartMs, 100);
    // Stored when the controller took it, and at connect in any case, as any key; a refusal
    // while connected leaves the controller's reading.
    QCOMPARE(device->configurationParameter(modesKey), QVariant(supported || !whileConnected ? mode : 0));

    quint32 startFlags = usbStartFlags;
    for (const auto &m : modes) {
        if (supported && (mode & m.mode))
            startFlags |= m.startFlag;
    }
    if (kind == Slcan) {
        const QList<QByteArray> commands = guest.slcan->takeCommands();
        QCOMPARE(commands, supported ? (QList<QByteArray> { "C", "C", "S6", "L" }) : QList<QByteArray>());
        QCOMPARE(guest.slcan->mode().mode, supported ? QByteArray("listen-only") : QByteArray("open"));
    }
    if (kind == UsbAdapter) {
        // The termination is switched with the link up; every other mode takes one down and up.
        const QList<QByteArray> requests = guest.usb->takeRequests();
        const bool cycle = supported && mode != SocketCan::TerminationMode;
        QCOMPARE(requests.count("mode 0 reset 0x0"), cycle ? 1 : 0);
        const GsUsbAdapter::ChannelMode channel = guest.usb->mode(0);
        QCOMPARE(channel.flags, qint64(startFlags));
        QCOMPARE(channel.termination, supported && mode == SocketCan::TerminationMode);
        if (supported && mode == SocketCan::TerminationMode)
            QCOMPARE(requests, QList<QByteArray> { "set-termination 0 1" });
    }

    // Put back as the controller was; nothing to put back after a refusal.
    device->disconnectDevice();
    QCOMPARE(log.errors.size(), supported ? 0 : 1);
    const TestBus::ControllerModes after = TestBus::controllerModes(name);
    QCOMPARE(ipModes(after), 0u);
    QVERIFY(after.up);
    if (kind == Slcan) {
        QCOMPARE(guest.slcan->takeCommands(), supported ? (QList<QByteArray> { "C", "C", "S6", "O" }) : QList<QByteArray>());
        QCOMPARE(guest.slcan->mode().mode, QByteArray("open"));
    }
    if (kind == UsbAdapter) {
        QCOMPARE(guest.usb->mode(0).flags, qint64(usbStartFlags));
        QCOMPARE(guest.usb->mode(0).termination, false);
    }
    // The application's value is its own: it stays with the unconnected device.
    QCOMPARE(device->configurationParameter(modesKey), QVariant(supported || !whileConnected ? mode : QVariant()));
}

// The modes another program turned on, each that the controller has, turned off by a device
// that asks for none, at connect and while connected, in one down and up; on again at
// disconnect.
void tst_ControllerModes::turnedOff_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("whileConnected");
    for (const auto &c : TestBus::controllerRows) {
        QTest::addRow("%s, at connect", c.name) << int(c.kind) << false;
        QTest::addRow("%s, while connected", c.name) << int(c.kind) << true;
    }
}

void tst_ControllerModes::turnedOff()
{
    QFETCH(int, kind);
    QFETCH(bool, whileConnected);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    const QStringList loopbackAndOneShot = { QStringLiteral("loopback"), QStringLiteral("on"),
                                             QStringLiteral("one-shot"), QStringLiteral("on") };
    QStringList byIp = ipListenOnly;
    unsigned on = SocketCan::ListenOnlyMode;
    if (kind == Sja1000) {
        byIp << loopbackAndOneShot << QStringLiteral("restart-ms") << QStringLiteral("100");
        on |= SocketCan::LoopbackMode | SocketCan::OneShotMode | SocketCan::AutoRestartMode;
    } else if (kind == UsbAdapter) {
        byIp << loopbackAndOneShot << QStringLiteral("termination") << QStringLiteral("120");
        on |= SocketCan::LoopbackMode | SocketCan::OneShotMode | SocketCan::TerminationMode;
    }
    QVERIFY(TestBus::setControllerModes(name, byIp));
    QCOMPARE(ipModes(TestBus::controllerModes(name)), on);
    // gs_usb asks the adapter for loopback alone where listen-only is on as well.
    const qint64 startFlags = guest.usb ? guest.usb->mode(0).flags : 0;
    takeAdapterRecords();

    auto device = createDevice(kind);
    Log log(device.get());
    if (whileConnected) {
        QVERIFY(device->connectDevice());
        QCOMPARE(device->configurationParameter(modesKey), QVariant(int(on)));
        takeAdapterRecords();
    }
    device->setConfigurationParameter(modesKey, 0);
    if (!whileConnected)
        QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList());
    const TestBus::ControllerModes link = TestBus::controllerModes(name);
    QCOMPARE(ipModes(link), 0u);
    QVERIFY(link.up);
    QCOMPARE(device->configurationParameter(modesKey), QVariant(0));
    QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray("x"))), qPrintable(device->errorString()));
    if (kind == Slcan) {
        QCOMPARE(guest.slcan->takeCommands(), (QList<QByteArray> { "C", "C", "S6", "O" }));
        QCOMPARE(guest.slcan->mode().mode, QByteArray("open"));
    }
    if (kind == UsbAdapter) {
        QCOMPARE(guest.usb->takeRequests().count("mode 0 reset 0x0"), 1);
        QCOMPARE(guest.usb->mode(0).flags, qint64(usbStartFlags));
        QCOMPARE(guest.usb->mode(0).termination, false);
    }

    device->disconnectDevice();
    QCOMPARE(log.errors, QStringList());
    const TestBus::ControllerModes after = TestBus::controllerModes(name);
    QCOMPARE(ipModes(after), on);
    QVERIFY(after.up);
    if (kind == Sja1000)
        QCOMPARE(after.restartMs, 100);
    if (kind == Slcan) {
        QCOMPARE(guest.slcan->takeCommands(), (QList<QByteArray> { "C", "C", "S6", "L" }));
        QCOMPARE(guest.slcan->mode().mode, QByteArray("listen-only"));
    }
    if (kind == UsbAdapter) {
        QCOMPARE(guest.usb->mode(0).flags, startFlags);
        QVERIFY(startFlags != qint64(usbStartFlags));
        QCOMPARE(guest.usb->mode(0).termination, true);
    }
}

// A device that set no modes reads the controller's back while connected (a controller
// that ip made listen-only: its writes are refused), and leaves them as they are.
void tst_ControllerModes::readBack_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("listenOnly");
    QTest::newRow("can0") << int(Sja1000) << false;
    QTest::newRow("can0, made listen-only by ip") << int(Sja1000) << true;
    QTest::newRow("slcan") << int(Slcan) << false;
    QTest::newRow("slcan, made listen-only by ip") << int(Slcan) << true;
    QTest::newRow("usb") << int(UsbAdapter) << false;
    QTest::newRow("usb, made listen-only by ip") << int(UsbAdapter) << true;
}

void tst_ControllerModes::readBack()
{
    QFETCH(int, kind);
    QFETCH(bool, listenOnly);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    if (listenOnly)
        QVERIFY(TestBus::setControllerModes(name, ipListenOnly));
    takeAdapterRecords();
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    const auto unconnectedKeys = device->configurationKeys();
    for (int round = 0; round < 2; ++round) {
        QVERIFY(device->connectDevice());
        QCOMPARE(device->configurationParameter(modesKey), QVariant(listenOnly ? int(SocketCan::ListenOnlyMode) : 0));
        QVERIFY(device->configurationKeys().contains(modesKey));
        QCOMPARE(device->writeFrame(QCanBusFrame(0x321, QByteArray("x"))), !listenOnly);
        device->disconnectDevice();
        QCOMPARE(device->configurationParameter(modesKey), QVariant());
        QCOMPARE(device->configurationKeys(), unconnectedKeys);
    }
    QCOMPARE(log.errors.size(), listenOnly ? 2 : 0);
    QCOMPARE(ipModes(TestBus::controllerModes(name)), listenOnly ? unsigned(SocketCan::ListenOnlyMode) : 0u);
    if (kind == Slcan)
        QCOMPARE(guest.slcan->takeCommands(), QList<QByteArray>());
    if (kind == UsbAdapter)
        QCOMPARE(guest.usb->takeRequests().count("mode 0 reset 0x0"), 0);
}

// While connected, the modes read back follow the controller as another program changes
// them, and so does the refusal to write; a device that set the key keeps its own value.
void tst_ControllerModes::followsTheController_data()
{
    TestBus::addControllerRows();
}

void tst_ControllerModes::followsTheController()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    auto device = TestBus::createDevice(name);
    auto ownValue = TestBus::createDevice(name);
    ownValue->setConfigurationParameter(modesKey, QStringLiteral("0x0"));
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QVERIFY(ownValue->connectDevice());
    QCOMPARE(device->configurationParameter(modesKey), QVariant(0));

    QVERIFY(TestBus::setControllerModes(name, ipListenOnly));
    QTRY_COMPARE_WITH_TIMEOUT(device->configurationParameter(modesKey), QVariant(int(SocketCan::ListenOnlyMode)), 5000);
    QVERIFY(!device->writeFrame(QCanBusFrame(0x321, QByteArray("x"))));
    QCOMPARE(log.errors, QStringList { QStringLiteral("%1: Cannot write the frame: %2 is in listen-only mode.")
                                               .arg(int(QCanBusDevice::WriteError)).arg(name) });
    QCOMPARE(ownValue->configurationParameter(modesKey), QVariant(QStringLiteral("0x0")));
    QVERIFY(!ownValue->writeFrame(QCanBusFrame(0x321, QByteArray("x"))));

    QVERIFY(TestBus::setControllerModes(name, { QStringLiteral("listen-only"), QStringLiteral("off") }));
    QTRY_COMPARE_WITH_TIMEOUT(device->configurationParameter(modesKey), QVariant(0), 5000);
    // The down and up left "Network is down" pending on the sockets until their event loop ran.
    QTest::qWait(200);
    QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray("x"))), qPrintable(device->errorString()));
    QVERIFY2(ownValue->writeFrame(QCanBusFrame(0x321, QByteArray("x"))), qPrintable(ownValue->errorString()));
    QCOMPARE(log.errors.size(), 1);
}

// A change needs CAP_NET_ADMIN; the modes the controller has already need nothing, at
// connect and while connected. Refused, the link is untouched.
void tst_ControllerModes::withoutPrivilege_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("listenOnlyByIp"); // the controller made listen-only by ip first
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("whileConnected");
    QTest::addColumn<QString>("error");
    const QString eperm = qt_error_string(EPERM);
    const int listenOnly = SocketCan::ListenOnlyMode;
    for (const auto &c : TestBus::controllerRows) {
        const int kind = c.kind;
        QTest::addRow("%s, none at connect", c.name) << kind << false << 0 << false << QString();
        QTest::addRow("%s, none while connected", c.name) << kind << false << 0 << true << QString();
        QTest::addRow("%s, listen-only while connected", c.name) << kind << false << listenOnly << true << eperm;
        QTest::addRow("%s, listen-only at connect", c.name) << kind << false << listenOnly << false << eperm;
        QTest::addRow("%s, listen-only already, at connect", c.name) << kind << true << listenOnly << false << QString();
        QTest::addRow("%s, listen-only already, while connected", c.name)
                << kind << true << listenOnly << true << QString();
        QTest::addRow("%s, none on a listen-only one", c.name) << kind << true << 0 << false << eperm;
    }
    QTest::newRow("can0, automatic restart while connected")
            << int(Sja1000) << false << int(SocketCan::AutoRestartMode) << true << eperm;
}

void tst_ControllerModes::withoutPrivilege()
{
    QFETCH(int, kind);
    QFETCH(bool, listenOnlyByIp);
    QFETCH(int, mode);
    QFETCH(bool, whileConnected);
    QFETCH(QString, error);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    if (listenOnlyByIp)
        QVERIFY(TestBus::setControllerModes(name, ipListenOnly));
    takeAdapterRecords();
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        if (whileConnected) {
            QVERIFY(device->connectDevice());
            device->setConfigurationParameter(modesKey, mode);
        } else {
            device->setConfigurationParameter(modesKey, mode);
            if (!error.isEmpty())
                QTest::ignoreMessage(QtWarningMsg, qPrintable(applyWarning(mode)));
            QVERIFY(device->connectDevice());
        }
        QCOMPARE(log.errors, error.isEmpty() ? QStringList() : QStringList { configurationError(error) });
        QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
        QCOMPARE(device->configurationParameter(modesKey), QVariant(error.isEmpty() || !whileConnected ? mode : 0));
        device->disconnectDevice();
    }
    const TestBus::ControllerModes link = TestBus::controllerModes(name);
    QCOMPARE(ipModes(link), listenOnlyByIp ? unsigned(SocketCan::ListenOnlyMode) : 0u);
    QVERIFY(link.up);
    if (kind == Slcan)
        QCOMPARE(guest.slcan->takeCommands(), QList<QByteArray>());
    if (kind == UsbAdapter)
        QCOMPARE(guest.usb->takeRequests().count("mode 0 reset 0x0"), 0);
}

// Modes and bit rates set before connect go to the controller in one down and up; at
// disconnect the modes are put back and the rates stay.
void tst_ControllerModes::withBitRate_data()
{
    TestBus::addControllerRows();
}

void tst_ControllerModes::withBitRate()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    takeAdapterRecords();
    auto device = TestBus::createDevice(name);
    Log log(device.get());
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 250000);
    if (kind == UsbAdapter) {
        device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
        device->setConfigurationParameter(QCanBusDevice::DataBitRateKey, 1000000);
    }
    device->setConfigurationParameter(modesKey, int(SocketCan::ListenOnlyMode));
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(TestBus::bitTiming(name).bitRate, qint64(250000));
    QCOMPARE(ipModes(TestBus::controllerModes(name)), unsigned(SocketCan::ListenOnlyMode));
    if (kind == Slcan)
        QCOMPARE(guest.slcan->takeCommands(), (QList<QByteArray> { "C", "C", "S5", "L" }));
    if (kind == UsbAdapter) {
        const QList<QByteArray> requests = guest.usb->takeRequests();
        QCOMPARE(requests.count("mode 0 reset 0x0"), 1);
        QCOMPARE(requests.count("mode 0 start 0x111"), 1);
        QCOMPARE(TestBus::bitTiming(name).dataBitRate, qint64(1000000));
    }

    device->disconnectDevice();
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(ipModes(TestBus::controllerModes(name)), 0u);
    QCOMPARE(TestBus::bitTiming(name).bitRate, qint64(250000));
    if (kind == Slcan)
        QCOMPARE(guest.slcan->takeCommands(), (QList<QByteArray> { "C", "C", "S5", "O" }));
}

// A listen-only controller hears its peer, frames with their reception times, and keeps its
// bus status; the device refuses to send, and nothing reaches the bus: the peer hears
// nothing, the kernel dropped nothing, the adapters got nothing.
void tst_ControllerModes::listenOnly_data()
{
    TestBus::addControllerRows();
}

void tst_ControllerModes::listenOnly()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    auto device = createDevice(kind);
    device->setConfigurationParameter(modesKey, int(SocketCan::ListenOnlyMode));
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList());

    const Peer peer(kind);
    QVERIFY(kind == Slcan || peer.log);

    // The peer's frame arrives, stamped with its reception time.
    const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
    if (kind == Slcan)
        QVERIFY2(guest.slcan->send("t1232AABB"), qPrintable(guest.slcan->errorString()));
    else
        QVERIFY2(peer.device->writeFrame(QCanBusFrame(0x123, QByteArray::fromHex("aabb"))), qPrintable(peer.device->errorString()));
    const QCanBusFrame heard = frameOf(log, 0x123);
    QCOMPARE(heard.payload(), QByteArray::fromHex("aabb"));
    const qint64 stampMs = heard.timeStamp().seconds() * 1000 + heard.timeStamp().microSeconds() / 1000;
    QVERIFY2(stampMs >= sentAt - 1000 && stampMs <= QDateTime::currentMSecsSinceEpoch(),
             qPrintable(QString::number(stampMs - sentAt)));
    // What went out until now: the peer's frame (the USB adapter counts both channels').
    const qint64 droppedBefore = TestBus::controllerModes(name).txDropped;
    const qint64 usbOutBefore = guest.usb ? guest.usb->stats().out : 0;

    // The device refuses to send, and confirms nothing.
    QVERIFY(!device->writeFrame(QCanBusFrame(0x124, QByteArray("silent"))));
    QCOMPARE(device->error(), QCanBusDevice::WriteError);
    QCOMPARE(device->errorString(), QStringLiteral("Cannot write the frame: %1 is in listen-only mode.").arg(name));
    QCOMPARE(device->framesToWrite(), qint64(0));
    QTest::qWait(300);
    QCOMPARE(log.written, qint64(0));
    if (peer.log)
        QVERIFY(!frameOf(*peer.log, 0x124, 0).isValid());
    QCOMPARE(TestBus::controllerModes(name).txDropped, droppedBefore);
    if (kind == Slcan) {
        QCOMPARE(guest.slcan->frameCount(), 0);
        QCOMPARE(guest.slcan->mode().mode, QByteArray("listen-only"));
        QCOMPARE(guest.slcan->mode().listenOnlyDrops, qint64(0));
    }
    if (kind == UsbAdapter) {
        QCOMPARE(guest.usb->stats().out, usbOutBefore);
        QCOMPARE(guest.usb->mode(0).silenced, qint64(0));
    }
    // The bus status is the controller's, as in any mode.
    QVERIFY(device->hasBusStatus());
    QCOMPARE(device->busStatus(), QCanBusDevice::CanBusStatus::Good);

    // With the mode off again, the frame goes out.
    device->setConfigurationParameter(modesKey, 0);
    QCOMPARE(log.errors.size(), 1);
    QVERIFY2(device->writeFrame(QCanBusFrame(0x125, QByteArray("spoken"))), qPrintable(device->errorString()));
    if (kind == Slcan) {
        QVERIFY2(guest.slcan->waitForFrames(1), qPrintable(guest.slcan->errorString()));
        QCOMPARE(guest.slcan->takeFrames(), QList<QByteArray> { "t125673706F6B656E" });
    } else {
        QCOMPARE(frameOf(*peer.log, 0x125).payload(), QByteArray("spoken"));
    }
}

// A device that holds listen-only, turned off by another program (ip): the device is told
// once, and refuses to write from then on, as it asked for silence; nothing reaches the bus.
void tst_ControllerModes::heldListenOnlyTurnedOff_data()
{
    TestBus::addControllerRows();
}

void tst_ControllerModes::heldListenOnlyTurnedOff()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    auto device = createDevice(kind);
    device->setConfigurationParameter(modesKey, int(SocketCan::ListenOnlyMode));
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QCOMPARE(log.errors, QStringList());
    const Peer peer(kind);
    QVERIFY(kind == Slcan || peer.log);

    QVERIFY(TestBus::setControllerModes(name, { QStringLiteral("listen-only"), QStringLiteral("off") }));
    const QString told = QStringLiteral("%1: The controller modes of %2 were changed by another program: 0x0 where "
                                        "this device holds 0x1.")
                                 .arg(int(QCanBusDevice::ConfigurationError))
                                 .arg(name);
    QTRY_COMPARE_WITH_TIMEOUT(log.errors, QStringList { told }, 5000);
    // The down and up left "Network is down" pending on the sockets until their event loop ran.
    QTest::qWait(200);
    const qint64 usbOutBefore = guest.usb ? guest.usb->stats().out : 0;

    QVERIFY(!device->writeFrame(QCanBusFrame(0x124, QByteArray("silent"))));
    QCOMPARE(log.errors, QStringList({ told, QStringLiteral("%1: Cannot write the frame: this device holds %2 in "
                                                            "listen-only mode, which another program turned off.")
                                                     .arg(int(QCanBusDevice::WriteError))
                                                     .arg(name) }));
    QCOMPARE(device->framesToWrite(), qint64(0));
    QCOMPARE(ipModes(TestBus::controllerModes(name)), 0u);
    QTest::qWait(300);
    QCOMPARE(log.written, qint64(0));
    if (peer.log)
        QVERIFY(!frameOf(*peer.log, 0x124, 0).isValid());
    if (kind == Slcan)
        QCOMPARE(guest.slcan->frameCount(), 0);
    if (kind == UsbAdapter)
        QCOMPARE(guest.usb->stats().out, usbOutBefore);
}

// Automatic restart asked of a controller that the stand-in plays, in bus-off or down, with the
// kernel's restart (an SJA1000, which qemu's cannot bring to bus-off) or without one (slcan):
// whether the driver can restart is learnt without asking for a restart, so a controller in
// bus-off is restarted only by the change itself (the kernel takes a restart delay only while
// the link is down, and the controller starts again when it comes up); one that is down takes
// the mode, and comes up; one without a restart refuses it before the link goes down.
void tst_ControllerModes::automaticRestartOfStandInController_data()
{
    QTest::addColumn<int>("state");       // CAN_STATE_*
    QTest::addColumn<bool>("up");
    QTest::addColumn<bool>("canRestart");
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("modes");       // read back after connect
    QTest::addColumn<QString>("refusal"); // empty: taken
    QTest::addColumn<int>("downs");
    QTest::addColumn<QCanBusDevice::CanBusStatus>("status");  // afterwards
    const int restart = SocketCan::AutoRestartMode;
    const int listenOnly = SocketCan::ListenOnlyMode;
    const QString notSupported = unsupported(QStringLiteral("can7"), QStringLiteral("automatic restart from bus-off"));
    const auto good = QCanBusDevice::CanBusStatus::Good;
    QTest::newRow("SJA1000, bus-off") << int(CAN_STATE_BUS_OFF) << true << true << restart << restart << QString() << 1
                                      << good;
    QTest::newRow("SJA1000, error-active") << int(CAN_STATE_ERROR_ACTIVE) << true << true << restart << restart
                                           << QString() << 1 << good;
    QTest::newRow("SJA1000, down") << int(CAN_STATE_STOPPED) << false << true << restart << restart << QString() << 0
                                   << good;
    QTest::newRow("SJA1000, down, with listen-only") << int(CAN_STATE_STOPPED) << false << true << (restart | listenOnly)
                                                     << (restart | listenOnly) << QString() << 0 << good;
    QTest::newRow("slcan, bus-off") << int(CAN_STATE_BUS_OFF) << true << false << restart << 0 << notSupported << 0
                                    << QCanBusDevice::CanBusStatus::BusOff;
    QTest::newRow("slcan, down") << int(CAN_STATE_STOPPED) << false << false << restart << 0 << notSupported << 0
                                 << QCanBusDevice::CanBusStatus::Unknown;
}

void tst_ControllerModes::automaticRestartOfStandInController()
{
    QFETCH(int, state);
    QFETCH(bool, up);
    QFETCH(bool, canRestart);
    QFETCH(int, asked);
    QFETCH(int, modes);
    QFETCH(QString, refusal);
    QFETCH(int, downs);
    QFETCH(QCanBusDevice::CanBusStatus, status);
    REQUIRE_STAND_IN("a controller played over rtnetlink");
    const char *name = "can7";
    QCOMPARE(TestBus::stub()->addInterface(name, 77, CAN_MTU, up), 0);
    const auto remove = qScopeGuard([name] { TestBus::stub()->removeInterface(name); });
    QCOMPARE(TestBus::stub()->setController(name, state, 500000, canRestart), 0);
    auto device = TestBus::createDevice(QString::fromLatin1(name));
    Log log(device.get());
    device->setConfigurationParameter(modesKey, asked);
    {
        TestBus::WarningLog warnings;
        if (!refusal.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(applyWarning(asked)));
        QVERIFY(device->connectDevice());
        QCOMPARE(warnings.entries.size(), refusal.isEmpty() ? 0 : 1);
    }
    QCOMPARE(log.errors, refusal.isEmpty() ? QStringList() : QStringList { configurationError(refusal) });
    QCOMPARE(TestBus::stub()->linkRestarts(name), 0L);
    QCOMPARE(TestBus::stub()->linkDowns(name), long(downs));
    // What the controller has, as a device that asks for nothing reads it.
    auto neighbour = TestBus::createDevice(QString::fromLatin1(name));
    QVERIFY(neighbour->connectDevice());
    QCOMPARE(neighbour->configurationParameter(modesKey), QVariant(modes));
    QCOMPARE(neighbour->busStatus(), status);
}

// Modes changed twice on one connection, listen-only at connect, then listen-only and
// loopback: at disconnect the controller is in the modes it had before the first change.
void tst_ControllerModes::changedTwice_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("can0") << int(Sja1000);
    QTest::newRow("usb") << int(UsbAdapter);
}

void tst_ControllerModes::changedTwice()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    auto device = createDevice(kind);
    Log log(device.get());
    device->setConfigurationParameter(modesKey, int(SocketCan::ListenOnlyMode));
    QVERIFY(device->connectDevice());
    QCOMPARE(ipModes(TestBus::controllerModes(name)), unsigned(SocketCan::ListenOnlyMode));
    device->setConfigurationParameter(modesKey, int(SocketCan::ListenOnlyMode | SocketCan::LoopbackMode));
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(ipModes(TestBus::controllerModes(name)), unsigned(SocketCan::ListenOnlyMode | SocketCan::LoopbackMode));

    device->disconnectDevice();
    QCOMPARE(log.errors, QStringList());
    const TestBus::ControllerModes after = TestBus::controllerModes(name);
    QCOMPARE(after.ctrlModes.filter(QStringLiteral("LISTEN-ONLY")), QStringList());
    QCOMPARE(after.ctrlModes.filter(QStringLiteral("LOOPBACK")), QStringList());
    QCOMPARE(ipModes(after), 0u);
    QVERIFY(after.up);
}

// A link taken down from outside while a device has changed its modes: the put-back at
// disconnect is made on the link as it is, and leaves it down.
void tst_ControllerModes::putBackOnLinkDown_data()
{
    TestBus::addControllerRows();
}

void tst_ControllerModes::putBackOnLinkDown()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    auto device = createDevice(kind);
    Log log(device.get());
    device->setConfigurationParameter(modesKey, int(SocketCan::ListenOnlyMode));
    QVERIFY(device->connectDevice());
    QCOMPARE(ipModes(TestBus::controllerModes(name)), unsigned(SocketCan::ListenOnlyMode));
    QVERIFY(TestBus::setInterfaceUp(name.toLatin1().constData(), false));
    QTest::qWait(200);

    device->disconnectDevice();
    const TestBus::ControllerModes after = TestBus::controllerModes(name);
    QCOMPARE(ipModes(after), 0u);
    QVERIFY(!after.up);
    QVERIFY(!TestBus::bitTiming(name).up);
}

// Devices on two controllers of one thread: ip changes the rate and the modes of the other
// one; the device on the first hears only its own link's announcements, and keeps its rate,
// its modes and its writes.
void tst_ControllerModes::otherLinkChanged_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("can0, can1 changed") << int(Sja1000);
    QTest::newRow("usb, its other channel changed") << int(UsbAdapter);
}

void tst_ControllerModes::otherLinkChanged()
{
    QFETCH(int, kind);
    REQUIRE_CONTROLLER(guest, kind);
    changesControllers = true;
    const QString name = guest.name(kind);
    const QString other = QString::fromLatin1(kind == UsbAdapter ? TestBus::usbAdapterPair().far : TestBus::peerControllerBus);
    const auto putBack = qScopeGuard([&other] {
        TestBus::setControllerModes(other, { QStringLiteral("bitrate"), QStringLiteral("500000"),
                                             QStringLiteral("listen-only"), QStringLiteral("off") });
    });
    auto device = createDevice(kind);
    auto watcher = TestBus::createDevice(other);
    Log log(device.get());
    QVERIFY(device->connectDevice());
    QVERIFY(watcher->connectDevice());
    QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(guest.bitRate));
    QCOMPARE(device->configurationParameter(modesKey), QVariant(0));

    QVERIFY(TestBus::setControllerModes(other, { QStringLiteral("bitrate"), QStringLiteral("250000"),
                                                 QStringLiteral("listen-only"), QStringLiteral("on") }));
    // The other link's device has the announcements: they have been handed out.
    QTRY_COMPARE_WITH_TIMEOUT(watcher->configurationParameter(QCanBusDevice::BitRateKey), QVariant(250000), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(watcher->configurationParameter(modesKey), QVariant(int(SocketCan::ListenOnlyMode)), 5000);
    QCOMPARE(device->configurationParameter(QCanBusDevice::BitRateKey), QVariant(guest.bitRate));
    QCOMPARE(device->configurationParameter(modesKey), QVariant(0));
    QVERIFY2(device->writeFrame(QCanBusFrame(0x321, QByteArray("x"))), qPrintable(device->errorString()));
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(TestBus::bitTiming(name).bitRate, qint64(guest.bitRate));
    QCOMPARE(ipModes(TestBus::controllerModes(name)), 0u);
}

// Two devices on one controller, of one application or of two, each asking for its modes (or
// for none: it only reads them): while one that asked is connected, its modes hold, or it is
// told with an error and refuses to write where it asked for listen-only and the controller
// is not silent; a request that cannot hold beside the other's is refused, saying so; and
// once both are gone the controller is in the modes it had before the first changed them,
// whichever leaves first.
void tst_ControllerModes::twoDevices_data()
{
    QTest::addColumn<bool>("listenOnlyBefore");  // ip made the controller listen-only first
    QTest::addColumn<QVariant>("maskA");         // A connects first
    QTest::addColumn<QVariant>("maskB");         // invalid: B asks for none
    QTest::addColumn<bool>("bWhileConnected");   // B asks once connected, else at its connect
    QTest::addColumn<bool>("aLeavesFirst");
    QTest::addColumn<bool>("twoProcesses");      // B is another application's
    const int listenOnly = SocketCan::ListenOnlyMode;
    const int oneShot = SocketCan::OneShotMode;
    const struct {
        const char *name;
        bool listenOnlyBefore;
        QVariant a;
        QVariant b;
        bool whileConnected;
    } pairs[] = {
        { "listen-only, none", false, listenOnly, 0, false },
        { "listen-only, listen-only", false, listenOnly, listenOnly, false },
        { "one-shot and automatic restart, one-shot", false, oneShot | SocketCan::AutoRestartMode, oneShot, false },
        { "listen-only, nothing asked", false, listenOnly, QVariant(), false },
        { "listen-only by ip; none, none", true, 0, 0, false },
        { "listen-only, none once connected", false, listenOnly, 0, true },
        { "listen-only, listen-only once connected", false, listenOnly, listenOnly, true },
    };
    for (bool twoProcesses : { false, true }) {
        for (const auto &pair : pairs) {
            for (bool aLeavesFirst : { true, false }) {
                QTest::addRow("%s; %s leaves first; %s", pair.name, aLeavesFirst ? "A" : "B",
                              twoProcesses ? "two processes" : "one process")
                        << pair.listenOnlyBefore << pair.a << pair.b << pair.whileConnected << aLeavesFirst
                        << twoProcesses;
            }
        }
    }
}

void tst_ControllerModes::twoDevices()
{
    QFETCH(bool, listenOnlyBefore);
    QFETCH(QVariant, maskA);
    QFETCH(QVariant, maskB);
    QFETCH(bool, bWhileConnected);
    QFETCH(bool, aLeavesFirst);
    QFETCH(bool, twoProcesses);
    QString name;
    if (TestBus::onStandIn()) {
        if (twoProcesses)
            QSKIP("the stand-in's controller is one process's");
        if (listenOnlyBefore)
            QSKIP("no ip changes the stand-in's controller");
        name = QString::fromLatin1(standInController);
    } else {
        REQUIRE_CONTROLLER(guest, Sja1000);
        changesControllers = true;
        name = guest.name(Sja1000);
        if (listenOnlyBefore)
            QVERIFY(TestBus::setControllerModes(name, ipListenOnly));
    }
    const StandInController standIn;
    QVERIFY(standIn.declared || !TestBus::onStandIn());
    const unsigned before = modesNow(name);
    QCOMPARE(before, listenOnlyBefore ? unsigned(SocketCan::ListenOnlyMode) : 0u);
    Party a("A", name, false);
    Party b("B", name, twoProcesses);
    QVERIFY(b.isValid());
    // Each device follows the other's changes at its event loop's next turn. The kernel (and the
    // stand-in) hands the announcement of a link's new modes or flags to every monitor's socket
    // before the request that made it returns (rtnl_notify() in the request's context), so each
    // device has followed once no event is left in its application.
    const auto settle = [&b] {
        b.settle();
        settleEvents();
    };
    a.ask(maskA);
    QVERIFY(a.connectDevice());
    QCOMPARE(a.errors(), QStringList());
    QCOMPARE(modesNow(name), maskA.toUInt());
    if (maskB.isValid() && !bWhileConnected)
        b.ask(maskB);
    QVERIFY(b.connectDevice());
    if (maskB.isValid() && bWhileConnected)
        b.ask(maskB);
    settle();
    QString failure = modesHeld(a, name);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    if (maskB.isValid() && maskB.toUInt() != maskA.toUInt()) {
        const QStringList errors = b.errors();
        b.refused = !refusalOf(errors, name, maskA.toUInt() ^ maskB.toUInt()).isEmpty();
        QVERIFY2(b.refused, qPrintable(QStringLiteral("B's request of %1 beside A's %2 was not refused, saying so: %3")
                                               .arg(maskText(maskB.toUInt()), maskText(maskA.toUInt()),
                                                    errors.isEmpty() ? QStringLiteral("no error") : errors.join(QLatin1String("; ")))));
    } else {
        QCOMPARE(b.errors(), QStringList());
    }
    failure = modesHeld(b, name);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    Party &first = aLeavesFirst ? a : b;
    Party &second = aLeavesFirst ? b : a;
    first.disconnectDevice();
    settle();
    failure = modesHeld(second, name);
    QVERIFY2(failure.isEmpty(), qPrintable(failure + QStringLiteral(" after %1 left").arg(first.label)));
    second.disconnectDevice();
    settle();
    const unsigned after = modesNow(name);
    QVERIFY2(after == before, qPrintable(QStringLiteral("%1 is left in %2 after both left; it was in %3")
                                                 .arg(name, maskText(after), maskText(before))));
}

// A link that is down, as an administrator left it: a device asks for modes at connect, the
// automatic restart among them, whose support the kernel tells for no link that is down.
void tst_ControllerModes::onALinkThatIsDown_data()
{
    QTest::addColumn<int>("mask");
    QTest::newRow("listen-only") << int(SocketCan::ListenOnlyMode);
    QTest::newRow("automatic restart") << int(SocketCan::AutoRestartMode);
    QTest::newRow("listen-only and automatic restart") << int(SocketCan::ListenOnlyMode | SocketCan::AutoRestartMode);
}

void tst_ControllerModes::onALinkThatIsDown()
{
    QFETCH(int, mask);
    QString name;
    if (!TestBus::onStandIn()) {
        REQUIRE_CONTROLLER(guest, Sja1000);
        changesControllers = true;
        name = guest.name(Sja1000);
    } else {
        name = QString::fromLatin1(standInController);
    }
    const StandInController standIn;
    QVERIFY(standIn.declared || !TestBus::onStandIn());
    QVERIFY(TestBus::setInterfaceUp(qPrintable(name), false));

    auto device = TestBus::createDevice(name);
    Log log(device.get());
    device->setConfigurationParameter(modesKey, mask);
    QVERIFY(device->connectDevice());
    QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(modesNow(name), unsigned(mask));
    if (!TestBus::onStandIn() && (mask & SocketCan::AutoRestartMode))
        QCOMPARE(TestBus::controllerModes(name).restartMs, 100);
    QCOMPARE(device->configurationParameter(modesKey), QVariant(mask));

    device->disconnectDevice();
    QVERIFY2(log.errors.isEmpty(), qPrintable(log.errors.join(QLatin1String("; "))));
    QCOMPARE(modesNow(name), 0u);
}

// An application that ends with its device connected: it returns from main and never deletes
// the device, or deletes it without a disconnect. The modes it set are put back all the same.
void tst_ControllerModes::putBackAtExit_data()
{
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("listen-only, never deleted") << int(SocketCan::ListenOnlyMode) << false;
    QTest::newRow("one-shot and automatic restart, never deleted")
            << int(SocketCan::OneShotMode | SocketCan::AutoRestartMode) << false;
    QTest::newRow("listen-only, deleted while connected") << int(SocketCan::ListenOnlyMode) << true;
}

void tst_ControllerModes::putBackAtExit()
{
    QFETCH(int, mask);
    QFETCH(bool, deleted);
    REQUIRE_CONTROLLER(guest, Sja1000);
    changesControllers = true;
    const QString name = guest.name(Sja1000);
    QCOMPARE(modesNow(name), 0u);
    {
        OtherApplication application(name);
        QVERIFY(application.isStarted());
        QCOMPARE(application.command("modes " + QByteArray::number(mask)), QStringLiteral("ok"));
        QCOMPARE(application.command("connect"), QStringLiteral("connected"));
        QCOMPARE(modesNow(name), unsigned(mask));
        if (deleted)
            QCOMPARE(application.command("delete"), QStringLiteral("deleted"));
        QVERIFY(application.exit());
        QVERIFY2(application.errors.isEmpty(), qPrintable(application.errors.join(QLatin1String("; "))));
    }
    const TestBus::ControllerModes after = TestBus::controllerModes(name);
    QVERIFY2(ipModes(after) == 0, qPrintable(QStringLiteral("the application left %1 in %2 (restart-ms %3)")
                                                     .arg(name, maskText(ipModes(after))).arg(after.restartMs)));
}

QTEST_GUILESS_MAIN(tst_ControllerModes)
#include "tst_controllermodes.moc"
