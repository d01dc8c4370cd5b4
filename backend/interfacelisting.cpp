// SPDX-License-Identifier: MIT
#include "kernelrecords.h"
#include "linknetlink.h"
#include "socketcanbackend.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qhash.h>

#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>

namespace {

// Every network interface has an entry here: a symbolic link into /sys/devices.
const QLatin1String netClassPath("/sys/class/net/");

// The content of a sysfs attribute without surrounding white space, or a null array when
// it cannot be opened.
QByteArray readSysfsAttribute(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll().trimmed();
}

// The text of an attribute up to its first NUL, as a C string holds it.
QString textBeforeNul(const QByteArray &content)
{
    return QString::fromUtf8(content.constData(), int(qstrnlen(content.constData(), uint(content.size()))));
}

// Interfaces without a device of their own (vcan, vxcan, slcan) live below /sys/devices/virtual.
bool interfaceIsVirtual(const QString &name)
{
    const QString path = QFileInfo(netClassPath + name).canonicalPath();
    return path.contains(QLatin1String("virtual"));
}

// What rtnetlink says of each link, by index, from one dump of every link: its name, whether
// it is a CAN controller (the kind "can": an adapter on a serial line, slcan, has no device in
// sysfs, yet it is no virtual bus) and its alias. Empty when rtnetlink cannot tell.
QHash<int, LinkInfo> dumpedLinks()
{
    QHash<int, LinkInfo> byIndex;
    RouteSocket route;
    std::vector<LinkInfo> links;
    if (route.dumpLinks(&links) != 0)
        return byIndex;
    for (const LinkInfo &link : links)
        byIndex.insert(link.ifindex, link);
    return byIndex;
}

// A USB device, rather than one of its interfaces or a device of another bus.
bool isUsbDevice(const QString &device)
{
    const QByteArray uevent = readSysfsAttribute(device + QLatin1String("/uevent"));
    return uevent.split('\n').contains("DEVTYPE=usb_device");
}

// The serial number of the USB adapter an interface belongs to: the "serial" attribute of the
// nearest USB device at or above the interface's device (most drivers' device is one of the
// adapter's USB interfaces, some take the USB device itself). Null for every other interface,
// and for an adapter without one.
QString usbSerialNumber(const QString &name)
{
    const QLatin1String devicesRoot("/sys/devices/");
    QString device = QFileInfo(netClassPath + name + QLatin1String("/device")).canonicalFilePath();
    for (; device.startsWith(devicesRoot) && device.size() > devicesRoot.size(); device = QFileInfo(device).path()) {
        if (!isUsbDevice(device))
            continue;
        const QByteArray serial = readSysfsAttribute(device + QLatin1String("/serial"));
        return serial.isNull() ? QString() : textBeforeNul(serial);
    }
    return QString();
}

} // namespace

QList<QCanBusDeviceInfo> SocketCanBackend::enumerateCanInterfaces()
{
    QList<QCanBusDeviceInfo> interfaces;
    const QHash<int, LinkInfo> links = dumpedLinks();

    // An interface name may start with a dot: such an entry is hidden, but an interface.
    QDirIterator it(netClassPath, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entryPath = it.next();
        if (readSysfsAttribute(entryPath + QLatin1String("/type")).toInt(nullptr, 10)
                != ARPHRD_CAN) {
            continue;
        }

        const QString name = entryPath.mid(netClassPath.size());
        const auto attribute = [&name](QLatin1String file) {
            return readSysfsAttribute(netClassPath + name + QLatin1Char('/') + file);
        };
        if (!(attribute(QLatin1String("flags")).toUInt(nullptr, 0) & IFF_UP))
            continue;

        const QByteArray interfaceText = attribute(QLatin1String("device/interface"));
        // A name that differs is another link, renamed or made anew.
        const int ifindex = attribute(QLatin1String("ifindex")).toInt(nullptr, 10);
        const auto dumped = links.constFind(ifindex);
        const bool sameLink = dumped != links.cend() && dumped->name == QFile::encodeName(name);
        const bool isVirtual = interfaceIsVirtual(name) && !(sameLink && dumped->isCanController());
        // The alias as the kernel holds it (sysfs' ifalias adds a line break), decoded as the
        // serial number is; the empty string where it has none.
        const QString alias = sameLink ? textBeforeNul(dumped->alias) : QString();
        QString description;
        if (interfaceText.isEmpty() && isVirtual)
            description = QStringLiteral("Virtual CAN");
        else if (!interfaceText.isNull())
            description = textBeforeNul(interfaceText);

        // Drivers number the channels of one device in dev_id, or (later kernels) in dev_port.
        int channel = attribute(QLatin1String("dev_id")).toInt(nullptr, 0);
        if (channel == 0)
            channel = attribute(QLatin1String("dev_port")).toInt(nullptr, 0);
        const bool canFd = attribute(QLatin1String("mtu")).toInt(nullptr, 10) == CANFD_MTU;

        const QString serialNumber = usbSerialNumber(name);
        interfaces.append(makeDeviceInfo(name, serialNumber, description, alias, channel, isVirtual,
                                         canFd));
    }

    std::sort(interfaces.begin(), interfaces.end(),
              [](const QCanBusDeviceInfo &a, const QCanBusDeviceInfo &b) {
                  return a.name() < b.name();
              });
    return interfaces;
}

// The interface's entry while it is up; otherwise one with its name and nothing else known.
QCanBusDeviceInfo SocketCanBackend::interfaceInfo() const
{
    const QList<QCanBusDeviceInfo> interfaces = enumerateCanInterfaces();
    for (const QCanBusDeviceInfo &info : interfaces) {
        if (info.name() == interfaceName)
            return info;
    }
    return makeDeviceInfo(interfaceName, QString(), QString(), QString(), 0, false, false);
}
