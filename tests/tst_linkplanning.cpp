// SPDX-License-Identifier: MIT
// What a change of a CAN controller's link sends, or why it is refused, from what the
// application asks and the link as the kernel reported it: no socket, no kernel. Each row is
// a request and a link; the result is written as `ip link set DEV type can ...` would be told
// the change, or the refusal's text.

#include "linkplanning.h"
#include "ratecalculation.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qstringlist.h>
#include <QtTest/qtest.h>

#include <linux/can/netlink.h>

#include <cerrno>

namespace {

// Passed as the interface name to the planning functions, while the helpers below write can0 out
// in their texts; a change here means changing those literals and the one in the fixed-list row
// too.
const QString name = QStringLiteral("can0");

// A controller of each kind the plugin meets, up, as the kernel reports it.
enum Controller { Sja1000, Slcan, CanFd };

// Returns a fresh link by value, so a data function can alter its copy for one row without
// touching the others. What a kind does not set stays unreported, which the planning code must
// tell apart from a value of zero: Slcan has no timing limits, CanFd no sample points.
LinkInfo controller(Controller kind)
{
    LinkInfo link;
    link.ifindex = 5;
    link.up = true;
    link.name = name.toLatin1();
    link.kind = "can";
    link.canState = CAN_STATE_ERROR_ACTIVE;
    link.can.bitRate = 500000;
    // The first argument selects the mode bits to state and the second gives their values, so this
    // states every mode as off. The CanFd case below repeats the call to turn its one mode on.
    link.can.setControlModes(~0u, 0);
    // A restart delay of 0 is the state in which automatic restart is off; the restarting link of
    // controllerModes_data() differs from this one in nothing else.
    link.can.restartMs = 0;
    switch (kind) {
    case Sja1000:
        // drivers/net/can/sja1000: its limits, an 8 MHz clock (Kvaser PCI), its modes; at the
        // kernel's own sample point for 500 kbit/s.
        link.can.samplePoint = 875;
        // The fields go by position: name, tseg1 from 1 to 16, tseg2 from 1 to 8, the largest sjw,
        // then the prescaler's least, greatest and step. A bit is one quantum plus tseg1 plus
        // tseg2, so it has 3 to 25 quanta. With the 8 MHz clock that gives 8000000 / 3 = 2666666
        // bit/s at most and 8000000 / (25 * 64) = 5000 bit/s at least, the bounds several rows
        // rest on.
        link.timingLimits = can_bittiming_const { "sja1000", 1, 16, 1, 8, 4, 1, 64, 1 };
        link.clockHz = 8000000;
        link.supportedControlModes = CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_LISTENONLY | CAN_CTRLMODE_3_SAMPLES
                | CAN_CTRLMODE_ONE_SHOT | CAN_CTRLMODE_BERR_REPORTING | CAN_CTRLMODE_PRESUME_ACK;
        break;
    case Slcan:
        // No timing limits and no clock go with this list, so a rate is checked by looking it up
        // here: 250000 is taken and 300000 refused, with no tolerance between the entries.
        link.fixedBitRates = { 10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000 };
        // Listen-only is the one mode offered, which makes this the link for the rows that ask for
        // loopback or one-shot and expect a refusal.
        link.supportedControlModes = CAN_CTRLMODE_LISTENONLY;
        break;
    case CanFd:
        // A CAN FD controller with a 40 MHz clock and a switchable 120 ohm termination, in
        // CAN FD mode at 500 kbit/s and 2 Mbit/s.
        link.timingLimits = can_bittiming_const { "canfd", 2, 256, 1, 128, 128, 1, 256, 1 };
        // The data phase has limits of its own. Its shortest bit is 3 quanta as well, hence
        // 40000000 / 3 = 13333333 bit/s as the fastest data rate, and its earliest sample point is
        // 2 of 18 quanta, about 11 %, which puts a point of 3 % out of reach.
        link.dataTimingLimits = can_bittiming_const { "canfd", 1, 32, 1, 16, 16, 1, 256, 1 };
        link.clockHz = 40000000;
        link.supportedControlModes = CAN_CTRLMODE_LOOPBACK | CAN_CTRLMODE_LISTENONLY | CAN_CTRLMODE_ONE_SHOT
                | CAN_CTRLMODE_FD | CAN_CTRLMODE_BERR_REPORTING;
        link.can.setControlModes(~0u, CAN_CTRLMODE_FD);
        link.can.dataBitRate = 2000000;
        // Termination is reported and off, unlike on the SJA1000 link, which reports none. The
        // values on the next line are what the plan picks from, so turning it on yields 120.
        link.can.termination = 0;
        link.terminationValues = { 0, 120 };
        break;
    }
    return link;
}

// A change as `ip link set DEV type can` takes it; "none" for nothing to send.
QString changeText(const CanParameters &change)
{
    // The words come out in a fixed order: nominal rate and point, data rate and point, modes in
    // the order of the table, termination, restart delay. Expected strings must be written in that
    // order, whatever order the plan set the fields in.
    QStringList words;
    // Sample points are held in tenths of a percent and ip takes a fraction, so 875 becomes 0.875.
    // Three decimals keep trailing zeros: 750 is written 0.750.
    const auto point = [](quint32 tenths) { return QString::number(tenths / 1000.0, 'f', 3); };
    // Here and below the test is whether the optional holds a value, not whether that value is
    // nonzero. A plan that leaves a field alone must leave it unset.
    if (change.bitRate)
        words << QStringLiteral("bitrate %1").arg(*change.bitRate);
    if (change.samplePoint)
        words << QStringLiteral("sample-point %1").arg(point(*change.samplePoint));
    if (change.dataBitRate)
        words << QStringLiteral("dbitrate %1").arg(*change.dataBitRate);
    if (change.dataSamplePoint)
        words << QStringLiteral("dsample-point %1").arg(point(*change.dataSamplePoint));
    // The order of this table is the order of the words. A mode missing from it is not written, so
    // a change that touched just triple sampling, for example, would read as none; add a mode here
    // before testing a plan that may set it.
    const struct
    {
        quint32 mode;
        const char *word;
    } modes[] = { { CAN_CTRLMODE_FD, "fd" },
                  { CAN_CTRLMODE_LISTENONLY, "listen-only" },
                  { CAN_CTRLMODE_LOOPBACK, "loopback" },
                  { CAN_CTRLMODE_ONE_SHOT, "one-shot" } };
    for (const auto &mode : modes) {
        // The mask says which modes the change speaks of and the flags say how each is set. A mode
        // outside the mask is left as it is on the link, so it must not appear as off.
        if (change.controlModeMask & mode.mode)
            words << QStringLiteral("%1 %2").arg(QLatin1String(mode.word),
                                                 QLatin1String(change.controlModeFlags & mode.mode ? "on" : "off"));
    }
    // A termination of 0 is a real request, to switch the resistor off, and is written as such.
    // The same holds for the restart delay below, where 0 turns automatic restart off.
    if (change.termination)
        words << QStringLiteral("termination %1").arg(*change.termination);
    if (change.restartMs)
        words << QStringLiteral("restart-ms %1").arg(*change.restartMs);
    return words.isEmpty() ? QStringLiteral("none") : words.join(QLatin1Char(' '));
}

// Folds both outcomes of a plan into one string, so a data table needs a single expected column.
// For a refused plan the change it may carry is not shown; ratesTaken() therefore compares the two
// parts itself.
QString result(const LinkPlan &plan)
{
    return plan.refused() ? plan.refusal : changeText(plan.change);
}

QString rateTooFar(bool dataPhase, quint32 asked, quint32 running)
{
    // The chained calls fill the lowest place marker left, so their order is the order of the
    // numbers in the text. The percent sign of 5% is followed by a space and is not taken for a
    // marker. The rates stay quint32 throughout, which lets 4294967295 print as it is.
    return QStringLiteral("Cannot set %1bit rate %2: the controller of can0 cannot run within 5% of it (it would run at %3).")
            .arg(QLatin1String(dataPhase ? "data " : ""))
            .arg(asked)
            .arg(running);
}

// %1 the point asked, %2 the rate, %3 the point the controller would sample at (none: none).
QString pointTooFar(bool dataPhase, const char *asked, quint32 rate, const char *running = nullptr)
{
    // The phase and the point go in with one call and the rate with a second. The point brings a
    // percent sign of its own, as in 87.0%, but a colon follows it in the text, so the second call
    // still finds %3 as its marker.
    const QString text = QStringLiteral("Cannot set %1sample point %2: the controller of can0 cannot sample within 5% of it at "
                                        "%3 bit/s")
                                 .arg(QLatin1String(dataPhase ? "data " : ""), QLatin1String(asked))
                                 .arg(rate);
    // Without a running point the sentence just ends, for the case where no timing can be had at
    // all. The last marker is filled in its own literal before the two are joined, so the percent
    // signs already in the text are not scanned again.
    return running ? text + QStringLiteral(" (it would sample at %1).").arg(QLatin1String(running)) : text + QLatin1Char('.');
}

QString unsupported(const char *mode)
{
    // Callers pass the wording of the mode as the message names it, such as bus termination or
    // automatic restart from bus-off, not the name of the constant.
    return QStringLiteral("Cannot set controller modes: can0 does not support %1.").arg(QLatin1String(mode));
}

} // namespace

