// SPDX-License-Identifier: MIT
// The device configuration and the socket options it becomes: the defaults, validation,
// the push at connect, the filter translation, and the keys the socket refuses.

#include "filterbits.h"
#include "frameworkdevice.h"
#include "records.h"
#include "testbus.h"
#include "warninglog.h"

#include <QtSerialBus/qcanbus.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <dlfcn.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace {

// One entry of the log that the setsockopt and bind wrappers below write in call order. Binds
// carry level 0, which no recorded option has (those are at SOL_CAN_RAW or SOL_SOCKET), so a
// reader can tell the two apart. The log covers the whole process and outlives closed sockets; the
// tests select by descriptor, through callsOn() or their own loop.
struct OptionCall
{
    int fd;
    int level;
    int option;
    // A deep copy of the option's bytes, taken during the call, so it stays readable after the
    // caller's buffer is gone. It is empty for a bind.
    QByteArray value;
};

// The shared log. Entries stay until a test or init() clears them, and closing a socket removes
// none, so a reused descriptor number can show the calls of two sockets in succession.
QVector<OptionCall> &optionCalls()
{
    // A function-local static is built at its first use, so the wrappers can append whenever they
    // are called, even while other static objects are still being set up.
    static QVector<OptionCall> calls;
    return calls;
}

// Options whose next setting fails with the errno given, once, before reaching the socket.
QHash<int, int> &optionFaults()
{
    // Keyed by the option's number at SOL_CAN_RAW. init() does not empty this table: a fault must
    // be met by a setsockopt within the test that plants it, or it would strike in a later one.
    static QHash<int, int> faults;
    return faults;
}

} // namespace

// Records every option the process sets at SOL_CAN_RAW, SO_TIMESTAMP, SO_RXQ_OVFL and SO_RCVBUF, and fails those
// asked for; the rest goes on to the next definition (the stand-in, or libc). The test
// binary exports it, so the plugin's calls land here, on either kernel.
extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    using Next = int (*)(int, int, int, const void *, socklen_t);
    // RTLD_NEXT finds the definition that follows this one in the lookup order; calling setsockopt
    // by its plain name would recurse into this function. The static keeps the result, so the
    // lookup is done once.
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "setsockopt"));
    // Other options pass through unrecorded. A test that wants to see a further SOL_SOCKET option
    // must have it added here first, and configuredBeforeBind() must then learn to name it.
    if (level == SOL_CAN_RAW
            || (level == SOL_SOCKET && (name == SO_TIMESTAMP || name == SO_RXQ_OVFL || name == SO_RCVBUF))) {
        // Recorded before a fault is considered, so a refused setting is in the log as well:
        // socketRefusesOptionAtConnect() counts four calls although the first of them failed.
        optionCalls().append({ fd, level, name, QByteArray(static_cast<const char *>(value), int(length)) });
        // Option numbers are unique only within their level, so the level is tested before the
        // table is asked; otherwise a socket option with the same number could use up the fault.
        // take() removes the entry, which makes the fault strike once, and gives 0 where none is
        // planted.
        const int fault = level == SOL_CAN_RAW ? optionFaults().take(name) : 0;
        if (fault != 0) {
            // This is how the real call reports failure. The socket is not touched, so it keeps
            // its earlier value and a test can read that back.
            errno = fault;
            return -1;
        }
    }
    return next(fd, level, name, value, length);
}

// Marks where each bind comes among the options set (a level of 0), so that a test sees
// which options a socket had before it was bound.
extern "C" int bind(int fd, const sockaddr *address, socklen_t length)
{
    using Next = int (*)(int, const sockaddr *, socklen_t);
    // As in setsockopt: the next definition in lookup order, found once.
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "bind"));
    // Logged before the real call, so the marker is there whether or not the bind succeeds. Binds
    // of any other socket in the process are logged too, which is why a reader must compare the
    // descriptor.
    optionCalls().append({ fd, 0, 0, QByteArray() });
    return next(fd, address, length);
}

namespace {

using Filters = QVector<QPair<quint32, quint32>>;

// Decodes the bytes of a CAN_RAW_FILTER option into (id, mask) pairs. A can_filter is two 32-bit
// words, so 16 bytes give two pairs; no bytes give an empty list, and a tail shorter than one
// filter is left out by the loop's condition.
Filters filtersIn(const QByteArray &bytes)
{
    Filters result;
    for (int offset = 0; offset + int(sizeof(can_filter)) <= bytes.size(); offset += sizeof(can_filter)) {
        can_filter filter;
        // Copied rather than cast, because the byte array's data need not be aligned for a
        // can_filter.
        std::memcpy(&filter, bytes.constData() + offset, sizeof(filter));
        result.append({ filter.can_id, filter.can_mask });
    }
    return result;
}

// Reads the filters in force back from the kernel, as a check independent of the logged calls. If
// getsockopt fails, the result is a marker pair that no test expects, so the comparison fails
// visibly instead of passing for an empty list.
Filters socketFilters(int fd)
{
    // Room for the largest list the kernel accepts, so that the answer is not limited by the
    // buffer.
    QByteArray buffer(int(sizeof(can_filter) * CAN_RAW_FILTER_MAX), Qt::Uninitialized);
    socklen_t length = socklen_t(buffer.size());
    if (::getsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, buffer.data(), &length) < 0)
        return { { 0xDEADu, 0xDEADu } };
    // getsockopt has changed length from the room offered to the bytes written. Without the cut,
    // the uninitialized rest of the buffer would be decoded as filters.
    return filtersIn(buffer.left(int(length)));
}

// Reads one integer option of the raw socket. A failure comes back as -1000 - errno, for example
// -1009 for EBADF (9), which matches no expected value and still shows the cause in the test's
// output.
int socketOption(int fd, int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    if (::getsockopt(fd, SOL_CAN_RAW, option, &value, &length) < 0)
        return -1000 - errno;
    return value;
}

