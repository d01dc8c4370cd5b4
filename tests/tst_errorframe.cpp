// SPDX-License-Identifier: MIT
// The text a device gives for an error frame: the error classes in their fixed order, and
// the details that the kernel puts into the data bytes (linux/can/error.h).

#include "testbus.h"

#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>
#include <QtTest/qtest.h>

#include <memory>

namespace {

// The frame is built as an ErrorFrame first because QCanBusFrame::setError() does nothing on other
// frame types. The bits go through QFlag, so values that name no single FrameError, such as 0x00C
// or 0x400, reach the device too.
QCanBusFrame errorFrame(quint32 errors, const QByteArray &payload)
{
    QCanBusFrame frame(QCanBusFrame::ErrorFrame);
    frame.setError(QCanBusFrame::FrameErrors(QFlag(int(errors))));
    frame.setPayload(payload);
    return frame;
}

// An 8-byte payload with one byte set, the others 0.
QByteArray payloadWith(int index, quint8 value)
{
    // Eight bytes, so the detail bytes 0 to 4 and the counter bytes 6 and 7 are all present and a
    // test sees what a value does, not what a missing byte does. The index must be 0 to 7 for the
    // length to stay 8.
    QByteArray payload(8, '\0');
    payload[index] = char(value);
    return payload;
}

} // namespace

// Each test function has a _data companion, and QtTest runs the function once per row of it. The
// function fetches the row, turns it into error bits and a payload, and compares the text from
// textOf() with the expected one. Expected texts are written out in full, spaces and line breaks
// included, so a change of wording or order in the device's text shows up here. The rows share one
// device and leave nothing behind in it.
class tst_ErrorFrame : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void workedExamples_data();
    void workedExamples();
    void classOrder_data();
    void classOrder();
    void errorCounters_data();
    void errorCounters();
    void lostArbitrationBit_data();
    void lostArbitrationBit();
    void controllerState_data();
    void controllerState();
    void transceiverState_data();
    void transceiverState();
    void violationKind_data();
    void violationKind();
    void violationLocation_data();
    void violationLocation();
    void payloadLimits_data();
    void payloadLimits();
    void transceiverHeaderJoinsNextLine_data();
    void transceiverHeaderJoinsNextLine();
    void nullForOtherFrameTypes_data();
    void nullForOtherFrameTypes();
    void nullWithoutKnownClass_data();
    void nullWithoutKnownClass();

private:
    QString textOf(quint32 errors, const QByteArray &payload);
    void addErrorColumns();

    // Made once in initTestCase() and used by all the rows.
    std::unique_ptr<QCanBusDevice> device;
};

void tst_ErrorFrame::initTestCase()
{
    TestBus::initTier();
    device = TestBus::createDevice(QLatin1String(TestBus::fdBus));
    // A failure in initTestCase() makes QtTest skip the test functions, so these use the device
    // without a null check of their own.
    QVERIFY(device);
}

// The way from error bits and payload to text for all the tests but nullForOtherFrameTypes(),
// which needs a frame that is no error frame.
QString tst_ErrorFrame::textOf(quint32 errors, const QByteArray &payload)
{
    // The text depends on the frame alone: the device is never connected.
    return device->interpretErrorFrame(errorFrame(errors, payload));
}

// The columns for tests whose rows give the whole frame and the whole text. Rows must stream their
// values in this order and in exactly these types, which is why the bits are written as
// quint32(0x00C): a plain literal would be an int, and QtTest rejects a value whose type is not
// the column's.
void tst_ErrorFrame::addErrorColumns()
{
    QTest::addColumn<quint32>("errors");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("expected");
}

