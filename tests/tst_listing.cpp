// SPDX-License-Identifier: MIT
// The CAN interfaces that the plugin lists, read from sysfs. Most tests build a sysfs tree
// of their own and bind it over /sys in a mount namespace of this process; one reads the
// kernel's own sysfs in the kernel tier.

#include "guestsettings.h"
#include "linkstate.h"
#include "mountnamespace.h"
#include "slcanadapter.h"
#include "sysfslayout.h"
#include "testbus.h"
#include "socketcanbackend.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qmap.h>
#include <QtCore/qprocess.h>
#include <QtCore/qscopeguard.h>
#include <QtCore/qtemporarydir.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>
#include <QtTest/qtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Written at the top of every fixture, to tell whether /sys is still a fixture.
const char *const fixtureMarker = "fixture-marker";

// One network interface as sysfs shows it: a folder below devices/ with its attributes,
// linked from class/net/.
struct FakeInterface
{
    QString name;
    // The folder of its device below devices/, or empty for an interface without a device,
    // which the kernel keeps below devices/virtual/net/.
    QString device;
    QMap<QString, QByteArray> attributes;
    // The device's "interface" attribute; null for none.
    QByteArray interfaceText;
    // The bus of the device (its "subsystem" link), empty for none; the "serial" attribute
    // of its parent (a USB interface's USB device), null for none.
    QString subsystem;
    QByteArray parentSerial;
    // More files of the device tree, by their path below devices/ (a USB device's "uevent"
    // with its DEVTYPE, its "serial").
    QMap<QString, QByteArray> deviceFiles;
    // The stand-in's CAN controller of that name that its "ifindex" names, played over
    // rtnetlink with the link kind "can"; empty for none.
    QString controllerLink;
    int controllerIndex = 0;

    FakeInterface with(const QString &attribute, const QByteArray &content) const
    {
        FakeInterface changed = *this;
        changed.attributes.insert(attribute, content);
        return changed;
    }
    FakeInterface without(const QString &attribute) const
    {
        FakeInterface changed = *this;
        changed.attributes.remove(attribute);
        return changed;
    }
    FakeInterface asController(const QString &link, int index) const
    {
        FakeInterface changed = with(QStringLiteral("ifindex"), QByteArray::number(index) + '\n');
        changed.controllerLink = link;
        changed.controllerIndex = index;
        return changed;
    }
    FakeInterface describedAs(const QByteArray &text) const
    {
        FakeInterface changed = *this;
        changed.interfaceText = text;
        return changed;
    }
};

// A vcan interface that is up, as the kernel shows it: CAN type, up, channel 0, CAN FD MTU.
FakeInterface virtualCan(const QString &name)
{
    FakeInterface interface;
    interface.name = name;
    interface.attributes = { { QStringLiteral("type"), "280\n" },
                             { QStringLiteral("flags"), "0x81\n" },
                             { QStringLiteral("dev_id"), "0x0\n" },
                             { QStringLiteral("mtu"), "72\n" } };
    return interface;
}

// A CAN controller on the SoC, with a device link and no "interface" attribute.
FakeInterface physicalCan(const QString &name,
                          const QString &device = QStringLiteral("platform/soc/xyz.can"))
{
    FakeInterface interface = virtualCan(name).with(QStringLiteral("mtu"), "16\n");
    interface.device = device;
    return interface;
}

// A channel of a USB adapter: the device is the USB interface, below its USB device, which
// is plugged into the root hub; the hub is a USB device too, with its controller's name as
// its serial.
const QString rootHub = QStringLiteral("pci0000:00/0000:00:14.0/usb1");
FakeInterface usbCan(const QString &name, const QByteArray &serial)
{
    FakeInterface interface = physicalCan(name, rootHub + QStringLiteral("/1-1/1-1:1.0"))
                                      .with(QStringLiteral("mtu"), "72\n")
                                      .describedAs("candleLight USB to CAN adapter\n");
    interface.subsystem = QStringLiteral("usb");
    interface.parentSerial = serial;
    interface.deviceFiles = { { interface.device + QStringLiteral("/uevent"), "DEVTYPE=usb_interface\nINTERFACE=255/255/0\n" },
                              { rootHub + QStringLiteral("/1-1/uevent"), "MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\n" },
                              { rootHub + QStringLiteral("/uevent"), "MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\n" },
                              { rootHub + QStringLiteral("/serial"), "0000:00:14.0\n" } };
    return interface;
}

// An adapter whose driver takes the USB device itself for the interface's device.
FakeInterface usbDeviceCan(const QString &name, const QByteArray &serial)
{
    FakeInterface interface = physicalCan(name, rootHub + QStringLiteral("/1-1"));
    interface.subsystem = QStringLiteral("usb");
    interface.deviceFiles = { { interface.device + QStringLiteral("/uevent"), "MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\n" },
                              { interface.device + QStringLiteral("/serial"), serial },
                              { rootHub + QStringLiteral("/uevent"), "MAJOR=189\nDEVTYPE=usb_device\nDRIVER=usb\n" },
                              { rootHub + QStringLiteral("/serial"), "0000:00:14.0\n" } };
    return interface;
}

