// SPDX-License-Identifier: MIT
// setConfigurationParameter on any key and any value, connected (on the kernel stand-in)
// and not, with connects and disconnects in between.
//
// Input: operations, each 1 byte: a multiple of 8 connects or disconnects; anything else
// sets a parameter, with 1 byte for the key, 1 byte for the kind of value, then the value.
// Check: the store never records a refused value and records every accepted one; a refusal
// is what the backend promises (a bad filter; while connected, an unknown key or more
// filters than the kernel takes); the socket holds what the store says.

#include "cansockets.h"
#include "filterbits.h"
#include "canstub.h"
#include "fuzzsupport.h"
#include "socketcanbackend.h"

#include <QtCore/qlist.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qvariant.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

// A single filter where a list belongs: a value of a type the backend does not expect.
Q_DECLARE_METATYPE(QCanBusDevice::Filter)

namespace {

using Filter = QCanBusDevice::Filter;
using FilterList = QList<Filter>;

SocketCanBackend *device = nullptr;
int deviceSocket = -1;
int configurationErrors = 0;

Filter takeFilter(Fuzz::Input &input)
{
    const quint32 id = input.take<quint32>();
    const quint32 mask = input.take<quint32>();
    // Any number, as an application can put there; kept small most of the time.
    const qint32 type = input.take<qint8>();
    const qint32 format = input.take<qint8>();
    return FilterBits::filter(id, mask, type, format);
}

QVariant takeValue(Fuzz::Input &input)
{
    switch (input.take<uint8_t>() % 10) {
    case 0:
        return QVariant();
    case 1:
        return QVariant(bool(input.take<uint8_t>() & 1));
    case 2:
        return QVariant(input.take<qint32>());
    case 3:
        return QVariant(input.take<quint32>());
    case 4:
        return QVariant(QString::fromUtf8(input.takeBytes(input.take<uint8_t>() % 16)));
    case 5:
        return QVariant(input.takeBytes(input.take<uint8_t>() % 16));
    case 6:
        return QVariant(input.take<double>());
    case 7:
        return QVariant::fromValue(QCanBusFrame::FrameErrors(input.take<quint32>()));
    case 8:
        return QVariant::fromValue(takeFilter(input));
    default: {
        // Up to 600 filters, past the kernel's 512: the input gives the first few, the rest
        // repeat them.
        const int count = input.take<quint16>() % 601;
        FilterList filters;
        for (int i = 0; i < count; ++i)
            filters.append(input.atEnd() && i > 0 ? filters.at(i % qMax(1, i / 2)) : takeFilter(input));
        return QVariant::fromValue(filters);
    }
    }
}

bool isFilterList(const QVariant &value) { return value.userType() == qMetaTypeId<FilterList>(); }

// The error mask that a value states: an integer or FrameErrors as it is, a double that is a
// whole number from -2^31 to 2^32 - 1 as that integer, decimal or 0x text of at most 32
// bits. False for any other value, which is refused.
bool statedErrorMask(const QVariant &value, quint32 *mask)
{
    const int type = value.userType();
    if (type == QMetaType::Int || type == QMetaType::UInt) {
        *mask = quint32(value.toLongLong());
        return true;
    }
    if (type == qMetaTypeId<QCanBusFrame::FrameErrors>()) {
        *mask = quint32(value.value<QCanBusFrame::FrameErrors>());
        return true;
    }
    if (type == QMetaType::Double) {
        const double number = value.toDouble();
        if (!std::isfinite(number) || number != std::trunc(number) || number < -2147483648.0 || number > 4294967295.0)
            return false;
        *mask = quint32(qint64(number));
        return true;
    }
    if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        static const QRegularExpression pattern(QStringLiteral("^(0[xX][0-9a-fA-F]+|[0-9]+)$"));
        const QString text = value.toString().trimmed();
        if (!pattern.match(text).hasMatch())
            return false;
        const bool hex = text.size() > 1 && (text.at(1) == QLatin1Char('x') || text.at(1) == QLatin1Char('X'));
        bool ok = false;
        const qulonglong number = (hex ? text.mid(2) : text).toULongLong(&ok, hex ? 16 : 10);
        if (!ok || number > 0xFFFFFFFFull)
            return false;
        *mask = quint32(number);
        return true;
    }
    return false;
}