void tst_ErrorFrame::workedExamples_data()
{
    addErrorColumns();
    // 0x00C is 0x004 (controller) and 0x008 (protocol violation). Byte 1, 0x05, is 0x01 and 0x04:
    // RX overflow and RX warning. Byte 2, 0x88, is 0x08 and 0x80: dominant bit and on
    // transmission. Byte 3, 0x0A, is a single location code, the data section.
    QTest::newRow("controller and protocol violation")
            << quint32(0x00C) << QByteArray::fromHex("0005880A00000000")
            << QStringLiteral("Controller problem:\n RX buffer overflow\n"
                              " reached warning level for RX errors\n"
                              "Protocol violation:\n unable to send dominant bit\n"
                              " error occurred on transmission\n data section");
    // 0x011 is 0x001 (timeout) and 0x010 (transceiver). Byte 4, 0x74, splits into 0x04 for CANH
    // and 0x70 for CANL, giving one line for each wire.
    QTest::newRow("timeout and transceiver")
            << quint32(0x011) << payloadWith(4, 0x74)
            << QStringLiteral("TX timout\nTransceiver status: CAN-transceiver CANH no wire\n"
                              " CAN-transceiver CANL short to ground");
}

void tst_ErrorFrame::workedExamples()
{
    QFETCH(quint32, errors);
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    QCOMPARE(textOf(errors, payload), expected);
}

void tst_ErrorFrame::classOrder_data()
{
    addErrorColumns();
    // Bytes 0 to 4: arbitration bit 0x1F, TX buffer overflow, bit stuffing error,
    // CRC sequence, CANH short to bat; bytes 6 and 7 the error counters (bit 9, CAN_ERR_CNT).
    const QByteArray payload = QByteArray::fromHex("1F02040805006005");
    // The order is not that of the bits. The classes without details come first (0x001, 0x020,
    // 0x040, 0x080, 0x100), then those with details (0x002, 0x004, 0x010, 0x008), and the counters
    // (0x200) last. Transceiver status therefore stands before protocol violation although its bit
    // is the higher one.
    const QString allClasses = QStringLiteral(
            "TX timout\n"
            "Received no ACK on transmission\n"
            "Bus off\n"
            "Bus error\n"
            "Controller restarted\n"
            "Lost arbitration:\n1f bit\n"
            "Controller problem:\n TX buffer overflow\n"
            "Transceiver status: CAN-transceiver CANH short to bat\n"
            "Protocol violation:\n bit stuffing error\n CRC sequence\n"
            "transmit error counter 96, receive error counter 5");
    // 0x3FF sets bits 0 to 9, the nine classes of error and the counters' flag.
    QTest::newRow("the ten classes") << quint32(0x3FF) << payload << allClasses;
    // The same text again: the bits above bit 9 add no line and do not disturb the others.
    QTest::newRow("with every other bit")
            << quint32(QCanBusFrame::AnyError) << payload << allClasses;
}

void tst_ErrorFrame::classOrder()
{
    QFETCH(quint32, errors);
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    QCOMPARE(textOf(errors, payload), expected);
}

