// SPDX-License-Identifier: MIT
// interpretErrorFrame on any error classes and any payload, of any frame type.
//
// Input: 1 byte frame type (0 to 7; other values wrap), 4 bytes error classes, then the payload.

#include "fuzzsupport.h"
#include "socketcanbackend.h"

#include <QtSerialBus/qcanbusframe.h>

namespace {

SocketCanBackend *backend = nullptr;

// Each error class and the line that names it, as the text shows it. Bit 9 (UnknownError) is
// the kernel's CAN_ERR_CNT: the error counters' line, where the payload holds data[6] and
// data[7].
const struct {
    QCanBusFrame::FrameError error;
    const char *header;
} knownClasses[] = {
    { QCanBusFrame::TransmissionTimeoutError, "TX timout" },
    { QCanBusFrame::LostArbitrationError, "Lost arbitration:" },
    { QCanBusFrame::ControllerError, "Controller problem:" },
    { QCanBusFrame::ProtocolViolationError, "Protocol violation:" },
    { QCanBusFrame::TransceiverError, "Transceiver status:" },
    { QCanBusFrame::MissingAcknowledgmentError, "Received no ACK on transmission" },
    { QCanBusFrame::BusOffError, "Bus off" },
    { QCanBusFrame::BusError, "Bus error" },
    { QCanBusFrame::ControllerRestartError, "Controller restarted" },
    { QCanBusFrame::UnknownError, "transmit error counter " },
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::startApplication();
    backend = new SocketCanBackend(QStringLiteral("vcan0"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::Input input(data, size);
    const auto type = QCanBusFrame::FrameType(input.take<uint8_t>() % 8);
    const quint32 classes = input.take<quint32>();
    const QByteArray payload = input.takeBytes(input.remaining());

    QCanBusFrame frame(QCanBusFrame::ErrorFrame);
    frame.setError(QCanBusFrame::FrameErrors(classes));
    frame.setPayload(payload);
    frame.setFrameType(type);

    const QString text = backend->interpretErrorFrame(frame);
    // A number that is no frame type leaves the type as it was.
    const bool isErrorFrame = frame.frameType() == QCanBusFrame::ErrorFrame;

    bool anyKnown = false;
    for (const auto &known : knownClasses) {
        const bool set = isErrorFrame && (classes & known.error)
                && (known.error != QCanBusFrame::UnknownError || payload.size() >= 8);
        anyKnown = anyKnown || set;
        // A header that ends the text loses its colon with the last line feed.
        QString header = QLatin1String(known.header);
        if (header.endsWith(QLatin1Char(':')))
            header.chop(1);
        FUZZ_CHECK(text.contains(header) == set,
                   "class 0x%x, set %d, text \"%s\"", unsigned(known.error), int(set), qPrintable(text));
    }
    FUZZ_CHECK(text.isNull() == !anyKnown, "classes 0x%x, type %d, text \"%s\"", classes, int(type),
               qPrintable(text));
    FUZZ_CHECK(!text.endsWith(QLatin1Char('\n')), "text \"%s\"", qPrintable(text));
    FUZZ_CHECK(!text.contains(QLatin1String("Unknown error")), "text \"%s\"", qPrintable(text));
    // The counters' line is the last.
    FUZZ_CHECK(!text.contains(QLatin1String("transmit error counter "))
                       || text.section(QLatin1Char('\n'), -1).startsWith(QLatin1String("transmit error counter ")),
               "text \"%s\"", qPrintable(text));
    FUZZ_CHECK(!text.contains(QLatin1String("\n\n")), "empty line in \"%s\"", qPrintable(text));
    return 0;
}