// The options set at SOL_CAN_RAW on one socket, as (option, value bytes), in order.
QVector<QPair<int, QByteArray>> callsOn(int fd)
{
    QVector<QPair<int, QByteArray>> result;
    for (const OptionCall &call : optionCalls()) {
        // The level test leaves out bind markers and the SOL_SOCKET options set at each connect,
        // so the expected lists need to name only the CAN options.
        if (call.fd == fd && call.level == SOL_CAN_RAW)
            result.append({ call.option, call.value });
    }
    return result;
}

using TestRecords::intBytes;

// Type and format may be any number (FilterBits).
QCanBusDevice::Filter makeFilter(quint32 id, quint32 mask, qint32 type, qint32 format)
{
    return FilterBits::filter(id, mask, type, format);
}

// The filters in the device's store, in the framework's own form and not the kernel's, described
// as strings. Tests compare them with FilterBits::describe() of the list they set. If the key is
// not stored, the list is empty.
QStringList storedFilters(const QCanBusDevice *device)
{
    return FilterBits::describe(
            device->configurationParameter(QCanBusDevice::RawFilterKey).value<QList<QCanBusDevice::Filter>>());
}

// Wraps the list under its exact type, which storedFilters() asks for again. filterList({}) is
// therefore a valid variant holding an empty list, unlike QVariant(), which removes the key.
QVariant filterList(const QList<QCanBusDevice::Filter> &filters)
{
    return QVariant::fromValue(filters);
}

// An error that the push reports during a successful connect is cleared by the framework
// once open() returns; it is seen through errorOccurred.
struct ErrorLog
{
    explicit ErrorLog(QCanBusDevice *device)
        : connection(QObject::connect(device, &QCanBusDevice::errorOccurred, device,
                                      [this, device](QCanBusDevice::CanBusError code) {
                                          // The string is read while the signal is being
                                          // delivered, when it still belongs to this error; after
                                          // connectDevice() has returned it would be too late.
                                          entries.append({ code, device->errorString() });
                                      }))
    {
    }
    // The lambda holds this log's address, and the device may outlive the log: unsupportedKey()
    // makes one log per round and provokes another error after the loop. Without the disconnect,
    // that error would be written into a destroyed object.
    ~ErrorLog() { QObject::disconnect(connection); }
    QMetaObject::Connection connection;
    QVector<QPair<QCanBusDevice::CanBusError, QString>> entries;
};

const QString noSuchKey = QStringLiteral("SocketCanBackend: No such configuration as %1 in SocketCanBackend");

} // namespace

// Each test makes its own device and checks a setting in up to three places: the device's store
// (configurationParameter), the calls made (callsOn) and the kernel's answer (socketOption,
// socketFilters). Tests that look at calls made after the connect clear the log first, since the
// connect fills it. A function named with _data supplies the rows for the test of the same name.
class tst_Configuration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void defaults();
    void storedThenPushedInOrder_data();
    void storedThenPushedInOrder();
    void appliedAtOnceWhileConnected_data();
    void appliedAtOnceWhileConnected();
    void filterTranslation_data();
    void filterTranslation();
    void filterValidation_data();
    void filterValidation();
    void unsupportedKey_data();
    void unsupportedKey();
    void emptyAndInvalidFilterLists_data();
    void emptyAndInvalidFilterLists();
    void integerErrorMask_data();
    void integerErrorMask();
    void errorMaskRefused_data();
    void errorMaskRefused();
    void configuredBeforeBind();
    void canFdFollowsTheStore_data();
    void canFdFollowsTheStore();
    void socketRefusesCanFd();
    void socketRefusesOptionAtConnect();
    void passAllFilterRefused();

private:
    // A column "bus" with a row for vcan0 and one for the SJA1000 pair: the options are
    // the socket's, whatever the interface, and read back the same on a controller.
    static void busRows();
};

void tst_Configuration::initTestCase()
{
    TestBus::initTier();
}

void tst_Configuration::init()
{
    // QtTest runs this before every data row as well as before every plain test, so no row sees
    // the calls of the one before it.
    optionCalls().clear();
}

void tst_Configuration::defaults()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    // The order matters, not only the content: it is the order in which a connect pushes the keys,
    // which storedThenPushedInOrder() and configuredBeforeBind() rely on.
    QCOMPARE(device->configurationKeys(),
             (QVector<SocketCanQt::ConfigurationKey>{ QCanBusDevice::LoopbackKey, QCanBusDevice::ReceiveOwnKey,
                                                      QCanBusDevice::ErrorFilterKey, QCanBusDevice::CanFdKey }));
    QCOMPARE(device->configurationParameter(QCanBusDevice::LoopbackKey), QVariant(true));
    QCOMPARE(device->configurationParameter(QCanBusDevice::ReceiveOwnKey), QVariant(false));
    const QVariant errors = device->configurationParameter(QCanBusDevice::ErrorFilterKey);
    // The type is compared as well as the number, since callers read this value back as
    // FrameErrors.
    QCOMPARE(errors.userType(), qMetaTypeId<QCanBusFrame::FrameErrors>());
    QCOMPARE(int(errors.value<QCanBusFrame::FrameErrors>()), 0x1FFFFFFF);
    QCOMPARE(device->configurationParameter(QCanBusDevice::CanFdKey), QVariant(false));
    // With no filter key stored, a connect sets no filter at all and the socket keeps the kernel's
    // own default.
    QVERIFY(!device->configurationParameter(QCanBusDevice::RawFilterKey).isValid());
    // Creating a device and reading its store makes no recorded call: options are set only once
    // there is a socket.
    QVERIFY(optionCalls().isEmpty());
}

void tst_Configuration::busRows()
{
    QTest::addColumn<TestBus::Bus>("bus");
    for (const TestBus::Bus &bus : TestBus::buses)
        QTest::newRow(bus.label().constData()) << bus;
}

void tst_Configuration::storedThenPushedInOrder_data()
{
    busRows();
}