// Needed to carry the two types in test data columns, which go through Qt's metatype system. The
// declarations have to stand outside the unnamed namespace and ahead of the first addColumn() that
// uses them.
Q_DECLARE_METATYPE(LinkInfo)
Q_DECLARE_METATYPE(LinkSettings)

class tst_LinkPlanning : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs a slot ending in _data first, to fill the table for the slot of the same name
    // without the ending, then calls that slot once for each row. Renaming one of a pair without
    // the other leaves the test without its data.
    void bitRate_data();
    void bitRate();
    void kernelTiming_data();
    void kernelTiming();
    void samplePoint_data();
    void samplePoint();
    void samplePointValue_data();
    void samplePointValue();
    void controllerModes_data();
    void controllerModes();
    void modesWithoutController_data();
    void modesWithoutController();
    void ratesTaken_data();
    void ratesTaken();
    void modesPutBack_data();
    void modesPutBack();
};

void tst_LinkPlanning::bitRate_data()
{
    // Rows must stream their values in the order of these columns and with exactly these types.
    // That is why the numbers below carry a u: a plain 500000 is an int and does not fit a quint32
    // column.
    QTest::addColumn<LinkInfo>("link");
    QTest::addColumn<bool>("dataPhase");
    QTest::addColumn<quint32>("asked");
    QTest::addColumn<quint32>("applicationBitRate");      // 0: none set
    QTest::addColumn<quint32>("applicationDataBitRate");  // 0: none set
    QTest::addColumn<QString>("expected");

    LinkInfo down = controller(Sja1000);
    down.up = false;
    // 296296 is what 8 MHz makes of 300000: 9 quanta with a prescaler of 3 divide the clock by 27.
    // The rounded rate is what the kernel then reports back.
    LinkInfo rounded = controller(Sja1000);
    rounded.can.bitRate = 296296;
    LinkInfo unreported = controller(Sja1000);
    unreported.timingLimits.reset();
    // A controller able to do CAN FD that now runs in classic mode: the mode bit is cleared
    // without touching the others, and no data rate is reported.
    LinkInfo classic = controller(CanFd);
    classic.can.setControlModes(CAN_CTRLMODE_FD, 0);
    classic.can.dataBitRate.reset();
    LinkInfo noModes = controller(Sja1000);
    noModes.supportedControlModes.reset();

    QTest::newRow("its own rate") << controller(Sja1000) << false << 500000u << 0u << 0u << QStringLiteral("none");
    QTest::newRow("another rate") << controller(Sja1000) << false << 250000u << 0u << 0u
                                  << QStringLiteral("bitrate 250000");
    // The rate matches, yet it is sent: a rate reported on a link that is down does not count as
    // running. The sample point test has the same row for a point.
    QTest::newRow("its own rate, link down") << down << false << 500000u << 0u << 0u << QStringLiteral("bitrate 500000");
    // The comparison is between the running rate and the one computed for the request, not the
    // request itself. Comparing 300000 with 296296 directly would plan a needless change each time
    // the application repeats its setting.
    QTest::newRow("a rate the kernel rounds to the one it runs") << rounded << false << 300000u << 0u << 0u
                                                                 << QStringLiteral("none");
    QTest::newRow("a rate the kernel rounds, another running") << controller(Sja1000) << false << 300000u << 0u << 0u
                                                               << QStringLiteral("bitrate 300000");
    // The largest quint32 is also a check that the arithmetic does not wrap around. The rate named
    // is the fastest the limits allow, a bit of 3 quanta.
    QTest::newRow("beyond its clock") << controller(Sja1000) << false << 4294967295u << 0u << 0u
                                      << rateTooFar(false, 4294967295u, 2666666);
    // The kernel's tolerance: 50 tenths of a percent, the tenths truncated.
    QTest::newRow("5.00 % off: taken") << controller(Sja1000) << false << 1052632u << 0u << 0u
                                       << QStringLiteral("bitrate 1052632");
    // The nearest rate is 1000000, with 8 quanta. The error is 53000 / 1053000, or 50.3 tenths of
    // a percent, which truncates to 50 and still passes; rounding up or comparing fractions would
    // refuse a rate the kernel takes.
    QTest::newRow("5.03 % off: taken") << controller(Sja1000) << false << 1053000u << 0u << 0u
                                       << QStringLiteral("bitrate 1053000");
    // Here the nearest rate lies above the one asked: 9 quanta give 888888, off by 42328, exactly
    // 5 % of 846560. The error must be taken as an absolute difference, or an unsigned subtraction
    // would wrap.
    QTest::newRow("5.00 % off, below: taken") << controller(Sja1000) << false << 846560u << 0u << 0u
                                              << QStringLiteral("bitrate 846560");
    // 10 quanta give 800000, off by 43000, which is 51 tenths of a percent and one too many. The
    // next faster rate, 888888, is further away, so the refusal names 800000.
    QTest::newRow("5.10 % off: refused") << controller(Sja1000) << false << 843000u << 0u << 0u
                                         << rateTooFar(false, 843000, 800000);
    // Even the longest bit, 25 quanta, would need a prescaler of about 259 where 64 is the
    // greatest. No timing comes out at all, so the refusal has no running rate to name.
    QTest::newRow("below its slowest") << controller(Sja1000) << false << 1234u << 0u << 0u
                                       << QStringLiteral("Cannot set bit rate 1234: the controller of can0 cannot run within 5% of it.");
    // The same 1234 as above passes when there are no limits to check it against. Unknown limits
    // must not turn into a refusal.
    QTest::newRow("limits unreported: the kernel decides") << unreported << false << 1234u << 0u << 0u
                                                           << QStringLiteral("bitrate 1234");
    // The reported modes lack CAN FD, so the answer is the system's own text for an unsupported
    // operation. qt_error_string() is called here too, because that text depends on the platform
    // and its language.
    QTest::newRow("a data rate on a classic controller") << controller(Sja1000) << true << 2000000u << 0u << 0u
                                                         << qt_error_string(EOPNOTSUPP);
    // Modes that are not reported are unknown, not absent. The data rate is passed on together
    // with the running bit rate and CAN FD turned on.
    QTest::newRow("a data rate, modes unreported") << noModes << true << 2000000u << 0u << 0u
                                                   << QStringLiteral("bitrate 500000 dbitrate 2000000 fd on");
    QTest::newRow("a listed rate") << controller(Slcan) << false << 250000u << 0u << 0u << QStringLiteral("bitrate 250000");
    QTest::newRow("a rate not listed") << controller(Slcan) << false << 300000u << 0u << 0u << qt_error_string(EINVAL);
    // In CAN FD mode a change of either rate states both rates and the mode. The phase that was
    // not asked for takes the running value, here 2000000, unless the application set one.
    QTest::newRow("CAN FD: the bit rate with its data rate") << controller(CanFd) << false << 250000u << 0u << 0u
                                                             << QStringLiteral("bitrate 250000 dbitrate 2000000 fd on");
    // The application's data rate of 4000000 wins over the 2000000 the link runs at, so setting
    // the two keys one after the other ends with both in force.
    QTest::newRow("CAN FD: the bit rate with the application's data rate")
            << controller(CanFd) << false << 250000u << 0u << 4000000u
            << QStringLiteral("bitrate 250000 dbitrate 4000000 fd on");
    QTest::newRow("CAN FD: its own rates") << controller(CanFd) << true << 2000000u << 0u << 0u << QStringLiteral("none");
    QTest::newRow("CAN FD: a data rate with its bit rate") << controller(CanFd) << true << 1000000u << 0u << 0u
                                                           << QStringLiteral("bitrate 500000 dbitrate 1000000 fd on");
    QTest::newRow("CAN FD: a data rate with the application's bit rate")
            << controller(CanFd) << true << 1000000u << 250000u << 0u
            << QStringLiteral("bitrate 250000 dbitrate 1000000 fd on");
    // The data rate equals the one the CAN FD link had, but this link reports none and has the
    // mode off, so there is something to send.
    QTest::newRow("CAN FD: its own data rate, classic now") << classic << true << 2000000u << 0u << 0u
                                                            << QStringLiteral("bitrate 500000 dbitrate 2000000 fd on");
    // The data phase may not be slower than the nominal one: 250000 against the running 500000.
    // The next row breaks the same rule from the other side, with 4000000 as nominal rate over
    // 2000000.
    QTest::newRow("CAN FD: a data rate below the bit rate") << controller(CanFd) << true << 250000u << 0u << 0u
                                                            << qt_error_string(EINVAL);
    QTest::newRow("CAN FD: a bit rate above the data rate") << controller(CanFd) << false << 4000000u << 0u << 0u
                                                            << qt_error_string(EINVAL);
    // At least three time quanta a bit: 40 MHz makes 13333333 bit/s at most.
    QTest::newRow("CAN FD: a data rate beyond its clock") << controller(CanFd) << true << 30000000u << 0u << 0u
                                                          << rateTooFar(true, 30000000u, 13333333);
}

