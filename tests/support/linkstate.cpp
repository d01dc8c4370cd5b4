// SPDX-License-Identifier: MIT
#include "linkstate.h"

#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace TestBus {

// Runs ip and waits at most 10 s. An empty name is left out of the arguments, so ip lists every
// link. Only standard output is returned: when ip cannot start or finds no such link, its message
// is lost and the text is empty.
QString linkDetails(const QString &name)
{
    QStringList arguments = { QStringLiteral("-details"), QStringLiteral("link"), QStringLiteral("show") };
    if (!name.isEmpty())
        arguments << name;
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    ip.waitForFinished(10000);
    return QString::fromLocal8Bit(ip.readAllStandardOutput());
}

QString canState(const QString &name)
{
    // The flag list in angle brackets is optional, so both "can state ERROR-ACTIVE" and "can
    // <LOOPBACK,FD> state ERROR-ACTIVE" capture "ERROR-ACTIVE".
    const QRegularExpression state(QStringLiteral("\\bcan (?:<[^>]*> )?state ([A-Z-]+)"));
    // Takes the first match only; without one, captured(1) is a null string.
    return state.match(linkDetails(name)).captured(1);
}

namespace {

// The link's entry in `ip -details -json link show NAME`.
QJsonObject linkEntry(const QString &name)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-details"), QStringLiteral("-json"), QStringLiteral("link"),
                                     QStringLiteral("show"), name });
    ip.waitForFinished(10000);
    // Needs no error check: output that is not JSON, or an empty list, ends as an empty object,
    // from which the callers read their defaults.
    return QJsonDocument::fromJson(ip.readAllStandardOutput()).array().at(0).toObject();
}

QJsonObject canData(const QJsonObject &link)
{
    // A link without one of these levels, such as one that is not CAN, gives an empty object.
    return link.value(QLatin1String("linkinfo")).toObject().value(QLatin1String("info_data")).toObject();
}

// "0.875", as ip prints a sample point, in tenths of a percent.
int tenthsOfPercent(const QJsonValue &point)
{
    // Goes through text, so the value may be a JSON string or a number: "0.875" becomes 875. A
    // missing value becomes 0.
    return qRound(point.toVariant().toString().toDouble() * 1000);
}

} // namespace

BitTiming bitTiming(const QString &name)
{
    // One run of ip serves all the fields, so rates, mode and flags belong to the same moment.
    const QJsonObject link = linkEntry(name);
    const QJsonObject data = canData(link);
    BitTiming timing;
    // A controller with computed timing reports "bittiming", one with fixed rates (slcan)
    // "bittiming_bitrate".
    timing.bitRate = data.contains(QLatin1String("bittiming_bitrate"))
            ? data.value(QLatin1String("bittiming_bitrate")).toVariant().toLongLong()
            : data.value(QLatin1String("bittiming")).toObject().value(QLatin1String("bitrate")).toVariant().toLongLong();
    // The data phase follows the same two forms, each chosen by its own key; a controller without
    // a data phase has neither and stays at 0.
    timing.dataBitRate = data.contains(QLatin1String("data_bittiming_bitrate"))
            ? data.value(QLatin1String("data_bittiming_bitrate")).toVariant().toLongLong()
            : data.value(QLatin1String("data_bittiming")).toObject().value(QLatin1String("bitrate")).toVariant().toLongLong();
    // Read from "bittiming" alone, so a driver that reports "bittiming_bitrate" instead gets 0.
    timing.samplePoint = tenthsOfPercent(data.value(QLatin1String("bittiming")).toObject().value(QLatin1String("sample_point")));
    timing.dataSamplePoint =
            tenthsOfPercent(data.value(QLatin1String("data_bittiming")).toObject().value(QLatin1String("sample_point")));
    timing.fdMode = data.value(QLatin1String("ctrlmode")).toArray().contains(QLatin1String("FD"));
    // Compares whole entries, so "LOWER_UP" does not count as "UP": this is the administrative
    // state, not the carrier.
    timing.up = link.value(QLatin1String("flags")).toArray().contains(QLatin1String("UP"));
    return timing;
}

