// SPDX-License-Identifier: MIT
// The device's receive buffer: twice net.core.rmem_max from the connect on (the kernel
// doubles what SO_RCVBUF asks for), and the plugin's own key for it, ReceiveBufferSizeKey,
// read back as the kernel reports the size.

#include "devicelog.h"
#include "guestsettings.h"
#include "mountnamespace.h"
#include "testbus.h"
#include "warninglog.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qfile.h>
#include <QtCore/qtemporaryfile.h>
#include <QtTest/qtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>

namespace {

const QString refusedText = QStringLiteral("Cannot set a receive buffer of %1: a receive buffer is a positive number of bytes.");
const QString beyondText = QStringLiteral("Cannot set a receive buffer of %1 bytes: without CAP_NET_ADMIN the limit is %2 bytes, "
                                          "twice net.core.rmem_max, which raises it.");
const auto key = SocketCan::ReceiveBufferSizeKey;

int sysctlValue(const char *name)
{
    QFile file(QLatin1String("/proc/sys/net/core/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toInt() : -1;
}

int receiveBuffer(int fd)
{
    int size = -1;
    socklen_t length = sizeof(size);
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : -1;
}

// What SO_RCVBUF gives for a request (sk_setsockopt()): capped at rmem_max, doubled, at
// least SOCK_MIN_RCVBUF.
int doubled(qint64 request)
{
    return int(qMax<qint64>(2 * qMin<qint64>(qMin<qint64>(request, sysctlValue("rmem_max")), INT_MAX / 2), 2304));
}

} // namespace

class tst_ReceiveBuffer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void atConnect();
    void values_data();
    void values();
    void beyondTheLimit_data();
    void beyondTheLimit();
    void largestWithoutPrivilege_data();
    void largestWithoutPrivilege();
    void limitUnreadable();
    void limitLowered();
};

void tst_ReceiveBuffer::initTestCase()
{
    TestBus::initTier();
}

// Each connect asks for rmem_max; the key holds the kernel's size while connected, and is
// gone again once the device is unconnected.
void tst_ReceiveBuffer::atConnect()
{
    const int maximum = sysctlValue("rmem_max");
    QVERIFY(maximum > 0);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log log(device.get());
    const auto unconnectedKeys = device->configurationKeys();
    QVERIFY(!unconnectedKeys.contains(key));
    for (int round = 0; round < 2; ++round) {
        const int fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
        QCOMPARE(receiveBuffer(fd), 2 * qMin(maximum, INT_MAX / 2));
        QCOMPARE(device->configurationParameter(key), QVariant(receiveBuffer(fd)));
        QCOMPARE(device->configurationKeys(), unconnectedKeys + decltype(unconnectedKeys){ key });
        device->disconnectDevice();
        QCOMPARE(device->configurationParameter(key), QVariant());
        QCOMPARE(device->configurationKeys(), unconnectedKeys);
    }
    QCOMPARE(log.errors, QStringList());
}

void tst_ReceiveBuffer::values_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("request");   // what goes to SO_RCVBUF; 0: refused
    QTest::newRow("int") << QVariant(100000) << 50000;
    QTest::newRow("odd: rounded up") << QVariant(100001) << 50001;
    QTest::newRow("unsigned") << QVariant(uint(60000)) << 30000;
    QTest::newRow("long long") << QVariant(qlonglong(70000)) << 35000;
    QTest::newRow("double that holds an integer") << QVariant(250000.0) << 125000;
    QTest::newRow("decimal text") << QVariant(QStringLiteral("300000")) << 150000;
    QTest::newRow("decimal bytes") << QVariant(QByteArray("80000")) << 40000;
    QTest::newRow("1 byte: the kernel's smallest") << QVariant(1) << 1;
    QTest::newRow("0") << QVariant(0) << 0;
    QTest::newRow("negative") << QVariant(-5) << 0;
    QTest::newRow("a fraction") << QVariant(1.5) << 0;
    QTest::newRow("text with a unit") << QVariant(QStringLiteral("12k")) << 0;
    QTest::newRow("signed text") << QVariant(QStringLiteral("+4000")) << 0;
    QTest::newRow("bool") << QVariant(true) << 0;
    QTest::newRow("beyond an int") << QVariant(qulonglong(INT_MAX) + 1) << 0;
    // Hexadecimal text is the controller modes' alone.
    QTest::newRow("hexadecimal text") << QVariant(QStringLiteral("0x7A120")) << 0;
}