void tst_LinkPlanning::bitRate()
{
    QFETCH(LinkInfo, link);
    QFETCH(bool, dataPhase);
    QFETCH(quint32, asked);
    QFETCH(quint32, applicationBitRate);
    QFETCH(quint32, applicationDataBitRate);
    QFETCH(QString, expected);
    LinkSettings settings;
    // A 0 in the table leaves the optional unset. Storing it would tell the planning code that the
    // application asked for a rate of 0.
    if (applicationBitRate != 0)
        settings.bitRate = applicationBitRate;
    if (applicationDataBitRate != 0)
        settings.dataBitRate = applicationDataBitRate;
    const LinkPlan plan = planBitRate(dataPhase, asked, settings, link, name);
    QCOMPARE(result(plan), expected);
    // Holds for each row, also those whose text ends in fd on: turning on CAN FD for a data rate
    // is not counted among the controller modes the application changes.
    QCOMPARE(plan.changedModes, 0u);
}

// The timing the kernel computes for a rate and a sample point asked (can_calc_bittiming(),
// Linux 6.1 and 6.12), as checked in the guest with ip on the SJA1000 (8 MHz): the rate it runs
// at and the point it samples at, the nearest of its time quanta not beyond the one asked; 0
// where no timing comes near the rate with a point at or below the one asked.
void tst_LinkPlanning::kernelTiming_data()
{
    // Rates and points in the result are truncated whole numbers. At 300000 bit/s a bit has 9
    // quanta, and sampling after 7 of them is 777 tenths of a percent, not 778. A point of 10 %
    // gives 0 and 0: with tseg1 at least 1 and tseg2 at most 8, the earliest point this controller
    // can have is 2 of 10 quanta, 20 %.
    QTest::addColumn<quint32>("rate");
    QTest::addColumn<quint32>("point");     // 0: the kernel's choice
    QTest::addColumn<quint32>("running");
    QTest::addColumn<quint32>("sampling");
    const struct {
        quint32 rate, point, running, sampling;
    } rows[] = {
        // The CiA's points: 87.5 % up to 500 kbit/s, 80 % up to 800 kbit/s, 75 % above.
        { 500000, 0, 500000, 875 },   { 800000, 0, 800000, 800 },   { 1000000, 0, 1000000, 750 },
        { 10000, 0, 10000, 875 },     { 333333, 0, 333333, 875 },   { 300000, 0, 296296, 777 },
        // Asked: 16 time quanta of 125 ns at 500 kbit/s, the nearest sixteenth not above.
        { 500000, 875, 500000, 875 }, { 500000, 750, 500000, 750 }, { 500000, 800, 500000, 750 },
        { 500000, 870, 500000, 812 }, { 500000, 950, 500000, 937 }, { 500000, 999, 500000, 937 },
        { 500000, 500, 500000, 500 }, { 500000, 100, 0, 0 },        { 1000000, 950, 1000000, 875 },
        { 250000, 750, 250000, 750 }, { 300000, 750, 296296, 666 }, { 125000, 600, 125000, 562 },
    };
    for (const auto &row : rows) {
        // The row's name is made from its rate and point, so a pair should stand in the table once
        // for a failure to point to a single row.
        QTest::addRow("%u at %u", row.rate, row.point) << row.rate << row.point << row.running << row.sampling;
    }
}