void tst_Configuration::storedThenPushedInOrder()
{
    QFETCH(TestBus::Bus, bus);
    REQUIRE_BUS(bus);
    auto device = TestBus::createDevice(QString::fromLatin1(bus.near));
    const QList<QCanBusDevice::Filter> filters = {
        makeFilter(0x123, 0x7FF, QCanBusFrame::DataFrame, QCanBusDevice::Filter::MatchBaseFormat)
    };
    // Set first here, yet expected last in the push: the four default keys are already in the
    // store, and a new key goes behind them.
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filterList(filters));
    device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);  // keeps its place
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey,
                                      QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::BusOffError)));
    QVERIFY(optionCalls().isEmpty());
    QCOMPARE(device->error(), QCanBusDevice::NoError);

    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    const quint32 filterId = 0x123;
    // The two flags are in the mask but not in the identifier, which demands that both be clear in
    // a frame: only data frames (no RTR) in base format (no EFF) with identifier 0x123 pass.
    const quint32 filterMask = 0x7FF | CAN_RTR_FLAG | CAN_EFF_FLAG;
    const can_filter expectedFilter = { filterId, filterMask };
    const QVector<QPair<int, QByteArray>> expected = {
        { CAN_RAW_LOOPBACK, intBytes(1) },
        { CAN_RAW_RECV_OWN_MSGS, intBytes(1) },
        { CAN_RAW_ERR_FILTER, intBytes(0x40) },
        { CAN_RAW_FD_FRAMES, intBytes(0) },
        { CAN_RAW_FILTER, QByteArray(reinterpret_cast<const char *>(&expectedFilter), sizeof(expectedFilter)) },
    };
    QCOMPARE(callsOn(fd), expected);
    QCOMPARE(socketOption(fd, CAN_RAW_RECV_OWN_MSGS), 1);
    QCOMPARE(socketOption(fd, CAN_RAW_ERR_FILTER), 0x40);
    QCOMPARE(socketFilters(fd), (Filters{ { filterId, filterMask } }));
    QCOMPARE(device->error(), QCanBusDevice::NoError);

    // Every connect pushes the whole store into its new socket.
    device->disconnectDevice();
    const int again = TestBus::connectAndFindSocket(device.get());
    QVERIFY(again >= 0);
    // The kernel hands out the lowest free descriptor, so the second socket may get the number of
    // the first. The log was not cleared between the connects, so it then holds both pushes under
    // that number, ten entries; otherwise it holds five.
    if (again == fd)
        QCOMPARE(callsOn(again), expected + expected);
    else
        QCOMPARE(callsOn(again), expected);
}

void tst_Configuration::appliedAtOnceWhileConnected_data()
{
    busRows();
}

void tst_Configuration::appliedAtOnceWhileConnected()
{
    QFETCH(TestBus::Bus, bus);
    REQUIRE_BUS(bus);
    auto device = TestBus::createDevice(QString::fromLatin1(bus.near));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    // Drops the push of the connect, so that what follows counts only the calls made by the three
    // settings.
    optionCalls().clear();

    device->setConfigurationParameter(QCanBusDevice::LoopbackKey, false);
    // Text is converted for the socket: "true" becomes the integer 1, just as the number 1 does
    // for CanFdKey below.
    device->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, QStringLiteral("true"));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, 1);
    const QVector<QPair<int, QByteArray>> expected = {
        { CAN_RAW_LOOPBACK, intBytes(0) },
        { CAN_RAW_RECV_OWN_MSGS, intBytes(1) },
        { CAN_RAW_FD_FRAMES, intBytes(1) },
    };
    QCOMPARE(callsOn(fd), expected);
    QCOMPARE(socketOption(fd, CAN_RAW_LOOPBACK), 0);
    QCOMPARE(socketOption(fd, CAN_RAW_RECV_OWN_MSGS), 1);
    QCOMPARE(socketOption(fd, CAN_RAW_FD_FRAMES), 1);
    // The store holds the caller's values as they were given.
    QCOMPARE(device->configurationParameter(QCanBusDevice::ReceiveOwnKey), QVariant(QStringLiteral("true")));
    QCOMPARE(device->configurationParameter(QCanBusDevice::CanFdKey), QVariant(1));
    QCOMPARE(device->error(), QCanBusDevice::NoError);
}

