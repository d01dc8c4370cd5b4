// SPDX-License-Identifier: MIT
// The plugin on CAN controllers with real drivers: two SJA1000 (emulated Kvaser PCI cards on
// one emulated bus), an SLCAN interface, whose adapter at the far end of the serial line
// the test scripts, and the two channels of a USB CAN FD adapter (gs_usb), whose firmware
// the test scripts too. They exist in the guest that tools/run-in-guest boots; elsewhere the
// test skips.

#include "devicelog.h"
#include "gsusbadapter.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "slcanadapter.h"
#include "testbus.h"

#include <QtCore/qelapsedtimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qscopeguard.h>
#include <QtTest/qsignalspy.h>
#include <QtTest/qtest.h>

#include <net/if.h>

#include <cstring>
#include <memory>

Q_DECLARE_METATYPE(QCanBusFrame)

namespace {

bool exists(const QString &name)
{
    return ::if_nametoindex(name.toLatin1().constData()) != 0;
}

bool isUp(const QString &name)
{
    QFile flags(QStringLiteral("/sys/class/net/%1/flags").arg(name));
    return flags.open(QIODevice::ReadOnly) && (flags.readAll().trimmed().toUInt(nullptr, 16) & IFF_UP);
}

// The device's next frame, waiting at most 5 s; an invalid frame when none came.
QCanBusFrame nextFrame(QCanBusDevice *device)
{
    if (!QTest::qWaitFor([&] { return device->framesAvailable() > 0; }, 5000))
        return QCanBusFrame(QCanBusFrame::InvalidFrame);
    return device->readFrame();
}

std::unique_ptr<QCanBusDevice> connectedDevice(const QString &interfaceName)
{
    auto device = TestBus::createDevice(interfaceName);
    if (device && !device->connectDevice())
        device.reset();
    return device;
}

QCanBusFrame data(quint32 id, const char *hex, bool extended = false)
{
    return TestBus::makeFrame(QCanBusFrame::DataFrame, id, QByteArray::fromHex(hex), extended);
}

QCanBusFrame remote(quint32 id, bool extended = false)
{
    return TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, id, QByteArray(), extended);
}

using TestBus::Log;

} // namespace

class tst_Controllers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void controllersCarryFramesBothWays_data();
    void controllersCarryFramesBothWays();
    void linkShowsStateAndBitRate();
    void adapterReceivesWrittenFrame_data();
    void adapterReceivesWrittenFrame();
    void deviceReceivesAdapterFrame_data();
    void deviceReceivesAdapterFrame();
    void adapterReportsState_data();
    void adapterReportsState();
    void pausedAdapterHoldsFrames_data();
    void pausedAdapterHoldsFrames();
    void adapterHangsUpAndAttachesAgain();
    void burstOnController_data();
    void burstOnController();
    void writesInBusOff();
    void usbAdapterCarriesFrames_data();
    void usbAdapterCarriesFrames();
    void usbAdapterFramesOnTheWire_data();
    void usbAdapterFramesOnTheWire();
    void usbAdapterReportsOverflow();

private:
    void slcanFrames();

    std::unique_ptr<SlcanAdapter> m_adapter;
    QString m_slcan;
    std::unique_ptr<GsUsbAdapter> m_usb;
    TestBus::Bus m_usbPair;
};

void tst_Controllers::initTestCase()
{
    TestBus::initTier();
    if (TestBus::onStandIn())
        TestBus::skipWholeTest("the controllers are emulated hardware under the guest's kernel; the stand-in has none");
    if (!exists(QLatin1String(TestBus::controllerBus)) || !QFile::exists(QLatin1String(SlcanAdapter::controlSocket)))
        TestBus::skipWholeTest("no can0 or no SLCAN adapter emulator: the controllers exist in the guest that tools/run-in-guest boots");
    m_adapter.reset(new SlcanAdapter);
    QVERIFY2(m_adapter->isAvailable(), qPrintable(m_adapter->errorString()));
    m_slcan = m_adapter->interfaceName();
    QVERIFY2(!m_slcan.isEmpty(), qPrintable(m_adapter->errorString()));
    m_usbPair = TestBus::usbAdapterPair();
    const QByteArray missing = TestBus::missingBus(m_usbPair);
    QVERIFY2(missing.isEmpty(), missing.constData());
    m_usb = GsUsbAdapter::ofGuest();
    QVERIFY2(m_usb && m_usb->isAvailable(), m_usb ? qPrintable(m_usb->errorString()) : "no USB adapter emulator");
}