void tst_LinkPlanning::kernelTiming()
{
    QFETCH(quint32, rate);
    QFETCH(quint32, point);
    QFETCH(quint32, running);
    QFETCH(quint32, sampling);
    const LinkInfo link = controller(Sja1000);
    // The limits can be dereferenced without a check because the SJA1000 link sets them. Using
    // another kind here would need one, as Slcan has none.
    const ComputedTiming timing = computedTiming(rate, point, *link.timingLimits, link.clockHz);
    QCOMPARE(timing.bitRate, running);
    QCOMPARE(timing.samplePoint, sampling);
    // computedBitRate() takes no point, so it can be compared just where the kernel chooses the
    // point. There both functions have to give the same rate.
    if (point == 0)
        QCOMPARE(computedBitRate(rate, *link.timingLimits, link.clockHz), running);
}

// SamplePointKey and DataSamplePointKey, and the bit rates with the sample points the
// application set: what goes with the rate of the phase, or why it is refused before the link
// goes down. The SJA1000 runs 500 kbit/s at 87.5 %, the CAN FD controller 500 kbit/s and 2 Mbit/s.
void tst_LinkPlanning::samplePoint_data()
{
    QTest::addColumn<LinkInfo>("link");
    // samplePoint() reads this text by its start and its end: data at the start selects the data
    // phase, point at the end selects planSamplePoint(). A misspelt key would quietly run as a
    // nominal bit rate.
    QTest::addColumn<QString>("key");          // "rate", "data rate", "point", "data point"
    QTest::addColumn<quint32>("asked");
    QTest::addColumn<LinkSettings>("settings");  // the application's other keys
    QTest::addColumn<QString>("expected");

    // The arguments are bit rate, data bit rate, point and data point, where 0 leaves the key
    // unset. All four are plain numbers, so a swapped pair compiles and shows up as a wrong plan.
    const auto settings = [](quint32 bitRate, quint32 dataBitRate, quint32 point, quint32 dataPoint) {
        LinkSettings set;
        if (bitRate != 0)
            set.bitRate = bitRate;
        if (dataBitRate != 0)
            set.dataBitRate = dataBitRate;
        if (point != 0)
            set.samplePoint = point;
        if (dataPoint != 0)
            set.dataSamplePoint = dataPoint;
        return set;
    };
    const LinkSettings none;
    LinkInfo down = controller(Sja1000);
    down.up = false;
    LinkInfo at75 = controller(Sja1000);
    at75.can.samplePoint = 750;
    // The state after ip was asked for 87 % and the kernel settled on 13 of 16 quanta, 81.2 %.
    LinkInfo at812 = controller(Sja1000);
    at812.can.samplePoint = 812;
    LinkInfo unreported = controller(Sja1000);
    unreported.timingLimits.reset();
    // This CAN FD link also reports a point for each phase, which controller() leaves out. The
    // rows below show that a reported point is not repeated in a change; a point goes along when
    // the application set it or asks for it now.
    LinkInfo fd = controller(CanFd);
    fd.can.samplePoint = 875;
    fd.can.dataSamplePoint = 750;
    LinkInfo classic = controller(CanFd);
    classic.can.setControlModes(CAN_CTRLMODE_FD, 0);
    classic.can.dataBitRate.reset();
    const QString rate = QStringLiteral("rate");
    const QString dataRate = QStringLiteral("data rate");
    const QString point = QStringLiteral("point");
    const QString dataPoint = QStringLiteral("data point");

    QTest::newRow("its own point") << controller(Sja1000) << point << 875u << none << QStringLiteral("none");
    // The kernel takes a point together with a rate, so the running 500000 is stated again even
    // though only the point changes.
    QTest::newRow("75 %") << controller(Sja1000) << point << 750u << none
                          << QStringLiteral("bitrate 500000 sample-point 0.750");
    QTest::newRow("50 %") << controller(Sja1000) << point << 500u << none
                          << QStringLiteral("bitrate 500000 sample-point 0.500");
    // 93.7 % for 95 %: 1.3 % off, within the rates' tolerance; 93.7 % for 99.9 %: 6.2 % off.
    QTest::newRow("95 %, 93.7 % taken") << controller(Sja1000) << point << 950u << none
                                        << QStringLiteral("bitrate 500000 sample-point 0.950");
    QTest::newRow("99.9 %, 93.7 % refused") << controller(Sja1000) << point << 999u << none
                                            << pointTooFar(false, "99.9%", 500000, "93.7%");
    // With 16 quanta the choice is 12 or 13 of them. 81.2 % would be closer to 80 %, but it lies
    // above the point asked and is passed over; 75 % is off by 50 / 800, 62 tenths of a percent
    // against the 50 allowed.
    QTest::newRow("80 %, 75 % refused") << controller(Sja1000) << point << 800u << none
                                        << pointTooFar(false, "80.0%", 500000, "75.0%");
    // The same rule costs more here: 87.5 % is half a percent away but above, so 81.2 % is the
    // candidate, 58 / 870 or 66 tenths of a percent off.
    QTest::newRow("87 %, 81.2 % refused") << controller(Sja1000) << point << 870u << none
                                          << pointTooFar(false, "87.0%", 500000, "81.2%");
    QTest::newRow("10 %, out of reach") << controller(Sja1000) << point << 100u << none
                                        << pointTooFar(false, "10.0%", 500000);
    // The link already samples where the kernel would put it for 87 %, and the request is still
    // refused. Being within the tolerance is required first; that nothing would change does not
    // make up for it.
    QTest::newRow("87 % where ip made it 81.2 %: refused") << at812 << point << 870u << none
                                                           << pointTooFar(false, "87.0%", 500000, "81.2%");
    QTest::newRow("75 % where it samples at 75 %") << at75 << point << 750u << none << QStringLiteral("none");
    QTest::newRow("its own point, link down") << down << point << 875u << none
                                              << QStringLiteral("bitrate 500000 sample-point 0.875");
    // The rate sent is the application's 250000 and not the running 500000, and the point is
    // checked at that rate: 32 clock periods a bit, as 16 quanta of two, give 12 / 16 exactly.
    QTest::newRow("with the application's rate") << controller(Sja1000) << point << 750u << settings(250000, 0, 0, 0)
                                                 << QStringLiteral("bitrate 250000 sample-point 0.750");
    // 296296 bit/s at 66.6 %, 11.2 % off.
    QTest::newRow("with the application's rounded rate, refused")
            << controller(Sja1000) << point << 750u << settings(300000, 0, 0, 0) << pointTooFar(false, "75.0%", 300000, "66.6%");
    QTest::newRow("limits unreported: the kernel decides") << unreported << point << 700u << none
                                                           << QStringLiteral("bitrate 500000 sample-point 0.700");
    // No limits are needed to see that the reported point is the one asked, so unlike the row
    // above there is nothing to send.
    QTest::newRow("limits unreported, sampling there") << unreported << point << 875u << none << QStringLiteral("none");
    // A driver with a fixed list has no timing to place a point in, so this refusal has its own
    // text and does not name a point it would sample at.
    QTest::newRow("a fixed list of rates") << controller(Slcan) << point << 750u << none
                                           << QStringLiteral("Cannot set sample point 75.0%: the driver of can0 takes its bit "
                                                             "rates from a fixed list, without a sample point.");
    QTest::newRow("data phase on a classic controller") << controller(Sja1000) << dataPoint << 750u << none
                                                        << qt_error_string(EOPNOTSUPP);

    // A rate goes with the application's point of its phase, which must be had there too.
    QTest::newRow("a rate with the application's point") << controller(Sja1000) << rate << 250000u
                                                          << settings(0, 0, 750, 0)
                                                          << QStringLiteral("bitrate 250000 sample-point 0.750");
    QTest::newRow("its own rate, the application's point sampling")
            << controller(Sja1000) << rate << 500000u << settings(0, 0, 875, 0) << QStringLiteral("none");
    // A matching rate is not enough to skip the change when the application has set a point the
    // link does not sample at. The next row is the opposite: a point nobody asked for is no reason
    // to take the link down.
    QTest::newRow("its own rate, the application's point not sampling")
            << controller(Sja1000) << rate << 500000u << settings(0, 0, 750, 0)
            << QStringLiteral("bitrate 500000 sample-point 0.750");
    QTest::newRow("its own rate, another point sampling, none asked")
            << at75 << rate << 500000u << none << QStringLiteral("none");
    // At 1 Mbit/s a bit has 8 quanta and the latest point is 7 / 8. That is 75 / 950 off, about 79
    // tenths of a percent, so a rate the controller can run exactly is refused for the sake of the
    // point.
    QTest::newRow("a rate where the application's point is not had")
            << controller(Sja1000) << rate << 1000000u << settings(0, 0, 950, 0) << pointTooFar(false, "95.0%", 1000000, "87.5%");
    // Both the rate and the point are beyond reach here. The rate is judged first, so its refusal
    // is the one the user sees.
    QTest::newRow("a rate beyond the clock, the application's point beside it")
            << controller(Sja1000) << rate << 4294967295u << settings(0, 0, 750, 0) << rateTooFar(false, 4294967295u, 2666666);

    // CAN FD: each phase with its own point.
    QTest::newRow("CAN FD: its own data point") << fd << dataPoint << 750u << none << QStringLiteral("none");
    QTest::newRow("CAN FD: a data point") << fd << dataPoint << 800u << none
                                          << QStringLiteral("bitrate 500000 dbitrate 2000000 dsample-point 0.800 fd on");
    // The change states the application's nominal 75 %, not the 87.5 % the link reports, since a
    // setting of the application goes before the running value.
    QTest::newRow("CAN FD: a data point with the application's nominal one")
            << fd << dataPoint << 800u << settings(0, 0, 750, 0)
            << QStringLiteral("bitrate 500000 sample-point 0.750 dbitrate 2000000 dsample-point 0.800 fd on");
    // A nominal change in CAN FD mode carries the application's data point too. Leaving it out
    // would let the kernel choose a new one for the data phase.
    QTest::newRow("CAN FD: a nominal point keeps the data phase") << fd << point << 750u << settings(0, 0, 0, 800)
            << QStringLiteral("bitrate 500000 sample-point 0.750 dbitrate 2000000 dsample-point 0.800 fd on");
    QTest::newRow("CAN FD: a data point out of reach") << fd << dataPoint << 30u << none << pointTooFar(true, "3.0%", 2000000);
    QTest::newRow("CAN FD: a data rate with the application's data point")
            << fd << dataRate << 4000000u << settings(0, 0, 0, 700)
            << QStringLiteral("bitrate 500000 dbitrate 4000000 dsample-point 0.700 fd on");
    // A data point needs a data rate to go with. Neither the link nor the application has one
    // here, so the request is invalid, though the controller itself could do it; the next row
    // supplies the rate and passes.
    QTest::newRow("CAN FD mode off, no data rate") << classic << dataPoint << 750u << none << qt_error_string(EINVAL);
    QTest::newRow("CAN FD mode off, the application's data rate")
            << classic << dataPoint << 700u << settings(0, 4000000, 0, 0)
            << QStringLiteral("bitrate 500000 dbitrate 4000000 dsample-point 0.700 fd on");
    // 10 time quanta at 4 Mbit/s: 70 % for 75 %.
    QTest::newRow("CAN FD mode off, the application's data rate, the point not had")
            << classic << dataPoint << 750u << settings(0, 4000000, 0, 0) << pointTooFar(true, "75.0%", 4000000, "70.0%");
}