// What a stored value is, comparable across copies: its type and content.
QByteArray fingerprint(const QVariant &value)
{
    if (!value.isValid())
        return QByteArrayLiteral("none");
    QByteArray result = QByteArray(value.typeName()) + ':';
    if (isFilterList(value)) {
        for (const Filter &filter : value.value<FilterList>())
            result += QByteArray::number(filter.frameId) + '/' + QByteArray::number(filter.frameIdMask) + '/'
                    + QByteArray::number(FilterBits::of(filter.type)) + '/' + QByteArray::number(FilterBits::of(filter.format)) + ',';
    } else if (value.userType() == qMetaTypeId<Filter>()) {
        const Filter filter = value.value<Filter>();
        result += QByteArray::number(filter.frameId) + '/' + QByteArray::number(FilterBits::of(filter.type));
    } else if (value.userType() == qMetaTypeId<QCanBusFrame::FrameErrors>()) {
        result += QByteArray::number(uint(value.value<QCanBusFrame::FrameErrors>()));
    } else {
        result += value.toString().toUtf8().toHex();
    }
    return result;
}

bool isBadFilter(const Filter &filter)
{
    const qint64 type = FilterBits::of(filter.type);
    return filter.frameId > CAN_EFF_MASK
            || !(type == QCanBusFrame::DataFrame || type == QCanBusFrame::ErrorFrame
                 || type == QCanBusFrame::RemoteRequestFrame || type == QCanBusFrame::InvalidFrame);
}

// A bit rate is a positive integer of at most 32 bits: an integer, a double that holds one,
// or decimal digits as text. An invalid value removes the key.
bool isBadBitRate(const QVariant &value)
{
    qulonglong rate = 0;
    bool ok = false;
    switch (value.userType()) {
    case QMetaType::UnknownType:
        return false;
    case QMetaType::Int:
        ok = value.toInt() > 0;
        rate = qulonglong(value.toLongLong());
        break;
    case QMetaType::UInt:
        ok = true;
        rate = value.toULongLong();
        break;
    case QMetaType::Double: {
        const double number = value.toDouble();
        ok = std::isfinite(number) && number >= 1 && number <= 4294967295.0 && number == std::floor(number);
        rate = ok ? qulonglong(number) : 0;
        break;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QByteArray text = value.toByteArray();
        ok = !text.isEmpty() && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok)
            rate = text.toULongLong(&ok);
        break;
    }
    default:
        break;
    }
    return !(ok && rate >= 1 && rate <= 0xFFFFFFFFu);
}

int socketOption(int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    FUZZ_CHECK(::getsockopt(deviceSocket, SOL_CAN_RAW, option, &value, &length) == 0, "getsockopt %d: %s",
               option, std::strerror(errno));
    return value;
}

int socketFilterCount()
{
    static can_filter buffer[CAN_RAW_FILTER_MAX];
    socklen_t length = sizeof(buffer);
    FUZZ_CHECK(::getsockopt(deviceSocket, SOL_CAN_RAW, CAN_RAW_FILTER, buffer, &length) == 0,
               "getsockopt CAN_RAW_FILTER: %s", std::strerror(errno));
    return int(length / sizeof(can_filter));
}

// The socket options say what the store says, for the keys the socket takes.
void checkSocketMatchesStore()
{
    const QVariant filters = device->configurationParameter(QCanBusDevice::RawFilterKey);
    const int count = filters.value<FilterList>().size();
    // An empty list is one filter that passes everything, as the kernel's default.
    const int expected = count == 0 ? 1 : count;
    FUZZ_CHECK(socketFilterCount() == expected, "%d filters on the socket, %d stored", socketFilterCount(), count);
    // The store holds only values that state a mask. The kernel keeps the 29 bits of the
    // error classes.
    const QVariant errors = device->configurationParameter(QCanBusDevice::ErrorFilterKey);
    if (errors.isValid()) {
        quint32 mask = 0;
        FUZZ_CHECK(statedErrorMask(errors, &mask), "stored error mask %s states no mask", fingerprint(errors).constData());
        FUZZ_CHECK(quint32(socketOption(CAN_RAW_ERR_FILTER)) == (mask & CAN_ERR_MASK),
                   "error mask: socket 0x%x, stored %s", unsigned(socketOption(CAN_RAW_ERR_FILTER)),
                   fingerprint(errors).constData());
    }
    const struct {
        SocketCanQt::ConfigurationKey key;
        int option;
    } flags[] = { { QCanBusDevice::LoopbackKey, CAN_RAW_LOOPBACK },
                  { QCanBusDevice::ReceiveOwnKey, CAN_RAW_RECV_OWN_MSGS },
                  { QCanBusDevice::CanFdKey, CAN_RAW_FD_FRAMES } };
    for (const auto &flag : flags) {
        const QVariant stored = device->configurationParameter(flag.key);
        if (stored.isValid())
            FUZZ_CHECK(socketOption(flag.option) == int(stored.toBool()), "key %d: socket %d, stored %s", flag.key,
                       socketOption(flag.option), fingerprint(stored).constData());
    }
}