// Bit 9 of an error frame's identifier is the kernel's CAN_ERR_CNT (the framework's
// UnknownError): the frame carries the controller's transmit and receive error counters in
// data[6] and data[7], which the text gives on a line of their own after the classes' lines.
void tst_ErrorFrame::errorCounters_data()
{
    addErrorColumns();
    // Written as a number because the framework's name for this bit, UnknownError, does not say
    // what the kernel means by it.
    const quint32 counters = 0x200;
    const quint32 controller = QCanBusFrame::ControllerError;
    const quint32 acknowledgement = QCanBusFrame::MissingAcknowledgmentError;
    const quint32 busOff = QCanBusFrame::BusOffError;
    const quint32 protocol = QCanBusFrame::ProtocolViolationError;
    const quint32 transceiver = QCanBusFrame::TransceiverError;
    // Byte 1 the controller's state, bytes 6 and 7 the counters.
    const auto withCounters = [](quint8 state, quint8 transmit, quint8 receive) {
        QByteArray payload = payloadWith(1, state);
        payload[6] = char(transmit);
        payload[7] = char(receive);
        return payload;
    };
    // With no class before it the counters' line is the whole text, with no line break in front.
    QTest::newRow("counters alone") << counters << withCounters(0, 96, 0)
                                    << QStringLiteral("transmit error counter 96, receive error counter 0");
    QTest::newRow("controller problem, transmit warning")
            << (controller | counters) << withCounters(0x08, 96, 0)
            << QStringLiteral("Controller problem:\n reached warning level for TX errors\n"
                              "transmit error counter 96, receive error counter 0");
    // slcan's state report "sw097005".
    QTest::newRow("controller problem, receive warning")
            << (controller | counters) << withCounters(0x04, 5, 97)
            << QStringLiteral("Controller problem:\n reached warning level for RX errors\n"
                              "transmit error counter 5, receive error counter 97");
    // Each unacknowledged attempt of the USB adapter's emulator.
    QTest::newRow("no acknowledgement") << (acknowledgement | counters)
                                        << withCounters(0, 8, 0)
                                        << QStringLiteral("Received no ACK on transmission\n"
                                                          "transmit error counter 8, receive error counter 0");
    QTest::newRow("bus-off") << (busOff | counters) << withCounters(0, 255, 0)
                             << QStringLiteral("Bus off\ntransmit error counter 255, receive error counter 0");
    // The bytes are held as char, where 0xFF can be negative. The text must show 255, so the
    // device has to read them as unsigned.
    QTest::newRow("largest") << counters << withCounters(0, 255, 255)
                             << QStringLiteral("transmit error counter 255, receive error counter 255");
    // Byte 2 is 0x02 (frame format), byte 3 is 0 (location unspecified), byte 6 is 1 and byte 7 is
    // 0x80, which is 128. The counters follow even the class that otherwise ends the text.
    QTest::newRow("protocol violation, last of the classes")
            << (protocol | counters) << QByteArray::fromHex("0000020000000180")
            << QStringLiteral("Protocol violation:\n frame format error\n unspecified\n"
                              "transmit error counter 1, receive error counter 128");
    // Byte 4 is 0x01, which is no CANH code, so the header has no state behind it. The counters
    // still begin on a new line and the header keeps its colon, unlike a protocol violation in the
    // same place, which joins the header's line (see transceiverHeaderJoinsNextLine()).
    QTest::newRow("after a transceiver header without a state")
            << (transceiver | counters) << QByteArray::fromHex("0000000001000102")
            << QStringLiteral("Transceiver status:\ntransmit error counter 1, receive error counter 2");
    // Without both bytes the counters are unknown: no line, and nothing of "Unknown error".
    QTest::newRow("7 bytes") << (controller | counters) << QByteArray::fromHex("00080000000060")
                             << QStringLiteral("Controller problem:\n reached warning level for TX errors");
    // Byte 6 is there with 0x60 but byte 7 is not, and one counter is not shown without the other.
    // Nothing else is set, so the text is null.
    QTest::newRow("7 bytes, counters alone") << counters << QByteArray::fromHex("00000000000060") << QString();
    QTest::newRow("empty, counters alone") << counters << QByteArray() << QString();
    // Without the flag, bytes 6 and 7 are not read.
    QTest::newRow("no flag, bytes 6 and 7 set") << controller << withCounters(0x08, 96, 5)
                                                << QStringLiteral("Controller problem:\n reached warning level for TX errors");
}

void tst_ErrorFrame::errorCounters()
{
    QFETCH(quint32, errors);
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    const QString text = textOf(errors, payload);
    QCOMPARE(text, expected);
    // QCOMPARE takes a null and an empty QString as equal, so the rows that expect QString() need
    // this second check to tell "no text" from an empty one.
    QCOMPARE(text.isNull(), expected.isNull());
}

void tst_ErrorFrame::lostArbitrationBit_data()
{
    QTest::addColumn<quint8>("bit");
    QTest::addColumn<QString>("expected");
    // The byte is given in lower-case hexadecimal without a prefix or padding: 0x0A is "a", not
    // "0a". A zero byte still gives its line, and the line has no leading space, unlike the
    // details of the other classes.
    QTest::newRow("0") << quint8(0x00) << QStringLiteral("0 bit");
    QTest::newRow("0x0a") << quint8(0x0A) << QStringLiteral("a bit");
    QTest::newRow("0x10") << quint8(0x10) << QStringLiteral("10 bit");
    QTest::newRow("0xab") << quint8(0xAB) << QStringLiteral("ab bit");
    QTest::newRow("0xff") << quint8(0xFF) << QStringLiteral("ff bit");
}

