// SPDX-License-Identifier: MIT
// The plugin against programs that nobody here wrote: can-utils, python-can and the
// framework's own canbusutil, on a real kernel's vcan0, across the SJA1000 pair (can0 to
// can1) and the USB adapter's channels. On the stand-in there are no such peers.

#include "records.h"
#include "testbus.h"

#include <QtCore/qdatetime.h>
#include <QtCore/qelapsedtimer.h>
#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>
#include <QtCore/qstandardpaths.h>
#include <QtTest/qtest.h>

Q_DECLARE_METATYPE(QCanBusFrame)

namespace {

// The framework's own, of the framework the tests are built for.
const QString canbusutil = QStringLiteral(SOCKETCAN_CANBUSUTIL);

// python-can (Debian's python3-can) is installed for Debian's own python3.
const QString python3 = QStringLiteral("/usr/bin/python3");
const QString pycanPeer = QStringLiteral(SOCKETCAN_PYCAN_PEER);

// python-can's peer (support/pycanpeer.py): one interpreter for the whole test, which takes
// a command a line and answers each with lines of its own.
class PythonCanPeer
{
public:
    ~PythonCanPeer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }

    // Starts the interpreter, which says when python-can is loaded: that takes it up to
    // minutes under emulation on a busy host. Empty, or what went wrong.
    QString start()
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(python3, { pycanPeer });
        if (!m_process.waitForStarted())
            return QStringLiteral("cannot start %1: %2").arg(python3, m_process.errorString());
        const QString ready = nextLine(300000);
        return ready == QLatin1String("ready") ? QString()
                                               : QStringLiteral("%1 %2 did not start: %3").arg(python3, pycanPeer, ready);
    }

    // Sends the command and returns the next line it answers, without its line end: "error:
    // ..." with what went wrong when none came within timeoutMs. An interpreter that ended
    // is started again first.
    QString ask(const QString &command, int timeoutMs = 30000)
    {
        if (m_process.state() == QProcess::NotRunning) {
            const QString failed = start();
            if (!failed.isEmpty())
                return QStringLiteral("error: ") + failed;
        }
        m_process.write(command.toLatin1() + '\n');
        return nextLine(timeoutMs);
    }

    // The next line it answers, while poke runs every 200 ms. An answer that does not come
    // ends the interpreter, so that it cannot come late as the answer to the next command.
    QString nextLine(int timeoutMs, const std::function<void()> &poke = {})
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_process.canReadLine() && m_process.state() == QProcess::Running && clock.elapsed() < timeoutMs) {
            if (poke)
                poke();
            m_process.waitForReadyRead(200);
        }
        if (!m_process.canReadLine()) {
            m_process.kill();
            m_process.waitForFinished();
            return QStringLiteral("error: no answer in %1 ms").arg(clock.elapsed());
        }
        return QString::fromLatin1(m_process.readLine()).trimmed();
    }

private:
    QProcess m_process;
};

QByteArray sixteen() { return QByteArray::fromHex("00112233445566778899aabbccddeeff"); }

// candump -L writes "(time) interface frame"; Linux 6.1 adds CANFD_FDF (4) to the flags
// digit of every CAN FD frame, which the device never sets itself.
QString candumpFrame(const QByteArray &line)
{
    QString text = QString::fromLatin1(line).trimmed().section(QLatin1Char(' '), 1);
    const int fdMark = text.indexOf(QLatin1String("##"));
    if (fdMark > 0 && fdMark + 2 < text.size()) {
        const int flags = TestRecords::withoutFdf(text.mid(fdMark + 2, 1).toInt(nullptr, 16));
        text.replace(fdMark + 2, 1, QString::number(flags, 16).toUpper());
    }
    return text;
}

// A program's output until it has printed a line matching the pattern, while `poke` runs
// every 200 ms to give it something to see (a peer that has not bound its socket yet
// misses a frame).
QByteArray outputUntil(QProcess &process, const QRegularExpression &pattern, const std::function<void()> &poke)
{
    QByteArray output;
    const QDateTime deadline = QDateTime::currentDateTime().addSecs(10);
    while (QDateTime::currentDateTime() < deadline) {
        poke();
        process.waitForReadyRead(200);
        output += process.readAllStandardOutput();
        if (pattern.match(QString::fromLatin1(output)).hasMatch())
            break;
    }
    process.kill();
    process.waitForFinished();
    return output + process.readAllStandardOutput();
}