// The kernel passes a frame when (frame id & mask) == (filter id & mask), flags included. A flag
// in the mask alone therefore demands that it be clear, a flag in both that it be set, and a flag
// in neither leaves it open. Example from the "data" row: 0x123 with mask 0x7FF | RTR passes a
// data frame 0x123, and also an extended one 0x923, whose low 11 bits are the same.
void tst_Configuration::filterTranslation_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("format");
    QTest::addColumn<quint32>("id");
    QTest::addColumn<quint32>("mask");
    QTest::addColumn<quint32>("kernelId");
    QTest::addColumn<quint32>("kernelMask");

    const int both = QCanBusDevice::Filter::MatchBaseAndExtendedFormat;
    // By frame type, with no format condition.
    QTest::newRow("data") << int(QCanBusFrame::DataFrame) << both << 0x123u << 0x7FFu
                          << 0x123u << (0x7FFu | CAN_RTR_FLAG);
    QTest::newRow("error") << int(QCanBusFrame::ErrorFrame) << both << 0x40u << 0x1FFFFFFFu
                           << (0x40u | CAN_ERR_FLAG) << (0x1FFFFFFFu | CAN_ERR_FLAG);
    // Identifier bits outside the mask are handed on, not cleared: the kernel gets 0x7FF with mask
    // 0x700, which passes remote requests 0x700 to 0x7FF among the base identifiers.
    QTest::newRow("remote request") << int(QCanBusFrame::RemoteRequestFrame) << both << 0x7FFu << 0x700u
                                    << (0x7FFu | CAN_RTR_FLAG) << (0x700u | CAN_RTR_FLAG);
    // InvalidFrame stands for any frame type in a filter: no flag is set in the identifier or the
    // mask.
    QTest::newRow("any type") << int(QCanBusFrame::InvalidFrame) << both << 0x1234567u << 0x1FFFFFFFu
                              << 0x1234567u << 0x1FFFFFFFu;
    // By format, for any frame type.
    QTest::newRow("base format") << int(QCanBusFrame::InvalidFrame) << int(QCanBusDevice::Filter::MatchBaseFormat)
                                 << 0x100u << 0x7F0u << 0x100u << (0x7F0u | CAN_EFF_FLAG);
    // The EFF flag goes into both words here; in the mask alone it would select base format, as in
    // the row above.
    QTest::newRow("extended format") << int(QCanBusFrame::InvalidFrame) << int(QCanBusDevice::Filter::MatchExtendedFormat)
                                     << 0x100u << 0x7F0u << (0x100u | CAN_EFF_FLAG) << (0x7F0u | CAN_EFF_FLAG);
    // A format without bits sets no condition, just as both bits together do.
    QTest::newRow("no format bits") << int(QCanBusFrame::InvalidFrame) << 0 << 0x100u << 0x7F0u << 0x100u << 0x7F0u;
    // 4 | 1 is 5, and 5 & 3 is 1, MatchBaseFormat: the result is that of the "base format" row.
    QTest::newRow("only the low format bits count") << int(QCanBusFrame::InvalidFrame) << (4 | 1)
                                                    << 0x100u << 0x7F0u << 0x100u << (0x7F0u | CAN_EFF_FLAG);
    // Both at once, and the mask copied whole.
    QTest::newRow("data, base") << int(QCanBusFrame::DataFrame) << int(QCanBusDevice::Filter::MatchBaseFormat)
                                << 0x123u << 0x7FFu << 0x123u << (0x7FFu | CAN_RTR_FLAG | CAN_EFF_FLAG);
    QTest::newRow("remote, extended") << int(QCanBusFrame::RemoteRequestFrame) << int(QCanBusDevice::Filter::MatchExtendedFormat)
                                      << 0x18DAF110u << 0x1FFFFFFFu << (0x18DAF110u | CAN_RTR_FLAG | CAN_EFF_FLAG)
                                      << (0x1FFFFFFFu | CAN_RTR_FLAG | CAN_EFF_FLAG);
    // The largest extended identifier; one above it is refused (filterValidation).
    QTest::newRow("largest identifier") << int(QCanBusFrame::DataFrame) << int(QCanBusDevice::Filter::MatchExtendedFormat)
                                        << 0x1FFFFFFFu << 0x1FFFFFFFu << (0x1FFFFFFFu | CAN_EFF_FLAG)
                                        << (0x1FFFFFFFu | CAN_RTR_FLAG | CAN_EFF_FLAG);
    // Identifier and mask are 29 bits wide: the kernel's flags above them come from the type
    // and the format alone (a mask with CAN_ERR_FLAG would make an error-frame filter).
    QTest::newRow("mask of 32 bits") << int(QCanBusFrame::InvalidFrame) << both << 0u << 0xFFFFFFFFu << 0u << 0x1FFFFFFFu;
    // The mask is cut to 29 bits first and the flag added afterwards: 0xFFFFFFFF becomes
    // 0x1FFFFFFF, then 0x5FFFFFFF with CAN_RTR_FLAG. CAN_ERR_FLAG, bit 29, stays clear.
    QTest::newRow("data, mask of 32 bits") << int(QCanBusFrame::DataFrame) << both << 0x123u << 0xFFFFFFFFu
                                           << 0x123u << (0x1FFFFFFFu | CAN_RTR_FLAG);
    // Here the mask ends as 0x9FFFFFFF and the identifier as 0x98DAF110: the only bit above the 29
    // is CAN_EFF_FLAG.
    QTest::newRow("extended, mask of 32 bits") << int(QCanBusFrame::InvalidFrame) << int(QCanBusDevice::Filter::MatchExtendedFormat)
                                               << 0x18DAF110u << 0xFFFFFFFFu << (0x18DAF110u | CAN_EFF_FLAG)
                                               << (0x1FFFFFFFu | CAN_EFF_FLAG);
}

void tst_Configuration::filterTranslation()
{
    QFETCH(int, type);
    QFETCH(int, format);
    QFETCH(quint32, id);
    QFETCH(quint32, mask);
    QFETCH(quint32, kernelId);
    QFETCH(quint32, kernelMask);

    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    optionCalls().clear();

    // A second filter shows that the whole list goes in one call, in list order.
    const QList<QCanBusDevice::Filter> filters = {
        makeFilter(id, mask, type, format),
        makeFilter(0x7FF, 0x7FF, QCanBusFrame::InvalidFrame, QCanBusDevice::Filter::MatchBaseAndExtendedFormat),
    };
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filterList(filters));
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    const Filters expected = { { kernelId, kernelMask }, { 0x7FFu, 0x7FFu } };
    const auto calls = callsOn(fd);
    // One call matters because setting CAN_RAW_FILTER replaces the socket's whole list: with a
    // call for each filter, only the last one would remain.
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls.first().first, int(CAN_RAW_FILTER));
    QCOMPARE(filtersIn(calls.first().second), expected);
    QCOMPARE(socketFilters(fd), expected);
    // The store keeps the filters as the caller gave them; the kernel's flags appear only in what
    // is sent to the socket.
    QCOMPARE(storedFilters(device.get()), FilterBits::describe(filters));
}