void tst_ErrorFrame::lostArbitrationBit()
{
    QFETCH(quint8, bit);
    QFETCH(QString, expected);
    QCOMPARE(textOf(QCanBusFrame::LostArbitrationError, payloadWith(0, bit)),
             QStringLiteral("Lost arbitration:\n") + expected);
}

// Byte 1 is a set of flags, and each known one adds a line. Each expected value begins with the
// line break that follows the header.
void tst_ErrorFrame::controllerState_data()
{
    QTest::addColumn<quint8>("state");
    QTest::addColumn<QString>("lines");
    QTest::newRow("RX overflow") << quint8(0x01) << QStringLiteral("\n RX buffer overflow");
    QTest::newRow("TX overflow") << quint8(0x02) << QStringLiteral("\n TX buffer overflow");
    QTest::newRow("RX warning")
            << quint8(0x04) << QStringLiteral("\n reached warning level for RX errors");
    QTest::newRow("TX warning")
            << quint8(0x08) << QStringLiteral("\n reached warning level for TX errors");
    QTest::newRow("RX passive")
            << quint8(0x10) << QStringLiteral("\n reached error passive status RX");
    QTest::newRow("TX passive")
            << quint8(0x20) << QStringLiteral("\n reached error passive status TX");
    // "Unspecified error" stands for the value 0 alone. It is not a fallback for a value with no
    // known flag, as the 0x40 and 0x80 rows below show: these leave the bare header.
    QTest::newRow("unspecified") << quint8(0x00) << QStringLiteral("\n Unspecified error");
    QTest::newRow("error active again") << quint8(0x40) << QString();
    QTest::newRow("0x80") << quint8(0x80) << QString();
    // Bits 0 to 5 give six lines from the lowest bit up. Bits 6 and 7 are set as well and add
    // nothing.
    QTest::newRow("every flag, in order")
            << quint8(0xFF)
            << QStringLiteral("\n RX buffer overflow\n TX buffer overflow\n"
                              " reached warning level for RX errors\n"
                              " reached warning level for TX errors\n"
                              " reached error passive status RX\n"
                              " reached error passive status TX");
    QTest::newRow("0x40 beside a flag") << quint8(0x41) << QStringLiteral("\n RX buffer overflow");
}

void tst_ErrorFrame::controllerState()
{
    QFETCH(quint8, state);
    QFETCH(QString, lines);
    // Byte 0 is the arbitration bit: not read for a controller problem.
    QByteArray payload = payloadWith(1, state);
    payload[0] = char(0x55);
    // The header keeps its colon even where no line follows, as for 0x40. Only the transceiver's
    // header loses it.
    QCOMPARE(textOf(QCanBusFrame::ControllerError, payload),
             QStringLiteral("Controller problem:") + lines);
}

