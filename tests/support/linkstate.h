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
// (0: none), their sample points in tenths of a percent (0: none; ip shows none for a driver
// with a fixed list of rates), whether it is in CAN FD mode, and whether the link is up.
struct BitTiming
{
    qint64 bitRate = 0;
    qint64 dataBitRate = 0;
    int samplePoint = 0;
    int dataSamplePoint = 0;
    bool fdMode = false;
    bool up = false;
};
BitTiming bitTiming(const QString &name);

// A CAN controller's error counters as `ip -details -json link show NAME` reports them
// ("berr_counter"); transmit -1 where the driver reports none.
struct ErrorCounters
{
    int transmit = -1;
    int receive = -1;
};
ErrorCounters errorCounters(const QString &name);

// The link's alias as `ip -json link show NAME` reports it ("ifalias"), null for none.
QString linkAlias(const QString &name);

// Sets the controllers' bit rate as root does it with ip link: down, the rate, up; one ip
// for all of them. With a data rate, in CAN FD mode with that data phase.
bool setBitRate(const QStringList &names, int bitRate, int dataBitRate = 0);

// A CAN controller's modes as `ip -details -json link show NAME` reports them: its control
// modes ("LISTEN-ONLY", "LOOPBACK", "ONE-SHOT", "FD", ...), termination, restart delay, and
// whether the link is up; and its count of frames dropped on transmission (tx_dropped).
struct ControllerModes
{
    QStringList ctrlModes;
    int termination = 0;
    int restartMs = 0;
    bool up = false;
    qint64 txDropped = -1;
};
ControllerModes controllerModes(const QString &name);

// Runs `ip link set NAME down`, `ip link set NAME type can ARGUMENTS`, `ip link set NAME up`.
bool setControllerModes(const QString &name, const QStringList &arguments);

} // namespace TestBus

#endif
