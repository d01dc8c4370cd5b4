// SPDX-License-Identifier: MIT
#include "receivebuffer.h"
#include "integervalue.h"
#include "messages.h"
#include "socketcanlogging.h"

#include <QtCore/qfile.h>
#include <QtCore/qvariant.h>

#include <sys/socket.h>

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
    // The kernel ends the number with a newline, hence the trim; text that is no int leaves ok
    // false and gives 0.
    const int limit = file.readAll().trimmed().toInt(&ok);
    return ok && limit > 0 ? limit : 0;
}

} // namespace

std::optional<int> receiveBufferSizeOf(const QVariant &value)
{
    qint64 size = 0;
    // The range makes the narrowing to int below lossless.
    if (!integerValue(value, 1, INT_MAX, DecimalText, &size))
        return std::nullopt;
    return int(size);
}

void requestLargestReceiveBuffer(int socket)
{
    const int limit = receiveBufferLimit();
    if (limit == 0) {
        qCWarning(socketCanCategory, Messages::receiveBufferLimitUnreadable);
        return;
    }
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &limit, sizeof(limit)) < 0) {
        // Read before the logging call, which may itself change errno.
        const QString reason = qt_error_string(errno);
        qCWarning(socketCanCategory, Messages::receiveBufferNotEnlarged, qUtf16Printable(reason));
    }
}

// An odd size rounds up: 5 requests 3, which the kernel doubles to 6.
QString setReceiveBufferSize(int socket, int size)
{
    // The kernel doubles what it is given: half of the size goes in.
    const int request = size / 2 + size % 2;
    const int limit = receiveBufferLimit();
    // SO_RCVBUF caps a larger request silently instead of failing, so the limit is compared first.
    // With a limit of 1000, size 2000 requests 1000 and passes; 2001 requests 1001 and needs the
    // privileged option, as does every size when the limit is unreadable.
    if (limit > 0 && request <= limit) {
        if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &request, sizeof(request)) < 0)
            return qt_error_string(errno);
        return QString();
    }
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &request, sizeof(request)) == 0)
        return QString();
    if (errno != EPERM)
        return qt_error_string(errno);
    // Widened before doubling, since a limit near INT_MAX would overflow an int.
    return Messages::receiveBufferLimit(size, qint64(limit) * 2);
}

int receiveBufferSize(int socket)
{
    int size = 0;
    socklen_t length = sizeof(size);
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) < 0)
        return 0;
    return size;
}