// A temporary sysfs tree that can stand in for the whole of /sys: the links in class/net/
// are relative, as in the kernel's, and resolve only when the tree is mounted there.
class SysfsFixture
{
public:
    SysfsFixture() { valid = root.isValid() && write(QLatin1String(fixtureMarker), QByteArray()); }
    ~SysfsFixture()
    {
        if (mounted && ::umount("/sys") != 0)
            qWarning("could not unmount the fixture from /sys: %s", std::strerror(errno));
    }

    bool isValid() const { return valid; }

    bool addNetClass() { return QDir(root.path()).mkpath(QStringLiteral("class/net")); }

    bool add(const FakeInterface &interface)
    {
        using namespace SysfsLayout;
        const QString folder = interfaceFolder(interface.name, interface.device);
        for (auto it = interface.attributes.cbegin(); it != interface.attributes.cend(); ++it) {
            if (!write(folder + QLatin1Char('/') + it.key(), it.value()))
                return false;
        }
        if (!interface.device.isEmpty()
                && !SysfsLayout::link(root.path(), deviceLinkTarget(interface.device), deviceLink(folder))) {
            return false;
        }
        if (!interface.interfaceText.isNull()
                && !write(interfaceAttribute(folder, interface.device), interface.interfaceText)) {
            return false;
        }
        if (!interface.subsystem.isEmpty()
                && !(QDir(root.path()).mkpath(QStringLiteral("bus/") + interface.subsystem)
                     && SysfsLayout::link(root.path(), subsystemLinkTarget(interface.device, interface.subsystem),
                                          subsystemLink(interface.device)))) {
            return false;
        }
        if (!interface.parentSerial.isNull() && !write(parentSerialAttribute(interface.device), interface.parentSerial))
            return false;
        for (auto it = interface.deviceFiles.cbegin(); it != interface.deviceFiles.cend(); ++it) {
            if (!it.value().isNull() && !write(QStringLiteral("devices/") + it.key(), it.value()))
                return false;
        }
        return addNetClass() && SysfsLayout::link(root.path(), classLinkTarget(folder), classEntry(interface.name));
    }

    bool write(const QString &relativePath, const QByteArray &content)
    {
        return SysfsLayout::write(root.path(), relativePath, content);
    }

    // Binds the tree over /sys until the fixture goes.
    bool mountOverSys()
    {
        const QByteArray source = QFile::encodeName(root.path());
        if (::mount(source.constData(), "/sys", nullptr, MS_BIND, nullptr) != 0) {
            qWarning("could not bind the fixture over /sys: %s", std::strerror(errno));
            return false;
        }
        mounted = true;
        return true;
    }

private:
    QTemporaryDir root;
    bool valid = false;
    bool mounted = false;
};

// Every field of a listed interface, with a null description told from an empty one.
QStringList summaries(const QList<QCanBusDeviceInfo> &interfaces)
{
    QStringList lines;
    for (const QCanBusDeviceInfo &info : interfaces) {
        const QString description =
                info.description().isNull() ? QStringLiteral("<null>") : info.description();
        const QLatin1String kind(info.isVirtual() ? "virtual" : "physical");
        const QLatin1String frames(info.hasFlexibleDataRate() ? "fd" : "classic");
        lines.append(QStringLiteral("%1|%2|%3|%4|%5|%6")
                             .arg(info.name(), info.serialNumber(), description)
                             .arg(info.channel())
                             .arg(kind, frames));
    }
    return lines;
}

QStringList names(const QList<QCanBusDeviceInfo> &interfaces)
{
    QStringList result;
    for (const QCanBusDeviceInfo &info : interfaces)
        result.append(info.name());
    return result;
}

} // namespace

Q_DECLARE_METATYPE(FakeInterface)

class tst_Listing : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void listed_data();
    void listed();
    void serialNumberAndChannel_data();
    void serialNumberAndChannel();
    void notListed_data();
    void notListed();
    void sortedByName();
    void deviceInfo();
    void alias_data();
    void alias();
    void aliasChanged();
    void noInterfaces_data();
    void noInterfaces();
    void kernelSysfs();
    void kernelLinks();
    void kernelAlias();

private:
    // The interfaces as the backend lists them, after checking that the framework lists
    // the same through the plugin.
    QList<QCanBusDeviceInfo> listBoth();
    QList<QCanBusDeviceInfo> listAlone(const FakeInterface &interface);

    QString mountNamespaceProblem;
};

void tst_Listing::initTestCase()
{
    TestBus::initTier();
    // A mount namespace of its own, with every mount private, so that the fixtures bound
    // over /sys are seen by this process alone.
    mountNamespaceProblem = MountNamespace::enter(QStringLiteral("a fixture over /sys"));
    // Without fixtures the stand-in's tier has nothing to list; the guest must have them.
    if (!mountNamespaceProblem.isEmpty() && (TestBus::onStandIn() || TestBus::inGuest()))
        TestBus::skipWholeTest(qPrintable(mountNamespaceProblem));
}

void tst_Listing::init()
{
    const bool needsFixture = qstrcmp(QTest::currentTestFunction(), "kernelSysfs") != 0
            && qstrcmp(QTest::currentTestFunction(), "kernelLinks") != 0;
    if (needsFixture && !mountNamespaceProblem.isEmpty())
        QSKIP(qPrintable(mountNamespaceProblem));
}

void tst_Listing::cleanup()
{
    QVERIFY2(!QFileInfo::exists(QStringLiteral("/sys/") + QLatin1String(fixtureMarker)),
             "a fixture is still mounted over /sys");
}

