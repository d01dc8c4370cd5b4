// SPDX-License-Identifier: MIT
#ifndef MOUNTNAMESPACE_H
#define MOUNTNAMESPACE_H

// A mount namespace of the process's own, with every mount private, so that what a test
// mounts there (a fixture over /sys, a folder over Qt's plugin folder) is seen by this
// process and its children alone. Needs root.

#include <QtCore/qstring.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace MountNamespace {

// Enters it; what went wrong, or an empty text. WHAT names the mount, for that text.
inline QString enter(const QString &what)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        return QStringLiteral("no mount namespace of its own (unshare: %1); binding %2 needs root")
                .arg(QString::fromLocal8Bit(std::strerror(errno)), what);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return QStringLiteral("cannot make the mounts private (mount: %1), so %2 would be seen outside")
                .arg(QString::fromLocal8Bit(std::strerror(errno)), what);
    }
    return QString();
}

} // namespace MountNamespace

#endif
