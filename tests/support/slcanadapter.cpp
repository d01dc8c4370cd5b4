// SPDX-License-Identifier: MIT
#include "slcanadapter.h"

#include "guestsettings.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qthread.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Takes the interface up or down, as ip link set does (SIOCSIFFLAGS).
bool setUp(const QString &name, bool up)
{
    // The socket is only a handle for the ioctls; interface requests work on a socket of any
    // family.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    // At most IFNAMSIZ - 1 bytes are copied into the zeroed request, so the name stays terminated.
    std::strncpy(request.ifr_name, name.toLatin1().constData(), IFNAMSIZ - 1);
    // Reads the current flags first, because SIOCSIFFLAGS writes the whole set and only IFF_UP is
    // to change.
    bool done = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (done) {
        request.ifr_flags = up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP);
        done = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0)
        ::close(fd);
    return done;
}

} // namespace

// Set during static initialization, so the guest description is already read before main(). The
// pointer refers to the description's own byte array and is valid only as long as that is neither
// changed nor destroyed.
const char *const SlcanAdapter::controlSocket = TestBus::guestDescription().slcanControl.constData();

SlcanAdapter::SlcanAdapter() : m_socket(controlSocket, QStringLiteral("the SLCAN adapter emulator"))
{
    // Keeps the outcome of connecting, so that errorString() can explain an unavailable adapter
    // before any request is made.
    m_error = m_socket.errorString();
}

std::unique_ptr<SlcanAdapter> SlcanAdapter::ofGuest()
{
    // Tests only that the path exists; the caller still has to ask isAvailable().
    if (::access(controlSocket, F_OK) != 0)
        return nullptr;
    return std::unique_ptr<SlcanAdapter>(new SlcanAdapter);
}

bool SlcanAdapter::request(const QByteArray &command, QByteArray *value, QList<QByteArray> *lines)
{
    if (m_socket.request(command, value, lines))
        return true;
    // Set on failure only: after a success errorString() still holds the older text, so go by the
    // return value.
    m_error = m_socket.errorString();
    return false;
}

QString SlcanAdapter::interfaceName()
{
    QByteArray name;
    return request("name", &name) ? QString::fromLatin1(name) : QString();
}

bool SlcanAdapter::send(const QByteArray &line)
{
    return request("send " + line);
}

bool SlcanAdapter::pause()
{
    return request("pause");
}

bool SlcanAdapter::resume()
{
    return request("resume");
}

bool SlcanAdapter::setRate(int bitsPerSecond)
{
    return request("rate " + QByteArray::number(bitsPerSecond));
}

SlcanAdapter::PaceStats SlcanAdapter::paceStats()
{
    PaceStats stats;
    QByteArray answer;
    if (request("stats", &answer)) {
        const QList<QByteArray> fields = answer.split(' ');
        // An answer "10 1260 5000" means 10 frames, 1260 us on the bus, 5000 us passed. Any other
        // shape leaves frames at -1.
        if (fields.size() == 3) {
            stats.frames = fields.at(0).toLongLong();
            stats.busyUs = fields.at(1).toLongLong();
            stats.elapsedUs = fields.at(2).toLongLong();
        }
    }
    return stats;
}

SlcanAdapter::Mode SlcanAdapter::mode()
{
    QByteArray value;
    Mode mode;
    const QList<QByteArray> fields = request("mode", &value) ? value.split(' ') : QList<QByteArray>();
    // "listen-only 3" gives that mode and 3 dropped lines.
    if (fields.size() == 2) {
        mode.mode = fields.at(0);
        mode.listenOnlyDrops = fields.at(1).toLongLong();
    }
    return mode;
}

int SlcanAdapter::frameCount()
{
    QByteArray count;
    return request("count", &count) ? count.toInt() : -1;
}

bool SlcanAdapter::waitForFrames(int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Counts before looking at the deadline, so even a timeout of 0 asks once. Frames left
        // from earlier and not yet taken count too.
        const int waiting = frameCount();
        // The failed request has already set m_error.
        if (waiting < 0)
            return false;
        if (waiting >= count)
            return true;
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("%1 of %2 frames reached the SLCAN adapter in %3 ms")
                              .arg(waiting).arg(count).arg(timeoutMs);
            return false;
        }
        QThread::msleep(10);
    }
}

QList<QByteArray> SlcanAdapter::takeFrames(int max)
{
    QList<QByteArray> lines;
    // A bare "take" fetches everything, while "take 0" fetches nothing. An empty list can also
    // mean a failed request.
    request(max < 0 ? QByteArray("take") : "take " + QByteArray::number(max), nullptr, &lines);
    return lines;
}

QList<QByteArray> SlcanAdapter::takeCommands()
{
    QList<QByteArray> lines;
    request("commands", nullptr, &lines);
    return lines;
}

bool SlcanAdapter::hangUp()
{
    return request("hangup");
}

QString SlcanAdapter::attach()
{
    // The emulator answers only after ip has set the bit rate and brought the interface up; it
    // refuses while a line is still attached.
    QByteArray name;
    return request("attach", &name) ? QString::fromLatin1(name) : QString();
}

char SlcanAdapter::reportedState()
{
    QByteArray state;
    return request("state", &state) && state.size() == 1 ? state.at(0) : 0;
}

bool SlcanAdapter::reset()
{
    // Resuming comes first, since a paused adapter does not read the commands that down and up
    // make the driver write. Rate 0 moves frames still in the FIFO to the waiting ones, where the
    // final take removes them.
    if (!resume() || !setRate(0))
        return false;
    QString name = interfaceName();
    if (name.isEmpty() && (name = attach()).isEmpty())
        return false;
    const char state = reportedState();
    if (state == 0)
        return false;
    // Reopening makes the driver send its open command, at which the emulator sets its state back
    // to 'a'.
    if (state != 'a' && !(setUp(name, false) && setUp(name, true))) {
        m_error = QStringLiteral("cannot take %1 down and up: %2")
                          .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QList<QByteArray> ignored;
    // Emptied last, because taking the interface down and up, or attaching it, adds driver
    // commands of its own.
    return request("take", nullptr, &ignored) && request("commands", nullptr, &ignored);
}