QList<QCanBusDeviceInfo> tst_Listing::listBoth()
{
    const QList<QCanBusDeviceInfo> direct = SocketCanBackend::enumerateCanInterfaces();
    QString error;
    const QList<QCanBusDeviceInfo> throughPlugin =
            QCanBus::instance()->availableDevices(QStringLiteral("socketcan"), &error);
    [&] {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(summaries(throughPlugin), summaries(direct));
    }();
    return direct;
}

// listBoth() with a fixture of that one interface over /sys.
QList<QCanBusDeviceInfo> tst_Listing::listAlone(const FakeInterface &interface)
{
    SysfsFixture fixture;
    bool mounted = false;
    [&] {
        QVERIFY(fixture.isValid());
        QVERIFY(fixture.add(interface));
        QVERIFY(fixture.mountOverSys());
        mounted = true;
    }();
    return mounted ? listBoth() : QList<QCanBusDeviceInfo>();
}

void tst_Listing::listed_data()
{
    QTest::addColumn<FakeInterface>("interface");
    QTest::addColumn<QString>("description");
    QTest::addColumn<int>("channel");
    QTest::addColumn<bool>("isVirtual");
    QTest::addColumn<bool>("canFd");

    const QString virtualCanText = QStringLiteral("Virtual CAN");
    const FakeInterface vcan = virtualCan(QStringLiteral("vcan0"));
    const FakeInterface can = physicalCan(QStringLiteral("can0"));

    QTest::newRow("virtual, no description") << vcan << virtualCanText << 0 << true << true;
    QTest::newRow("virtual, empty description")
            << vcan.describedAs("\n") << virtualCanText << 0 << true << true;
    QTest::newRow("virtual, described")
            << vcan.describedAs("vxcan peer\n") << QStringLiteral("vxcan peer") << 0 << true
            << true;
    QTest::newRow("physical, described")
            << can.describedAs("mcp251x\n") << QStringLiteral("mcp251x") << 0 << false << false;
    QTest::newRow("physical, white space around description")
            << can.describedAs(" \t PCAN-USB FD \n\n") << QStringLiteral("PCAN-USB FD") << 0
            << false << false;
    QTest::newRow("physical, NUL in description")
            << can.describedAs(QByteArray("PCAN\0USB\n", 9)) << QStringLiteral("PCAN") << 0 << false
            << false;
    QTest::newRow("physical, no description") << can << QString() << 0 << false << false;
    QTest::newRow("physical, empty description")
            << can.describedAs("\n") << QStringLiteral("") << 0 << false << false;
    // Virtual is where the interface lives, whatever its device link says.
    QTest::newRow("device below a virtual folder")
            << physicalCan(QStringLiteral("can0"), QStringLiteral("virtual/xyz.can"))
            << virtualCanText << 0 << true << false;
    // An adapter on a serial line (slcan) has no device, but rtnetlink says it is a CAN
    // controller: no virtual bus. Its index naming a link of another name is another link.
    const FakeInterface slcan = virtualCan(QStringLiteral("can2")).with(QStringLiteral("mtu"), "16\n");
    QTest::newRow("CAN controller without a device") << slcan.asController(QStringLiteral("can2"), 78) << QString() << 0
                                                    << false << false;
    QTest::newRow("CAN controller without a device, described")
            << slcan.asController(QStringLiteral("can2"), 78).describedAs("slcan\n") << QStringLiteral("slcan") << 0
            << false << false;
    QTest::newRow("index of a controller of another name") << slcan.asController(QStringLiteral("can5"), 78)
                                                           << virtualCanText << 0 << true << false;

    // The kernel takes any name without '/', ':' or white space, a leading dot too.
    QTest::newRow("name with a leading dot") << virtualCan(QStringLiteral(".vcan0")) << virtualCanText << 0
                                             << true << true;
    QTest::newRow("channel 0x1") << vcan.with(QStringLiteral("dev_id"), "0x1\n") << virtualCanText
                                 << 1 << true << true;
    QTest::newRow("channel in decimal") << vcan.with(QStringLiteral("dev_id"), "12\n")
                                        << virtualCanText << 12 << true << true;
    QTest::newRow("no channel") << vcan.without(QStringLiteral("dev_id")) << virtualCanText << 0
                                << true << true;
    QTest::newRow("unparsable channel") << vcan.with(QStringLiteral("dev_id"), "first\n")
                                        << virtualCanText << 0 << true << true;

    QTest::newRow("MTU 16") << vcan.with(QStringLiteral("mtu"), "16\n") << virtualCanText << 0
                            << true << false;
    QTest::newRow("no MTU") << vcan.without(QStringLiteral("mtu")) << virtualCanText << 0 << true
                            << false;
    QTest::newRow("MTU 72 in hex") << vcan.with(QStringLiteral("mtu"), "0x48\n") << virtualCanText
                                   << 0 << true << false;
    QTest::newRow("MTU 72 in white space") << vcan.with(QStringLiteral("mtu"), " 72 \n")
                                           << virtualCanText << 0 << true << true;

    QTest::newRow("up among other flags") << vcan.with(QStringLiteral("flags"), "0x1003\n")
                                          << virtualCanText << 0 << true << true;
    QTest::newRow("flags in decimal") << vcan.with(QStringLiteral("flags"), "193\n")
                                      << virtualCanText << 0 << true << true;
}