// The accepted forms of an integer key, set while connected and while unconnected: stored as
// the kernel took the size; a refused value is reported and changes nothing.
void tst_ReceiveBuffer::values()
{
    QFETCH(QVariant, value);
    QFETCH(int, request);
    const int expected = request > 0 ? doubled(request) : 0;
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log log(device.get());
    const QStringList refused{ QStringLiteral("4: %1").arg(refusedText.arg(value.toString())) };

    // Unconnected: stored as given, pushed at connect, then as the kernel has it.
    device->setConfigurationParameter(key, value);
    QCOMPARE(log.errors, request > 0 ? QStringList() : refused);
    QCOMPARE(device->configurationParameter(key), request > 0 ? value : QVariant());
    int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    const int atConnect = request > 0 ? expected : doubled(sysctlValue("rmem_max"));
    QCOMPARE(receiveBuffer(fd), atConnect);
    QCOMPARE(device->configurationParameter(key), QVariant(atConnect));
    device->disconnectDevice();
    QCOMPARE(device->configurationParameter(key), request > 0 ? QVariant(atConnect) : QVariant());

    // Connected, from another size: to the socket at once.
    device->setConfigurationParameter(key, QVariant());
    fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    device->setConfigurationParameter(key, 20000);
    QCOMPARE(receiveBuffer(fd), 20000);
    log.errors.clear();
    device->setConfigurationParameter(key, value);
    QCOMPARE(log.errors, request > 0 ? QStringList() : refused);
    QCOMPARE(receiveBuffer(fd), request > 0 ? expected : 20000);
    QCOMPARE(device->configurationParameter(key), QVariant(request > 0 ? expected : 20000));
    // Removed: the size of a connect again, read back as where the key was never set.
    device->setConfigurationParameter(key, QVariant());
    QCOMPARE(receiveBuffer(fd), doubled(sysctlValue("rmem_max")));
    QCOMPARE(device->configurationParameter(key), QVariant(doubled(sysctlValue("rmem_max"))));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

void tst_ReceiveBuffer::beyondTheLimit_data()
{
    QTest::addColumn<bool>("connected");   // set while connected, or stored for the connect
    QTest::newRow("while connected") << true;
    QTest::newRow("at connect") << false;
}

// Beyond twice rmem_max: SO_RCVBUFFORCE, with CAP_NET_ADMIN; without it refused with the
// limit in the text, the socket keeping its size.
void tst_ReceiveBuffer::beyondTheLimit()
{
    QFETCH(bool, connected);
    if (::geteuid() != 0)
        QSKIP("needs root, for CAP_NET_ADMIN");
    const int maximum = sysctlValue("rmem_max");
    QVERIFY(maximum > 0 && maximum < INT_MAX / 8);
    const int size = qMax(8 * 1024 * 1024, 4 * maximum);
    const int limit = 2 * maximum;

    // As root.
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log log(device.get());
    if (!connected)
        device->setConfigurationParameter(key, size);
    int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    if (connected)
        device->setConfigurationParameter(key, size);
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(receiveBuffer(fd), size);
    QCOMPARE(device->configurationParameter(key), QVariant(size));
    device->disconnectDevice();

    // Without the privilege.
    auto unprivileged = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log refusals(unprivileged.get());
    TestBus::WarningLog warnings;
    const QStringList refused{ QStringLiteral("4: %1").arg(beyondText.arg(size).arg(limit)) };
    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        if (!connected)
            unprivileged->setConfigurationParameter(key, size);
        fd = TestBus::connectAndFindSocket(unprivileged.get());
        QVERIFY(fd >= 0);
        QCOMPARE(refusals.errors, connected ? QStringList() : refused);
        QCOMPARE(warnings.entries, connected ? QStringList()
                                             : QStringList{ QStringLiteral("qt.canbus.plugins.socketcan: Cannot apply parameter: %1 with value: %2.")
                                                                    .arg(int(key)).arg(size) });
        if (connected)
            unprivileged->setConfigurationParameter(key, size);
    }
    QCOMPARE(refusals.errors, refused);
    QCOMPARE(receiveBuffer(fd), limit);
    QCOMPARE(unprivileged->state(), QCanBusDevice::ConnectedState);
    // The key reads what the socket has, also after a refusal at connect.
    QCOMPARE(unprivileged->configurationParameter(key), QVariant(limit));
}

void tst_ReceiveBuffer::largestWithoutPrivilege_data()
{
    QTest::addColumn<bool>("connected");   // set while connected, or stored for the connect
    QTest::addColumn<int>("below");        // bytes below twice rmem_max
    QTest::newRow("twice rmem_max, while connected") << true << 0;
    QTest::newRow("twice rmem_max, at connect") << false << 0;
    QTest::newRow("one byte less, while connected") << true << 1;
}