void tst_Controllers::init()
{
    QVERIFY2(m_adapter->reset(), qPrintable(m_adapter->errorString()));
    m_slcan = m_adapter->interfaceName();
    QVERIFY2(m_usb->reset(), qPrintable(m_usb->errorString()));
}

void tst_Controllers::cleanupTestCase()
{
    if (m_adapter)
        QVERIFY2(m_adapter->reset(), qPrintable(m_adapter->errorString()));
    if (m_usb)
        QVERIFY2(m_usb->reset(), qPrintable(m_usb->errorString()));
}

void tst_Controllers::controllersCarryFramesBothWays_data()
{
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<QCanBusFrame>("answer");
    // No remote request with a length: qemu 7.2's SJA1000 corrupts the frames after one.
    QTest::newRow("standard") << data(0x123, "deadbeef") << data(0x321, "c0ffee");
    QTest::newRow("extended") << data(0x18DAF110, "0211", true) << data(0x18DA10F1, "0651", true);
    QTest::newRow("eight bytes") << data(0x7FF, "0102030405060708") << data(0x000, "f1f2f3f4f5f6f7f8");
    QTest::newRow("no payload") << data(0x100, "") << data(0x1FFFFFFF, "", true);
    QTest::newRow("remote request") << remote(0x7DF) << remote(0x1ABCDE00, true);
}

void tst_Controllers::controllersCarryFramesBothWays()
{
    QFETCH(QCanBusFrame, frame);
    QFETCH(QCanBusFrame, answer);
    auto near = connectedDevice(QLatin1String(TestBus::controllerBus));
    auto far = connectedDevice(QLatin1String(TestBus::peerControllerBus));
    QVERIFY(near && far);
    QSignalSpy written(near.get(), &QCanBusDevice::framesWritten);

    QVERIFY2(near->writeFrame(frame), qPrintable(near->errorString()));
    QTRY_COMPARE(written.count(), 1);
    QCOMPARE(TestBus::describeFrame(nextFrame(far.get())), TestBus::describeFrame(frame));
    QVERIFY2(far->writeFrame(answer), qPrintable(far->errorString()));
    QCOMPARE(TestBus::describeFrame(nextFrame(near.get())), TestBus::describeFrame(answer));
    QCOMPARE(near->framesAvailable() + far->framesAvailable(), 0);
}

void tst_Controllers::linkShowsStateAndBitRate()
{
    const QString details = TestBus::linkDetails(QString());
    for (const QString &name : { QString::fromLatin1(TestBus::controllerBus),
                                 QString::fromLatin1(TestBus::peerControllerBus), m_slcan }) {
        // ip -details link: "N: NAME: <FLAGS> ...", then the link's details, indented.
        const int at = details.indexOf(QStringLiteral(": %1: <").arg(name));
        QVERIFY2(at >= 0, qPrintable(name + QLatin1String(" missing in\n") + details));
        const QString link = details.mid(at, details.indexOf(QRegularExpression(QStringLiteral("\n\\d")), at) - at);
        QVERIFY2(link.contains(QLatin1String("can state ERROR-ACTIVE")), qPrintable(link));
        QVERIFY2(link.contains(QLatin1String("bitrate 500000")), qPrintable(link));
        QVERIFY2(isUp(name), qPrintable(name));
    }
}

// The same frames both ways between a device and the adapter: the line is what the driver
// writes for the frame, and what it reads as that frame.
void tst_Controllers::slcanFrames()
{
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("standard") << data(0x123, "aabb") << QByteArray("t1232AABB");
    QTest::newRow("extended") << data(0x18DAF110, "0211", true) << QByteArray("T18DAF11020211");
    QTest::newRow("eight bytes") << data(0x7FF, "0102030405060708") << QByteArray("t7FF80102030405060708");
    QTest::newRow("no payload") << data(0x000, "") << QByteArray("t0000");
    QTest::newRow("remote request") << remote(0x7DF) << QByteArray("r7DF0");
    QTest::newRow("extended remote request") << remote(0x1ABCDE00, true) << QByteArray("R1ABCDE000");
}