void tst_Configuration::filterValidation_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QVariant>("filters");
    QTest::addColumn<QString>("message");

    const auto any = QCanBusDevice::Filter::MatchBaseAndExtendedFormat;
    // Two errors in one list: the first filter has a bad type (UnknownFrame, 0), the second an
    // identifier above 29 bits. Only the message about the type is expected.
    const QVariant typeFirst = filterList({ makeFilter(0x1, 0x7FF, QCanBusFrame::UnknownFrame, any),
                                            makeFilter(0x20000000, 0, QCanBusFrame::DataFrame, any) });
    // 0x20000000 is 536870912, the smallest identifier refused: one more than 0x1FFFFFFF, which
    // filterTranslation() accepts.
    const QVariant idOfRemote = filterList({ makeFilter(0x20000000, 0, QCanBusFrame::RemoteRequestFrame, any) });
    // The first filter is valid, yet the whole list must be refused because of the second. The
    // identifier is shown unsigned, as 4294967295 and not as -1.
    const QVariant laterFilter = filterList({ makeFilter(0x1, 0x7FF, QCanBusFrame::DataFrame, any),
                                              makeFilter(0xFFFFFFFF, 0, QCanBusFrame::DataFrame, any) });
    const QVariant typeSeven = filterList({ makeFilter(0x1, 0x7FF, 7, any) });
    const QVariant negativeType = filterList({ makeFilter(0x1, 0x7FF, -1, any) });
    // Every list is tried in both states, because validation must give the same answer with no
    // socket to refuse anything.
    for (bool connected : { false, true }) {
        const char *state = connected ? "connected" : "unconnected";
        QTest::addRow("%s: type checked before identifier", state)
                << connected << typeFirst << QStringLiteral("Cannot set filter for frame type: 0");
        QTest::addRow("%s: identifier of a remote request filter", state)
                << connected << idOfRemote << QStringLiteral("FrameId 536870912 larger than 29 bit.");
        QTest::addRow("%s: second filter", state)
                << connected << laterFilter << QStringLiteral("FrameId 4294967295 larger than 29 bit.");
        QTest::addRow("%s: type 7", state) << connected << typeSeven << QStringLiteral("Cannot set filter for frame type: 7");
        QTest::addRow("%s: negative type", state) << connected << negativeType << QStringLiteral("Cannot set filter for frame type: -1");
    }
}

void tst_Configuration::filterValidation()
{
    QFETCH(bool, connected);
    QFETCH(QVariant, filters);
    QFETCH(QString, message);

    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const QList<QCanBusDevice::Filter> previous = {
        makeFilter(0x800, 0x1FFFFFFF, QCanBusFrame::DataFrame, QCanBusDevice::Filter::MatchBaseFormat)
    };
    // The 29-bit limit holds whatever the format: a base-format identifier above 0x7FF passes.
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filterList(previous));
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    int fd = -1;
    if (connected) {
        fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
    }
    // The kernel's view before the refused setting, to be compared with its view afterwards. With
    // no connection there is no socket to ask, so the list stays empty and unused.
    const Filters socketBefore = connected ? socketFilters(fd) : Filters();
    optionCalls().clear();

    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filters);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), message);
    // The refusal comes before any call to the socket, so there is nothing to undo: the earlier
    // filters remain both in force and in the store.
    QVERIFY(optionCalls().isEmpty());
    QCOMPARE(storedFilters(device.get()), FilterBits::describe(previous));
    if (connected)
        QCOMPARE(socketFilters(fd), socketBefore);
}

void tst_Configuration::unsupportedKey_data()
{
    QTest::addColumn<int>("keyNumber");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("valueText");
    QTest::newRow("bit rate") << int(QCanBusDevice::BitRateKey) << QVariant(500000) << QStringLiteral("500000");
    QTest::newRow("data bit rate") << int(QCanBusDevice::DataBitRateKey) << QVariant(2000000) << QStringLiteral("2000000");
    // The plugin's own keys are the first few above UserKey; this one means nothing.
    QTest::newRow("user key") << int(QCanBusDevice::UserKey) + 16 << QVariant(QStringLiteral("mode")) << QStringLiteral("mode");
    QTest::newRow("negative key") << -3 << QVariant(true) << QStringLiteral("true");
}

void tst_Configuration::unsupportedKey()
{
    QFETCH(int, keyNumber);
    QFETCH(QVariant, value);
    QFETCH(QString, valueText);
    if (keyNumber < 0 && !std::is_same_v<SocketCanQt::ConfigurationKey, int>)
        QSKIP("Qt 6 names keys by QCanBusDevice::ConfigurationKey, which cannot hold a negative key");
    // Converted only after the skip above, since the Qt 6 key type cannot hold -3.
    const auto key = SocketCanQt::ConfigurationKey(keyNumber);

    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(key, value);
    // While unconnected, an unknown key is simply stored; there is no socket to refuse it until a
    // connect pushes the store.
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(device->configurationParameter(key), value);

    // Refused at every connect, which still succeeds.
    const QString warning = QStringLiteral("Cannot apply parameter: %1 with value: %2.").arg(keyNumber).arg(valueText);
    // The second round shows that a refused push does not remove the key: the next connect tries
    // it again, with the same warning and the same single error.
    for (int round = 0; round < 2; ++round) {
        ErrorLog errors(device.get());
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        QVERIFY(device->connectDevice());
        QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
        QCOMPARE(errors.entries.size(), 1);
        QCOMPARE(errors.entries.first().first, QCanBusDevice::ConfigurationError);
        QCOMPARE(errors.entries.first().second, noSuchKey.arg(keyNumber));
        QCOMPARE(device->configurationParameter(key), value);
        // Only the first round disconnects, so the device is still connected for the check after
        // the loop.
        if (round == 0)
            device->disconnectDevice();
    }

    // Refused while connected, with the store unchanged.
    device->setConfigurationParameter(key, QVariant(42));
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), noSuchKey.arg(keyNumber));
    // The stored value is still the old one and not 42: while connected, a refused setting does
    // not reach the store.
    QCOMPARE(device->configurationParameter(key), value);
}

void tst_Configuration::emptyAndInvalidFilterLists_data()
{
    QTest::addColumn<QVariant>("value");
    // Whether the key is still stored after the value has been set. Only the invalid variant
    // removes it; text that is no filter list is stored as it is, though the socket gets the
    // pass-all filter.
    QTest::addColumn<bool>("stays");
    QTest::newRow("empty list") << filterList({}) << true;
    QTest::newRow("invalid variant") << QVariant() << false;
    QTest::newRow("not a filter list") << QVariant(QStringLiteral("junk")) << true;
}

