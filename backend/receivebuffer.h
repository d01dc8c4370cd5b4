// SPDX-License-Identifier: MIT
#ifndef RECEIVEBUFFER_H
#define RECEIVEBUFFER_H

#include <QtCore/qstring.h>

#include <optional>

QT_BEGIN_NAMESPACE
class QVariant;
QT_END_NAMESPACE

// The receive buffer of a socket, in the bytes the kernel reports and charges the received
// frames against (SO_RCVBUF as getsockopt() answers it).

// A size as applications give one: an integer, a double that holds one (JSON), or its decimal
// digits (a settings file); positive, and at most what the kernel holds in an int.
std::optional<int> receiveBufferSizeOf(const QVariant &value);

// Linux caps an SO_RCVBUF request at net.core.rmem_max and then doubles it for its own
// bookkeeping, while a new socket gets net.core.rmem_default undoubled: asking for rmem_max
// gives twice the default's frames without any privilege. Refused or unreadable, the socket
// keeps the default (and a warning says so).
void requestLargestReceiveBuffer(int socket);

// Sets the buffer to size, up to twice net.core.rmem_max for any process (SO_RCVBUF, which the
// kernel doubles), beyond it with CAP_NET_ADMIN (SO_RCVBUFFORCE). The error's text, or an empty
// text when the socket took it.
QString setReceiveBufferSize(int socket, int size);

// The buffer as the kernel reports it, or 0.
int receiveBufferSize(int socket);

#endif