void tst_Controllers::adapterReceivesWrittenFrame_data()
{
    slcanFrames();
}

void tst_Controllers::adapterReceivesWrittenFrame()
{
    QFETCH(QCanBusFrame, frame);
    QFETCH(QByteArray, line);
    auto device = connectedDevice(m_slcan);
    QVERIFY(device);
    QVERIFY2(device->writeFrame(frame), qPrintable(device->errorString()));
    QVERIFY2(m_adapter->waitForFrames(1), qPrintable(m_adapter->errorString()));
    QCOMPARE(m_adapter->takeFrames(), QList<QByteArray> { line });
}

void tst_Controllers::deviceReceivesAdapterFrame_data()
{
    slcanFrames();
}

void tst_Controllers::deviceReceivesAdapterFrame()
{
    QFETCH(QCanBusFrame, frame);
    QFETCH(QByteArray, line);
    auto device = connectedDevice(m_slcan);
    QVERIFY(device);
    QVERIFY2(m_adapter->send(line), qPrintable(m_adapter->errorString()));
    QCOMPARE(TestBus::describeFrame(nextFrame(device.get())), TestBus::describeFrame(frame));
}

void tst_Controllers::adapterReportsState_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("linkState");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("txErrors"); // in the error frame's data[6], -1: not sent
    QTest::addColumn<int>("rxErrors"); // in data[7]
    QTest::newRow("warning") << QByteArray("sw096000") << QStringLiteral("ERROR-WARNING")
                             << QStringLiteral("reached warning level for RX errors") << 0 << 96;
    QTest::newRow("passive") << QByteArray("sp128050") << QStringLiteral("ERROR-PASSIVE")
                             << QStringLiteral("reached error passive status RX") << 50 << 128;
    QTest::newRow("bus off") << QByteArray("sb256256") << QStringLiteral("BUS-OFF")
                             << QStringLiteral("Bus off") << -1 << -1;
}

void tst_Controllers::adapterReportsState()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, linkState);
    QFETCH(QString, text);
    QFETCH(int, txErrors);
    QFETCH(int, rxErrors);
    auto device = connectedDevice(m_slcan);
    QVERIFY(device);

    QVERIFY2(m_adapter->send(line), qPrintable(m_adapter->errorString()));
    const QCanBusFrame frame = nextFrame(device.get());
    QCOMPARE(frame.frameType(), QCanBusFrame::ErrorFrame);
    const QString description = device->interpretErrorFrame(frame);
    QVERIFY2(description.split(QLatin1Char('\n')).contains(text)
                     || description.split(QLatin1Char('\n')).contains(QLatin1Char(' ') + text),
             qPrintable(description));
    if (txErrors >= 0) {
        QCOMPARE(frame.payload().size(), 8);
        QCOMPARE(int(quint8(frame.payload().at(6))), txErrors);
        QCOMPARE(int(quint8(frame.payload().at(7))), rxErrors);
    }
    const QString details = TestBus::linkDetails(m_slcan);
    QVERIFY2(details.contains(QStringLiteral("can state %1 ").arg(linkState)), qPrintable(details));
}

void tst_Controllers::pausedAdapterHoldsFrames_data()
{
    QTest::addColumn<int>("rate");
    QTest::newRow("read at once") << 0;
    QTest::newRow("read at 500 kbit/s") << 500000;
}

void tst_Controllers::pausedAdapterHoldsFrames()
{
    QFETCH(int, rate);
    auto device = connectedDevice(m_slcan);
    QVERIFY(device);
    QVERIFY(m_adapter->pause());
    const QList<QByteArray> lines = { "t1001A1", "t1001A2", "t1001A3", "t1001A4" };
    for (const QByteArray &line : lines)
        QVERIFY2(device->writeFrame(data(0x100, line.mid(5))), qPrintable(device->errorString()));
    QTest::qWait(300);
    QCOMPARE(m_adapter->frameCount(), 0);

    QVERIFY(m_adapter->setRate(rate));
    QVERIFY(m_adapter->resume());
    QVERIFY2(m_adapter->waitForFrames(lines.size()), qPrintable(m_adapter->errorString()));
    QCOMPARE(m_adapter->takeFrames(), lines);
}

