// SPDX-License-Identifier: MIT
#ifndef LINKSTATE_H
#define LINKSTATE_H

#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>

namespace TestBus {

// What `ip -details link show NAME` prints (every link's when the name is empty).
QString linkDetails(const QString &name);

// The CAN state of a controller as the kernel reports it ("ERROR-ACTIVE", "BUS-OFF", ...),
// from `ip -details link`; empty when the link has none.
QString canState(const QString &name);

// A CAN controller's bit timing as `ip -details -json link show NAME` reports it: its rates
// (0: none), whether it is in CAN FD mode, and whether the link is up.
struct BitTiming
{
    qint64 bitRate = 0;
    qint64 dataBitRate = 0;
    bool fdMode = false;
    bool up = false;
};
BitTiming bitTiming(const QString &name);

// Sets the controllers' bit rate as root does it with ip link: down, the rate, up; one ip
// for all of them. With a data rate, in CAN FD mode with that data phase.
bool setBitRate(const QStringList &names, int bitRate, int dataBitRate = 0);

// Asks the kernel to give the controller a bit rate and a data bit rate in CAN FD mode, as
// ip link does (a routing netlink RTM_NEWLINK), with the link taken down for it and brought up
// again after: 0 or the errno of
// the kernel's answer, which differs between kernels for a rate it cannot reach (EDOM on
// Linux 6.1, EINVAL on 6.12). -1: the link could not be taken down or brought up.
int dataBitRateAnswer(const QString &name, quint32 bitRate, quint32 dataBitRate);

} // namespace TestBus

#endif
