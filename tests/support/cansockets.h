// SPDX-License-Identifier: MIT
#ifndef CANSOCKETS_H
#define CANSOCKETS_H

// Which of the process's descriptors are CAN raw sockets, and which one a device opened:
// for the tests and the fuzz targets alike.

#include <QtCore/qdir.h>
#include <QtCore/qset.h>
#include <QtCore/qstringlist.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <linux/can/raw.h>
#include <sys/socket.h>

namespace TestBus {

// Every open descriptor that answers a CAN raw socket option.
inline QSet<int> canSockets()
{
    QSet<int> result;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        int value = 0;
        socklen_t length = sizeof(value);
        if (ok && ::getsockopt(fd, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &value, &length) == 0)
            result.insert(fd);
    }
    return result;
}

// Connects the device and returns the descriptor of the socket that it opened, or -1.
inline int connectAndFindSocket(QCanBusDevice *device)
{
    const QSet<int> before = canSockets();
    if (!device->connectDevice())
        return -1;
    const QSet<int> added = canSockets() - before;
    return added.size() == 1 ? *added.begin() : -1;
}

} // namespace TestBus

#endif
