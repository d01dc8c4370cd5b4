// SPDX-License-Identifier: MIT
#include "records.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstring>
#include <ctime>

namespace TestRecords {

// Builds raw CAN and CAN FD records at the offsets of canfd_frame, sets or clears their FDF flag,
// and extracts timestamps from control data. One set of offsets serves both record sizes, because
// can_frame keeps its identifier, length and data in the same places. A field that starts beyond
// the requested size is left out, and the flag functions return records of any size but CANFD_MTU
// unchanged.
QByteArray record(int size, quint32 canId, int length, const QByteArray &payload, quint8 flags)
{
    QByteArray bytes(size, '\0');
    std::memcpy(bytes.data(), &canId, size_t(qMin(size, int(sizeof(canId)))));
    if (size > int(offsetof(canfd_frame, len)))
        bytes[int(offsetof(canfd_frame, len))] = char(length);
    if (size > int(offsetof(canfd_frame, flags)))
        bytes[int(offsetof(canfd_frame, flags))] = char(flags);
    // The data starts at byte 8, so a size of 16 has room for 8 payload bytes and 72 for 64; a
    // longer payload is cut.
    const int room = size - int(offsetof(canfd_frame, data));
    if (room > 0)
        std::memcpy(bytes.data() + offsetof(canfd_frame, data), payload.constData(), size_t(qMin(payload.size(), room)));
    return bytes;
}

namespace {

QByteArray withFlags(QByteArray record, bool mark)
{
    if (record.size() == CANFD_MTU) {
        const int at = int(offsetof(canfd_frame, flags));
        const int flags = quint8(record.at(at));
        record[at] = char(mark ? flags | CANFD_FDF : withoutFdf(flags));
    }
    return record;
}

} // namespace

QByteArray withFdfMark(QByteArray record)
{
    return withFlags(std::move(record), true);
}

QByteArray withoutFdfMark(QByteArray record)
{
    return withFlags(std::move(record), false);
}

QVector<qint64> timestampingTimes(const QByteArray &control)
{
    QByteArray bytes = control;
    msghdr message = {};
    message.msg_control = bytes.data();
    message.msg_controllen = size_t(bytes.size());
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        // cmsg_len counts the header too, hence CMSG_LEN; a message too short for three times is
        // passed over.
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING || c->cmsg_len < CMSG_LEN(3 * sizeof(timespec)))
            continue;
        timespec times[3];
        std::memcpy(times, CMSG_DATA(c), sizeof(times));
        QVector<qint64> result;
        for (const timespec &t : times)
            result.append(qint64(t.tv_sec) * 1000000000 + t.tv_nsec);
        return result;
    }
    return {};
}

} // namespace TestRecords
