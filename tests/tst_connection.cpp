// SPDX-License-Identifier: MIT
// Connecting and disconnecting a device: the socket's life, the failures of each step,
// and the read notifier.

#include "testbus.h"
#include "socketcanbackend.h"
#include "warninglog.h"

#include <QtCore/qpointer.h>
#include <QtCore/qsocketnotifier.h>
#include <QtSerialBus/qcanbus.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

// Counts every recvmmsg of the process. The test binary exports it, so the plugin's calls
// land here first, then go on to the next definition (the stand-in, or libc).
static std::atomic<int> receiveCalls{0};

// C linkage keeps the plain symbol name, without which the dynamic linker could not match the
// plugin's calls to this definition. The arguments and the result pass through unchanged, so
// counting does not alter what the caller receives.
extern "C" int recvmmsg(int fd, mmsghdr *messages, unsigned int count, int flags, timespec *timeout)
{
    using Next = int (*)(int, mmsghdr *, unsigned int, int, timespec *);
    // RTLD_NEXT starts the search after the object that holds this code. A plain call by name
    // would come back here and recurse without end. The static local does the lookup once, on the
    // first call.
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "recvmmsg"));
    // Counted before forwarding, so a call that fails still shows up in the total.
    ++receiveCalls;
    return next(fd, messages, count, flags, timeout);
}

namespace {

// open() is the framework's to call; the test calls it a second time on an open device.
class OpenableBackend : public SocketCanBackend
{
public:
    using SocketCanBackend::SocketCanBackend;
    using SocketCanBackend::open;
};

// A descriptor number is free for reuse once closed, so equal numbers do not prove that two
// sockets are the same. The inode tells them apart; 0 stands for a descriptor that fstat()
// rejects.
ino_t inodeOf(int fd)
{
    struct stat status = {};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

QList<QSocketNotifier *> notifiersOf(QObject *device, QSocketNotifier::Type type)
{
    QList<QSocketNotifier *> result;
    // findChildren() walks the whole object tree below the device, so a notifier counts wherever
    // it hangs there, enabled or not.
    for (QSocketNotifier *notifier : device->findChildren<QSocketNotifier *>()) {
        if (notifier->type() == type)
            result.append(notifier);
    }
    return result;
}

// The device's read notifier, when it has exactly one.
QSocketNotifier *onlyReadNotifier(QObject *device)
{
    const auto notifiers = notifiersOf(device, QSocketNotifier::Read);
    // None and several both give null, so a QVERIFY on the result also checks the count.
    return notifiers.size() == 1 ? notifiers.first() : nullptr;
}

} // namespace

// QtTest runs each private slot as a test, except initTestCase(), which runs once before them, and
// the slots ending in _data, which supply the rows for the test of the same name.
class tst_Connection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void newDevice();
    void connectAndDisconnect();
    void failingStep_data();
    void failingStep();
    void reconnectMakesNewSocketAndNotifier();
    void openWhileOpen();
    void deleteConnectedDevice();
    void closedNotifierStaysQuiet();
    void handlerDuringConfigurationPush_data();
    void handlerDuringConfigurationPush();
};

void tst_Connection::initTestCase()
{
    TestBus::initTier();
}

void tst_Connection::newDevice()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device);
    QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    QVERIFY(device->findChildren<QSocketNotifier *>().isEmpty());
    QCOMPARE(device->configurationKeys().size(), 4);
}