// vcan0, the SJA1000 pair, the USB adapter's two channels.
QVector<TestBus::Bus> peerBuses()
{
    return { TestBus::virtualBus, TestBus::controllerPair, TestBus::usbAdapterPair() };
}

} // namespace

class tst_Peers : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void peerReachesDevice_data();
    void peerReachesDevice();
    void deviceReachesPeer_data();
    void deviceReachesPeer();
    void canbusutilListsPlugin();
    void canbusutilListsDevices_data();
    void canbusutilListsDevices();
    void canbusutilSends_data();
    void canbusutilSends();
    void canbusutilListens_data();
    void canbusutilListens();

private:
    // A column "bus" with a row for vcan0 and one for the SJA1000 pair.
    static void busRows();

    PythonCanPeer m_python;
};

void tst_Peers::initTestCase()
{
    TestBus::initTier();
    if (TestBus::onStandIn())
        TestBus::skipWholeTest("the peers are real programs on a real kernel; the stand-in lives in this process only");
    for (const char *program : { "cansend", "candump" }) {
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(),
                 "can-utils missing: run tools/install-deps");
    }
    QVERIFY2(QFile::exists(canbusutil), qPrintable(canbusutil + QStringLiteral(" missing: run tools/install-deps")));
    const QString failed = m_python.start();
    QVERIFY2(failed.isEmpty(),
             qPrintable(failed + QStringLiteral(" (python-can missing for /usr/bin/python3? run tools/install-deps: python3-can)")));
}

void tst_Peers::busRows()
{
    QTest::addColumn<TestBus::Bus>("bus");
    for (const TestBus::Bus &bus : peerBuses())
        QTest::newRow(bus.label().constData()) << bus;
}

void tst_Peers::peerReachesDevice_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("cansend");
    QTest::addColumn<QCanBusFrame>("expected");
    const QStringList senders = { QStringLiteral("cansend"), QStringLiteral("python-can") };
    for (const TestBus::Bus &bus : peerBuses()) {
        for (const QString &peer : senders) {
            const auto row = [&bus, &peer](const char *name) -> QTestData & {
                return QTest::addRow("%s: %s: %s", bus.label().constData(), qPrintable(peer), name) << bus << peer;
            };
            row("standard") << QStringLiteral("123#DEADBEEF")
                            << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, QByteArray::fromHex("deadbeef"), false);
            row("extended") << QStringLiteral("18DAF110#0211")
                            << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x18DAF110, QByteArray::fromHex("0211"), true);
            row("remote request") << QStringLiteral("7DF#R")
                                  << TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x7DF, QByteArray(), false);
            if (!bus.canFd())
                continue;  // classic frames only, and no remote request with a length (TestBus::Bus)
            row("CAN FD with BRS") << QStringLiteral("123##100112233445566778899AABBCCDDEEFF")
                                   << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, sixteen(), false, true, true);
            row("CAN FD without BRS") << QStringLiteral("1ABCDEF0##0A5")
                                      << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1ABCDEF0, QByteArray(1, '\xA5'), true, true);
            row("CAN FD with ESI") << QStringLiteral("456##2C0FFEE")
                                   << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x456, QByteArray::fromHex("c0ffee"), false, true, false, true);
        }
    }
}

// The peer writes on the bus's near interface, the device listens on its far one.
void tst_Peers::peerReachesDevice()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(QString, peer);
    QFETCH(QString, cansend);
    QFETCH(QCanBusFrame, expected);
    REQUIRE_BUS(bus);

    auto device = TestBus::createDevice(QString::fromLatin1(bus.far));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QVERIFY(device->connectDevice());

    const qint64 sentMs = QDateTime::currentMSecsSinceEpoch();
    if (peer == QLatin1String("python-can")) {
        QCOMPARE(m_python.ask(QStringLiteral("send %1 %2").arg(QLatin1String(bus.near), cansend)), QStringLiteral("sent"));
    } else {
        QCOMPARE(QProcess::execute(QStringLiteral("cansend"), { QString::fromLatin1(bus.near), cansend }), 0);
    }
    const qint64 doneMs = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(QTest::qWaitFor([&] { return device->framesAvailable() > 0; }, 5000));
    const QCanBusFrame frame = device->readFrame();
    QCOMPARE(TestBus::describeFrame(frame), TestBus::describeFrame(expected));
    QCOMPARE(device->framesAvailable(), 0);

    const QCanBusFrame::TimeStamp stamp = frame.timeStamp();
    const qint64 stampMs = stamp.seconds() * 1000 + stamp.microSeconds() / 1000;
    // Between the peer's start and its end (a python program takes a while to start).
    QVERIFY2(stampMs > sentMs - 1000 && stampMs < doneMs + 1000,
             qPrintable(QStringLiteral("%1 ms after start, %2 ms after end").arg(stampMs - sentMs).arg(stampMs - doneMs)));
}