void tst_Listing::listed()
{
    QFETCH(FakeInterface, interface);
    QFETCH(QString, description);
    QFETCH(int, channel);
    QFETCH(bool, isVirtual);
    QFETCH(bool, canFd);
    if (!interface.controllerLink.isEmpty()) {
        if (!TestBus::onStandIn())
            QSKIP("needs a CAN controller that the stand-in plays over rtnetlink");
        const QByteArray link = interface.controllerLink.toLatin1();
        QCOMPARE(TestBus::stub()->addInterface(link.constData(), interface.controllerIndex, CAN_MTU, 1), 0);
        QCOMPARE(TestBus::stub()->setController(link.constData(), 0, 500000, 0), 0);
    }
    const auto removeLink = qScopeGuard([&interface] {
        if (!interface.controllerLink.isEmpty())
            TestBus::stub()->removeInterface(interface.controllerLink.toLatin1().constData());
    });

    const QList<QCanBusDeviceInfo> interfaces = listAlone(interface);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(interfaces.size(), 1);
    const QCanBusDeviceInfo &info = interfaces.first();
    QCOMPARE(info.name(), interface.name);
    QVERIFY(info.serialNumber().isNull());
    QCOMPARE(info.description(), description);
    QCOMPARE(info.description().isNull(), description.isNull());
    QCOMPARE(info.channel(), channel);
    QCOMPARE(info.isVirtual(), isVirtual);
    QCOMPARE(info.hasFlexibleDataRate(), canFd);
}

// A USB adapter's channel has the adapter's serial number, which tells two adapters of one
// kind apart; no other interface has one. The channel is dev_id, or dev_port where dev_id is
// 0 (later kernels number a multi-channel adapter's channels there; 6.1's gs_usb sets neither).
void tst_Listing::serialNumberAndChannel_data()
{
    QTest::addColumn<FakeInterface>("interface");
    QTest::addColumn<QString>("serialNumber");
    QTest::addColumn<int>("channel");

    const FakeInterface usb = usbCan(QStringLiteral("can0"), "004A00385734570920383835\n");
    QTest::newRow("USB adapter") << usb << QStringLiteral("004A00385734570920383835") << 0;
    QTest::newRow("USB adapter without a serial") << usbCan(QStringLiteral("can0"), QByteArray()) << QString() << 0;
    QTest::newRow("USB adapter, empty serial") << usbCan(QStringLiteral("can0"), "\n") << QStringLiteral("") << 0;
    QTest::newRow("USB adapter, NUL in serial")
            << usbCan(QStringLiteral("can0"), QByteArray("004A0038\0junk\n", 14)) << QStringLiteral("004A0038") << 0;
    QTest::newRow("USB device as the device") << usbDeviceCan(QStringLiteral("can0"), "A1B2C3\n") << QStringLiteral("A1B2C3") << 0;
    QTest::newRow("USB device as the device, without a serial")
            << usbDeviceCan(QStringLiteral("can0"), QByteArray()) << QString() << 0;
    QTest::newRow("USB adapter, channel in dev_port")
            << usb.with(QStringLiteral("dev_port"), "1\n") << QStringLiteral("004A00385734570920383835") << 1;
    QTest::newRow("dev_id before dev_port")
            << usb.with(QStringLiteral("dev_id"), "0x2\n").with(QStringLiteral("dev_port"), "1\n")
            << QStringLiteral("004A00385734570920383835") << 2;
    FakeInterface pci = physicalCan(QStringLiteral("can0"), QStringLiteral("pci0000:00/0000:00:04.0"));
    pci.subsystem = QStringLiteral("pci");
    pci.parentSerial = "not a USB device's\n";
    QTest::newRow("PCI card, a serial above it") << pci << QString() << 0;
    QTest::newRow("vcan, channel in dev_port") << virtualCan(QStringLiteral("vcan0")).with(QStringLiteral("dev_port"), "3\n")
                                               << QString() << 3;
    QTest::newRow("unparsable dev_port") << virtualCan(QStringLiteral("vcan0")).with(QStringLiteral("dev_port"), "x\n")
                                         << QString() << 0;
}

void tst_Listing::serialNumberAndChannel()
{
    QFETCH(FakeInterface, interface);
    QFETCH(QString, serialNumber);
    QFETCH(int, channel);

    const QList<QCanBusDeviceInfo> interfaces = listAlone(interface);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(interfaces.size(), 1);
    QCOMPARE(interfaces.first().serialNumber(), serialNumber);
    QCOMPARE(interfaces.first().serialNumber().isNull(), serialNumber.isNull());
    QCOMPARE(interfaces.first().channel(), channel);
}

