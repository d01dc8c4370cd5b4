// SPDX-License-Identifier: MIT
#include "emulatorsocket.h"

#include <QtCore/qdeadlinetimer.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Talks to an emulator synchronously: the constructor connects, then request sends one line and
// pulls the reply through readLine, which keeps bytes past the first newline in m_buffer for its
// next call. A negative m_fd means unconnected, after a failed connect or an end of file, and
// request then fails at once with the error already stored. The ten seconds bound each line, so a
// long listing may take more in total.
const int answerTimeoutMs = 10000;

} // namespace

EmulatorSocket::EmulatorSocket(const char *path, const QString &emulator) : m_emulator(emulator)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0)
        return;
    // The message is built before close, which could overwrite errno.
    m_error = QStringLiteral("cannot reach %1 at %2: %3 (tools/run-in-guest starts it)")
                      .arg(m_emulator, QString::fromLatin1(path), QString::fromLocal8Bit(std::strerror(errno)));
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

EmulatorSocket::~EmulatorSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool EmulatorSocket::readLine(QByteArray *line)
{
    // One deadline covers the whole line: partial reads and interrupted polls use up the same ten
    // seconds instead of starting them anew.
    const QDeadlineTimer deadline(answerTimeoutMs);
    for (;;) {
        const int newline = m_buffer.indexOf('\n');
        if (newline >= 0) {
            *line = m_buffer.left(newline);
            m_buffer.remove(0, newline + 1);
            return true;
        }
        pollfd waiting = { m_fd, POLLIN, 0 };
        const int ready = ::poll(&waiting, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            m_error = QStringLiteral("%1 did not answer in time").arg(m_emulator);
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(m_fd, chunk, sizeof(chunk));
        if (n <= 0) {
            m_error = QStringLiteral("%1 closed its control socket").arg(m_emulator);
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        m_buffer.append(chunk, int(n));
    }
}

bool EmulatorSocket::request(const QByteArray &command, QByteArray *value, QList<QByteArray> *lines)
{
    if (m_fd < 0) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected to %1").arg(m_emulator);
        return false;
    }
    const QByteArray text = command + '\n';
    // MSG_NOSIGNAL turns a vanished emulator into an EPIPE error here; a SIGPIPE would end the
    // test process.
    if (::send(m_fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL) != text.size()) {
        m_error = QStringLiteral("cannot send to %1: %2").arg(m_emulator, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QByteArray answer;
    if (!readLine(&answer))
        return false;
    if (!answer.startsWith("ok")) {
        m_error = QStringLiteral("%1, '%2': %3").arg(m_emulator, QString::fromLatin1(command), QString::fromLatin1(answer));
        return false;
    }
    // "ok 3" leaves "3", which serves both as the value and as the count of lines that follow.
    const QByteArray rest = answer.mid(2).trimmed();
    if (value)
        *value = rest;
    // A caller of a listing command must pass lines: otherwise the listing stays unread and its
    // first line is taken for the answer to the next command. An empty or non-numeric value counts
    // as 0 lines.
    if (lines) {
        lines->clear();
        const int count = rest.toInt();
        for (int i = 0; i < count; ++i) {
            QByteArray line;
            if (!readLine(&line))
                return false;
            lines->append(line);
        }
    }
    return true;
}