void tst_Connection::connectAndDisconnect()
{
    TestBus::WarningLog warnings;
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QSignalSpy states(device.get(), &QCanBusDevice::stateChanged);
    // The baseline is taken before connecting, so CAN sockets already open in the process do not
    // disturb the comparison after the disconnect.
    const QSet<int> before = TestBus::canSockets();

    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QSocketNotifier *notifier = onlyReadNotifier(device.get());
    QVERIFY(notifier);
    QVERIFY(notifier->isEnabled());
    QCOMPARE(notifier->socket(), qintptr(fd));
    QCOMPARE(notifier->type(), QSocketNotifier::Read);
    // Without O_NONBLOCK, a read that finds nothing queued would stall the event loop.
    QVERIFY(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    // A write notifier on the same socket, asleep while no frame waits for room.
    const auto writeNotifiers = notifiersOf(device.get(), QSocketNotifier::Write);
    QCOMPARE(writeNotifiers.size(), 1);
    QCOMPARE(writeNotifiers.first()->socket(), qintptr(fd));
    QVERIFY(!writeNotifiers.first()->isEnabled());

    device->disconnectDevice();
    QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    QCOMPARE(TestBus::canSockets(), before);
    // Two changes belong to the connect and two to the disconnect. A failed QCOMPARE leaves the
    // function, so checking the size first also guards the at() calls below.
    QCOMPARE(states.size(), 4);
    QCOMPARE(states.at(0).at(0).value<QCanBusDevice::CanBusDeviceState>(), QCanBusDevice::ConnectingState);
    QCOMPARE(states.at(1).at(0).value<QCanBusDevice::CanBusDeviceState>(), QCanBusDevice::ConnectedState);
    QCOMPARE(states.at(2).at(0).value<QCanBusDevice::CanBusDeviceState>(), QCanBusDevice::ClosingState);
    QCOMPARE(states.at(3).at(0).value<QCanBusDevice::CanBusDeviceState>(), QCanBusDevice::UnconnectedState);
    QCOMPARE(warnings.entries, QStringList());
}

void tst_Connection::failingStep_data()
{
    // A faultyCall of -1 injects nothing: those rows get their ENODEV from the interface name
    // itself. The values streamed into a row must have exactly the column types, hence the int()
    // around the enumerators.
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("faultyCall");
    QTest::addColumn<int>("expectedErrno");
    QTest::newRow("socket") << QString::fromLatin1(TestBus::fdBus) << int(CANSTUB_SOCKET) << EAFNOSUPPORT;
    QTest::newRow("unknown interface") << QStringLiteral("nosuchcan7") << -1 << ENODEV;
    QTest::newRow("empty name") << QString() << -1 << ENODEV;
    QTest::newRow("bind") << QString::fromLatin1(TestBus::fdBus) << int(CANSTUB_BIND) << EADDRNOTAVAIL;
}

void tst_Connection::failingStep()
{
    QFETCH(QString, name);
    QFETCH(int, faultyCall);
    QFETCH(int, expectedErrno);
    if (faultyCall >= 0) {
        REQUIRE_STAND_IN("socket or bind refused");
        TestBus::stub()->failNext(canstub_call(faultyCall), expectedErrno);
    }

    auto device = TestBus::createDevice(name);
    const QSet<int> before = TestBus::canSockets();
    QSignalSpy errors(device.get(), &QCanBusDevice::errorOccurred);

    QVERIFY(!device->connectDevice());
    QCOMPARE(device->error(), QCanBusDevice::ConnectionError);
    // The text must come from the errno of the step that failed. Cleanup such as close() can
    // overwrite errno, so the backend has to keep the value before it tidies up.
    QCOMPARE(device->errorString(), qt_error_string(expectedErrno));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    // Matters most in the bind row, where a socket already exists when the step fails and has to
    // be closed again.
    QCOMPARE(TestBus::canSockets(), before);
    QVERIFY(device->findChildren<QSocketNotifier *>().isEmpty());
}

void tst_Connection::reconnectMakesNewSocketAndNotifier()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    // Set once, before the first connect, and not repeated: the check at the end shows that the
    // stored value also reaches the second socket.
    device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
    const int first = TestBus::connectAndFindSocket(device.get());
    QVERIFY(first >= 0);
    // Read while the first socket is still open. The kernel hands out the lowest free number, so
    // the second socket may well get the same one, for example 7 both times.
    const ino_t firstInode = inodeOf(first);
    // QPointer turns null when its object is deleted, so the deletion can be tested later without
    // touching a dangling pointer.
    QPointer<QSocketNotifier> firstNotifier = onlyReadNotifier(device.get());
    QVERIFY(firstNotifier);

    device->disconnectDevice();
    QVERIFY(firstNotifier);  // stays until the next connect
    QVERIFY(!firstNotifier->isEnabled());

    const int second = TestBus::connectAndFindSocket(device.get());
    QVERIFY(second >= 0);
    QVERIFY(inodeOf(second) != firstInode);
    QVERIFY(firstNotifier.isNull());
    QSocketNotifier *secondNotifier = onlyReadNotifier(device.get());
    QVERIFY(secondNotifier);
    QVERIFY(secondNotifier->isEnabled());
    QCOMPARE(secondNotifier->socket(), qintptr(second));

    // Starts at 0, so the 1 expected below can only have come from the kernel's own setting for
    // the new socket.
    int receiveOwn = 0;
    socklen_t length = sizeof(receiveOwn);
    QCOMPARE(::getsockopt(second, SOL_CAN_RAW, CAN_RAW_RECV_OWN_MSGS, &receiveOwn, &length), 0);
    QCOMPARE(receiveOwn, 1);
}

void tst_Connection::openWhileOpen()
{
    OpenableBackend device(QString::fromLatin1(TestBus::fdBus));
    const QSet<int> before = TestBus::canSockets();
    QVERIFY(device.connectDevice());
    const QSet<int> connected = TestBus::canSockets();
    QCOMPARE(connected.size(), before.size() + 1);

    // Opening again must succeed without side effects: the same set of descriptors, and still one
    // notifier of each type rather than a second pair.
    QVERIFY(device.open());
    QCOMPARE(device.state(), QCanBusDevice::ConnectedState);
    QCOMPARE(TestBus::canSockets(), connected);
    QCOMPARE(notifiersOf(&device, QSocketNotifier::Read).size(), 1);
    QCOMPARE(notifiersOf(&device, QSocketNotifier::Write).size(), 1);
}

