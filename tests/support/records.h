// SPDX-License-Identifier: MIT
#ifndef RECORDS_H
#define RECORDS_H

// Kernel records as the tests build them and compare them.

#include <QtCore/qbytearray.h>
#include <QtCore/qvector.h>

#include <linux/can.h>

namespace TestRecords {

// A record of size bytes (CAN_MTU, CANFD_MTU, or any other size, as only the stand-in can
// deliver): the identifier, the length byte, the flags byte, then as much of the payload as
// fits; what the record has beyond these is 0.
QByteArray record(int size, quint32 canId, int length, const QByteArray &payload, quint8 flags = 0);

// The same with the payload's size as the length byte.
inline QByteArray frameRecord(int size, quint32 canId, const QByteArray &payload, quint8 flags = 0)
{
    return record(size, canId, payload.size(), payload, flags);
}

inline QByteArray classicRecord(quint32 canId, const QByteArray &payload)
{
    return frameRecord(CAN_MTU, canId, payload);
}

// Linux 6.1 sets CANFD_FDF in the flags of every CAN FD frame it delivers; a device never
// sets it itself.
inline int withoutFdf(int flags)
{
    return flags & ~CANFD_FDF;
}
QByteArray withFdfMark(QByteArray record);
QByteArray withoutFdfMark(QByteArray record);

// The bytes of an int option's value.
inline QByteArray intBytes(int value)
{
    return QByteArray(reinterpret_cast<const char *>(&value), sizeof(value));
}

// The three times of an SCM_TIMESTAMPING message among a record's control data (the
// system's, one the kernel leaves 0, the controller's raw one), in nanoseconds since the
// epoch, 0 where the kernel gave none; empty when the record carried none.
QVector<qint64> timestampingTimes(const QByteArray &control);

} // namespace TestRecords

#endif