void tst_LinkPlanning::samplePoint()
{
    QFETCH(LinkInfo, link);
    QFETCH(QString, key);
    QFETCH(quint32, asked);
    QFETCH(LinkSettings, settings);
    QFETCH(QString, expected);
    const bool dataPhase = key.startsWith(QLatin1String("data"));
    // Both planners take the same arguments, so one table covers a point asked beside the
    // application's rate and a rate asked beside its point. Each order of setting the two keys has
    // to lead to the same checks.
    const LinkPlan plan = key.endsWith(QLatin1String("point")) ? planSamplePoint(dataPhase, asked, settings, link, name)
                                                                 : planBitRate(dataPhase, asked, settings, link, name);
    QCOMPARE(result(plan), expected);
}

// The forms a sample point takes, in tenths of a percent: empty for a value refused.
void tst_LinkPlanning::samplePointValue_data()
{
    QTest::addColumn<QVariant>("value");
    // 0 can stand for a refusal because it is not a valid point: the rows accept 1 to 999, and 0
    // and 1000 themselves are refused.
    QTest::addColumn<int>("expected");  // 0: refused
    QTest::newRow("875") << QVariant(875) << 875;
    QTest::newRow("875u") << QVariant(875u) << 875;
    // JSON numbers arrive as doubles, so a whole double of 1 or more counts as tenths of a
    // percent, like an integer. Just values between 0 and 1 are read as fractions.
    QTest::newRow("875 of JSON") << QVariant(875.0) << 875;
    QTest::newRow("875 as text") << QVariant(QStringLiteral("875")) << 875;
    QTest::newRow("0.875") << QVariant(0.875) << 875;
    QTest::newRow("0.875 as a float") << QVariant(0.875f) << 875;
    // 0.87 has no exact binary form, so the product with 1000 has to be rounded. Truncating could
    // give 869 for some fractions of this sort.
    QTest::newRow("0.87, its tenth of a percent") << QVariant(0.87) << 870;
    QTest::newRow("0.8755, rounded") << QVariant(0.8755) << 876;
    // The range is checked after rounding: 0.4 tenths becomes 0 and falls out below. The next row
    // falls out above, as 999.6 becomes 1000.
    QTest::newRow("0.0004, below a tenth of a percent") << QVariant(0.0004) << 0;
    QTest::newRow("0.9996, rounded to 100 %") << QVariant(0.9996) << 0;
    QTest::newRow("1 as a tenth of a percent") << QVariant(1) << 1;
    QTest::newRow("999") << QVariant(999) << 999;
    QTest::newRow("0") << QVariant(0) << 0;
    QTest::newRow("1000") << QVariant(1000) << 0;
    QTest::newRow("-875") << QVariant(-875) << 0;
    // The border between the two readings: 1.0 is one tenth of a percent and not 100 %, so it
    // agrees with the integer 1.
    QTest::newRow("1.0, a tenth of a percent as JSON gives it") << QVariant(1.0) << 1;
    // Neither whole nor below 1, so it fits no form. Guessing a percentage would make 87.5 and 87
    // mean very different points.
    QTest::newRow("87.5, a percentage") << QVariant(87.5) << 0;
    QTest::newRow("0.875 as text") << QVariant(QStringLiteral("0.875")) << 0;
    QTest::newRow("87.5%") << QVariant(QStringLiteral("87.5%")) << 0;
    // A QVariant holding true converts to the number 1, which would pass as a tenth of a percent;
    // the type has to be looked at before converting.
    QTest::newRow("bool") << QVariant(true) << 0;
    QTest::newRow("not a number") << QVariant(qQNaN()) << 0;
}