void tst_Connection::deleteConnectedDevice()
{
    const QSet<int> before = TestBus::canSockets();
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(device->connectDevice());
    QVERIFY(TestBus::canSockets() != before);

    // A device being destroyed emits nothing: a handler that connects again on every
    // disconnect (an automatic reconnect) would open a socket that nothing closes.
    QList<QCanBusDevice::CanBusDeviceState> states;
    // The handler holds a plain pointer so that it does not depend on the state of the smart
    // pointer while reset() is running.
    QCanBusDevice *raw = device.get();
    // Connected only after connectDevice(), so the states of connecting are not recorded and an
    // empty list means that destruction emitted nothing.
    connect(raw, &QCanBusDevice::stateChanged, this, [&states, raw](QCanBusDevice::CanBusDeviceState state) {
        states.append(state);
        if (state == QCanBusDevice::UnconnectedState)
            raw->connectDevice();
    });
    device.reset();
    QCOMPARE(states, QList<QCanBusDevice::CanBusDeviceState>());
    QCOMPARE(TestBus::canSockets(), before);

    // Never connected: the destructor closes nothing and changes no state.
    const QSet<int> sockets = TestBus::canSockets();
    // The pipe is a bystander, opened before the unused device exists. Had the destructor closed
    // either end by mistake, the one-byte write below would not return 1.
    int pipeEnds[2];
    QCOMPARE(::pipe(pipeEnds), 0);
    auto unused = TestBus::createDevice(QStringLiteral("nosuchcan7"));
    QVERIFY(unused);
    QSignalSpy unusedStates(unused.get(), &QCanBusDevice::stateChanged);
    unused.reset();
    QVERIFY(unusedStates.isEmpty());
    QCOMPARE(TestBus::canSockets(), sockets);
    // Descriptors of others stay open.
    QCOMPARE(::write(pipeEnds[1], "x", 1), ssize_t(1));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

void tst_Connection::closedNotifierStaysQuiet()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    device->disconnectDevice();

    // A pipe takes the number the socket had, and becomes readable.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    // Makes the read end carry the socket's old number. If that was 7 and the pipe got 5 and 6,
    // dup2() makes 7 a second name for 5, 5 is closed, and ends[0] becomes 7. If the pipe got 7
    // directly, nothing is left to do.
    if (ends[0] != fd) {
        QCOMPARE(::dup2(ends[0], fd), fd);
        ::close(ends[0]);
        ends[0] = fd;
    }
    // The byte is never read, so the descriptor stays readable for the whole wait and a notifier
    // still watching that number would fire.
    QCOMPARE(::write(ends[1], "x", 1), ssize_t(1));

    // The counter covers the whole process, including earlier tests and the connect above, so it
    // restarts here. Ten waits of 5 ms then give the event loop about 50 ms to deliver a stray
    // activation.
    receiveCalls = 0;
    for (int i = 0; i < 10; ++i)
        QTest::qWait(5);
    QCOMPARE(receiveCalls.load(), 0);
    ::close(ends[0]);
    ::close(ends[1]);
}

void tst_Connection::handlerDuringConfigurationPush_data()
{
    QTest::addColumn<bool>("deleteIt");
    QTest::newRow("disconnect") << false;
    QTest::newRow("delete") << true;
}

// A value that the socket refuses at connect is reported from inside open(), to handlers
// that may disconnect or delete the device there.
void tst_Connection::handlerDuringConfigurationPush()
{
    QFETCH(bool, deleteIt);

    const QSet<int> before = TestBus::canSockets();
    // On the heap, because in the "delete" row the handler destroys the device; the QPointer then
    // shows that it is gone.
    auto *device = new OpenableBackend(QString::fromLatin1(TestBus::fdBus));
    QPointer<OpenableBackend> alive(device);
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, 500000);
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, QVariant::fromValue(QList<QCanBusDevice::Filter>()));
    int reports = 0;
    // Connected after both parameters are set, so only reports from opening onwards are counted.
    // In the "delete" row the sender dies inside its own signal, so open() may not touch any
    // member once the emit returns.
    connect(device, &QCanBusDevice::errorOccurred, this, [&reports, device, deleteIt] {
        ++reports;
        if (deleteIt)
            delete device;
        else
            device->disconnectDevice();
    });

    // Has to be announced before the call that prints it. QtTest also fails the test if the
    // message never arrives, so this checks the warning too.
    QTest::ignoreMessage(QtWarningMsg, "Cannot apply parameter: 4 with value: 500000.");
    if (deleteIt) {
        // The framework's connectDevice() touches the device after open() returns: only
        // open() itself can be shown to leave a deleted device alone.
        QVERIFY(!device->open());
        QVERIFY(alive.isNull());
    } else {
        // The handler has already disconnected the device halfway through, so the connect must
        // report failure and not go on to the connected state.
        QVERIFY(!device->connectDevice());
        QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
        QVERIFY(device->findChildren<QSocketNotifier *>().isEmpty());
        QVERIFY(!device->writeFrame(QCanBusFrame(0x123, QByteArray("x"))));
        delete device;
    }
    // The counter lives in this function, so it can be read after the device is gone. One refused
    // value gives one report, and ending the connection from the handler must not produce another.
    QCOMPARE(reports, 1);
    QCOMPARE(TestBus::canSockets(), before);
}

// Creates a QCoreApplication without a GUI, which supplies the event loop that socket notifiers
// and qWait() need. The .moc include follows because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_Connection)
#include "tst_connection.moc"