// Up to twice rmem_max is what any process may have: without CAP_NET_ADMIN the largest size,
// exactly twice rmem_max (or one byte less, rounded up), is taken and read back as the kernel
// reports it.
void tst_ReceiveBuffer::largestWithoutPrivilege()
{
    QFETCH(bool, connected);
    QFETCH(int, below);
    const int maximum = sysctlValue("rmem_max");
    QVERIFY(maximum > 0 && maximum < INT_MAX / 8);
    const int limit = 2 * maximum;
    const int size = limit - below;
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log log(device.get());
    TestBus::WarningLog warnings;
    int fd = -1;
    {
        std::unique_ptr<TestBus::NotRoot> user(::geteuid() == 0 ? new TestBus::NotRoot : nullptr);
        QVERIFY(!user || user->dropped);
        if (!connected)
            device->setConfigurationParameter(key, size);
        fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
        // From another size, which the connect did not leave.
        if (connected) {
            device->setConfigurationParameter(key, 20000);
            device->setConfigurationParameter(key, size);
        }
    }
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(warnings.entries, QStringList());
    QCOMPARE(receiveBuffer(fd), limit);
    QCOMPARE(device->configurationParameter(key), QVariant(limit));
}

// rmem_max unreadable: a warning, and the connect goes on with the kernel's default.
void tst_ReceiveBuffer::limitUnreadable()
{
    if (::geteuid() != 0)
        QSKIP("needs root, for a mount namespace of its own");
    const QString failed = MountNamespace::enter(QStringLiteral("/dev/null over net.core.rmem_max"));
    if (!failed.isEmpty())
        QSKIP(qPrintable(failed));
    const char *const path = "/proc/sys/net/core/rmem_max";
    QCOMPARE(::mount("/dev/null", path, nullptr, MS_BIND, nullptr), 0);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log log(device.get());
    TestBus::WarningLog warnings;
    const int fd = TestBus::connectAndFindSocket(device.get());
    ::umount(path);
    QVERIFY(fd >= 0);
    QCOMPARE(warnings.entries, QStringList{ QStringLiteral("qt.canbus.plugins.socketcan: Cannot read net.core.rmem_max: "
                                                           "the receive buffer stays at its default.") });
    QCOMPARE(log.errors, QStringList());
    QCOMPARE(receiveBuffer(fd), sysctlValue("rmem_default"));
    QCOMPARE(device->configurationParameter(key), QVariant(sysctlValue("rmem_default")));
}

// A size within the limit when it was stored, beyond it at connect: net.core.rmem_max was
// halved meanwhile. Without CAP_NET_ADMIN it is refused at connect, and the key reads what the
// socket has, twice the halved limit.
void tst_ReceiveBuffer::limitLowered()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to lower net.core.rmem_max");
    const int maximum = sysctlValue("rmem_max");
    QVERIFY(maximum > 4608 && maximum < INT_MAX / 2);
    const int size = 2 * maximum;
    const QByteArray halved = QByteArray::number(maximum / 2);
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    TestBus::Log log(device.get());
    device->setConfigurationParameter(key, size);
    QCOMPARE(log.errors, QStringList());

    // The guest's own sysctl; on the stand-in, which reads it where the plugin does, a file
    // bound over it in a mount namespace of this process's own, so that the host keeps its own.
    const char *const path = "/proc/sys/net/core/rmem_max";
    std::unique_ptr<TestBus::SysctlOverride> lowered;
    QTemporaryFile file;
    if (TestBus::onStandIn()) {
        const QString failed = MountNamespace::enter(QStringLiteral("a lower net.core.rmem_max"));
        if (!failed.isEmpty())
            QSKIP(qPrintable(failed));
        // Read as the user the connect runs as.
        QVERIFY(file.open() && file.write(halved + '\n') == halved.size() + 1 && file.flush()
                && ::fchmod(file.handle(), 0644) == 0);
        QCOMPARE(::mount(qPrintable(file.fileName()), path, nullptr, MS_BIND, nullptr), 0);
    } else {
        lowered.reset(new TestBus::SysctlOverride(QString::fromLatin1(path), halved));
        QVERIFY(lowered->ok);
    }
    int fd = -1;
    {
        TestBus::NotRoot user;
        QVERIFY(user.dropped);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot apply parameter: %1 with value: %2.")
                                                              .arg(int(key)).arg(size)));
        fd = TestBus::connectAndFindSocket(device.get());
    }
    if (TestBus::onStandIn())
        ::umount(path);
    lowered.reset();
    QVERIFY(fd >= 0);
    const int limit = 2 * (maximum / 2);
    QCOMPARE(log.errors, QStringList{ QStringLiteral("4: %1").arg(beyondText.arg(size).arg(limit)) });
    QCOMPARE(receiveBuffer(fd), limit);
    QCOMPARE(device->configurationParameter(key), QVariant(receiveBuffer(fd)));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
}

QTEST_GUILESS_MAIN(tst_ReceiveBuffer)
#include "tst_receivebuffer.moc"