// Qt 6 asks a device for its own entry: the listing's, plugin name included; for an
// interface that is not listed, one with the name alone.
void tst_Listing::deviceInfo()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 5's QCanBusDevice has no deviceInfo()");
#else
    SysfsFixture fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(fixture.add(physicalCan(QStringLiteral("can0")).describedAs("mcp251x\n").with(QStringLiteral("dev_id"), "0x1\n")));
    QVERIFY(fixture.add(virtualCan(QStringLiteral("vcan0"))));
    QVERIFY(fixture.add(virtualCan(QStringLiteral("vcan2")).with(QStringLiteral("flags"), "0x80\n")));
    QVERIFY(fixture.mountOverSys());

    const QList<QCanBusDeviceInfo> listed = listBoth();
    QCOMPARE(names(listed), (QStringList { QStringLiteral("can0"), QStringLiteral("vcan0") }));
    for (const QCanBusDeviceInfo &entry : listed) {
        QCOMPARE(entry.plugin(), QStringLiteral("socketcan"));
        QVERIFY(entry.alias().isEmpty());
        std::unique_ptr<QCanBusDevice> device(
                QCanBus::instance()->createDevice(QStringLiteral("socketcan"), entry.name()));
        QVERIFY(device);
        const QCanBusDeviceInfo own = device->deviceInfo();
        QCOMPARE(summaries({ own }), summaries({ entry }));
        QCOMPARE(own.plugin(), QStringLiteral("socketcan"));
    }

    std::unique_ptr<QCanBusDevice> down(QCanBus::instance()->createDevice(QStringLiteral("socketcan"), QStringLiteral("vcan2")));
    QVERIFY(down);
    QCOMPARE(summaries({ down->deviceInfo() }), QStringList { QStringLiteral("vcan2||<null>|0|physical|classic") });
    QCOMPARE(down->deviceInfo().plugin(), QStringLiteral("socketcan"));
#endif
}

// Qt 6: each listed interface's alias is its link's, as rtnetlink's dump of the links has it
// (IFLA_IFALIAS, up to its first NUL), decoded as a serial number is: control characters kept,
// invalid UTF-8 replaced; the empty string where it has none, and where the link at the
// interface's index has another name. The stand-in plays the link vcan5, index 95.
void tst_Listing::alias_data()
{
    QTest::addColumn<QByteArray>("alias");      // as the link holds it
    QTest::addColumn<QString>("listedName");    // the interface that sysfs lists at index 95
    QTest::addColumn<QString>("expected");
    const QString vcan5 = QStringLiteral("vcan5");
    QTest::newRow("none") << QByteArray() << vcan5 << QString();
    QTest::newRow("words") << QByteArray("left motor bus") << vcan5 << QStringLiteral("left motor bus");
    QTest::newRow("blanks around") << QByteArray(" left ") << vcan5 << QStringLiteral(" left ");
    QTest::newRow("UTF-8") << QByteArray("Motorbus links \xc3\xa4") << vcan5 << QStringLiteral("Motorbus links \u00e4");
    QTest::newRow("control characters") << QByteArray("a\tb\x01" "c\n") << vcan5 << QStringLiteral("a\tb\u0001c\n");
    QTest::newRow("invalid UTF-8") << QByteArray("bus\xff") << vcan5 << QStringLiteral("bus\ufffd");
    QTest::newRow("a NUL inside") << QByteArray("ab\0cd", 5) << vcan5 << QStringLiteral("ab");
    QTest::newRow("255 bytes") << QByteArray(255, 'x') << vcan5 << QString(255, QLatin1Char('x'));
    QTest::newRow("another link at the index") << QByteArray("left motor bus") << QStringLiteral("vcan6") << QString();
}

void tst_Listing::alias()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 5's QCanBusDeviceInfo has no alias");
#else
    QFETCH(QByteArray, alias);
    QFETCH(QString, listedName);
    QFETCH(QString, expected);
    if (!TestBus::onStandIn())
        QSKIP("needs a link alias that the stand-in plays over rtnetlink (kernelAlias: the kernel's own)");
    const CanStubControl *stub = TestBus::stub();
    QCOMPARE(stub->addInterface("vcan5", 95, CANFD_MTU, 1), 0);
    const auto removeLink = qScopeGuard([stub] { stub->removeInterface("vcan5"); });
    QCOMPARE(stub->setAlias("vcan5", alias.constData(), size_t(alias.size())), 0);

    SysfsFixture fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(fixture.add(virtualCan(listedName).with(QStringLiteral("ifindex"), "95\n")));
    QVERIFY(fixture.mountOverSys());
    const QList<QCanBusDeviceInfo> interfaces = listBoth();
    QCOMPARE(interfaces.size(), 1);
    QCOMPARE(interfaces.first().alias(), expected);
    QString error;
    const QList<QCanBusDeviceInfo> throughPlugin = QCanBus::instance()->availableDevices(QStringLiteral("socketcan"), &error);
    QCOMPARE(throughPlugin.size(), 1);
    QCOMPARE(throughPlugin.first().alias(), expected);
#endif
}

// A new alias shows at the next listing, and in the device's own entry; removed, none.
void tst_Listing::aliasChanged()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    QSKIP("Qt 5's QCanBusDeviceInfo has no alias");
#else
    if (!TestBus::onStandIn())
        QSKIP("needs a link alias that the stand-in plays over rtnetlink (kernelAlias: the kernel's own)");
    const CanStubControl *stub = TestBus::stub();
    QCOMPARE(stub->addInterface("vcan5", 95, CANFD_MTU, 1), 0);
    const auto removeLink = qScopeGuard([stub] { stub->removeInterface("vcan5"); });
    SysfsFixture fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(fixture.add(virtualCan(QStringLiteral("vcan5")).with(QStringLiteral("ifindex"), "95\n")));
    QVERIFY(fixture.mountOverSys());
    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice(QStringLiteral("socketcan"), QStringLiteral("vcan5")));
    QVERIFY(device);
    for (const QByteArray &alias : { QByteArray("first"), QByteArray("second"), QByteArray() }) {
        QCOMPARE(stub->setAlias("vcan5", alias.constData(), size_t(alias.size())), 0);
        const QList<QCanBusDeviceInfo> interfaces = listBoth();
        QCOMPARE(interfaces.size(), 1);
        QCOMPARE(interfaces.first().alias(), QString::fromLatin1(alias));
        QCOMPARE(device->deviceInfo().alias(), QString::fromLatin1(alias));
    }
