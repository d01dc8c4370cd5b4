// SPDX-License-Identifier: MIT
#include "integervalue.h"
#include "linknetlink.h"
#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qpointer.h>
#include <QtCore/qvector.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

namespace {

// The number in a filter's type or format. An application can put any number there (and
// QDataStream restores whatever it reads), but loading an enumeration outside the range of
// its members is undefined: its bytes are read as the underlying integer instead.
template<typename Enum>
int enumValue(const Enum &member)
{
    std::underlying_type_t<Enum> value;
    static_assert(sizeof(value) == sizeof(member), "an enumeration is stored as its underlying type");
    std::memcpy(&value, &member, sizeof(value));
    return int(value);
}

// The kernel's filter for one framework filter: the type adds the flag bits that must
// match, the format decides whether CAN_EFF_FLAG takes part in the comparison.
bool translateFilter(const QCanBusDevice::Filter &filter, can_filter *result)
{
    // Identifier and mask cover the 29 bits of an identifier. Above them the kernel reads
    // its flags, which only the type and the format set: a mask of all ones with
    // CAN_ERR_FLAG in it would make an error-frame filter that no data frame passes.
    canid_t id = filter.frameId & CAN_EFF_MASK;
    canid_t mask = filter.frameIdMask & CAN_EFF_MASK;
    switch (enumValue(filter.type)) {
    case QCanBusFrame::DataFrame:
        mask |= CAN_RTR_FLAG;
        break;
    case QCanBusFrame::ErrorFrame:
        id |= CAN_ERR_FLAG;
        mask |= CAN_ERR_FLAG;
        break;
    case QCanBusFrame::RemoteRequestFrame:
        id |= CAN_RTR_FLAG;
        mask |= CAN_RTR_FLAG;
        break;
    case QCanBusFrame::InvalidFrame: // any frame type
        break;
    default:
        return false;
    }

    switch (enumValue(filter.format) & QCanBusDevice::Filter::MatchBaseAndExtendedFormat) {
    case QCanBusDevice::Filter::MatchBaseFormat:
        mask |= CAN_EFF_FLAG;
        break;
    case QCanBusDevice::Filter::MatchExtendedFormat:
        id |= CAN_EFF_FLAG;
        mask |= CAN_EFF_FLAG;
        break;
    default:
        break;
    }
    result->can_id = id;
    result->can_mask = mask;
    return true;
}

QString unsupportedFilterTypeText(const QCanBusFrame::FrameType &type)
{
    return SocketCanBackend::tr("Cannot set filter for frame type: %1").arg(enumValue(type));
}

bool isFilterType(const QCanBusFrame::FrameType &member)
{
    const int type = enumValue(member);
    return type == QCanBusFrame::DataFrame || type == QCanBusFrame::ErrorFrame
            || type == QCanBusFrame::RemoteRequestFrame || type == QCanBusFrame::InvalidFrame;
}

// The error classes to receive: QCanBusFrame::FrameErrors, or an integer taken as the mask
// it plainly is, also when it comes as a double (as JSON numbers do) or as decimal or 0x
// text (as settings files give it). False for anything else, a bool included: no value is
// read as a mask it does not state.
bool errorMask(const QVariant &value, can_err_mask_t *mask)
{
    if (value.userType() == qMetaTypeId<QCanBusFrame::FrameErrors>()) {
        *mask = can_err_mask_t(value.value<QCanBusFrame::FrameErrors>());
        return true;
    }
    // Any integer type, its low bits the mask; a double of the range a mask or an int
    // holds, as the same integer would be; decimal or 0x text, blanks around it dropped.
    qint64 number = 0;
    if (!integerValue(value, std::numeric_limits<qint32>::min(), std::numeric_limits<can_err_mask_t>::max(),
                      DecimalText | HexText | BlanksAroundText | AnyIntegerType, &number)) {
        return false;
    }
    *mask = can_err_mask_t(number);
    return true;
}

QString errorMaskText(const QVariant &value)
{
    const QString shown = value.toString();
    return SocketCanBackend::tr("Cannot set error filter: %1 is not a mask of error classes.")
            .arg(shown.isEmpty() ? QString::fromLatin1(value.typeName()) : shown);
}

} // namespace