void tst_Controllers::adapterHangsUpAndAttachesAgain()
{
    const QString before = m_adapter->interfaceName();
    QVERIFY2(m_adapter->hangUp(), qPrintable(m_adapter->errorString()));
    QVERIFY(!exists(before));
    QVERIFY(m_adapter->interfaceName().isEmpty());

    m_slcan = m_adapter->attach();
    QVERIFY2(!m_slcan.isEmpty(), qPrintable(m_adapter->errorString()));
    QCOMPARE(m_adapter->interfaceName(), m_slcan);
    QVERIFY(isUp(m_slcan));
    QCOMPARE(m_adapter->takeCommands(), (QList<QByteArray> { "C", "S6", "O" }));
    auto device = connectedDevice(m_slcan);
    QVERIFY(device);
    QVERIFY(device->writeFrame(data(0x42, "01")));
    QVERIFY2(m_adapter->waitForFrames(1), qPrintable(m_adapter->errorString()));
    QCOMPARE(m_adapter->takeFrames(), QList<QByteArray> { "t042101" });
}

// 1,000 writes at once on can0, as fast as the application can make them: the driver's
// queue holds 10 frames. The emulated bus has no bit time and sends frames on as the
// scheduler lets it, so that the burst may pass at once or fill the queue; paced by a tbf
// qdisc at 125 kbit/s (about 1 ms a frame, as a real bus) it fills the queue every time.
// Frames the kernel cannot take yet wait in the device (framesToWrite) instead of being
// refused, and each is reported written once the kernel has taken it. A device on can1
// receives exactly the frames reported written, in the order written.
void tst_Controllers::burstOnController_data()
{
    QTest::addColumn<bool>("paced");
    QTest::newRow("emulated bus") << false;
    QTest::newRow("paced at 125 kbit/s") << true;
}