void tst_Configuration::emptyAndInvalidFilterLists()
{
    QFETCH(QVariant, value);
    QFETCH(bool, stays);
    const auto any = QCanBusDevice::Filter::MatchBaseAndExtendedFormat;
    const QVariant someFilter = filterList({ makeFilter(0x10, 0x7FF, QCanBusFrame::DataFrame, any) });
    // With a mask of 0 the kernel's test becomes 0 == 0, true for any frame. A filter option
    // without any entry would do the opposite and let nothing through, so an empty list has to be
    // translated into this one filter.
    const Filters passAll = { { 0u, 0u } };

    // While connected: one all-zero filter, so that every frame passes.
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    // The socket must start with a narrow filter. A new one passes everything by default, so
    // without this the check of socketFilters() below would hold even if nothing had been set.
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, someFilter);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    optionCalls().clear();
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, value);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QCOMPARE(callsOn(fd).size(), 1);
    QCOMPARE(filtersIn(callsOn(fd).first().second), passAll);
    QCOMPARE(socketFilters(fd), passAll);
    QCOMPARE(device->configurationKeys().contains(QCanBusDevice::RawFilterKey), stays);
    if (stays)
        QCOMPARE(device->configurationParameter(QCanBusDevice::RawFilterKey), value);

    // While unconnected: no socket is touched, and the next connect pushes the pass-all
    // filter, or nothing for a removed key.
    device->disconnectDevice();
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, someFilter);
    optionCalls().clear();
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, value);
    QVERIFY(optionCalls().isEmpty());
    const int again = TestBus::connectAndFindSocket(device.get());
    QVERIFY(again >= 0);
    QVector<QByteArray> filterCalls;
    // The connect also pushes the four default keys, so the filter calls have to be picked out
    // before they are counted.
    for (const auto &call : callsOn(again)) {
        if (call.first == CAN_RAW_FILTER)
            filterCalls.append(call.second);
    }
    if (stays) {
        QCOMPARE(filterCalls.size(), 1);
        QCOMPARE(filtersIn(filterCalls.first()), passAll);
    } else {
        QVERIFY(filterCalls.isEmpty());
    }
    QCOMPARE(socketFilters(again), passAll);  // the kernel's default is pass-all too
}

void tst_Configuration::integerErrorMask_data()
{
    QTest::addColumn<QVariant>("value");
    // The 32 bits handed to setsockopt. They are checked apart from what the kernel keeps, because
    // -1 and 0x1FFFFFFF read back alike and differ only in the call.
    QTest::addColumn<quint32>("passed");
    QTest::addColumn<int>("kept");   // the kernel keeps the mask's 29 bits
    QTest::newRow("int 0x40") << QVariant(0x40) << 0x40u << 0x40;
    QTest::newRow("int -1") << QVariant(-1) << 0xFFFFFFFFu << 0x1FFFFFFF;
    QTest::newRow("int 0x1FFFFFFF") << QVariant(0x1FFFFFFF) << 0x1FFFFFFFu << 0x1FFFFFFF;
    QTest::newRow("int AnyError") << QVariant(int(QCanBusFrame::AnyError)) << 0x1FFFFFFFu << 0x1FFFFFFF;
    // Zero is a valid mask and means no error frames, so it must be told apart from values that
    // cannot be read as a number (errorMaskRefused).
    QTest::newRow("int 0") << QVariant(0) << 0u << 0;
    QTest::newRow("uint") << QVariant(0x100u) << 0x100u << 0x100;
    QTest::newRow("long long") << QVariant(qlonglong(0x44)) << 0x44u << 0x44;
    QTest::newRow("FrameErrors") << QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::BusOffError))
                                 << 0x40u << 0x40;
    // As JSON (QJsonValue::toVariant) and settings files give a number.
    QTest::newRow("double 64") << QVariant(64.0) << 0x40u << 0x40;
    QTest::newRow("double -1") << QVariant(-1.0) << 0xFFFFFFFFu << 0x1FFFFFFF;
    // The largest value 32 bits can hold. It is beyond the range of an int, so a conversion by way
    // of int would not do; one more is refused in errorMaskRefused().
    QTest::newRow("double 0xFFFFFFFF") << QVariant(4294967295.0) << 0xFFFFFFFFu << 0x1FFFFFFF;
    QTest::newRow("text 64") << QVariant(QStringLiteral("64")) << 0x40u << 0x40;
    QTest::newRow("text 0x40") << QVariant(QStringLiteral("0x40")) << 0x40u << 0x40;
    QTest::newRow("text 0X1fFFffFF, blanks") << QVariant(QStringLiteral(" 0X1fFFffFF ")) << 0x1FFFFFFFu << 0x1FFFFFFF;
    // A leading zero does not mean octal: the result is 10, not 8. Only the 0x prefix changes the
    // base.
    QTest::newRow("text 010 is decimal") << QVariant(QStringLiteral("010")) << 10u << 10;
    QTest::newRow("byte text 0") << QVariant(QByteArray("0")) << 0u << 0;
}

void tst_Configuration::integerErrorMask()
{
    QFETCH(QVariant, value);
    QFETCH(quint32, passed);
    QFETCH(int, kept);

    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    // The default mask is in force before the setting. In rows where kept is also 0x1FFFFFFF this
    // reading does not change, and the logged call below is what proves that the value was
    // applied.
    QCOMPARE(socketOption(fd, CAN_RAW_ERR_FILTER), 0x1FFFFFFF);
    optionCalls().clear();

    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, value);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    // The cast turns 0xFFFFFFFF into -1, which has the same four bytes, and the bytes are what is
    // compared.
    QCOMPARE(callsOn(fd), (QVector<QPair<int, QByteArray>>{ { CAN_RAW_ERR_FILTER, intBytes(int(passed)) } }));
    QCOMPARE(socketOption(fd, CAN_RAW_ERR_FILTER), kept);
    QCOMPARE(device->configurationParameter(QCanBusDevice::ErrorFilterKey), value);

    // Stored while unconnected, the same mask goes into the next socket.
    device->disconnectDevice();
    const int again = TestBus::connectAndFindSocket(device.get());
    QVERIFY(again >= 0);
    QCOMPARE(socketOption(again, CAN_RAW_ERR_FILTER), kept);
}