// Byte 4 holds two codes, CANH in the low four bits and CANL in the high four, each looked up by
// itself. The first state line stands on the header's own line, so these values begin with a space
// and not with a line break.
void tst_ErrorFrame::transceiverState_data()
{
    QTest::addColumn<quint8>("state");
    QTest::addColumn<QString>("lines");
    QTest::newRow("CANH no wire")
            << quint8(0x04) << QStringLiteral(" CAN-transceiver CANH no wire");
    QTest::newRow("CANH short to bat")
            << quint8(0x05) << QStringLiteral(" CAN-transceiver CANH short to bat");
    QTest::newRow("CANH short to vcc")
            << quint8(0x06) << QStringLiteral(" CAN-transceiver CANH short to vcc");
    QTest::newRow("CANH short to ground")
            << quint8(0x07) << QStringLiteral(" CAN-transceiver CANH short to ground");
    QTest::newRow("CANL no wire")
            << quint8(0x40) << QStringLiteral(" CAN-transceiver CANL no wire");
    QTest::newRow("CANL short to bat")
            << quint8(0x50) << QStringLiteral(" CAN-transceiver CANL short to bat");
    QTest::newRow("CANL short to vcc")
            << quint8(0x60) << QStringLiteral(" CAN-transceiver CANL short to vcc");
    QTest::newRow("CANL short to ground")
            << quint8(0x70) << QStringLiteral(" CAN-transceiver CANL short to ground");
    QTest::newRow("CANL short to CANH")
            << quint8(0x80) << QStringLiteral(" CAN-transceiver CANL short to CANH");
    // Only the whole byte 0 is unspecified. A byte with one half 0, such as 0x04 or 0x40, gives
    // the line of the other half and no "unspecified" beside it.
    QTest::newRow("unspecified") << quint8(0x00) << QStringLiteral(" unspecified");
    // 0x85 is 0x05 for CANH and 0x80 for CANL. The CANH line comes first and the second line
    // starts on its own.
    QTest::newRow("CANH then CANL")
            << quint8(0x85)
            << QStringLiteral(" CAN-transceiver CANH short to bat\n"
                              " CAN-transceiver CANL short to CANH");
    // The low half, 0x06, is known and the high half, 0x90, is not. An unknown half is left out
    // without hiding the known one; the next row is the mirror case, 0x0C beside 0x40.
    QTest::newRow("CANH line, unknown CANL code")
            << quint8(0x96) << QStringLiteral(" CAN-transceiver CANH short to vcc");
    QTest::newRow("unknown CANH code, CANL line")
            << quint8(0x4C) << QStringLiteral(" CAN-transceiver CANL no wire");
    // Codes compared whole: 0x0C and 0xC0 hold the bits of 0x04 and 0x40 but are no state.
    QTest::newRow("codes are not flags") << quint8(0xCC) << QString();
    // The header's colon goes with the final chop.
    QTest::newRow("unknown low code only") << quint8(0x01) << QString();
    QTest::newRow("unknown high code only") << quint8(0x30) << QString();
}

void tst_ErrorFrame::transceiverState()
{
    QFETCH(quint8, state);
    QFETCH(QString, lines);
    // A state line ends in a line break, which is what the end of the text loses. A bare
    // transceiver header has none, so it loses its colon instead.
    const QString expected = lines.isEmpty() ? QStringLiteral("Transceiver status")
                                             : QStringLiteral("Transceiver status:") + lines;
    QCOMPARE(textOf(QCanBusFrame::TransceiverError, payloadWith(4, state)), expected);
}

// Byte 2 is a set of flags like the controller's state, but all eight bits are known, so there is
// no value without a line.
void tst_ErrorFrame::violationKind_data()
{
    QTest::addColumn<quint8>("kind");
    QTest::addColumn<QString>("lines");
    QTest::newRow("single bit") << quint8(0x01) << QStringLiteral("\n single bit error");
    QTest::newRow("frame format") << quint8(0x02) << QStringLiteral("\n frame format error");
    QTest::newRow("bit stuffing") << quint8(0x04) << QStringLiteral("\n bit stuffing error");
    QTest::newRow("dominant bit")
            << quint8(0x08) << QStringLiteral("\n unable to send dominant bit");
    QTest::newRow("recessive bit")
            << quint8(0x10) << QStringLiteral("\n unable to send recessive bit");
    QTest::newRow("overload") << quint8(0x20) << QStringLiteral("\n bus overload");
    QTest::newRow("active error") << quint8(0x40) << QStringLiteral("\n active error announcement");
    QTest::newRow("on transmission")
            << quint8(0x80) << QStringLiteral("\n error occurred on transmission");
    QTest::newRow("unspecified") << quint8(0x00) << QStringLiteral("\n unspecified");
    QTest::newRow("every flag, in order")
            << quint8(0xFF)
            << QStringLiteral("\n single bit error\n frame format error\n bit stuffing error\n"
                              " unable to send dominant bit\n unable to send recessive bit\n"
                              " bus overload\n active error announcement\n"
                              " error occurred on transmission");
}

