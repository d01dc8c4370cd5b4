// SPDX-License-Identifier: MIT
#include "modeclaim.h"
#include "linkplanning.h"
#include "messages.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qfile.h>
#include <QtCore/qlist.h>
#include <QtCore/qmutex.h>

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// The names: "qt-socketcan-modes/IFINDEX/ASKED/CHANGED/CONTROLMODES/TERMINATION/RESTARTMS/PID/N"
// of a holder (the masks and control modes in hexadecimal), "qt-socketcan-modes-lock/IFINDEX" of
// the lock; in the abstract namespace, after a NUL.
const QByteArray holderPrefix("qt-socketcan-modes/");
const QByteArray lockPrefix("qt-socketcan-modes-lock/");

// A lock is held for a change of a link, at most a few hundred ms (a driver that waits for its
// adapter answers within a second): the wait for it ends before a device's thread looks hung.
constexpr int lockWaitMs = 2000;

qint64 monotonicMs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Binds a new datagram socket to the abstract name: the socket, or -1 with errno.
int bindName(const QByteArray &name)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > int(sizeof(address.sun_path))) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

struct BoundName
{
    QByteArray name;
    bool trusted;
};

// The abstract names bound now, with whether root or this process's user bound each, from the
// kernel's socket diagnostics (one dump). Empty, with false, when the kernel has none to give.
bool boundNamesFromDiagnostics(std::vector<BoundName> *names)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        unix_diag_req request;
    } message = {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) < 0) {
        ::close(fd);
        return false;
    }
    const uid_t self = ::geteuid();
    QByteArray buffer(32768, Qt::Uninitialized);
    bool done = false;
    while (!done) {
        pollfd waiting = { fd, POLLIN, 0 };
        if (::poll(&waiting, 1, 1000) <= 0)
            break;
        const ssize_t received = ::recv(fd, buffer.data(), size_t(buffer.size()), 0);
        if (received <= 0)
            break;
        int length = int(received);
        for (auto *header = reinterpret_cast<const nlmsghdr *>(buffer.constData()); messageFits(header, length);
             header = NLMSG_NEXT(header, length)) {
            // A kernel without unix_diag answers with an error: nothing can be told from it.
            if (header->nlmsg_type == NLMSG_ERROR) {
                ::close(fd);
                return false;
            }
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                continue;
            QByteArray name;
            bool hasUid = false;
            uid_t uid = 0;
            int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
            for (auto *attribute = reinterpret_cast<const rtattr *>(static_cast<const char *>(NLMSG_DATA(header))
                                                                     + NLMSG_ALIGN(sizeof(unix_diag_msg)));
                 RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type == UNIX_DIAG_NAME && RTA_PAYLOAD(attribute) > 1
                        && static_cast<const char *>(RTA_DATA(attribute))[0] == '\0') {
                    // The plugin's names hold no NUL after the first: one ends there.
                    const char *text = static_cast<const char *>(RTA_DATA(attribute)) + 1;
                    name = QByteArray(text, int(qstrnlen(text, uint(RTA_PAYLOAD(attribute)) - 1)));
                } else if (attribute->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(attribute) >= sizeof(uid)) {
                    std::memcpy(&uid, RTA_DATA(attribute), sizeof(uid));
                    hasUid = true;
                }
            }
            if (name.startsWith(holderPrefix))
                names->push_back({ name, hasUid && (uid == 0 || uid == self) });
        }
    }
    ::close(fd);
    return done;
}

// The same from /proc/net/unix, where the kernel has no socket diagnostics: it names no user,
// so no record is trusted.
void boundNamesFromProc(std::vector<BoundName> *names)
{
    QFile file(QStringLiteral("/proc/net/unix"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Each line ends with the path; an abstract name is shown with '@' for its NUL.
    const QByteArray marker = " @" + holderPrefix;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int at = line.indexOf(marker);
        if (at >= 0)
            names->push_back({ line.mid(at + 2), false });
    }
}

// A holder's record from its name, for the link of that index; false for any other name, and
// for one that does not spell a record (whoever bound it).
bool recordOf(const QByteArray &name, int ifindex, ModeRecord *record)
{
    const QList<QByteArray> fields = name.mid(holderPrefix.size()).split('/');
    if (fields.size() != 8)
        return false;
    bool ok[7] = {};
    const int index = fields[0].toInt(&ok[0], 10);
    const uint asked = fields[1].toUInt(&ok[1], 16);
    const uint changed = fields[2].toUInt(&ok[2], 16);
    const uint controlModes = fields[3].toUInt(&ok[3], 16);
    const uint termination = fields[4].toUInt(&ok[4], 10);
    const uint restartMs = fields[5].toUInt(&ok[5], 10);
    fields[6].toInt(&ok[6], 10);
    if (!std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }) || index != ifindex
            || asked > SocketCan::AllControllerModes || changed > SocketCan::AllControllerModes
            || termination > 0xffff) {
        return false;
    }
    record->asked = asked;
    record->changed = changed;
    record->before = CanParameters();
    record->before.setControlModes(~0u, controlModes);
    record->before.termination = quint16(termination);
    record->before.restartMs = restartMs;
    return true;
}