#endif
}

void tst_Listing::notListed_data()
{
    QTest::addColumn<FakeInterface>("interface");

    const FakeInterface vcan = virtualCan(QStringLiteral("vcan1"));
    QTest::newRow("down") << vcan.with(QStringLiteral("flags"), "0x80\n");
    QTest::newRow("down, other flags") << vcan.with(QStringLiteral("flags"), "0x1002\n");
    QTest::newRow("no flags") << vcan.without(QStringLiteral("flags"));
    QTest::newRow("unparsable flags") << vcan.with(QStringLiteral("flags"), "up\n");
    QTest::newRow("Ethernet")
            << physicalCan(QStringLiteral("eth0"), QStringLiteral("pci0000:00/0000:00:19.0"))
                       .with(QStringLiteral("type"), "1\n")
                       .with(QStringLiteral("flags"), "0x1003\n")
                       .with(QStringLiteral("mtu"), "1500\n");
    QTest::newRow("loopback") << virtualCan(QStringLiteral("lo"))
                                         .with(QStringLiteral("type"), "772\n")
                                         .with(QStringLiteral("flags"), "0x9\n")
                                         .with(QStringLiteral("mtu"), "65536\n");
    QTest::newRow("no type") << vcan.without(QStringLiteral("type"));
    QTest::newRow("unparsable type") << vcan.with(QStringLiteral("type"), "can\n");
    QTest::newRow("type 280 in hex") << vcan.with(QStringLiteral("type"), "0x118\n");
}

void tst_Listing::notListed()
{
    QFETCH(FakeInterface, interface);

    // Beside one that is listed, so that an empty list cannot pass for a skipped interface.
    SysfsFixture fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(fixture.add(virtualCan(QStringLiteral("vcan0"))));
    QVERIFY(fixture.add(interface));
    QVERIFY(fixture.mountOverSys());

    const QList<QCanBusDeviceInfo> interfaces = listBoth();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(names(interfaces), QStringList { QStringLiteral("vcan0") });
}

void tst_Listing::sortedByName()
{
    SysfsFixture fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(fixture.add(virtualCan(QStringLiteral("vcan0"))));
    QVERIFY(fixture.add(physicalCan(QStringLiteral("can2"), QStringLiteral("platform/soc/c.can"))));
    QVERIFY(fixture.add(virtualCan(QStringLiteral("lo")).with(QStringLiteral("type"), "772\n")));
    QVERIFY(fixture.add(physicalCan(QStringLiteral("can10"), QStringLiteral("platform/soc/b.can"))
                                .with(QStringLiteral("dev_id"), "0x1\n")));
    QVERIFY(fixture.add(virtualCan(QStringLiteral("vcan2"))
                                .with(QStringLiteral("flags"), "0x80\n")));
    QVERIFY(fixture.add(physicalCan(QStringLiteral("can0"), QStringLiteral("platform/soc/a.can"))
                                .describedAs("sja1000\n")));
    // The kernel keeps a plain file among the links.
    QVERIFY(fixture.write(QStringLiteral("class/net/bonding_masters"), "\n"));
    QVERIFY(fixture.mountOverSys());

    const QList<QCanBusDeviceInfo> interfaces = listBoth();
    if (QTest::currentTestFailed())
        return;
    const QStringList expected = {
        QStringLiteral("can0||sja1000|0|physical|classic"),
        QStringLiteral("can10||<null>|1|physical|classic"),
        QStringLiteral("can2||<null>|0|physical|classic"),
        QStringLiteral("vcan0||Virtual CAN|0|virtual|fd"),
    };
    QCOMPARE(summaries(interfaces), expected);
}

void tst_Listing::noInterfaces_data()
{
    QTest::addColumn<bool>("netClassExists");
    QTest::newRow("empty class/net") << true;
    QTest::newRow("no class/net") << false;
}

void tst_Listing::noInterfaces()
{
    QFETCH(bool, netClassExists);

    SysfsFixture fixture;
    QVERIFY(fixture.isValid());
    if (netClassExists)
        QVERIFY(fixture.addNetClass());
    // An interface that no class/net entry links to is not found.
    QVERIFY(fixture.write(QStringLiteral("devices/virtual/net/vcan0/type"), "280\n"));
    QVERIFY(fixture.write(QStringLiteral("devices/virtual/net/vcan0/flags"), "0x81\n"));
    QVERIFY(fixture.mountOverSys());

    const QList<QCanBusDeviceInfo> interfaces = listBoth();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(interfaces.isEmpty());
}

