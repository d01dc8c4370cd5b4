// SPDX-License-Identifier: MIT
#ifndef SYSFSLAYOUT_H
#define SYSFSLAYOUT_H

// Where the kernel's sysfs keeps a network interface, for building a tree that can stand in
// for the whole of /sys (the links are relative, as the kernel's, and resolve only when the
// tree is mounted there). For the listing test and the listing fuzz target alike.

#include <QtCore/qbytearray.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qstring.h>

#include <unistd.h>

namespace SysfsLayout {

// The interface's folder below devices/: below the folder of its device (for example
// platform/soc/xyz.can), or for an interface without one below virtual/.
inline QString interfaceFolder(const QString &name, const QString &device)
{
    return QStringLiteral("devices/%1/net/%2").arg(device.isEmpty() ? QStringLiteral("virtual") : device, name);
}

// The entry in class/net/ and where it links to.
inline QString classEntry(const QString &name)
{
    return QStringLiteral("class/net/") + name;
}
inline QString classLinkTarget(const QString &folder)
{
    return QStringLiteral("../../") + folder;
}

// The interface folder's "device" link to its device's folder.
inline QString deviceLink(const QString &folder)
{
    return folder + QStringLiteral("/device");
}
inline QString deviceLinkTarget(const QString &device)
{
    return QStringLiteral("../../../") + QFileInfo(device).fileName();
}

// The "interface" attribute of the interface's device.
inline QString interfaceAttribute(const QString &folder, const QString &device)
{
    return device.isEmpty() ? folder + QStringLiteral("/device/interface")
                            : QStringLiteral("devices/%1/interface").arg(device);
}

// The "subsystem" link of a device's folder, and its target, the bus's folder bus/NAME.
inline QString subsystemLink(const QString &device)
{
    return QStringLiteral("devices/%1/subsystem").arg(device);
}
inline QString subsystemLinkTarget(const QString &device, const QString &bus)
{
    return QStringLiteral("../").repeated(device.count(QLatin1Char('/')) + 2) + QStringLiteral("bus/") + bus;
}

// The "serial" attribute of a device's parent: a USB interface's USB device.
inline QString parentSerialAttribute(const QString &device)
{
    return QStringLiteral("devices/%1/serial").arg(QFileInfo(device).path());
}

// Writes a file below root, making the folders it needs.
inline bool write(const QString &root, const QString &relativePath, const QByteArray &content)
{
    const QString path = root + QLatin1Char('/') + relativePath;
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly)
            && file.write(content) == content.size();
}

// Makes a symbolic link below root to target, as it is given.
inline bool link(const QString &root, const QString &target, const QString &relativeLink)
{
    const QString path = root + QLatin1Char('/') + relativeLink;
    return QDir().mkpath(QFileInfo(path).path())
            && ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData()) == 0;
}

} // namespace SysfsLayout

#endif