void SocketCanBackend::storeDefaultParameters()
{
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::LoopbackKey, true);
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, false);
    QCanBusDevice::setConfigurationParameter(
            QCanBusDevice::ErrorFilterKey,
            QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::AnyError)));
    QCanBusDevice::setConfigurationParameter(QCanBusDevice::CanFdKey, false);
}

void SocketCanBackend::setConfigurationParameter(SocketCanQt::ConfigurationKey key, const QVariant &value)
{
    if (key == QCanBusDevice::RawFilterKey) {
        const auto filters = value.value<QList<QCanBusDevice::Filter>>();
        // The kernel takes at most CAN_RAW_FILTER_MAX filters on a socket, and refuses more
        // with EINVAL: refused here already, a list that cannot work is never stored.
        if (filters.size() > CAN_RAW_FILTER_MAX) {
            setError(qt_error_string(EINVAL), QCanBusDevice::ConfigurationError);
            return;
        }
        for (const QCanBusDevice::Filter &filter : filters) {
            if (!isFilterType(filter.type)) {
                setError(unsupportedFilterTypeText(filter.type), QCanBusDevice::ConfigurationError);
                return;
            }
            if (filter.frameId > CAN_EFF_MASK) {
                setError(tr("FrameId %1 larger than 29 bit.").arg(filter.frameId),
                         QCanBusDevice::ConfigurationError);
                return;
            }
        }
    }

    if (!checkBitRate(key, value) || !checkReceiveBufferSize(key, value)
        || !checkControllerModes(key, value))
        return;
    // An invalid value removes the key (the kernel's default, no error frames, at the next
    // connect), as it removes any other.
    can_err_mask_t mask = 0;
    if (key == QCanBusDevice::ErrorFilterKey && value.isValid() && !errorMask(value, &mask)) {
        setError(errorMaskText(value), QCanBusDevice::ConfigurationError);
        return;
    }

    // While connected the socket decides: the store never records a value it refused.
    if (socketDescriptor != -1 && !applyParameterToSocket(key, value))
        return;
    // The receive buffer is stored as the kernel took it.
    const int bufferSize = key == SocketCan::ReceiveBufferSizeKey && value.isValid() && socketDescriptor != -1
            ? reportedReceiveBufferSize() : 0;
    QCanBusDevice::setConfigurationParameter(key, bufferSize > 0 ? QVariant(bufferSize) : value);
    filledInKeys.removeOne(key);

    if (key == QCanBusDevice::CanFdKey)
        fdFramesEnabled = value.toBool();
}

