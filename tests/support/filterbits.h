// SPDX-License-Identifier: MIT
#ifndef FILTERBITS_H
#define FILTERBITS_H

// Filters whose type and format hold any number, as an application can put there. They
// are written and read with memcpy, never loaded as the enumerations they are declared as:
// such a load of a number outside an enumeration is undefined, and UBSan's enum check
// reports it. For the tests and the fuzz targets alike.

#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <cstring>
#include <type_traits>

namespace FilterBits {

// The number in an enumeration member.
template<typename Enum>
qint64 of(const Enum &member)
{
    std::underlying_type_t<Enum> value;
    std::memcpy(&value, &member, sizeof(value));
    return qint64(value);
}

inline QCanBusDevice::Filter filter(quint32 id, quint32 mask, qint32 type, qint32 format)
{
    QCanBusDevice::Filter filter;
    filter.frameId = id;
    filter.frameIdMask = mask;
    std::memcpy(&filter.type, &type, sizeof(filter.type));
    std::memcpy(&filter.format, &format, sizeof(filter.format));
    return filter;
}

// Every field, for comparing filters without operator==, which loads the enumerations.
inline QString describe(const QCanBusDevice::Filter &filter)
{
    return QStringLiteral("id %1 mask %2 type %3 format %4")
            .arg(filter.frameId, 0, 16)
            .arg(filter.frameIdMask, 0, 16)
            .arg(of(filter.type))
            .arg(of(filter.format));
}

inline QStringList describe(const QList<QCanBusDevice::Filter> &filters)
{
    QStringList result;
    for (const QCanBusDevice::Filter &filter : filters)
        result.append(describe(filter));
    return result;
}

} // namespace FilterBits

#endif
