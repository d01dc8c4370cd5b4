// SPDX-License-Identifier: MIT
// The receiver's drain on any records that the kernel stand-in delivers: any size from 0 to 100 bytes,
// any content, with or without MSG_CONFIRM, many per drain.
//
// Input: up to 2000 records, each 1 byte size (modulo 101), 1 byte (bit 0: MSG_CONFIRM), then
// the bytes.
// Check: every valid record (16 or 72 bytes, length byte at most size - 8) arrives as a frame
// that says what the record says, in order; each invalid one (a record of 0 bytes too) costs
// one read error and no frame.

#include "cansockets.h"
#include "canstub.h"
#include "fuzzsupport.h"
#include "receiver.h"
#include "socketcanbackend.h"

#include <QtCore/qmetaobject.h>
#include <QtCore/qvector.h>

#include <poll.h>
#include <utility>

namespace {

SocketCanBackend *device = nullptr;
// The device's receiver, whose drain the notifier would call.
Receiver *receiver = nullptr;
int deviceSocket = -1;
int readErrors = 0;
int batches = 0;

struct Record
{
    QByteArray bytes;
    bool confirm;
};

bool isValid(const QByteArray &bytes)
{
    return (bytes.size() == CAN_MTU || bytes.size() == CANFD_MTU)
            && quint8(bytes.at(offsetof(canfd_frame, len))) <= bytes.size() - 8;
}

void checkFrame(const QCanBusFrame &frame, const Record &record, int index)
{
    canfd_frame raw = {};
    std::memcpy(&raw, record.bytes.constData(), size_t(record.bytes.size()));
    const canid_t id = raw.can_id & CAN_EFF_MASK;
    const QCanBusFrame::FrameType type = (raw.can_id & CAN_ERR_FLAG) ? QCanBusFrame::ErrorFrame
            : (raw.can_id & CAN_RTR_FLAG)                            ? QCanBusFrame::RemoteRequestFrame
                                                                     : QCanBusFrame::DataFrame;
    const bool brs = raw.flags & CANFD_BRS;
    const bool esi = raw.flags & CANFD_ESI;
    const QByteArray payload(reinterpret_cast<const char *>(raw.data), raw.len);

    FUZZ_CHECK(frame.frameType() == type, "record %d: type %d, want %d", index, int(frame.frameType()), int(type));
    if (type == QCanBusFrame::ErrorFrame)
        FUZZ_CHECK(quint32(frame.error()) == id, "record %d: error 0x%x, want 0x%x", index, unsigned(frame.error()), id);
    else
        FUZZ_CHECK(frame.frameId() == id, "record %d: id 0x%x, want 0x%x", index, frame.frameId(), id);
    FUZZ_CHECK(frame.hasExtendedFrameFormat() == ((raw.can_id & CAN_EFF_FLAG) || id > CAN_SFF_MASK),
               "record %d: extended %d, id 0x%x", index, int(frame.hasExtendedFrameFormat()), raw.can_id);
    FUZZ_CHECK(frame.hasFlexibleDataRateFormat() == (record.bytes.size() == CANFD_MTU || brs || esi),
               "record %d: CAN FD %d, size %d", index, int(frame.hasFlexibleDataRateFormat()), int(record.bytes.size()));
    FUZZ_CHECK(frame.hasBitrateSwitch() == brs && frame.hasErrorStateIndicator() == esi,
               "record %d: flags 0x%x", index, raw.flags);
    FUZZ_CHECK(frame.hasLocalEcho() == record.confirm, "record %d: local echo %d", index, int(frame.hasLocalEcho()));
    FUZZ_CHECK(frame.payload() == payload, "record %d: payload %s, want %s", index,
               frame.payload().toHex().constData(), payload.toHex().constData());
    FUZZ_CHECK(frame.timeStamp().seconds() > 0, "record %d: no time stamp", index);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::startApplication();
    if (canstub_add_interface("vcan0", 2, CANFD_MTU, 1) != 0) {
        std::fprintf(stderr, "fuzz_readsocket: the stand-in refused vcan0\n");
        std::exit(1);
    }
    device = new SocketCanBackend(QStringLiteral("vcan0"));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    deviceSocket = TestBus::connectAndFindSocket(device);
    if (deviceSocket < 0) {
        std::fprintf(stderr, "fuzz_readsocket: connect failed, or its socket not found: %s\n",
                     qPrintable(device->errorString()));
        std::exit(1);
    }
    receiver = device->findChild<Receiver *>();
    if (!receiver) {
        std::fprintf(stderr, "fuzz_readsocket: the device has no receiver\n");
        std::exit(1);
    }
    QObject::connect(device, &QCanBusDevice::errorOccurred, [](QCanBusDevice::CanBusError error) {
        FUZZ_CHECK(error == QCanBusDevice::ReadError, "error %d: %s", int(error), qPrintable(device->errorString()));
        ++readErrors;
    });
    QObject::connect(device, &QCanBusDevice::framesReceived, [] { ++batches; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input input(data, size);
    QVector<Record> records;
    while (!input.atEnd() && records.size() < 2000) {
        const int recordSize = input.take<uint8_t>() % 101;
        const bool confirm = input.take<uint8_t>() & 1;
        QByteArray bytes = input.takeBytes(size_t(recordSize));
        bytes.resize(recordSize);   // zeros where the input ran out
        records.append({ bytes, confirm });
    }

    int invalid = 0;
    QVector<Record> valid;
    for (const Record &record : std::as_const(records)) {
        FUZZ_CHECK(canstub_inject(deviceSocket, record.bytes.constData(), size_t(record.bytes.size()),
                                  record.confirm ? MSG_CONFIRM : 0) == 0,
                   "inject: %s", std::strerror(errno));
        if (isValid(record.bytes))
            valid.append(record);
        else
            ++invalid;
    }

    readErrors = 0;
    batches = 0;
    // A drain ends when the socket is empty, or after as many records as it takes at most;
    // the notifier would call it again while the socket is readable.
    int drains = 0;
    pollfd readable = { deviceSocket, POLLIN, 0 };
    while (::poll(&readable, 1, 0) == 1 && drains <= records.size()) {
        QMetaObject::invokeMethod(receiver, "drain", Qt::DirectConnection);
        ++drains;
    }
    const QVector<QCanBusFrame> frames = device->readAllFrames();

    FUZZ_CHECK(frames.size() == valid.size(), "%d frames from %d valid records", int(frames.size()), int(valid.size()));
    for (int i = 0; i < frames.size(); ++i)
        checkFrame(frames.at(i), valid.at(i), i);
    FUZZ_CHECK(readErrors == invalid, "%d read errors for %d invalid records", readErrors, invalid);
    FUZZ_CHECK(batches <= drains && (batches > 0) == !valid.isEmpty(), "%d batches in %d drains", batches, drains);
    FUZZ_CHECK(device->state() == QCanBusDevice::ConnectedState, "state %d", int(device->state()));

    // Nothing is left on the socket.
    char rest[128];
    iovec vector = { rest, sizeof(rest) };
    msghdr message = {};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t left = ::recvmsg(deviceSocket, &message, MSG_DONTWAIT);
    FUZZ_CHECK(left < 0 && errno == EAGAIN, "a record of %zd bytes is left", left);
    return 0;
}
