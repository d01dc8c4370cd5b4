// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qdiriterator.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>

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

// Interfaces without a device of their own (vcan, vxcan) live below /sys/devices/virtual.
bool interfaceIsVirtual(const QString &name)
{
    const QString path = QFileInfo(netClassPath + name).canonicalPath();
    return path.contains(QLatin1String("virtual"));
}

// The serial number of the USB adapter an interface belongs to: its device is then a USB
// interface (subsystem usb), whose parent folder is the USB device with a "serial"
// attribute. Null for every other interface, and for an adapter without one.
QString usbSerialNumber(const QString &name)
{
    const QString device = QFileInfo(netClassPath + name + QLatin1String("/device")).canonicalFilePath();
    if (device.isEmpty()
            || !QFileInfo(device + QLatin1String("/subsystem")).canonicalFilePath().endsWith(QLatin1String("/bus/usb"))) {
        return QString();
    }
    const QByteArray serial = readSysfsAttribute(QFileInfo(device).path() + QLatin1String("/serial"));
    return serial.isNull() ? QString() : QString::fromUtf8(serial);
}

} // namespace

QList<QCanBusDeviceInfo> SocketCanBackend::enumerateCanInterfaces()
{
    QList<QCanBusDeviceInfo> interfaces;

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
        const bool isVirtual = interfaceIsVirtual(name);
        QString description;
        if (interfaceText.isEmpty() && isVirtual)
            description = QStringLiteral("Virtual CAN");
        else if (!interfaceText.isNull())
            description = QString::fromUtf8(interfaceText.constData(),
                                            int(qstrnlen(interfaceText.constData(), uint(interfaceText.size()))));

        // Drivers number the channels of one device in dev_id, or (later kernels) in dev_port.
        int channel = attribute(QLatin1String("dev_id")).toInt(nullptr, 0);
        if (channel == 0)
            channel = attribute(QLatin1String("dev_port")).toInt(nullptr, 0);
        const bool canFd = attribute(QLatin1String("mtu")).toInt(nullptr, 10) == CANFD_MTU;

        const QString serialNumber = usbSerialNumber(name);
        interfaces.append(makeDeviceInfo(name, serialNumber, description, channel, isVirtual,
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
    return makeDeviceInfo(interfaceName, QString(), QString(), 0, false, false);
}