void tst_Configuration::errorMaskRefused_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("shown");
    // Several rows are near misses of accepted values: the number 64.0 passes but the text "64.0"
    // does not, -1 passes as a number but not as text, and 4294967296 is one past the 32-bit
    // limit. A list has no text of its own, so the message names its type instead.
    const struct {
        const char *name;
        QVariant value;
        const char *shown;
    } values[] = {
        { "bool", QVariant(true), "true" },
        { "double with a fraction", QVariant(64.5), "64.5" },
        { "double beyond 32 bits", QVariant(4294967296.0), "4294967296" },
        { "text with a fraction", QVariant(QStringLiteral("64.0")), "64.0" },
        { "signed text", QVariant(QStringLiteral("-1")), "-1" },
        { "words", QVariant(QStringLiteral("sixty-four")), "sixty-four" },
        { "0x alone", QVariant(QStringLiteral("0x")), "0x" },
        { "text beyond 32 bits", QVariant(QStringLiteral("0x100000000")), "0x100000000" },
        { "a list", QVariant(QVariantList{ 64 }), "QVariantList" },
    };
    for (bool connected : { false, true }) {
        for (const auto &row : values) {
            QTest::addRow("%s: %s", connected ? "connected" : "unconnected", row.name)
                    << connected << row.value << QString::fromLatin1(row.shown);
        }
    }
}

// A value that states no mask is refused, never read as 0 (no error frames) in silence:
// the store and the socket keep the mask they had.
void tst_Configuration::errorMaskRefused()
{
    QFETCH(bool, connected);
    QFETCH(QVariant, value);
    QFETCH(QString, shown);

    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const QVariant previous = QVariant::fromValue(QCanBusFrame::FrameErrors(QCanBusFrame::BusOffError));
    // A mask that differs from the default, so that a fall back to the default would not go
    // unnoticed as a kept value.
    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, previous);
    int fd = -1;
    if (connected) {
        fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
    }
    optionCalls().clear();

    device->setConfigurationParameter(QCanBusDevice::ErrorFilterKey, value);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(),
             QStringLiteral("Cannot set error filter: %1 is not a mask of error classes.").arg(shown));
    QVERIFY(optionCalls().isEmpty());
    QCOMPARE(device->configurationParameter(QCanBusDevice::ErrorFilterKey), previous);
    // Connecting only now pushes the store into a new socket, which shows that the refused value
    // left the stored mask usable. Both kinds of row then end in the same check: the socket has
    // 0x40.
    if (!connected) {
        fd = TestBus::connectAndFindSocket(device.get());
        QVERIFY(fd >= 0);
    }
    QCOMPARE(socketOption(fd, CAN_RAW_ERR_FILTER), 0x40);
}

void tst_Configuration::configuredBeforeBind()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filterList({
        makeFilter(0x123, 0x7FF, QCanBusFrame::DataFrame, QCanBusDevice::Filter::MatchBaseFormat) }));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);

    // Time stamping, the drop count and the receive buffer (net.core.rmem_max), then every
    // stored option, then the bind: the socket receives nothing before its options are in
    // force.
    QStringList calls;
    for (const OptionCall &call : optionCalls()) {
        if (call.fd != fd)
            continue;
        // The branches depend on what the wrappers record: level 0 is a bind; at SOL_SOCKET only
        // SO_RCVBUF, SO_TIMESTAMP and SO_RXQ_OVFL occur; whatever is left is a CAN option. A
        // receive buffer value that is not four bytes long shows as -1 and fails the comparison.
        if (call.level == 0)
            calls.append(QStringLiteral("bind"));
        else if (call.level == SOL_SOCKET && call.option == SO_RCVBUF)
            calls.append(QStringLiteral("SO_RCVBUF %1").arg(call.value.size() == 4 ? *reinterpret_cast<const int *>(call.value.constData()) : -1));
        else if (call.level == SOL_SOCKET)
            calls.append(QStringLiteral("%1 %2").arg(call.option == SO_TIMESTAMP ? QStringLiteral("SO_TIMESTAMP") : QStringLiteral("SO_RXQ_OVFL"))
                                 .arg(call.value == intBytes(1) ? 1 : 0));
        else
            calls.append(QStringLiteral("option %1").arg(call.option));
    }
    // The limit differs between systems, so the expected size is read when the test runs. The file
    // ends in a newline, hence the trimming.
    QFile maximum(QStringLiteral("/proc/sys/net/core/rmem_max"));
    QVERIFY(maximum.open(QIODevice::ReadOnly));
    // Comparing whole lists also proves that the bind is the last entry: no recorded option is set
    // after it, and none is set twice.
    QCOMPARE(calls, (QStringList{ QStringLiteral("SO_TIMESTAMP 1"), QStringLiteral("SO_RXQ_OVFL 1"), QStringLiteral("SO_RCVBUF %1").arg(maximum.readAll().trimmed().toInt()),
                                  QStringLiteral("option %1").arg(CAN_RAW_LOOPBACK),
                                  QStringLiteral("option %1").arg(CAN_RAW_RECV_OWN_MSGS),
                                  QStringLiteral("option %1").arg(CAN_RAW_ERR_FILTER),
                                  QStringLiteral("option %1").arg(CAN_RAW_FD_FRAMES),
                                  QStringLiteral("option %1").arg(CAN_RAW_FILTER),
                                  QStringLiteral("bind") }));
    QCOMPARE(socketFilters(fd), (Filters{ { 0x123u, 0x7FFu | CAN_RTR_FLAG | CAN_EFF_FLAG } }));
}

void tst_Configuration::canFdFollowsTheStore_data()
{
    busRows();
}

