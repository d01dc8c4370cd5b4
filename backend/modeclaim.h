// SPDX-License-Identifier: MIT
#ifndef MODECLAIM_H
#define MODECLAIM_H

#include "linknetlink.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>

#include <vector>

// The controller modes that devices hold on a CAN controller's link, in this process and in
// every other, recorded where each process can see them and where the kernel removes them when
// the process ends: each holder binds a name of its own in the abstract namespace of AF_UNIX
// sockets (see unix(7)), which spells out the link, the modes it asked for, the modes the holders
// changed and those the controller had before the first of them did. The kernel lists the names
// with the user that bound each (sock_diag). A lock, another such name, keeps two devices from
// changing a link's modes at once.
//
// What it guarantees: while a device holds modes, no other device of this plugin changes them
// (it is refused); when the last holder goes (disconnect, deletion, the application's
// QCoreApplication going away) the modes the holders changed are put back to those of before.
// What it cannot: a process killed with SIGKILL puts nothing back (its names go with it, so the
// others hold on; when it was the last, the controller keeps its modes); `ip` and programs without
// this plugin change modes without asking (a holder is then told, and reads the change back); a
// record bound by another user is taken as a holder, but its modes of before are not trusted.

// One holder's record.
struct ModeRecord
{
    quint32 asked = 0;
    // The modes the holders changed, and what the controller had before the first did.
    quint32 changed = 0;
    CanParameters before;
    // Bound by root or by this process's user: its modes of before can be believed.
    bool trusted = false;
};

// The modes of a link are changed by one device at a time, across processes: held while it
// lives, at most about 2 s waited for.
class ModeLock
{
public:
    explicit ModeLock(int ifindex);
    ~ModeLock();
    ModeLock(const ModeLock &) = delete;
    ModeLock &operator=(const ModeLock &) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

// A device's hold on the modes of a link.
class ModeClaim
{
public:
    ModeClaim(int ifindex, const QString &interfaceName);
    // Releases the hold, with the put-back where it was the last.
    ~ModeClaim();
    ModeClaim(const ModeClaim &) = delete;
    ModeClaim &operator=(const ModeClaim &) = delete;

    // The records of the link's other holders. Under the lock.
    std::vector<ModeRecord> others() const;
    // Holds (or holds anew) these modes, recorded as the given one. Under the lock. False when
    // the kernel took no name (the errno in *error).
    bool hold(const ModeRecord &record, int *error);
    // Lets go: under the lock, and where no other holder is left, puts the modes the holders
    // changed back as they were before. A failure is logged, since the device is going.
    void release();

    bool isHeld() const { return fd >= 0; }
    const ModeRecord &record() const { return held; }

private:
    friend void releaseEveryClaim();
    void putBack();
    void drop();

    const int ifindex;
    const QString interfaceName;
    int fd = -1;
    QByteArray ownName;
    ModeRecord held;
};

#endif
