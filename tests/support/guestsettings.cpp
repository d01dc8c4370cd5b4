// SPDX-License-Identifier: MIT
#include "guestsettings.h"

#include <QtCore/qdir.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qmap.h>
#include <QtCore/qtimer.h>

namespace TestBus {

// Measures the process's CPU time across an otherwise idle event loop, and finds the network
// interfaces bound to the gs_usb driver by reading sysfs.
qint64 cpuWhileIdle(int ms)
{
    const qint64 before = processCpuMs();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return processCpuMs() - before;
}

QStringList usbAdapterChannels()
{
    // QMap iterates by ascending key, so the names come out in ifindex order; sorted as text,
    // can10 would precede can3.
    QMap<int, QString> byIndex;
    const QString net = QStringLiteral("/sys/class/net/");
    for (const QString &name : QDir(net).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        // The driver entry is a symlink whose target ends in the driver's name; an interface
        // without one gives an empty path.
        if (QFileInfo(net + name + QStringLiteral("/device/driver")).canonicalFilePath().endsWith(QLatin1String("/gs_usb"))) {
            QFile index(net + name + QStringLiteral("/ifindex"));
            if (index.open(QIODevice::ReadOnly))
                byIndex.insert(index.readAll().trimmed().toInt(), name);
        }
    }
    return byIndex.values();
}

} // namespace TestBus