// The claims of this process that hold modes, for the put-back when the application's
// QCoreApplication goes away.
QMutex &claimsMutex()
{
    static QMutex mutex;
    return mutex;
}

std::vector<ModeClaim *> &liveClaims()
{
    static std::vector<ModeClaim *> claims;
    return claims;
}

} // namespace

// An application that returns from main with a device still connected deletes it never: its
// modes are put back as the application ends.
void releaseEveryClaim()
{
    QMutexLocker locker(&claimsMutex());
    for (ModeClaim *claim : liveClaims())
        claim->putBack();
}

ModeLock::ModeLock(int ifindex)
{
    const QByteArray name = lockPrefix + QByteArray::number(ifindex);
    const qint64 deadline = monotonicMs() + lockWaitMs;
    for (;;) {
        fd = bindName(name);
        if (fd >= 0 || errno != EADDRINUSE || monotonicMs() >= deadline)
            return;
        const timespec pause = { 0, 2 * 1000 * 1000 };
        ::nanosleep(&pause, nullptr);
    }
}

ModeLock::~ModeLock()
{
    if (fd >= 0)
        ::close(fd);
}

ModeClaim::ModeClaim(int ifindex, const QString &interfaceName)
    : ifindex(ifindex)
    , interfaceName(interfaceName)
{
}

ModeClaim::~ModeClaim()
{
    QMutexLocker locker(&claimsMutex());
    std::vector<ModeClaim *> &claims = liveClaims();
    claims.erase(std::remove(claims.begin(), claims.end(), this), claims.end());
    putBack();
}

std::vector<ModeRecord> ModeClaim::others() const
{
    std::vector<BoundName> names;
    if (!boundNamesFromDiagnostics(&names)) {
        names.clear();
        boundNamesFromProc(&names);
    }
    const QByteArray own = fd >= 0 ? ownName : QByteArray();
    std::vector<ModeRecord> records;
    for (const BoundName &name : names) {
        ModeRecord record;
        if (name.name == own || !recordOf(name.name, ifindex, &record))
            continue;
        record.trusted = name.trusted;
        records.push_back(record);
    }
    return records;
}

bool ModeClaim::hold(const ModeRecord &record, int *error)
{
    static std::atomic<quint64> serial(0);
    const QByteArray name = holderPrefix
            + QByteArray::number(ifindex) + '/' + QByteArray::number(record.asked, 16) + '/'
            + QByteArray::number(record.changed, 16) + '/' + QByteArray::number(record.before.controlModes(), 16)
            + '/' + QByteArray::number(record.before.termination.value_or(0)) + '/'
            + QByteArray::number(record.before.restartMs.value_or(0)) + '/' + QByteArray::number(::getpid()) + '/'
            + QByteArray::number(++serial);
    const int bound = bindName(name);
    if (bound < 0) {
        *error = errno;
        return false;
    }
    QMutexLocker locker(&claimsMutex());
    drop();
    fd = bound;
    ownName = name;
    held = record;
    std::vector<ModeClaim *> &claims = liveClaims();
    if (std::find(claims.cbegin(), claims.cend(), this) == claims.cend())
        claims.push_back(this);
    static bool postRoutineAdded = false;
    if (!postRoutineAdded) {
        qAddPostRoutine(releaseEveryClaim);
        postRoutineAdded = true;
    }
    return true;
}

void ModeClaim::release()
{
    QMutexLocker locker(&claimsMutex());
    putBack();
}

void ModeClaim::drop()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    ownName.clear();
}

void ModeClaim::putBack()
{
    if (fd < 0)
        return;
    const ModeLock lock(ifindex);
    const bool last = others().empty();
    const ModeRecord record = held;
    drop();
    if (!last || record.changed == 0)
        return;
    RouteSocket route;
    LinkInfo link;
    int error = route.queryLink(ifindex, &link);
    // An interface that went away has nothing to put back.
    if (error == ENODEV)
        return;
    if (error == 0) {
        const CanParameters back = modesPutBack(record.changed, record.before, link);
        if (back.isEmpty())
            return;
        // A link taken down meanwhile stays down.
        int upError = 0;
        error = back.needsLinkDown() && link.up ? route.changeLinkWhileDown(ifindex, back, &upError)
                                                : route.changeLink(ifindex, back);
        if (error == 0)
            error = upError;
    }
    if (error != 0) {
        const QString reason = qt_error_string(error);
        qCWarning(socketCanCategory, Messages::modesNotPutBack, qUtf16Printable(interfaceName), qUtf16Printable(reason));
    }
}