// The payload stops after byte 2 because a location byte of 0 would add " unspecified" to each
// row, and the row for kind 0 could not tell which of the two bytes its line came from.
void tst_ErrorFrame::violationKind()
{
    QFETCH(quint8, kind);
    QFETCH(QString, lines);
    // Three bytes: the location byte is not there.
    QByteArray payload(3, '\0');
    payload[2] = char(kind);
    QCOMPARE(textOf(QCanBusFrame::ProtocolViolationError, payload),
             QStringLiteral("Protocol violation:") + lines);
}

// Byte 3 is one code, compared whole, so a row gives at most one line. 0x0A, for example, is the
// data section and not the lines of 0x02 and 0x08.
void tst_ErrorFrame::violationLocation_data()
{
    QTest::addColumn<quint8>("location");
    QTest::addColumn<QString>("line");
    QTest::newRow("0x00") << quint8(0x00) << QStringLiteral("\n unspecified");
    QTest::newRow("0x02") << quint8(0x02) << QStringLiteral("\n ID bits 28 - 21 (SFF: 10 - 3)");
    QTest::newRow("0x03") << quint8(0x03) << QStringLiteral("\n start of frame");
    QTest::newRow("0x04") << quint8(0x04) << QStringLiteral("\n substitute RTR (SFF: RTR)");
    QTest::newRow("0x05") << quint8(0x05) << QStringLiteral("\n identifier extension");
    QTest::newRow("0x06") << quint8(0x06) << QStringLiteral("\n ID bits 20 - 18 (SFF: 2 - 0 )");
    QTest::newRow("0x07") << quint8(0x07) << QStringLiteral("\n ID bits 17-13");
    QTest::newRow("0x08") << quint8(0x08) << QStringLiteral("\n CRC sequence");
    QTest::newRow("0x09") << quint8(0x09) << QStringLiteral("\n reserved bit 0");
    QTest::newRow("0x0a") << quint8(0x0A) << QStringLiteral("\n data section");
    QTest::newRow("0x0b") << quint8(0x0B) << QStringLiteral("\n data length code");
    QTest::newRow("0x0c") << quint8(0x0C) << QStringLiteral("\n RTR");
    QTest::newRow("0x0d") << quint8(0x0D) << QStringLiteral("\n reserved bit 1");
    QTest::newRow("0x0e") << quint8(0x0E) << QStringLiteral("\n ID bits 4-0");
    QTest::newRow("0x0f") << quint8(0x0F) << QStringLiteral("\n ID bits 12-5");
    QTest::newRow("0x12") << quint8(0x12) << QStringLiteral("\n Intermission");
    QTest::newRow("0x18") << quint8(0x18) << QStringLiteral("\n CRC delimiter");
    QTest::newRow("0x19") << quint8(0x19) << QStringLiteral("\n ACK slot");
    QTest::newRow("0x1a") << quint8(0x1A) << QStringLiteral("\n end of frame");
    QTest::newRow("0x1b") << quint8(0x1B) << QStringLiteral("\n ACK delimiter");
    // Values between and beyond the known codes, some of them sharing bits with known ones. An
    // unknown location is dropped without a word, while 0 is a known code and reads "unspecified".
    for (const int unknown : { 0x01, 0x10, 0x11, 0x13, 0x17, 0x1C, 0x1F, 0x80, 0xFF }) {
        // Padded to two digits, so that 1 becomes "0x01, no line" and the row names match those
        // above.
        const QByteArray name = "0x" + QByteArray::number(unknown, 16).rightJustified(2, '0')
                + ", no line";
        QTest::newRow(name.constData()) << quint8(unknown) << QString();
    }
}

