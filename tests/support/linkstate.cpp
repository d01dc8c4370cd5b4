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
    const QRegularExpression state(QStringLiteral("\\bcan (?:<[^>]*> )?state ([A-Z-]+)"));
    return state.match(linkDetails(name)).captured(1);
}

BitTiming bitTiming(const QString &name)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-details"), QStringLiteral("-json"), QStringLiteral("link"),
                                     QStringLiteral("show"), name });
    ip.waitForFinished(10000);
    const QJsonObject link = QJsonDocument::fromJson(ip.readAllStandardOutput()).array().at(0).toObject();
    const QJsonObject data = link.value(QLatin1String("linkinfo")).toObject().value(QLatin1String("info_data")).toObject();
    BitTiming timing;
    // A controller with computed timing reports "bittiming", one with fixed rates (slcan)
    // "bittiming_bitrate".
    timing.bitRate = data.contains(QLatin1String("bittiming_bitrate"))
            ? data.value(QLatin1String("bittiming_bitrate")).toVariant().toLongLong()
            : data.value(QLatin1String("bittiming")).toObject().value(QLatin1String("bitrate")).toVariant().toLongLong();
    timing.dataBitRate = data.contains(QLatin1String("data_bittiming_bitrate"))
            ? data.value(QLatin1String("data_bittiming_bitrate")).toVariant().toLongLong()
            : data.value(QLatin1String("data_bittiming")).toObject().value(QLatin1String("bitrate")).toVariant().toLongLong();
    timing.fdMode = data.value(QLatin1String("ctrlmode")).toArray().contains(QLatin1String("FD"));
    timing.up = link.value(QLatin1String("flags")).toArray().contains(QLatin1String("UP"));
    return timing;
}

bool setBitRate(const QStringList &names, int bitRate, int dataBitRate)
{
    QByteArray rates = "bitrate " + QByteArray::number(bitRate);
    if (dataBitRate != 0)
        rates += " dbitrate " + QByteArray::number(dataBitRate) + " fd on";
    QByteArray commands;
    for (const QString &name : names) {
        const QByteArray link = "link set " + name.toLocal8Bit();
        commands += link + " down\n" + link + " type can " + rates + '\n' + link + " up\n";
    }
    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-batch"), QStringLiteral("-") });
    ip.write(commands);
    ip.closeWriteChannel();
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

namespace {

bool runIp(const QByteArray &commands)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), { QStringLiteral("-batch"), QStringLiteral("-") });
    ip.write(commands);
    ip.closeWriteChannel();
    return ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

void appendAttribute(QByteArray *message, quint16 type, const void *data, int length)
{
    const rtattr attribute = { quint16(RTA_LENGTH(length)), type };
    message->append(reinterpret_cast<const char *>(&attribute), sizeof(attribute));
    message->append(static_cast<const char *>(data), length);
    message->append(RTA_ALIGN(length) - length, '\0');
}

// Sets the length of the nested attribute that starts at offset to what follows it.
void closeNested(QByteArray *message, int offset)
{
    const quint16 length = quint16(message->size() - offset);
    std::memcpy(message->data() + offset, &length, sizeof(length));
}

} // namespace

int dataBitRateAnswer(const QString &name, quint32 bitRate, quint32 dataBitRate)
{
    const QByteArray link = "link set " + name.toLocal8Bit();
    const unsigned ifindex = if_nametoindex(name.toLocal8Bit().constData());
    if (ifindex == 0 || !runIp(link + " down\n"))
        return -1;

    // The link's header, its attributes, and then the netlink header in front.
    ifinfomsg info = {};
    info.ifi_family = AF_UNSPEC;
    info.ifi_index = int(ifindex);
    QByteArray body(reinterpret_cast<const char *>(&info), sizeof(info));
    body.append(NLMSG_ALIGN(sizeof(info)) - sizeof(info), '\0');
    const int linkInfo = body.size();
    appendAttribute(&body, IFLA_LINKINFO, nullptr, 0);
    appendAttribute(&body, IFLA_INFO_KIND, "can", 4);
    const int data = body.size();
    appendAttribute(&body, IFLA_INFO_DATA, nullptr, 0);
    // The kernel takes a data phase only with the bit rate and CAN FD mode beside it.
    can_bittiming timing = {};
    timing.bitrate = bitRate;
    appendAttribute(&body, IFLA_CAN_BITTIMING, &timing, sizeof(timing));
    can_bittiming dataTiming = {};
    dataTiming.bitrate = dataBitRate;
    appendAttribute(&body, IFLA_CAN_DATA_BITTIMING, &dataTiming, sizeof(dataTiming));
    const can_ctrlmode fdMode = { CAN_CTRLMODE_FD, CAN_CTRLMODE_FD };
    appendAttribute(&body, IFLA_CAN_CTRLMODE, &fdMode, sizeof(fdMode));
    closeNested(&body, data);
    closeNested(&body, linkInfo);
    nlmsghdr header = {};
    header.nlmsg_len = quint32(NLMSG_HDRLEN + body.size());
    header.nlmsg_type = RTM_NEWLINK;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header.nlmsg_seq = 1;
    QByteArray message(reinterpret_cast<const char *>(&header), sizeof(header));
    message.append(NLMSG_HDRLEN - int(sizeof(header)), '\0');
    message.append(body);

    int answer = EIO;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd >= 0) {
        char reply[4096];
        ssize_t received = -1;
        if (::send(fd, message.constData(), size_t(message.size()), 0) == message.size())
            received = ::recv(fd, reply, sizeof(reply), 0);
        const auto *replyHeader = reinterpret_cast<const nlmsghdr *>(reply);
        if (received >= ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) && replyHeader->nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error;
            std::memcpy(&error, NLMSG_DATA(replyHeader), sizeof(error));
            answer = -error.error;
        }
        ::close(fd);
    }
    return runIp(link + " up\n") ? answer : -1;
}

} // namespace TestBus
