// SPDX-License-Identifier: MIT
#include "errorframetext.h"

#include <QtSerialBus/qcanbusframe.h>

#include <linux/can/error.h>

#include <cstddef>

namespace {

// The text of an error frame names the error classes that the kernel set in its identifier
// and, where the kernel fills them in, the details from the data bytes (linux/can/error.h).

struct TextEntry
{
    // Compared against a payload byte as it stands. appendFlags treats it as a bit to test,
    // appendCode as the whole code to match, so a table must go to the function that suits its
    // values.
    quint8 value;
    // Starts with a blank, which sets it off under its header, and ends with the line feed that
    // separates it from what follows. QLatin1String only points at the characters, so a row needs
    // a literal or other storage that outlives the table.
    QLatin1String text;
};

// Data byte 1: the controller's state, as flags.
const TextEntry controllerFlags[] = {
    { CAN_ERR_CRTL_RX_OVERFLOW, QLatin1String(" RX buffer overflow\n") },
    { CAN_ERR_CRTL_TX_OVERFLOW, QLatin1String(" TX buffer overflow\n") },
    { CAN_ERR_CRTL_RX_WARNING, QLatin1String(" reached warning level for RX errors\n") },
    { CAN_ERR_CRTL_TX_WARNING, QLatin1String(" reached warning level for TX errors\n") },
    { CAN_ERR_CRTL_RX_PASSIVE, QLatin1String(" reached error passive status RX\n") },
    { CAN_ERR_CRTL_TX_PASSIVE, QLatin1String(" reached error passive status TX\n") },
};

// Data byte 4: the transceiver's state, one code per line in each nibble.
const TextEntry canHighStates[] = {
    { CAN_ERR_TRX_CANH_NO_WIRE, QLatin1String(" CAN-transceiver CANH no wire\n") },
    { CAN_ERR_TRX_CANH_SHORT_TO_BAT, QLatin1String(" CAN-transceiver CANH short to bat\n") },
    { CAN_ERR_TRX_CANH_SHORT_TO_VCC, QLatin1String(" CAN-transceiver CANH short to vcc\n") },
    { CAN_ERR_TRX_CANH_SHORT_TO_GND, QLatin1String(" CAN-transceiver CANH short to ground\n") },
};

// These codes sit in the upper nibble, unshifted: "no wire" is 0x40 here and 0x04 for CANH. They
// match only a byte masked with 0xF0.
const TextEntry canLowStates[] = {
    { CAN_ERR_TRX_CANL_NO_WIRE, QLatin1String(" CAN-transceiver CANL no wire\n") },
    { CAN_ERR_TRX_CANL_SHORT_TO_BAT, QLatin1String(" CAN-transceiver CANL short to bat\n") },
    { CAN_ERR_TRX_CANL_SHORT_TO_VCC, QLatin1String(" CAN-transceiver CANL short to vcc\n") },
    { CAN_ERR_TRX_CANL_SHORT_TO_GND, QLatin1String(" CAN-transceiver CANL short to ground\n") },
    { CAN_ERR_TRX_CANL_SHORT_TO_CANH, QLatin1String(" CAN-transceiver CANL short to CANH\n") },
};

// Data byte 2: the kind of protocol violation, as flags.
const TextEntry violationFlags[] = {
    { CAN_ERR_PROT_BIT, QLatin1String(" single bit error\n") },
    { CAN_ERR_PROT_FORM, QLatin1String(" frame format error\n") },
    { CAN_ERR_PROT_STUFF, QLatin1String(" bit stuffing error\n") },
    { CAN_ERR_PROT_BIT0, QLatin1String(" unable to send dominant bit\n") },
    { CAN_ERR_PROT_BIT1, QLatin1String(" unable to send recessive bit\n") },
    { CAN_ERR_PROT_OVERLOAD, QLatin1String(" bus overload\n") },
    { CAN_ERR_PROT_ACTIVE, QLatin1String(" active error announcement\n") },
    { CAN_ERR_PROT_TX, QLatin1String(" error occurred on transmission\n") },
};

// Data byte 3: where in the frame the violation was, as one code.
const TextEntry violationLocations[] = {
    { CAN_ERR_PROT_LOC_UNSPEC, QLatin1String(" unspecified\n") },
    { CAN_ERR_PROT_LOC_ID28_21, QLatin1String(" ID bits 28 - 21 (SFF: 10 - 3)\n") },
    { CAN_ERR_PROT_LOC_SOF, QLatin1String(" start of frame\n") },
    { CAN_ERR_PROT_LOC_SRTR, QLatin1String(" substitute RTR (SFF: RTR)\n") },
    { CAN_ERR_PROT_LOC_IDE, QLatin1String(" identifier extension\n") },
    { CAN_ERR_PROT_LOC_ID20_18, QLatin1String(" ID bits 20 - 18 (SFF: 2 - 0 )\n") },
    { CAN_ERR_PROT_LOC_ID17_13, QLatin1String(" ID bits 17-13\n") },
    { CAN_ERR_PROT_LOC_CRC_SEQ, QLatin1String(" CRC sequence\n") },
    { CAN_ERR_PROT_LOC_RES0, QLatin1String(" reserved bit 0\n") },
    { CAN_ERR_PROT_LOC_DATA, QLatin1String(" data section\n") },
    { CAN_ERR_PROT_LOC_DLC, QLatin1String(" data length code\n") },
    { CAN_ERR_PROT_LOC_RTR, QLatin1String(" RTR\n") },
    { CAN_ERR_PROT_LOC_RES1, QLatin1String(" reserved bit 1\n") },
    { CAN_ERR_PROT_LOC_ID04_00, QLatin1String(" ID bits 4-0\n") },
    { CAN_ERR_PROT_LOC_ID12_05, QLatin1String(" ID bits 12-5\n") },
    { CAN_ERR_PROT_LOC_INTERM, QLatin1String(" Intermission\n") },
    { CAN_ERR_PROT_LOC_CRC_DEL, QLatin1String(" CRC delimiter\n") },
    { CAN_ERR_PROT_LOC_ACK, QLatin1String(" ACK slot\n") },
    { CAN_ERR_PROT_LOC_EOF, QLatin1String(" end of frame\n") },
    { CAN_ERR_PROT_LOC_ACK_DEL, QLatin1String(" ACK delimiter\n") },
};

// Adds the text of each flag set in the byte, in table order rather than bit order. Bits without a
// row add nothing. Taking the table by reference lets the compiler deduce its length, so a new row
// needs no change here.
template<std::size_t N>
void appendFlags(QString &text, quint8 byte, const TextEntry (&table)[N])
{
    for (const TextEntry &entry : table) {
        if (byte & entry.value)
            text += entry.text;
    }
}

// Adds the text of the one row equal to the code, or nothing for an unlisted code. The comparison
// is for equality because codes share bits: 0x05 tested as flags would also match 0x04.
template<std::size_t N>
void appendCode(QString &text, quint8 code, const TextEntry (&table)[N])
{
    for (const TextEntry &entry : table) {
        if (code == entry.value) {
            text += entry.text;
            return;
        }
    }
}

// The payload byte at index, or -1 when the payload is shorter.
int payloadByte(const QByteArray &payload, int index)
{
    // The cast through quint8 keeps bytes from 0x80 up positive where char is signed. Without it
    // 0xFF would become -1 and pass for a missing byte.
    return payload.size() > index ? int(quint8(payload.at(index))) : -1;
}

// Data byte 0 is the bit position, written in hexadecimal without a prefix: 26 gives "1a bit".
// With an empty payload the header stands alone.
void appendLostArbitration(QString &text, const QByteArray &payload)
{
    const int bit = payloadByte(payload, 0);
    if (bit >= 0)
        text += QString::number(bit, 16) + QLatin1String(" bit\n");
}

// Zero has no bit for appendFlags to find, so it gets its own text first. A missing byte (-1)
// fails both tests and adds nothing. A state of 0x30 adds two lines, error passive for RX and for
// TX.
void appendControllerState(QString &text, const QByteArray &payload)
{
    const int state = payloadByte(payload, 1);
    if (state == CAN_ERR_CRTL_UNSPEC)
        text += QLatin1String(" Unspecified error\n");
    else if (state > 0)
        appendFlags(text, quint8(state), controllerFlags);
}

// One byte can yield two lines, as each wire has its own nibble.
void appendTransceiverState(QString &text, const QByteArray &payload)
{
    const int state = payloadByte(payload, 4);
    if (state == CAN_ERR_TRX_UNSPEC) {
        text += QLatin1String(" unspecified\n");
    } else if (state > 0) {
        // A byte of 0x74 splits into 0x04, CANH no wire, and 0x70, CANL short to ground. A nibble
        // of 0 matches no row, so a wire without a reported state adds no line.
        appendCode(text, quint8(state & 0x0F), canHighStates);
        appendCode(text, quint8(state & 0xF0), canLowStates);
    }
}

// Kind and location are read independently: a payload of three bytes still gives the kind, and an
// unspecified kind does not suppress the location.
void appendProtocolViolation(QString &text, const QByteArray &payload)
{
    const int kind = payloadByte(payload, 2);
    if (kind == CAN_ERR_PROT_UNSPEC)
        text += QLatin1String(" unspecified\n");
    else if (kind > 0)
        appendFlags(text, quint8(kind), violationFlags);

    // Unlike the kind, 0 needs no branch of its own here, since the table has a row for it; hence
    // the test for >= 0, which leaves out only a missing byte.
    const int location = payloadByte(payload, 3);
    if (location >= 0)
        appendCode(text, quint8(location), violationLocations);
}

// The counters' line, last: transmit in data[6], receive in data[7]; none when the payload
// is shorter. A transceiver header without a state line leaves the text without a line feed.
void appendErrorCounters(QString &text, const QByteArray &payload)
{
    const int transmit = payloadByte(payload, 6);
    const int receive = payloadByte(payload, 7);
    if (transmit < 0 || receive < 0)
        return;
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n')))
        text += QLatin1Char('\n');
    text += QLatin1String("transmit error counter ") + QString::number(transmit)
            + QLatin1String(", receive error counter ") + QString::number(receive) + QLatin1Char('\n');
}

// Ties one error bit of the frame to its header and, optionally, to the function that reads the
// details.
struct ErrorClass
{
    QCanBusFrame::FrameError error;
    QLatin1String header;
    // Null for a class whose header says everything. The function gets the whole payload and must
    // itself cope with a short one.
    void (*appendDetails)(QString &text, const QByteArray &payload);
};

// In the order the text lists them, which is not the order of their bits. These texts, and the
// detail lines above, are those of the framework's own SocketCAN plugin, "TX timout" and the
// capital of " Unspecified error" included: applications and analysers compare them. Never
// mend them. Bit 9, which the framework calls UnknownError, is no error class: it is the
// kernel's CAN_ERR_CNT, the error counters in data[6] and data[7] (appendErrorCounters()).
const ErrorClass errorClasses[] = {
    { QCanBusFrame::TransmissionTimeoutError, QLatin1String("TX timout\n"), nullptr },
    { QCanBusFrame::MissingAcknowledgmentError,
      QLatin1String("Received no ACK on transmission\n"), nullptr },
    { QCanBusFrame::BusOffError, QLatin1String("Bus off\n"), nullptr },
    { QCanBusFrame::BusError, QLatin1String("Bus error\n"), nullptr },
    { QCanBusFrame::ControllerRestartError, QLatin1String("Controller restarted\n"), nullptr },
    { QCanBusFrame::LostArbitrationError, QLatin1String("Lost arbitration:\n"),
      appendLostArbitration },
    { QCanBusFrame::ControllerError, QLatin1String("Controller problem:\n"),
      appendControllerState },
    // No line feed: the transceiver's first line follows on the header's line.
    { QCanBusFrame::TransceiverError, QLatin1String("Transceiver status:"),
      appendTransceiverState },
    { QCanBusFrame::ProtocolViolationError, QLatin1String("Protocol violation:\n"),
      appendProtocolViolation },
};

} // namespace

QString errorFrameText(const QCanBusFrame &errorFrame)
{
    if (errorFrame.frameType() != QCanBusFrame::ErrorFrame)
        return QString();

    const QCanBusFrame::FrameErrors errors = errorFrame.error();
    const QByteArray payload = errorFrame.payload();
    QString text;
    for (const ErrorClass &errorClass : errorClasses) {
        if (!(errors & errorClass.error))
            continue;
        text += errorClass.header;
        if (errorClass.appendDetails)
            errorClass.appendDetails(text, payload);
    }
    if (errors & CAN_ERR_CNT)
        appendErrorCounters(text, payload);
    if (text.isEmpty())
        return QString();

    // Drops the last character: the final line feed, or the colon of a transceiver header
    // that ends the text without a state line.
    text.chop(1);
    return text;
}