void tst_Configuration::canFdFollowsTheStore()
{
    QFETCH(TestBus::Bus, bus);
    REQUIRE_BUS(bus);
    auto device = TestBus::createDevice(QString::fromLatin1(bus.near));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QCOMPARE(socketOption(fd, CAN_RAW_FD_FRAMES), 1);

    // The SJA1000 (MTU 16) takes the socket option, but not the frame.
    QCanBusFrame fdFrame(0x123, QByteArray(12, 'x'));
    // Twelve bytes are more than the eight a classic CAN frame can carry, so the frame cannot go
    // out in any other format.
    fdFrame.setFlexibleDataRateFormat(true);
    if (bus.canFd()) {
        QVERIFY(device->writeFrame(fdFrame));
    } else {
        QVERIFY(!device->writeFrame(fdFrame));
        // This refusal is the kernel's, whereas the one further down is the device's own, made
        // without CAN FD enabled and with a text of its own.
        QCOMPARE(device->errorString(), qt_error_string(EINVAL));
    }

    // Changed while connected, the key has to take effect in two places: the socket's option goes
    // back to 0, and the device itself then turns the same frame away.
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, false);
    QCOMPARE(socketOption(fd, CAN_RAW_FD_FRAMES), 0);
    QTest::ignoreMessage(QtWarningMsg, "Cannot write CAN FD frame because CAN FD option is not enabled.");
    QVERIFY(!device->writeFrame(fdFrame));
}

void tst_Configuration::socketRefusesCanFd()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);

    // Planted after the connect, since the connect sets this option too and would use up the
    // fault.
    optionFaults().insert(CAN_RAW_FD_FRAMES, ENOPROTOOPT);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), qt_error_string(ENOPROTOOPT));
    // The socket is asked before the store changes, so after the refusal the store, the socket and
    // the device's own setting still agree that CAN FD is off.
    QCOMPARE(device->configurationParameter(QCanBusDevice::CanFdKey), QVariant(false));
    QCOMPARE(socketOption(fd, CAN_RAW_FD_FRAMES), 0);

    // The device's own CAN FD setting kept its value: a CAN FD frame is still refused.
    QCanBusFrame fdFrame(0x123, QByteArray(12, 'x'));
    fdFrame.setFlexibleDataRateFormat(true);
    TestBus::WarningLog warnings;
    QTest::ignoreMessage(QtWarningMsg, "Cannot write CAN FD frame because CAN FD option is not enabled.");
    QVERIFY(!device->writeFrame(fdFrame));
    QCOMPARE(device->errorString(), QStringLiteral("Cannot write CAN FD frame because CAN FD option is not enabled."));
    // These entries include the logging category in front of the text, so this checks the category
    // too, which ignoreMessage() does not.
    QCOMPARE(warnings.entries, QStringList { QStringLiteral("qt.canbus.plugins.socketcan: Cannot write CAN FD frame because CAN FD option is not enabled.") });
}

void tst_Configuration::socketRefusesOptionAtConnect()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    ErrorLog errors(device.get());
    // Planted before the connect, so that the push meets it. LoopbackKey is the first key pushed,
    // which leaves three more to prove that the push goes on; its number is the 2 in the warning.
    optionFaults().insert(CAN_RAW_LOOPBACK, EINVAL);
    TestBus::WarningLog warnings;
    QTest::ignoreMessage(QtWarningMsg, "Cannot apply parameter: 2 with value: true.");
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);
    QCOMPARE(warnings.entries, QStringList { QStringLiteral("qt.canbus.plugins.socketcan: Cannot apply parameter: 2 with value: true.") });
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QCOMPARE(errors.entries.size(), 1);
    QCOMPARE(errors.entries.first().first, QCanBusDevice::ConfigurationError);
    QCOMPARE(errors.entries.first().second, qt_error_string(EINVAL));
    // The keys after the refused one still reach the socket.
    QCOMPARE(callsOn(fd).size(), 4);
    // Read back from the kernel: a logged call alone would not show that the option took effect.
    QCOMPARE(socketOption(fd, CAN_RAW_ERR_FILTER), 0x1FFFFFFF);
    // A refusal at connect leaves the store alone, so the next connect will try the option again.
    QCOMPARE(device->configurationParameter(QCanBusDevice::LoopbackKey), QVariant(true));
}

void tst_Configuration::passAllFilterRefused()
{
    auto device = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    const int fd = TestBus::connectAndFindSocket(device.get());
    QVERIFY(fd >= 0);

    optionFaults().insert(CAN_RAW_FILTER, ENOMEM);
    QTest::ignoreMessage(QtWarningMsg, "Cannot unset socket filters.");
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filterList({}));
    QCOMPARE(device->error(), QCanBusDevice::ConfigurationError);
    QCOMPARE(device->errorString(), qt_error_string(ENOMEM));
    // The key was not stored before, and the refused empty list has not been added.
    QVERIFY(!device->configurationKeys().contains(QCanBusDevice::RawFilterKey));

    // At connect: both warnings and the error; the key stays stored, the connect succeeds.
    device->disconnectDevice();
    // Accepted without error, because no socket is involved yet; the failure planted below is met
    // only by the connect.
    device->setConfigurationParameter(QCanBusDevice::RawFilterKey, filterList({}));
    ErrorLog errors(device.get());
    optionFaults().insert(CAN_RAW_FILTER, ENOMEM);
    TestBus::WarningLog warnings;
    QTest::ignoreMessage(QtWarningMsg, "Cannot unset socket filters.");
    // The 0 is the number of RawFilterKey. A filter list has no text form, so nothing stands
    // between the colon and the full stop.
    QTest::ignoreMessage(QtWarningMsg, "Cannot apply parameter: 0 with value: .");
    QVERIFY(device->connectDevice());
    QCOMPARE(warnings.entries, (QStringList { QStringLiteral("qt.canbus.plugins.socketcan: Cannot unset socket filters."),
                                              QStringLiteral("qt.canbus.plugins.socketcan: Cannot apply parameter: 0 with value: .") }));
    QCOMPARE(errors.entries.size(), 1);
    QCOMPARE(errors.entries.first().second, qt_error_string(ENOMEM));
    // The opposite of the refusal while connected above: here the key was stored before the socket
    // was asked, and the failed push does not take it out.
    QVERIFY(device->configurationKeys().contains(QCanBusDevice::RawFilterKey));
}

// Supplies main() with a QCoreApplication, so the tests need no display. The include after it
// brings in the meta-object code that a Q_OBJECT class defined in a .cpp file needs.
QTEST_GUILESS_MAIN(tst_Configuration)
#include "tst_configuration.moc"