void tst_Listing::kernelSysfs()
{
    if (qgetenv("SOCKETCAN_TEST_TIER") != "kernel")
        QSKIP("reads the kernel's own interfaces, which only the kernel tier has");

    const QList<QCanBusDeviceInfo> interfaces = listBoth();
    if (QTest::currentTestFailed())
        return;
    const QStringList listedNames = names(interfaces);
    QVERIFY2(std::is_sorted(listedNames.cbegin(), listedNames.cend()),
             qPrintable(listedNames.join(QLatin1Char(' '))));
    QVERIFY(!listedNames.contains(QLatin1String(TestBus::downBus)));
    QVERIFY(!listedNames.contains(QStringLiteral("lo")));

    const struct {
        const char *name;
        bool canFd;
    } expected[] = { { TestBus::fdBus, true }, { TestBus::classicBus, false } };
    for (const auto &bus : expected) {
        const int index = listedNames.indexOf(QLatin1String(bus.name));
        QVERIFY2(index >= 0, bus.name);
        const QCanBusDeviceInfo &info = interfaces.at(index);
        QVERIFY(info.serialNumber().isEmpty());
        QCOMPARE(info.description(), QStringLiteral("Virtual CAN"));
        QCOMPARE(info.channel(), 0);
        QVERIFY(info.isVirtual());
        QCOMPARE(info.hasFlexibleDataRate(), bus.canFd);
    }
}

// Every CAN interface that is up, as the kernel's routing netlink shows it (ip -details
// -json link), against the listing: on vcan, on the SJA1000 controllers, on SLCAN.
void tst_Listing::kernelLinks()
{
    if (qgetenv("SOCKETCAN_TEST_TIER") != "kernel")
        QSKIP("reads the kernel's own interfaces, which only the kernel tier has");

    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-details"), QStringLiteral("-json"), QStringLiteral("link"), QStringLiteral("show") });
    QVERIFY2(ip.waitForFinished(10000) && ip.exitCode() == 0, "ip -details -json link show failed");
    QJsonParseError parseError;
    const QJsonArray links = QJsonDocument::fromJson(ip.readAllStandardOutput(), &parseError).array();
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));

    QStringList expected;
    QStringList controllers;  // CAN interfaces of the kind "can", with a parent device or not
    for (const QJsonValue &value : links) {
        const QJsonObject link = value.toObject();
        if (link.value(QLatin1String("link_type")).toString() != QLatin1String("can")
                || !link.value(QLatin1String("flags")).toArray().contains(QStringLiteral("UP"))) {
            continue;
        }
        const QString name = link.value(QLatin1String("ifname")).toString();
        const QString kind = link.value(QLatin1String("linkinfo")).toObject().value(QLatin1String("info_kind")).toString();
        const QString sysfs = QStringLiteral("/sys/class/net/") + name;
        // ip names the bus and device of an interface that has one (the SJA1000: "pci").
        // One without lives below devices/virtual/net/: vcan, and slcan too (its line
        // discipline gives it no device, though an adapter is behind it). The plugin calls
        // virtual, and describes as "Virtual CAN", only those that are no CAN controller.
        const bool hasDevice = link.contains(QLatin1String("parentbus"));
        QVERIFY2(QFileInfo(sysfs).canonicalFilePath().contains(QLatin1String("/devices/virtual/net/")) == !hasDevice,
                 qPrintable(QFileInfo(sysfs).canonicalFilePath()));
        const bool physical = hasDevice || kind == QLatin1String("can");
        QString description = QStringLiteral("Virtual CAN");
        if (physical) {
            // A device's "interface" attribute (USB adapters have one); PCI cards and slcan have none.
            QFile interfaceText(sysfs + QStringLiteral("/device/interface"));
            description = interfaceText.open(QIODevice::ReadOnly) ? QString::fromUtf8(interfaceText.readAll().trimmed()) : QString();
        }
        QFile devId(sysfs + QStringLiteral("/dev_id"));
        QFile devPort(sysfs + QStringLiteral("/dev_port"));
        QVERIFY(devId.open(QIODevice::ReadOnly) && devPort.open(QIODevice::ReadOnly));
        int channel = devId.readAll().trimmed().toInt(nullptr, 0);
        if (channel == 0)
            channel = devPort.readAll().trimmed().toInt(nullptr, 0);
        const bool canFd = link.value(QLatin1String("mtu")).toInt() == CANFD_MTU;
        // A USB adapter's channel: ip names the USB interface, the USB device above it has the serial.
        QString serial;
        if (link.value(QLatin1String("parentbus")).toString() == QLatin1String("usb")) {
            QFile serialFile(sysfs + QStringLiteral("/device/../serial"));
            QVERIFY(serialFile.open(QIODevice::ReadOnly));
            serial = QString::fromUtf8(serialFile.readAll().trimmed());
        }
        expected.append(QStringLiteral("%1|%2|%3|%4|%5|%6")
                                .arg(name, serial, description.isNull() ? QStringLiteral("<null>") : description)
                                .arg(channel)
                                .arg(QLatin1String(physical ? "physical" : "virtual"), QLatin1String(canFd ? "fd" : "classic")));
        if (kind == QLatin1String("can"))
            controllers.append(name + QLatin1String(hasDevice ? " (device)" : " (no device)"));
    }
    std::sort(expected.begin(), expected.end());

    const QList<QCanBusDeviceInfo> interfaces = listBoth();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(summaries(interfaces), expected);
    // In the guest: both SJA1000, the SLCAN interface and the USB adapter's two channels are
    // among them, so that the comparison covers a controller with a device, one without (a
    // real adapter, listed beside the vcan buses as not virtual), and one with a serial number.
    if (TestBus::inGuest()) {
        SlcanAdapter adapter;
        const QString slcan = adapter.interfaceName();
        QVERIFY2(!slcan.isEmpty(), qPrintable(adapter.errorString()));
        const QStringList usb = TestBus::usbAdapterChannels();
        QCOMPARE(usb.size(), 2);
        QStringList guestControllers = { QLatin1String(TestBus::controllerBus) + QLatin1String(" (device)"),
                                         QLatin1String(TestBus::peerControllerBus) + QLatin1String(" (device)"),
                                         slcan + QLatin1String(" (no device)"), usb.at(0) + QLatin1String(" (device)"),
                                         usb.at(1) + QLatin1String(" (device)") };
        // What tools/run-in-guest gave the adapter: the interface's string, the gadget's
        // serial number; both channels in CAN FD mode. The channel numbers are the kernel's:
        // 6.1's gs_usb numbers neither (0 and 0), later kernels number them in dev_port (0, 1).
        QList<int> numbers;
        for (const QString &channel : usb) {
            QFile devPort(QStringLiteral("/sys/class/net/") + channel + QStringLiteral("/dev_port"));
            QVERIFY(devPort.open(QIODevice::ReadOnly));
            numbers.append(devPort.readAll().trimmed().toInt(nullptr, 0));
            QVERIFY2(summaries(interfaces).contains(channel + QStringLiteral("|GSUSB0001|CAN FD adapter (gs_usb, emulated)|%1|physical|fd").arg(numbers.last())),
                     qPrintable(summaries(interfaces).join(QLatin1Char('\n'))));
        }
        std::sort(numbers.begin(), numbers.end());
        QVERIFY2(numbers == QList<int>({ 0, 0 }) || numbers == QList<int>({ 0, 1 }),
                 qPrintable(QStringLiteral("channels %1 and %2").arg(numbers.value(0)).arg(numbers.value(1))));
        // The SLCAN adapter beside the vcan buses under devices/virtual/net/: a controller,
        // without a description of its own.
        QVERIFY2(summaries(interfaces).contains(slcan + QStringLiteral("||<null>|0|physical|classic")),
                 qPrintable(summaries(interfaces).join(QLatin1Char('\n'))));
        guestControllers.sort();
        controllers.sort();
        QCOMPARE(controllers, guestControllers);
    }
}