void tst_Peers::deviceReachesPeer_data()
{
    QTest::addColumn<TestBus::Bus>("bus");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QCanBusFrame>("frame");
    QTest::addColumn<QString>("candump");  // what the peer prints after the interface's name, as candump -L
    QCanBusFrame busOff(QCanBusFrame::ErrorFrame);
    busOff.setError(QCanBusFrame::BusOffError);
    busOff.setPayload(QByteArray(8, '\0'));
    const QStringList dumpers = { QStringLiteral("candump"), QStringLiteral("python-can") };
    for (const TestBus::Bus &bus : peerBuses()) {
        for (const QString &peer : dumpers) {
            const auto row = [&bus, &peer](const char *name) -> QTestData & {
                return QTest::addRow("%s: %s: %s", bus.label().constData(), qPrintable(peer), name) << bus << peer;
            };
            row("standard") << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x321, QByteArray::fromHex("c0ffee"), false)
                            << QStringLiteral("321#C0FFEE");
            row("extended") << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x1ABCDE00, QByteArray::fromHex("01020304"), true)
                            << QStringLiteral("1ABCDE00#01020304");
            row("remote request") << TestBus::makeFrame(QCanBusFrame::RemoteRequestFrame, 0x7FF, QByteArray(), false)
                                  << QStringLiteral("7FF#R");
            if (bus.controllers && !bus.usb) {
                // can0's driver sends the error frame's record as a data frame (tst_writing).
                row("error frame, sent as data") << busOff << QStringLiteral("040#0000000000000000");
                continue;
            }
            row("CAN FD, BRS and ESI") << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x123, sixteen(), false, true, true, true)
                                       << QStringLiteral("123##300112233445566778899AABBCCDDEEFF");
            row("CAN FD, no flags") << TestBus::makeFrame(QCanBusFrame::DataFrame, 0x10, QByteArray(12, '\x11'), false, true)
                                    << QStringLiteral("010##0111111111111111111111111");
            // gs_usb sends an error frame's record as it is, and the channel that receives it
            // takes it for its own state: bus-off. Not on the adapter.
            if (!bus.usb)
                row("error frame") << busOff << QStringLiteral("20000040#0000000000000000");
        }
    }
}

// The device writes on the bus's near interface, the peer listens on its far one.
void tst_Peers::deviceReachesPeer()
{
    QFETCH(TestBus::Bus, bus);
    QFETCH(QString, peer);
    QFETCH(QCanBusFrame, frame);
    QFETCH(QString, candump);
    REQUIRE_BUS(bus);

    auto device = TestBus::createDevice(QString::fromLatin1(bus.near));
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, true);
    QVERIFY(device->connectDevice());

    // All frames, error frames too; only the first one that arrives.
    const auto write = [&] { QVERIFY(device->writeFrame(frame)); };
    QByteArray output;
    if (peer == QLatin1String("python-can")) {
        QCOMPARE(m_python.ask(QStringLiteral("dump %1").arg(QLatin1String(bus.far))), QStringLiteral("listening"));
        output = m_python.nextLine(10000, write).toLatin1();
    } else {
        QProcess dumper;
        dumper.start(QStringLiteral("candump"), { QStringLiteral("-L"), QStringLiteral("-n"), QStringLiteral("1"),
                                                  QString::fromLatin1(bus.far) + QStringLiteral(",0:0,#FFFFFFFF") });
        QVERIFY(dumper.waitForStarted());
        output = outputUntil(dumper, QRegularExpression(QStringLiteral("\\n")), write);
    }
    QCOMPARE(candumpFrame(output.split('\n').first()), QString::fromLatin1(bus.far) + QLatin1Char(' ') + candump);
}