void tst_ErrorFrame::violationLocation()
{
    QFETCH(quint8, location);
    QFETCH(QString, line);
    QByteArray payload(4, '\0');
    // A fixed kind gives a known first line, so whatever follows it comes from the location byte.
    payload[2] = char(0x02);
    payload[3] = char(location);
    QCOMPARE(textOf(QCanBusFrame::ProtocolViolationError, payload),
             QStringLiteral("Protocol violation:\n frame format error") + line);
}

// A detail byte is read only if the payload reaches it: byte 0 for lost arbitration, 1 for the
// controller, 2 and 3 for a protocol violation, 4 for the transceiver. The rows stand on both
// sides of these limits. A byte that is missing must not be taken for a byte of 0, which would
// give a line.
void tst_ErrorFrame::payloadLimits_data()
{
    addErrorColumns();
    const quint32 lostArbitration = QCanBusFrame::LostArbitrationError;
    const quint32 controller = QCanBusFrame::ControllerError;
    const quint32 transceiver = QCanBusFrame::TransceiverError;
    const quint32 protocol = QCanBusFrame::ProtocolViolationError;
    // All-zero bytes: every detail byte that is read adds a line.
    const auto zeros = [](int size) { return QByteArray(size, '\0'); };

    QTest::newRow("lost arbitration, empty")
            << lostArbitration << QByteArray() << QStringLiteral("Lost arbitration:");
    QTest::newRow("lost arbitration, 1 byte")
            << lostArbitration << zeros(1) << QStringLiteral("Lost arbitration:\n0 bit");
    QTest::newRow("controller, empty")
            << controller << QByteArray() << QStringLiteral("Controller problem:");
    QTest::newRow("controller, 1 byte")
            << controller << zeros(1) << QStringLiteral("Controller problem:");
    QTest::newRow("controller, 2 bytes")
            << controller << zeros(2) << QStringLiteral("Controller problem:\n Unspecified error");
    // Without byte 4 the transceiver's header ends the text and loses its colon. The other headers
    // of this table keep theirs.
    QTest::newRow("transceiver, empty")
            << transceiver << QByteArray() << QStringLiteral("Transceiver status");
    QTest::newRow("transceiver, 4 bytes")
            << transceiver << zeros(4) << QStringLiteral("Transceiver status");
    QTest::newRow("transceiver, 5 bytes")
            << transceiver << zeros(5) << QStringLiteral("Transceiver status: unspecified");
    QTest::newRow("protocol, empty")
            << protocol << QByteArray() << QStringLiteral("Protocol violation:");
    QTest::newRow("protocol, 2 bytes")
            << protocol << zeros(2) << QStringLiteral("Protocol violation:");
    QTest::newRow("protocol, 3 bytes")
            << protocol << zeros(3) << QStringLiteral("Protocol violation:\n unspecified");
    // Two equal lines, the first from the kind in byte 2 and the second from the location in byte
    // 3.
    QTest::newRow("protocol, 4 bytes")
            << protocol << zeros(4)
            << QStringLiteral("Protocol violation:\n unspecified\n unspecified");
    // A kind of 0 does not stop the location from being read: 0x19 gives "ACK slot" after the
    // unspecified kind.
    QTest::newRow("protocol, 4 bytes, location only known")
            << protocol << QByteArray::fromHex("00000019")
            << QStringLiteral("Protocol violation:\n unspecified\n ACK slot");
}

void tst_ErrorFrame::payloadLimits()
{
    QFETCH(quint32, errors);
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    QCOMPARE(textOf(errors, payload), expected);
}

