// SPDX-License-Identifier: MIT
#include "integervalue.h"
#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qfile.h>

#include <cerrno>
#include <climits>

namespace {

// net.core.rmem_max: the most a socket may ask for with SO_RCVBUF. 0 when unreadable.
int receiveBufferLimit()
{
    QFile file(QStringLiteral("/proc/sys/net/core/rmem_max"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const int limit = file.readAll().trimmed().toInt(&ok);
    return ok && limit > 0 ? limit : 0;
}

// A size as applications give one: an integer, a double that holds one (JSON), or its decimal
// digits (a settings file); positive, and at most what the kernel holds in an int. 0 for
// anything else.
int bufferSizeValue(const QVariant &value)
{
    qint64 size = 0;
    return integerValue(value, 1, INT_MAX, DecimalText, &size) ? int(size) : 0;
}

} // namespace

// Linux caps an SO_RCVBUF request at net.core.rmem_max and then doubles it for its own
// bookkeeping, while a new socket gets net.core.rmem_default undoubled: asking for rmem_max
// gives twice the default's frames without any privilege. Refused or unreadable, the socket
// keeps the default.
void SocketCanBackend::requestLargestReceiveBuffer()
{
    const int limit = receiveBufferLimit();
    if (limit == 0) {
        qCWarning(socketCanCategory, "Cannot read net.core.rmem_max: the receive buffer stays at its default.");
        return;
    }
    if (::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &limit, sizeof(limit)) < 0) {
        const QString reason = qt_error_string(errno);
        qCWarning(socketCanCategory, "Cannot enlarge the receive buffer: %ls.", qUtf16Printable(reason));
    }
}

bool SocketCanBackend::checkReceiveBufferSize(SocketCanQt::ConfigurationKey key, const QVariant &value)
{
    if (key != SocketCan::ReceiveBufferSizeKey || !value.isValid() || bufferSizeValue(value) != 0)
        return true;
    setError(tr("Cannot set a receive buffer of %1: a receive buffer is a positive number of bytes.")
                     .arg(value.toString()),
             QCanBusDevice::ConfigurationError);
    return false;
}

// The key's value is the size the kernel reports and charges the frames against, twice what
// SO_RCVBUF is given: half of it goes in. Up to twice net.core.rmem_max any process may ask;
// beyond it only one with CAP_NET_ADMIN, through SO_RCVBUFFORCE.
bool SocketCanBackend::applyReceiveBufferSize(const QVariant &value)
{
    // Removed: the size the device asks for at connect.
    if (!value.isValid()) {
        requestLargestReceiveBuffer();
        return true;
    }
    const int size = bufferSizeValue(value);
    const int request = size / 2 + size % 2;
    const int limit = receiveBufferLimit();
    if (limit > 0 && request <= limit) {
        if (::setsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &request, sizeof(request)) < 0) {
            setError(qt_error_string(errno), QCanBusDevice::ConfigurationError);
            return false;
        }
        return true;
    }
    if (::setsockopt(fd(), SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof(request)) == 0)
        return true;
    if (errno != EPERM) {
        setError(qt_error_string(errno), QCanBusDevice::ConfigurationError);
        return false;
    }
    setError(tr("Cannot set a receive buffer of %1 bytes: without CAP_NET_ADMIN the limit is %2 bytes, "
                "twice net.core.rmem_max, which raises it.")
                     .arg(size)
                     .arg(qlonglong(limit) * 2),
             QCanBusDevice::ConfigurationError);
    return false;
}

// The receive buffer as the kernel reports it (SO_RCVBUF), or 0.
int SocketCanBackend::reportedReceiveBufferSize() const
{
    int size = 0;
    socklen_t length = sizeof(size);
    if (::getsockopt(fd(), SOL_SOCKET, SO_RCVBUF, &size, &length) < 0)
        return 0;
    return size;
}

// At connect, the size for a key that the application left unset: the kernel's, removed
// again at close and never pushed into a later connect.
void SocketCanBackend::fillInReceiveBufferSize()
{
    if (configurationParameter(SocketCan::ReceiveBufferSizeKey).isValid())
        return;
    const int size = reportedReceiveBufferSize();
    if (size <= 0)
        return;
    QCanBusDevice::setConfigurationParameter(SocketCan::ReceiveBufferSizeKey, size);
    filledInKeys.append(SocketCan::ReceiveBufferSizeKey);
}