// The framework's loader in a program of its own finds this plugin under its key.
void tst_Peers::canbusutilListsPlugin()
{
    QProcess process;
    process.start(canbusutil, { QStringLiteral("-L") });
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitCode(), 0);
    const QStringList plugins = QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char('\n'));
    QVERIFY2(plugins.contains(QStringLiteral("socketcan")), qPrintable(plugins.join(QLatin1Char(' '))));
}

void tst_Peers::canbusutilListsDevices_data()
{
    busRows();
}

// Every interface of the bus is listed; on vcan, vcan0 before vcan1 and not vcan2 (down).
void tst_Peers::canbusutilListsDevices()
{
    QFETCH(TestBus::Bus, bus);
    REQUIRE_BUS(bus);
    QProcess process;
    process.start(canbusutil, { QStringLiteral("-d"), QStringLiteral("socketcan") });
    QVERIFY(process.waitForFinished(20000));
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    QCOMPARE(process.exitCode(), 0);
    if (bus.controllers) {
        // By whole words: "can0" is in "vcan0" too.
        const auto position = [&output](const char *interface) {
            const QRegularExpressionMatch match =
                    QRegularExpression(QStringLiteral("\\b%1\\b").arg(QLatin1String(interface))).match(output);
            return match.hasMatch() ? match.capturedStart() : -1;
        };
        QVERIFY2(position(bus.near) >= 0 && position(bus.far) >= 0, qPrintable(output));
        QVERIFY2(position(bus.near) < position(bus.far), qPrintable(output));
        return;
    }
    QVERIFY2(output.contains(QLatin1String("vcan0")) && output.contains(QLatin1String("vcan1")), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("vcan2")), qPrintable(output));
    QVERIFY2(output.indexOf(QLatin1String("vcan0")) < output.indexOf(QLatin1String("vcan1")), qPrintable(output));
}

void tst_Peers::canbusutilSends_data()
{
    busRows();
}

void tst_Peers::canbusutilSends()
{
    QFETCH(TestBus::Bus, bus);
    REQUIRE_BUS(bus);
    QProcess dumper;
    dumper.start(QStringLiteral("candump"), { QStringLiteral("-L"), QStringLiteral("-n"), QStringLiteral("1"),
                                              QString::fromLatin1(bus.far) });
    QVERIFY(dumper.waitForStarted());
    const QByteArray output = outputUntil(dumper, QRegularExpression(QStringLiteral("\\n")), [&bus] {
        QCOMPARE(QProcess::execute(canbusutil, { QStringLiteral("socketcan"), QString::fromLatin1(bus.near),
                                                 QStringLiteral("123#DEADBEEF") }), 0);
    });
    QCOMPARE(candumpFrame(output.split('\n').first()), QString::fromLatin1(bus.far) + QStringLiteral(" 123#DEADBEEF"));
}

void tst_Peers::canbusutilListens_data()
{
    busRows();
}

void tst_Peers::canbusutilListens()
{
    QFETCH(TestBus::Bus, bus);
    REQUIRE_BUS(bus);
    QProcess listener;
    listener.start(canbusutil, { QStringLiteral("-l"), QStringLiteral("socketcan"), QString::fromLatin1(bus.far) });
    QVERIFY(listener.waitForStarted());
    // canbusutil 5.15 writes the identifier, length and payload, without the interface name.
    const QRegularExpression line(QStringLiteral("^\\s*(%1)?\\s+123\\s+\\[4\\]\\s+DE AD BE EF\\s*$").arg(QLatin1String(bus.far)),
                                  QRegularExpression::MultilineOption);
    const QByteArray output = outputUntil(listener, line, [&bus] {
        QProcess::execute(QStringLiteral("cansend"), { QString::fromLatin1(bus.near), QStringLiteral("123#DEADBEEF") });
    });
    QVERIFY2(line.match(QString::fromLatin1(output)).hasMatch(), output.constData());
}

QTEST_GUILESS_MAIN(tst_Peers)
#include "tst_peers.moc"