ErrorCounters errorCounters(const QString &name)
{
    const QJsonObject data = canData(linkEntry(name));
    ErrorCounters counters;
    // Without the key both counters keep -1, which tells "not reported" from a real count of 0.
    if (!data.contains(QLatin1String("berr_counter")))
        return counters;
    const QJsonObject reported = data.value(QLatin1String("berr_counter")).toObject();
    counters.transmit = reported.value(QLatin1String("tx")).toInt(-1);
    counters.receive = reported.value(QLatin1String("rx")).toInt(-1);
    return counters;
}

QString linkAlias(const QString &name)
{
    const QJsonObject link = linkEntry(name);
    // The explicit QString() keeps a missing alias null.
    return link.contains(QLatin1String("ifalias")) ? link.value(QLatin1String("ifalias")).toString() : QString();
}

bool setBitRate(const QStringList &names, int bitRate, int dataBitRate)
{
    // For 500000 and 2000000 this becomes "bitrate 500000 dbitrate 2000000 fd on". With a data
    // rate of 0 the command does not mention fd at all.
    QByteArray rates = "bitrate " + QByteArray::number(bitRate);
    if (dataBitRate != 0)
        rates += " dbitrate " + QByteArray::number(dataBitRate) + " fd on";
    QByteArray commands;
    for (const QString &name : names) {
        const QByteArray link = "link set " + name.toLocal8Bit();
        // The kernel refuses new bit timing while the interface is up, hence down first. A batch
        // stops at its first failing line, so after a failure a link can be left down and the
        // later ones untouched.
        commands += link + " down\n" + link + " type can " + rates + '\n' + link + " up\n";
    }
    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-batch"), QStringLiteral("-") });
    ip.write(commands);
    // ip reads its batch until end of file; with the channel left open it would go on waiting
    // until the timeout below.
    ip.closeWriteChannel();
    // The exit code means something only after a normal exit, so a timeout and a crash are ruled
    // out first.
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

ControllerModes controllerModes(const QString &name)
{
    QProcess ip;
    // Unlike linkEntry(), asks for -statistics too, which brings the "stats64" object read below.
    ip.start(QStringLiteral("ip"), { QStringLiteral("-details"), QStringLiteral("-statistics"), QStringLiteral("-json"),
                                     QStringLiteral("link"), QStringLiteral("show"), name });
    ip.waitForFinished(10000);
    const QJsonObject link = QJsonDocument::fromJson(ip.readAllStandardOutput()).array().at(0).toObject();
    const QJsonObject data = link.value(QLatin1String("linkinfo")).toObject().value(QLatin1String("info_data")).toObject();
    ControllerModes modes;
    for (const QJsonValue mode : data.value(QLatin1String("ctrlmode")).toArray())
        modes.ctrlModes << mode.toString();
    modes.termination = data.value(QLatin1String("termination")).toInt();
    modes.restartMs = data.value(QLatin1String("restart_ms")).toInt();
    modes.up = link.value(QLatin1String("flags")).toArray().contains(QLatin1String("UP"));
    const QJsonObject tx = link.value(QLatin1String("stats64")).toObject().value(QLatin1String("tx")).toObject();
    // txDropped stays -1 when ip gives no such counter, so 0 means that nothing was dropped.
    if (tx.contains(QLatin1String("dropped")))
        modes.txDropped = tx.value(QLatin1String("dropped")).toVariant().toLongLong();
    return modes;
}

bool setControllerModes(const QString &name, const QStringList &arguments)
{
    const QByteArray link = "link set " + name.toLocal8Bit();
    // The arguments are joined with spaces and split again by ip: "listen-only", "on" for can0
    // gives "link set can0 type can listen-only on". The link is down for the change, as in
    // setBitRate().
    const QByteArray commands = link + " down\n" + link + " type can " + arguments.join(QLatin1Char(' ')).toLocal8Bit()
            + '\n' + link + " up\n";
    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-batch"), QStringLiteral("-") });
    ip.write(commands);
    ip.closeWriteChannel();
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

} // namespace TestBus