bool SocketCanBackend::applyParameterToSocket(SocketCanQt::ConfigurationKey key, const QVariant &value)
{
    int result = -1;

    // As an int: the plugin's own keys are beyond the framework's enumeration.
    switch (int(key)) {
    case QCanBusDevice::RawFilterKey: {
        const auto filters = value.value<QList<QCanBusDevice::Filter>>();
        if (!value.isValid() || filters.isEmpty()) {
            // One filter with a zero mask matches every identifier.
            const can_filter passAll = { 0, 0 };
            if (::setsockopt(fd(), SOL_CAN_RAW, CAN_RAW_FILTER, &passAll, sizeof(passAll)) < 0) {
                const int error = errno;
                qCWarning(socketCanCategory, "Cannot unset socket filters.");
                setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
                return false;
            }
            return true;
        }

        // One array, so that the kernel replaces the whole filter set in one call.
        QVector<can_filter> kernelFilters(filters.size());
        for (int i = 0; i < filters.size(); ++i) {
            if (!translateFilter(filters.at(i), &kernelFilters[i])) {
                setError(unsupportedFilterTypeText(filters.at(i).type),
                         QCanBusDevice::ConfigurationError);
                return false;
            }
        }
        result = ::setsockopt(fd(), SOL_CAN_RAW, CAN_RAW_FILTER, kernelFilters.constData(),
                              socklen_t(sizeof(can_filter) * size_t(kernelFilters.size())));
        break;
    }
    case QCanBusDevice::ErrorFilterKey: {
        can_err_mask_t mask = 0;
        if (value.isValid() && !errorMask(value, &mask)) {
            setError(errorMaskText(value), QCanBusDevice::ConfigurationError);
            return false;
        }
        result = ::setsockopt(fd(), SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &mask, sizeof(mask));
        break;
    }
    case QCanBusDevice::LoopbackKey:
    case QCanBusDevice::ReceiveOwnKey:
    case QCanBusDevice::CanFdKey: {
        const int option = key == QCanBusDevice::LoopbackKey      ? CAN_RAW_LOOPBACK
                         : key == QCanBusDevice::ReceiveOwnKey    ? CAN_RAW_RECV_OWN_MSGS
                                                                  : CAN_RAW_FD_FRAMES;
        const int enable = value.toBool() ? 1 : 0;
        result = ::setsockopt(fd(), SOL_CAN_RAW, option, &enable, sizeof(enable));
        break;
    }
    case SocketCan::ReceiveBufferSizeKey:
        return applyReceiveBufferSize(value);
    case QCanBusDevice::UserKey + 2: // SocketCan::HardwareTimeStampKey
        return applyHardwareTimeStamps(value);
    case QCanBusDevice::BitRateKey:
    case QCanBusDevice::DataBitRateKey:
    case SocketCan::ControllerModesKey: {
        // A CAN controller's bit rates and modes are its link's; other links have no rates,
        // and no modes but none.
        LinkInfo link;
        if (queryLink(interfaceIndex, &link) == 0 && link.kind == "can") {
            QVector<SocketCanQt::ConfigurationKey> failed;
            return applyLinkSettings({ Setting(key, value) }, link, &failed);
        }
        if (key == SocketCan::ControllerModesKey)
            return refuseControllerModes(value);
    }
        Q_FALLTHROUGH();
    default:
        setError(tr("SocketCanBackend: No such configuration as %1 in SocketCanBackend").arg(int(key)),
                 QCanBusDevice::ConfigurationError);
        return false;
    }

    if (result < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConfigurationError);
        return false;
    }
    return true;
}

// The settings go to the kernel in one change, one down and up: each is checked and planned
// against what the controller has, and only what differs is sent. A refused setting is
// reported and left out; a change the kernel refuses fails every setting in it. What the
// controller has afterwards is read back either way: the kernel may have taken part of it.
bool SocketCanBackend::applyLinkSettings(const QVector<Setting> &settings, const LinkInfo &link,
                                         QVector<SocketCanQt::ConfigurationKey> *failed)
{
    const QPointer<SocketCanBackend> alive(this);
    LinkChange change;
    QVector<SocketCanQt::ConfigurationKey> inChange;
    for (const Setting &setting : settings) {
        LinkChange planned;
        const bool ok = setting.first == SocketCan::ControllerModesKey
                ? planControllerModes(setting.second, link, &planned)
                : planBitRates(setting.first, setting.second, link, &planned);
        if (alive.isNull())
            return false;
        if (!ok) {
            failed->append(setting.first);
            continue;
        }
        if (!planned.isEmpty()) {
            change.merge(planned);
            inChange.append(setting.first);
        }
    }
    if (change.isEmpty())
        return failed->isEmpty();
    bool changed = changeLink(change);
    if (alive.isNull())
        return false;
    if (!changed) {
        *failed += inChange;
    } else if (!checkBitRatesTaken(change, link)) {
        if (alive.isNull())
            return false;
        changed = false;
        for (SocketCanQt::ConfigurationKey key : std::as_const(inChange)) {
            if (key != SocketCan::ControllerModesKey)
                failed->append(key);
        }
    }
    LinkInfo now;
    if (queryLink(interfaceIndex, &now) == 0)
        takeLinkState(now);
    return changed && failed->isEmpty();
}