// The kernel's aliases (ip link set DEV alias TEXT) in the Qt 6 listing and the device's own
// entry: on vcan0, on the SJA1000 can0 and on the USB adapter's first channel in the guest; a
// new one shows at the next listing; removed (an empty alias), none. Qt 5 lists the interfaces
// as before.
void tst_Listing::kernelAlias()
{
    if (qgetenv("SOCKETCAN_TEST_TIER") != "kernel")
        QSKIP("sets the kernel's own aliases, which only the kernel tier has");
    QStringList links = { QLatin1String(TestBus::fdBus) };
    if (TestBus::inGuest()) {
        links << QLatin1String(TestBus::controllerBus);
        const QStringList usb = TestBus::usbAdapterChannels();
        QVERIFY(!usb.isEmpty());
        links << usb.first();
    }
    const auto setAlias = [](const QString &link, const QString &alias) {
        return QProcess::execute(QStringLiteral("ip"), { QStringLiteral("link"), QStringLiteral("set"), link,
                                                         QStringLiteral("alias"), alias }) == 0;
    };
    const auto removeAliases = qScopeGuard([&] {
        for (const QString &link : std::as_const(links))
            setAlias(link, QString());
    });
    const QList<QCanBusDeviceInfo> before = listBoth();
    for (const QString &alias : { QStringLiteral("left motor bus"), QStringLiteral("right \u00e4"), QString() }) {
        for (const QString &link : std::as_const(links)) {
            const QString text = alias.isEmpty() ? alias : alias + QLatin1Char(' ') + link;
            QVERIFY(setAlias(link, text));
            QCOMPARE(TestBus::linkAlias(link), text.isEmpty() ? QString() : text);
        }
        const QList<QCanBusDeviceInfo> interfaces = listBoth();
        // Nothing but the alias changes.
        QCOMPARE(summaries(interfaces), summaries(before));
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        for (const QString &link : std::as_const(links)) {
            const QString text = alias.isEmpty() ? alias : alias + QLatin1Char(' ') + link;
            const auto entry = std::find_if(interfaces.cbegin(), interfaces.cend(),
                                            [&](const QCanBusDeviceInfo &info) { return info.name() == link; });
            QVERIFY2(entry != interfaces.cend(), qPrintable(link));
            QCOMPARE(entry->alias(), text);
            std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice(QStringLiteral("socketcan"), link));
            QVERIFY(device);
            QCOMPARE(device->deviceInfo().alias(), text);
        }
        for (const QCanBusDeviceInfo &info : interfaces) {
            if (!links.contains(info.name()))
                QVERIFY2(info.alias().isEmpty(), qPrintable(info.name()));
        }
#endif
    }
}

QTEST_GUILESS_MAIN(tst_Listing)
#include "tst_listing.moc"