void toggleConnection()
{
    if (device->state() == QCanBusDevice::ConnectedState) {
        device->disconnectDevice();
        FUZZ_CHECK(device->state() == QCanBusDevice::UnconnectedState, "state %d", int(device->state()));
        deviceSocket = -1;
        return;
    }
    deviceSocket = TestBus::connectAndFindSocket(device);
    FUZZ_CHECK(deviceSocket >= 0, "connect: %s", qPrintable(device->errorString()));
    checkSocketMatchesStore();
}

void setParameter(Fuzz::Input &input)
{
    const uint8_t keyChoice = input.take<uint8_t>();
    int keyNumber = keyChoice < 200 ? keyChoice % 9 : keyChoice < 250 ? QCanBusDevice::UserKey + keyChoice % 3
                                                                      : input.take<qint32>();
    // Qt 6's key enumeration holds 0 to 31, the range of its members' bits, and nothing else.
    if (!std::is_same_v<SocketCanQt::ConfigurationKey, int>)
        keyNumber &= 31;
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);
    const QVariant value = takeValue(input);
    const bool connected = device->state() == QCanBusDevice::ConnectedState;

    const FilterList filters = isFilterList(value) ? value.value<FilterList>() : FilterList();
    const bool badFilter = key == QCanBusDevice::RawFilterKey
            && std::any_of(filters.cbegin(), filters.cend(), isBadFilter);
    const bool socketKey = key == QCanBusDevice::RawFilterKey || key == QCanBusDevice::ErrorFilterKey
            || key == QCanBusDevice::LoopbackKey || key == QCanBusDevice::ReceiveOwnKey
            || key == QCanBusDevice::CanFdKey;
    const bool tooMany = key == QCanBusDevice::RawFilterKey && filters.size() > CAN_RAW_FILTER_MAX;
    const bool badBitRate = (key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey)
            && isBadBitRate(value);
    quint32 mask = 0;
    const bool badMask = key == QCanBusDevice::ErrorFilterKey && value.isValid() && !statedErrorMask(value, &mask);
    // More filters than the kernel takes, a bit rate that is none and a value that states no
    // error mask are refused when set, connected or not. vcan has no bit rate to set.
    const bool shouldRefuse = badFilter || tooMany || badBitRate || badMask || (connected && !socketKey);

    const QByteArray before = fingerprint(device->configurationParameter(key));
    configurationErrors = 0;
    device->setConfigurationParameter(key, value);
    const bool refused = configurationErrors > 0;
    const QByteArray after = fingerprint(device->configurationParameter(key));

    // The plugin's own keys (controller modes, receive buffer, hardware time stamps) are taken
    // or refused by what the link supports and the kernel's limits, and a receive buffer is
    // stored as the kernel sized it: of those, only that a refused value leaves the store.
    const bool ownKey = keyNumber >= QCanBusDevice::UserKey && keyNumber <= QCanBusDevice::UserKey + 2;
    if (!ownKey)
        FUZZ_CHECK(refused == shouldRefuse, "key %d, value %s, connected %d: refused %d (%s)", key,
                   fingerprint(value).constData(), int(connected), int(refused), qPrintable(device->errorString()));
    if (refused)
        FUZZ_CHECK(after == before, "key %d: refused value stored: %s, was %s", key, after.constData(), before.constData());
    else if (!ownKey)
        FUZZ_CHECK(after == fingerprint(value), "key %d: stored %s, set %s", key, after.constData(),
                   fingerprint(value).constData());
    if (connected)
        checkSocketMatchesStore();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::startApplication();
    qRegisterMetaType<QCanBusDevice::CanBusError>();
    if (canstub_add_interface("vcan0", 2, CANFD_MTU, 1) != 0) {
        std::fprintf(stderr, "fuzz_configuration: the stand-in refused vcan0\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A new device for each input: the store starts with the defaults.
    device = new SocketCanBackend(QStringLiteral("vcan0"));
    QObject::connect(device, &QCanBusDevice::errorOccurred, [](QCanBusDevice::CanBusError error) {
        if (error == QCanBusDevice::ConfigurationError)
            ++configurationErrors;
    });

    Fuzz::Input input(data, size);
    for (int operations = 0; !input.atEnd() && operations < 64; ++operations) {
        if (input.take<uint8_t>() % 8 == 0)
            toggleConnection();
        else
            setParameter(input);
    }
    delete device;
    device = nullptr;
    return 0;
}