void tst_LinkPlanning::samplePointValue()
{
    QFETCH(QVariant, value);
    QFETCH(int, expected);
    const std::optional<quint32> point = samplePointOf(value);
    // Whether there is a value is compared first, so a wrongly accepted or refused input fails
    // here. The number is then compared where there is one, as an int because QCOMPARE wants both
    // sides of one type.
    QCOMPARE(point.has_value(), expected != 0);
    if (point)
        QCOMPARE(int(*point), expected);
}

void tst_LinkPlanning::controllerModes_data()
{
    QTest::addColumn<LinkInfo>("link");
    QTest::addColumn<quint32>("asked");
    // Three states, since the driver's ability to restart may not have been found out yet.
    // controllerModes() turns -1 into an unset optional.
    QTest::addColumn<int>("canRestart");  // -1 unknown, 0 no, 1 yes
    QTest::addColumn<QString>("expected");
    QTest::addColumn<quint32>("changedModes");
    // Whether the request depends on knowing that ability. It is true in the rows that turn
    // automatic restart on, also where the plan is then refused, and false where it is on already
    // or being turned off.
    QTest::addColumn<bool>("needsRestartAbility");

    LinkInfo listenOnly = controller(Sja1000);
    listenOnly.can.setControlModes(CAN_CTRLMODE_LISTENONLY, CAN_CTRLMODE_LISTENONLY);
    LinkInfo restarting = controller(Sja1000);
    restarting.can.restartMs = 250;
    LinkInfo terminated = controller(CanFd);
    terminated.can.termination = 120;
    LinkInfo noModes = controller(Sja1000);
    noModes.supportedControlModes.reset();

    // Held as quint32 so that a single mode and an or of several both stream with the type of the
    // columns.
    const quint32 listen = SocketCan::ListenOnlyMode;
    const quint32 loop = SocketCan::LoopbackMode;
    const quint32 once = SocketCan::OneShotMode;
    const quint32 termination = SocketCan::TerminationMode;
    const quint32 restart = SocketCan::AutoRestartMode;
    QTest::newRow("none asked, none there") << controller(Sja1000) << 0u << -1 << QStringLiteral("none") << 0u << false;
    QTest::newRow("listen-only") << controller(Sja1000) << listen << -1 << QStringLiteral("listen-only on") << listen << false;
    QTest::newRow("listen-only there already") << listenOnly << listen << -1 << QStringLiteral("none") << 0u << false;
    QTest::newRow("none asked, listen-only there") << listenOnly << 0u << -1 << QStringLiteral("listen-only off") << listen
                                                   << false;
    // The value asked is the whole set of modes, not an addition to it. Listen-only is not in it
    // and goes off, and changedModes lists all three modes, those turned off included.
    QTest::newRow("listen-only to loopback and one-shot")
            << listenOnly << (loop | once) << -1 << QStringLiteral("listen-only off loopback on one-shot on")
            << (listen | loop | once) << false;
    QTest::newRow("termination the controller lacks") << controller(Sja1000) << termination << -1
                                                      << unsupported("bus termination") << 0u << false;
    // The 120 comes from the controller's list of values; the application asks just for
    // termination on, not for a resistance.
    QTest::newRow("termination") << controller(CanFd) << termination << -1 << QStringLiteral("termination 120")
                                 << termination << false;
    QTest::newRow("termination off") << terminated << 0u << -1 << QStringLiteral("termination 0") << termination << false;
    // Switching off what the controller does not have is no error and plans nothing. A refusal
    // here would make a mask of 0 fail on controllers without termination.
    QTest::newRow("termination off, where it is off") << controller(Sja1000) << 0u << -1 << QStringLiteral("none") << 0u
                                                       << false;
    QTest::newRow("automatic restart") << controller(Sja1000) << restart << 1 << QStringLiteral("restart-ms 100")
                                       << restart << true;
    // An unknown ability is given the benefit of the doubt, like unreported modes: the change is
    // planned, with the delay of 100 ms that controllerModes() passes in.
    QTest::newRow("automatic restart, ability unknown") << controller(Sja1000) << restart << -1
                                                        << QStringLiteral("restart-ms 100") << restart << true;
    QTest::newRow("automatic restart on a driver without") << controller(Slcan) << restart << 0
                                                            << unsupported("automatic restart from bus-off") << 0u << true;
    // The link already restarts, with a delay of 250 ms of its own. That counts as on, so the
    // delay is kept, and the ability given as no does not matter.
    QTest::newRow("automatic restart there already") << restarting << restart << 0 << QStringLiteral("none") << 0u << false;
    QTest::newRow("automatic restart off") << restarting << 0u << 0 << QStringLiteral("restart-ms 0") << restart << false;
    // Listen-only alone would work on this controller, but one refused mode refuses the whole
    // request. Nothing is sent and changedModes stays 0.
    QTest::newRow("listen-only and automatic restart, on a driver without")
            << controller(Slcan) << (listen | restart) << 0 << unsupported("automatic restart from bus-off") << 0u << true;
    QTest::newRow("a control mode the controller lacks") << controller(Slcan) << loop << -1 << unsupported("loopback mode")
                                                         << 0u << false;
    QTest::newRow("the first mode it lacks is named") << controller(Slcan) << (loop | once) << -1
                                                      << unsupported("loopback mode") << 0u << false;
    QTest::newRow("control modes unreported: the kernel decides")
            << noModes << (loop | once) << -1 << QStringLiteral("loopback on one-shot on") << (loop | once) << false;
}