void tst_Controllers::burstOnController()
{
    QFETCH(bool, paced);
    const int count = 1000;
    // Room for the whole burst in the receiving socket, which reads only between writes.
    TestBus::SysctlOverride bufferMax(QStringLiteral("/proc/sys/net/core/rmem_max"), "16777216");
    TestBus::SysctlOverride bufferDefault(QStringLiteral("/proc/sys/net/core/rmem_default"), "16777216");
    QVERIFY2(bufferMax.ok && bufferDefault.ok, "cannot raise the socket receive buffers (needs root)");
    const auto unpace = qScopeGuard([paced] {
        if (paced)
            QProcess::execute(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("del"), QStringLiteral("dev"),
                                                      QLatin1String(TestBus::controllerBus), QStringLiteral("root") });
    });
    if (paced) {
        QCOMPARE(QProcess::execute(QStringLiteral("tc"), { QStringLiteral("qdisc"), QStringLiteral("replace"), QStringLiteral("dev"),
                                                           QLatin1String(TestBus::controllerBus), QStringLiteral("root"),
                                                           QStringLiteral("tbf"), QStringLiteral("rate"), QStringLiteral("125kbit"),
                                                           QStringLiteral("burst"), QStringLiteral("16"), QStringLiteral("limit"),
                                                           QStringLiteral("160") }), 0);
    }
    auto sender = connectedDevice(QLatin1String(TestBus::controllerBus));
    auto receiver = connectedDevice(QLatin1String(TestBus::peerControllerBus));
    QVERIFY(sender && receiver);
    Log sent(sender.get());
    Log received(receiver.get());

    QVector<quint32> accepted;
    QStringList refusals;
    qint64 waitingPeak = 0;
    QElapsedTimer clock;
    clock.start();
    for (quint32 sequence = 0; sequence < quint32(count); ++sequence) {
        QByteArray payload(4, '\0');
        std::memcpy(payload.data(), &sequence, sizeof(sequence));
        if (sender->writeFrame(QCanBusFrame(0x123, payload)))
            accepted.append(sequence);
        else
            refusals.append(sender->errorString());
        waitingPeak = qMax(waitingPeak, sender->framesToWrite());
    }
    const qint64 loopMs = clock.elapsed();
    const qint64 writtenAtOnce = sent.written;
    const bool settled = QTest::qWaitFor([&] { return sender->framesToWrite() == 0; }, 30000);
    // A marker after the burst: the bus keeps the order, so once it has arrived every frame
    // written before it has too, and nothing of the burst can still come; and once it is
    // confirmed, so is every frame of the burst (framesWritten counts them in order, from the
    // event loop).
    const QCanBusFrame marker = data(0x124, "FF");
    QVERIFY2(sender->writeFrame(marker), qPrintable(sender->errorString()));
    const qint64 expected = qint64(accepted.size()) + 1;
    QVERIFY(QTest::qWaitFor([&] { return sent.written >= expected && !received.frames.isEmpty()
                                         && received.frames.last().frameId() == marker.frameId(); }, 5000));
    received.frames.removeLast();
    --sent.written;
    const int refusedCount = refusals.size();
    refusals.removeDuplicates();
    QStringList errorTexts = sent.errors;
    errorTexts.removeDuplicates();
    qInfo("burst of %d on %s%s: %d true, %d false (%s); framesWritten %lld (%lld during the calls), framesToWrite "
          "at most %lld; %d received on %s; %d errors (%s); %lld ms for the calls, %lld ms in all",
          count, TestBus::controllerBus, paced ? " (tbf)" : "", int(accepted.size()), refusedCount, qPrintable(refusals.join(QLatin1String(", "))),
          sent.written, writtenAtOnce, waitingPeak, int(received.frames.size()), TestBus::peerControllerBus,
          int(sent.errors.size()), qPrintable(errorTexts.join(QLatin1String(", "))), loopMs, clock.elapsed());

    QVERIFY(settled);
    // Written means received: the frames that can1 got are those accepted, in order.
    QVector<quint32> sequences;
    for (const QCanBusFrame &frame : received.frames) {
        const QByteArray payload = frame.payload();
        quint32 sequence = 0xFFFFFFFF;
        if (frame.frameId() == 0x123 && payload.size() == qsizetype(sizeof(sequence)))
            std::memcpy(&sequence, payload.constData(), sizeof(sequence));
        sequences.append(sequence);
    }
    QCOMPARE(sender->framesToWrite(), 0);
    QCOMPARE(sent.written, qint64(received.frames.size()));
    QCOMPARE(sequences, accepted);
    QCOMPARE(received.errors, QStringList());
    // And nothing was refused.
    QCOMPARE(refusals, QStringList());
    QCOMPARE(sent.errors, QStringList());
    QCOMPARE(accepted.size(), count);
    // On a bus with a bit time most of the burst has waited.
    if (paced)
        QVERIFY2(writtenAtOnce < count / 2 && waitingPeak > count / 2, qPrintable(QString::number(waitingPeak)));
}