// The transceiver's header is written without a line break, since a state line is to follow on the
// same line. When none does, whatever comes next decides how the text looks, and these rows fix
// that result.
void tst_ErrorFrame::transceiverHeaderJoinsNextLine_data()
{
    addErrorColumns();
    const quint32 transceiverAndProtocol =
            QCanBusFrame::TransceiverError | QCanBusFrame::ProtocolViolationError;
    // Byte 4 is 0x08, which is no CANH code. The header comes last here, so its colon goes, even
    // with another class before it.
    QTest::newRow("transceiver last, no state line")
            << quint32(QCanBusFrame::TransmissionTimeoutError | QCanBusFrame::TransceiverError)
            << payloadWith(4, 0x08) << QStringLiteral("TX timout\nTransceiver status");
    // Three bytes: byte 2 is 0x01, a single bit error, and bytes 3 and 4 do not exist. So there is
    // neither a location nor a state, and the next header follows the colon directly.
    QTest::newRow("no state byte, then protocol violation")
            << transceiverAndProtocol << QByteArray::fromHex("000001")
            << QStringLiteral("Transceiver status:Protocol violation:\n single bit error");
    // Byte 2 is 0x20 (overload), byte 3 is 0x03 (start of frame) and byte 4 is 0x08, an unknown
    // state. The result is joined in the same way as with no state byte at all.
    QTest::newRow("unknown state, then protocol violation")
            << transceiverAndProtocol << QByteArray::fromHex("0000200308")
            << QStringLiteral("Transceiver status:Protocol violation:\n bus overload\n"
                              " start of frame");
    // The same bytes but for the state, 0x70. Its line brings the line break, so the next header
    // starts on its own line.
    QTest::newRow("state line, then protocol violation")
            << transceiverAndProtocol << QByteArray::fromHex("0000200370")
            << QStringLiteral("Transceiver status: CAN-transceiver CANL short to ground\n"
                              "Protocol violation:\n bus overload\n start of frame");
}

void tst_ErrorFrame::transceiverHeaderJoinsNextLine()
{
    QFETCH(quint32, errors);
    QFETCH(QByteArray, payload);
    QFETCH(QString, expected);
    QCOMPARE(textOf(errors, payload), expected);
}

void tst_ErrorFrame::nullForOtherFrameTypes_data()
{
    // An int column spares the enum a metatype declaration; the test converts it back to a
    // FrameType.
    QTest::addColumn<int>("frameType");
    QTest::newRow("data") << int(QCanBusFrame::DataFrame);
    QTest::newRow("remote request") << int(QCanBusFrame::RemoteRequestFrame);
    QTest::newRow("invalid") << int(QCanBusFrame::InvalidFrame);
    QTest::newRow("unknown") << int(QCanBusFrame::UnknownFrame);
}

void tst_ErrorFrame::nullForOtherFrameTypes()
{
    QFETCH(int, frameType);
    // An identifier and payload that would give a text for an error frame.
    QCanBusFrame frame(0x3FF, QByteArray::fromHex("1F02040805000000"));
    // The constructor with an identifier and a payload makes a data frame, so the row's type has
    // to be set afterwards.
    frame.setFrameType(QCanBusFrame::FrameType(frameType));
    // Makes sure that the frame really has the row's type, so that the null text below is the
    // answer for that type.
    QCOMPARE(int(frame.frameType()), frameType);
    QVERIFY(device->interpretErrorFrame(frame).isNull());
}

void tst_ErrorFrame::nullWithoutKnownClass_data()
{
    QTest::addColumn<quint32>("errors");
    QTest::newRow("none") << quint32(0);
    QTest::newRow("0x400") << quint32(0x400);
    // AnyError without the low ten bits is 0x1FFFFC00. The row before it has the lowest of these
    // bits alone.
    QTest::newRow("every bit above the ten") << quint32(QCanBusFrame::AnyError & ~0x3FFu);
}

void tst_ErrorFrame::nullWithoutKnownClass()
{
    QFETCH(quint32, errors);
    // Bytes of 0xFF would give lines or counters if the device read any detail without its class
    // bit, so a null text shows that the bits alone decide.
    QVERIFY(textOf(errors, QByteArray(8, char(0xFF))).isNull());
}

// Runs the tests with a QCoreApplication, so no display is needed. The include below it brings in
// the moc output, which a Q_OBJECT class defined in a source file needs in that same file.
QTEST_GUILESS_MAIN(tst_ErrorFrame)
#include "tst_errorframe.moc"