void tst_LinkPlanning::controllerModes()
{
    QFETCH(LinkInfo, link);
    QFETCH(quint32, asked);
    QFETCH(int, canRestart);
    QFETCH(QString, expected);
    QFETCH(quint32, changedModes);
    QFETCH(bool, needsRestartAbility);
    LinkAbilities abilities;
    if (canRestart >= 0)
        abilities.canRestart = canRestart == 1;
    abilities.restartMs = 100;
    // The leading colons are needed because the column fetched above has the name of the function
    // and hides it.
    QCOMPARE(::needsRestartAbility(asked, link), needsRestartAbility);
    const LinkPlan plan = planControllerModes(asked, link, abilities, name);
    QCOMPARE(result(plan), expected);
    // Compared on its own, as the text from result() does not show it. For a refused plan it must
    // be 0, or modes would be recorded as changed that never were.
    QCOMPARE(plan.changedModes, changedModes);
}

void tst_LinkPlanning::modesWithoutController_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("expected");
    // An empty text means the value is accepted. Removing the key, 0 and the text 0x0 all ask for
    // no mode, which needs no controller.
    QTest::newRow("removed") << QVariant() << QString();
    QTest::newRow("none") << QVariant(0) << QString();
    QTest::newRow("none as text") << QVariant(QStringLiteral("0x0")) << QString();
    QTest::newRow("listen-only") << QVariant(1) << unsupported("listen-only mode");
    // Two modes are asked and the refusal names one, the lower bit, in line with the planning for
    // a real controller.
    QTest::newRow("one-shot and termination") << QVariant(0x0c) << unsupported("one-shot mode");
    QTest::newRow("automatic restart") << QVariant(0x10) << unsupported("automatic restart from bus-off");
    // 0x20 is the bit above automatic restart, 0x10, and belongs to no mode. The message gives the
    // value in decimal, as 32.
    QTest::newRow("no mask") << QVariant(0x20)
                             << QStringLiteral("Cannot set controller modes: 32 is not a mask of controller modes.");
}

void tst_LinkPlanning::modesWithoutController()
{
    QFETCH(QVariant, value);
    QFETCH(QString, expected);
    QCOMPARE(modesRefusalWithoutController(value, name), expected);
}

void tst_LinkPlanning::ratesTaken_data()
{
    QTest::addColumn<LinkInfo>("before");
    QTest::addColumn<quint32>("asked");
    QTest::addColumn<quint32>("askedData");   // 0: none
    QTest::addColumn<quint32>("askedPoint");  // 0: none
    // What the driver reports once the change has been made, which may differ from the timing
    // computed beforehand. An unreported value is accepted in the rows below, because there is
    // nothing to hold against the request.
    QTest::addColumn<quint32>("running");     // after the change; 0: the controller reports none
    QTest::addColumn<quint32>("runningData");
    QTest::addColumn<quint32>("sampling");    // the point after the change; 0: none reported
    QTest::addColumn<QString>("expected");     // the refusal
    QTest::addColumn<QString>("putBack");      // the change that puts the rates back

    LinkInfo classic = controller(CanFd);
    classic.can.setControlModes(CAN_CTRLMODE_FD, 0);
    classic.can.dataBitRate.reset();
    LinkInfo fd = controller(CanFd);
    fd.can.samplePoint = 875;
    fd.can.dataSamplePoint = 750;
    QTest::newRow("runs as asked") << controller(Sja1000) << 250000u << 0u << 0u << 250000u << 0u << 875u << QString()
                                   << QStringLiteral("none");
    // Off by 11904 / 250000, 47 tenths of a percent, and so kept. The tolerance is the same as
    // when planning.
    QTest::newRow("runs within the tolerance") << controller(Sja1000) << 250000u << 0u << 0u << 238096u << 0u << 875u
                                               << QString() << QStringLiteral("none");
    QTest::newRow("reports no rate") << controller(Sja1000) << 250000u << 0u << 0u << 0u << 0u << 0u << QString()
                                     << QStringLiteral("none");
    // Put back at the point it sampled at before.
    QTest::newRow("runs far off") << controller(Sja1000) << 250000u << 0u << 0u << 125000u << 0u << 875u
                                  << rateTooFar(false, 250000, 125000) << QStringLiteral("bitrate 500000 sample-point 0.875");
    // The nominal rate is right and the data rate is double the one asked. One phase out of
    // tolerance puts both back, and no points are stated because the link reported none before.
    QTest::newRow("CAN FD, the data phase far off")
            << controller(CanFd) << 500000u << 4000000u << 0u << 500000u << 8000000u << 0u
            << rateTooFar(true, 4000000, 8000000) << QStringLiteral("bitrate 500000 dbitrate 2000000 fd on");
    QTest::newRow("CAN FD, both points put back")
            << fd << 500000u << 4000000u << 0u << 500000u << 8000000u << 875u << rateTooFar(true, 4000000, 8000000)
            << QStringLiteral("bitrate 500000 sample-point 0.875 dbitrate 2000000 dsample-point 0.750 fd on");
    // Before the change there was no data rate to return to. Putting back means turning CAN FD
    // off, with the nominal rate beside it.
    QTest::newRow("CAN FD turned on, far off") << classic << 500000u << 4000000u << 0u << 500000u << 8000000u << 0u
                                               << rateTooFar(true, 4000000, 8000000)
                                               << QStringLiteral("bitrate 500000 fd off");
    // A driver whose timing the kernel does not describe samples where it samples.
    QTest::newRow("samples as asked") << controller(Sja1000) << 500000u << 0u << 750u << 500000u << 0u << 750u << QString()
                                      << QStringLiteral("none");
    // 36 / 750 is 48 tenths of a percent, just inside the tolerance; the 50 % in the last row is a
    // third off.
    QTest::newRow("samples within the tolerance") << controller(Sja1000) << 500000u << 0u << 750u << 500000u << 0u << 714u
                                                  << QString() << QStringLiteral("none");
    QTest::newRow("reports no point") << controller(Sja1000) << 500000u << 0u << 750u << 500000u << 0u << 0u << QString()
                                      << QStringLiteral("none");
    QTest::newRow("samples far off") << controller(Sja1000) << 500000u << 0u << 750u << 500000u << 0u << 500u
                                     << pointTooFar(false, "75.0%", 500000, "50.0%")
                                     << QStringLiteral("bitrate 500000 sample-point 0.875");
}