// The adapter reports bus-off: the device gets the error frame, whose text says so, and the
// link shows NO-CARRIER. slcan has no echo of its own, so the kernel loops a written frame
// back to the machine's other sockets before the driver sees it: in bus-off a write still
// succeeds and is reported written, a neighbour on the interface hears it, and the frame
// never reaches the adapter (the kernel's no-op qdisc of a link without carrier drops it).
// Down and up return the interface to error-active, and frames reach the adapter again.
void tst_Controllers::writesInBusOff()
{
    auto device = connectedDevice(m_slcan);
    auto neighbour = connectedDevice(m_slcan);
    QVERIFY(device && neighbour);
    Log atDevice(device.get());
    Log atNeighbour(neighbour.get());

    QVERIFY2(m_adapter->send("sb256256"), qPrintable(m_adapter->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return !atDevice.frames.isEmpty(); }, 5000));
    QTest::qWait(100);
    QStringList texts;
    for (const QCanBusFrame &frame : atDevice.frames) {
        QCOMPARE(frame.frameType(), QCanBusFrame::ErrorFrame);
        texts.append(device->interpretErrorFrame(frame).trimmed());
    }
    QCOMPARE(texts, QStringList { QStringLiteral("Bus off") });
    QVERIFY2(TestBus::linkDetails(m_slcan).contains(QLatin1String("NO-CARRIER")), qPrintable(TestBus::linkDetails(m_slcan)));
    atDevice.frames.clear();
    atNeighbour.frames.clear();

    const QList<QCanBusFrame> frames = { data(0x301, "01"), data(0x302, "02"), data(0x303, "03") };
    for (const QCanBusFrame &frame : frames)
        QVERIFY2(device->writeFrame(frame), qPrintable(device->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return atNeighbour.frames.size() >= frames.size(); }, 5000));
    QTest::qWait(300);
    QCOMPARE(atDevice.written, qint64(frames.size()));
    QCOMPARE(device->framesToWrite(), 0);
    QCOMPARE(atDevice.errors, QStringList());
    QStringList heard;
    for (const QCanBusFrame &frame : atNeighbour.frames)
        heard.append(TestBus::describeFrame(frame));
    QStringList expected;
    for (const QCanBusFrame &frame : frames)
        expected.append(TestBus::describeFrame(frame));
    QCOMPARE(heard, expected);
    QCOMPARE(m_adapter->frameCount(), 0);

    // Down leaves ENETDOWN pending on the device's socket; the device takes it when its
    // event loop runs (until then the next write would fail with it, the interface up or not).
    QVERIFY(TestBus::setInterfaceUp(m_slcan.toLatin1().constData(), false));
    QVERIFY(TestBus::setInterfaceUp(m_slcan.toLatin1().constData(), true));
    QTest::qWait(50);
    QVERIFY2(TestBus::linkDetails(m_slcan).contains(QLatin1String("can state ERROR-ACTIVE")), qPrintable(TestBus::linkDetails(m_slcan)));
    QCOMPARE(device->state(), QCanBusDevice::ConnectedState);
    QVERIFY2(device->writeFrame(data(0x304, "04")), qPrintable(device->errorString()));
    QVERIFY2(m_adapter->waitForFrames(1), qPrintable(m_adapter->errorString()));
    QTest::qWait(100);
    QCOMPARE(m_adapter->takeFrames(), QList<QByteArray> { "t304104" });
    QCOMPARE(atDevice.errors, QStringList());
}

// Every kind of frame between the USB adapter's two channels, through the driver both ways
// (bulk OUT, the adapter's bus, bulk IN): classic frames of every length, remote requests
// (with a length too), CAN FD frames of every length with and without BRS and ESI. The
// writer, receiving its own frames, gets each back once the adapter has echoed it.
void tst_Controllers::usbAdapterCarriesFrames_data()
{
    QTest::addColumn<QCanBusFrame>("frame");
    for (int length = 0; length <= 8; ++length)
        QTest::addRow("classic, %d bytes", length) << data(0x100 + length, QByteArray(length, char(0xA0 + length)).toHex());
    QTest::newRow("classic, extended") << data(0x18DAF110, "0211", true);
    QTest::newRow("remote request") << remote(0x7DF);
    QTest::newRow("remote request, extended") << remote(0x1ABCDE00, true);
    QTest::newRow("remote request, length 3")
            << TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x7E0, QByteArray(3, '\0'), false);
    for (int length : { 0, 1, 7, 8, 12, 16, 20, 24, 32, 48, 64 }) {
        QByteArray payload(length, '\0');
        for (int i = 0; i < length; ++i)
            payload[i] = char(i * 7 + length);
        QTest::addRow("CAN FD, %d bytes", length) << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x200 + length, payload, false, true);
        QTest::addRow("CAN FD, %d bytes, BRS", length)
                << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x300 + length, payload, false, true, true);
    }
    QTest::newRow("CAN FD, ESI") << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x456, QByteArray::fromHex("c0ffee"), false, true, false, true);
    QTest::newRow("CAN FD, BRS and ESI, extended")
            << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1ABCDEF0, QByteArray(64, '\x5A'), true, true, true, true);
}