void tst_LinkPlanning::ratesTaken()
{
    QFETCH(LinkInfo, before);
    QFETCH(quint32, asked);
    QFETCH(quint32, askedData);
    QFETCH(quint32, askedPoint);
    QFETCH(quint32, running);
    QFETCH(quint32, runningData);
    QFETCH(quint32, sampling);
    QFETCH(QString, expected);
    QFETCH(QString, putBack);
    // Turns the table's 0 into an unset optional, for a point not asked as well as for values the
    // controller does not report.
    const auto reported = [](quint32 value) { return value == 0 ? std::nullopt : std::optional<quint32>(value); };
    CanParameters change;
    change.bitRate = asked;
    change.samplePoint = reported(askedPoint);
    if (askedData != 0)
        change.dataBitRate = askedData;
    // Starts from the earlier link and replaces the two rates and the nominal point. The control
    // modes stay as before even in the row that turns CAN FD on, so the fd off expected there does
    // not come from a difference in the mode bits.
    LinkInfo now = before;
    now.can.bitRate = reported(running);
    now.can.dataBitRate = reported(runningData);
    now.can.samplePoint = reported(sampling);
    const LinkPlan plan = checkRatesTaken(change, before, now, name);
    // Refusal and change are compared separately because a refused plan here also carries a
    // change, the one that restores the link. result() would show just the refusal.
    QCOMPARE(plan.refusal, expected);
    QCOMPARE(changeText(plan.change), putBack);
}

void tst_LinkPlanning::modesPutBack_data()
{
    // Three masks in the application's terms: a mode is put back when it is in changed and its
    // state in saved differs from the one in now.
    QTest::addColumn<quint32>("changed");     // the modes the device changed
    QTest::addColumn<quint32>("saved");       // as they were before it first did
    QTest::addColumn<quint32>("now");
    QTest::addColumn<QString>("expected");

    const quint32 listen = SocketCan::ListenOnlyMode;
    const quint32 loop = SocketCan::LoopbackMode;
    const quint32 restart = SocketCan::AutoRestartMode;
    QTest::newRow("listen-only back off") << listen << 0u << listen << QStringLiteral("listen-only off");
    QTest::newRow("changed twice, back to none") << (listen | loop) << 0u << (listen | loop)
                                                 << QStringLiteral("listen-only off loopback off");
    QTest::newRow("back on") << listen << listen << 0u << QStringLiteral("listen-only on");
    QTest::newRow("as before already") << listen << 0u << 0u << QStringLiteral("none");
    // Loopback is on now and was not before, but the device did not do it, so it is left alone.
    // Restoring the whole saved state would undo someone else's setting.
    QTest::newRow("only what it changed") << listen << 0u << (listen | loop) << QStringLiteral("listen-only off");
    // The delay comes back as the 250 ms saved and not as a default, since the mask alone just
    // tells that restart was on.
    QTest::newRow("the restart delay of before") << restart << restart << 0u << QStringLiteral("restart-ms 250");
    QTest::newRow("automatic restart off") << restart << 0u << restart << QStringLiteral("restart-ms 0");
}

void tst_LinkPlanning::modesPutBack()
{
    QFETCH(quint32, changed);
    QFETCH(quint32, saved);
    QFETCH(quint32, now);
    QFETCH(QString, expected);
    // Builds the kernel's parameters from a mask of modes. It knows listen-only, loopback and
    // automatic restart; a row using one-shot or termination would need it extended, or the mode
    // would be lost without notice.
    const auto parameters = [](quint32 modes) {
        CanParameters parameters;
        parameters.setControlModes(~0u, ((modes & SocketCan::ListenOnlyMode) ? CAN_CTRLMODE_LISTENONLY : 0u)
                                                | ((modes & SocketCan::LoopbackMode) ? CAN_CTRLMODE_LOOPBACK : 0u));
        parameters.termination = 0;
        parameters.restartMs = (modes & SocketCan::AutoRestartMode) ? 250u : 0u;
        return parameters;
    };
    LinkInfo link = controller(Sja1000);
    link.can = parameters(now);
    // The assignment above replaced all the parameters, the rate included, so it is set again.
    // None of the expected texts has a bitrate, which shows that putting modes back leaves the
    // rates alone.
    link.can.bitRate = 500000;
    // The colons select the function under test; without them the name would mean this slot
    // itself.
    QCOMPARE(changeText(::modesPutBack(changed, parameters(saved), link)), expected);
}

// Runs the tests without creating an application object, which suffices as no event loop is used.
// The moc file is included after it because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_APPLESS_MAIN(tst_LinkPlanning)
#include "tst_linkplanning.moc"