void tst_Controllers::usbAdapterCarriesFrames()
{
    QFETCH(QCanBusFrame, frame);
    std::unique_ptr<QCanBusDevice> ends[2];
    for (int i = 0; i < 2; ++i) {
        ends[i] = TestBus::createDevice(QLatin1String(i ? m_usbPair.far : m_usbPair.near));
        ends[i]->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
        ends[i]->setConfigurationParameter(QCanBusDevice::ReceiveOwnKey, true);
        QVERIFY2(ends[i]->connectDevice(), qPrintable(ends[i]->errorString()));
    }
    QCanBusFrame own = frame;
    own.setLocalEcho(true);
    for (int from = 0; from < 2; ++from) {
        QCanBusDevice *writer = ends[from].get();
        QCanBusDevice *reader = ends[1 - from].get();
        QSignalSpy written(writer, &QCanBusDevice::framesWritten);
        QVERIFY2(writer->writeFrame(frame), qPrintable(writer->errorString()));
        QTRY_COMPARE(written.count(), 1);
        QCOMPARE(TestBus::describeFrame(nextFrame(reader)), TestBus::describeFrame(frame));
        QCOMPARE(TestBus::describeFrame(nextFrame(writer)), TestBus::describeFrame(own));
        QTest::qWait(20);
        QCOMPARE(reader->framesAvailable() + writer->framesAvailable(), 0);
    }
}

// What the driver sends the adapter for a frame written, and makes of one the adapter
// receives: the adapter's log of the bulk transfers, in cansend's syntax.
void tst_Controllers::usbAdapterFramesOnTheWire_data()
{
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("classic") << data(0x123, "aabb") << QByteArray("123#AABB");
    QTest::newRow("extended, no payload") << data(0x1FFFFFFF, "", true) << QByteArray("1FFFFFFF#");
    QTest::newRow("remote request") << remote(0x7DF) << QByteArray("7DF#R");
    QTest::newRow("CAN FD, BRS") << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x10, QByteArray(12, '\x11'), false, true, true)
                                 << QByteArray("010##1111111111111111111111111");
    QTest::newRow("CAN FD, ESI, extended")
            << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1ABCDEF0, QByteArray(8, '\x22'), true, true, false, true)
            << QByteArray("1ABCDEF0##22222222222222222");
}

void tst_Controllers::usbAdapterFramesOnTheWire()
{
    QFETCH(QCanBusFrame, frame);
    QFETCH(QByteArray, wire);
    auto device = TestBus::createDevice(QLatin1String(m_usbPair.near));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QVERIFY2(device->connectDevice(), qPrintable(device->errorString()));
    // The adapter counts the frames it took since it started: wait for this one.
    const qint64 taken = m_usb->stats().out;
    QVERIFY2(device->writeFrame(frame), qPrintable(device->errorString()));
    QVERIFY(QTest::qWaitFor([&] { return m_usb->stats().out > taken; }, 5000));
    QCOMPARE(m_usb->takeFrames(), QList<QByteArray> { "0 " + wire });

    // And the same frame from the adapter's bus.
    QVERIFY2(m_usb->send(0, wire), qPrintable(m_usb->errorString()));
    QCOMPARE(TestBus::describeFrame(nextFrame(device.get())), TestBus::describeFrame(frame));
}

// A frame the adapter marks as the first after frames it had to drop: the driver delivers
// it, then an error frame of its own, a controller problem, receive overflow.
void tst_Controllers::usbAdapterReportsOverflow()
{
    auto device = connectedDevice(QLatin1String(m_usbPair.far));
    QVERIFY(device);
    QVERIFY2(m_usb->send(1, "321#0102", true), qPrintable(m_usb->errorString()));
    QCOMPARE(TestBus::describeFrame(nextFrame(device.get())), TestBus::describeFrame(data(0x321, "0102")));
    const QCanBusFrame error = nextFrame(device.get());
    QCOMPARE(error.frameType(), QCanBusFrame::ErrorFrame);
    QCOMPARE(error.error(), QCanBusFrame::ControllerError);
    const QString text = device->interpretErrorFrame(error);
    QVERIFY2(text.contains(QLatin1String("Controller problem")) && text.contains(QLatin1String("RX buffer overflow")), qPrintable(text));
    QFile overErrors(QStringLiteral("/sys/class/net/%1/statistics/rx_over_errors").arg(QLatin1String(m_usbPair.far)));
    QVERIFY(overErrors.open(QIODevice::ReadOnly));
    QVERIFY(overErrors.readAll().trimmed().toInt() >= 1);
}

QTEST_GUILESS_MAIN(tst_Controllers)
#include "tst_controllers.moc"
