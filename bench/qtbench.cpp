// SPDX-License-Identifier: MIT
// The plugin's side of the benchmarks: an application of the framework's API only.
//
//   canbench-qt rx IFACE N classic|fd FIFO [FILTERS [DEVICES]]
//       opens DEVICES devices (default 1) on IFACE, each with FILTERS {id, mask 0x7FF}
//       filters (0: none set) of which one passes the frames, waits for a line in FIFO, then
//       drains through framesReceived and readAllFrames until each device has all N frames
//   canbench-qt tx IFACE N classic|fd
//       N frames, built beforehand, through writeFrame, and one pass of the event loop after
//       every sendTurn of them, until framesWritten has counted all N
//   canbench-qt burst IFACE N classic|fd
//       N frames, built beforehand, through writeFrame back to back into a controller that is
//       busy, then the event loop until framesWritten has confirmed them all
//   canbench-qt confirm IFACE FAR_IFACE N REPS
//       bursts of N classic frames on IFACE, a controller whose frames arrive on FAR_IFACE, by
//       a device with transmit confirmation (SocketCan::TransmitConfirmationKey) on and by one
//       with it off, in turn, REPS of each: as many frames as may wait, the rest as
//       framesWritten makes room, until it has counted all N; then what a socket on FAR_IFACE
//       received
#include "bareloops.h"
#include "benchdevice.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qtimer.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <socketcan/socketcankeys.h>

#include <memory>
#include <utility>

using namespace bench;

namespace {

[[noreturn]] void fail(const QString &what)
{
    bench::fail("canbench-qt", what);
}

std::unique_ptr<QCanBusDevice> openDevice(const QString &iface, bool fd, int filters = 0)
{
    return bench::openDevice("canbench-qt", iface, fd, filters);
}

// Marks the allocation counter's scope from the moment a device's read notifier is
// dispatched until its slots have run: the device's drain, less the application's slot.
class DrainScope : public QObject
{
public:
    explicit DrainScope(AllocCounter *counter) : counter(counter) {}

    // Finds the device's read notifier; false when the device has none as a child.
    bool watch(QCanBusDevice *device)
    {
        const QList<QSocketNotifier *> notifiers = device->findChildren<QSocketNotifier *>();
        if (notifiers.isEmpty())
            return false;
        for (QSocketNotifier *notifier : notifiers) {
            notifier->installEventFilter(this);
            // Connected after the device's own slot, so it runs after the drain.
            connect(notifier, &QSocketNotifier::activated, this, [this] { counter->scope(false); });
        }
        return true;
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::SockAct)
            counter->scope(true);
        return false;
    }

private:
    AllocCounter *counter;
};

struct Receiver
{
    std::unique_ptr<QCanBusDevice> device;
    SequenceTracker tracker;
    uint64_t frames = 0;
    uint64_t batches = 0;
};

int receive(const QString &iface, uint32_t n, bool fd, const char *fifo, int filters, int devices)
{
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (int i = 0; i < devices; ++i)
        receivers.push_back(std::unique_ptr<Receiver>(
                new Receiver{ openDevice(iface, fd, filters), SequenceTracker(n), 0, 0 }));
    announceBound();

    AllocCounter allocs;
    // Only while allocations are counted: the scope's event filter and slot cost each
    // wakeup of the device some instructions of their own.
    DrainScope drainScope(&allocs);
    bool scoped = allocs.present();
    if (scoped) {
        for (auto &r : receivers)
            scoped = drainScope.watch(r->device.get()) && scoped;
    }
    int complete = 0;
    int64_t t0 = 0, last = 0, longestGap = 0;
    CpuUse cpu0, cpu;
    // Ends the run when no frame came for 2 s (frames were lost). A periodic timer, so that
    // the application adds no timer registration per batch to what is measured.
    QTimer idle;
    idle.setInterval(500);
    QObject::connect(&idle, &QTimer::timeout, [&] {
        if (monotonicNs() - last < 2000000000)
            return;
        cpu = CpuUse::now() - cpu0;
        QCoreApplication::quit();
    });
    for (auto &r : receivers) {
        Receiver *receiver = r.get();
        QObject::connect(receiver->device.get(), &QCanBusDevice::framesReceived, [&, receiver] {
            // The application's work is not the device's.
            const bool inScope = allocs.scope(false);
            const QVector<QCanBusFrame> frames = receiver->device->readAllFrames();
            for (const QCanBusFrame &frame : frames) {
                const QByteArray &payload = frame.payload();
                receiver->tracker.add(reinterpret_cast<const uint8_t *>(payload.constData()),
                                      payload.size());
            }
            receiver->frames += uint64_t(frames.size());
            ++receiver->batches;
            const int64_t now = monotonicNs();
            if (receiver->batches > 1 && now - last > longestGap)
                longestGap = now - last;
            last = now;
            if (receiver->tracker.complete() && ++complete == int(receivers.size())) {
                cpu = CpuUse::now() - cpu0;
                QCoreApplication::quit();
            }
            allocs.scope(inScope);
        });
    }

    waitForGo(fifo);
    allocs.start();
    BENCH_CALLGRIND_START();
    cpu0 = CpuUse::now();
    t0 = last = monotonicNs();
    idle.start();
    QCoreApplication::exec();
    BENCH_CALLGRIND_STOP();
    const AllocCounts counts = allocs.stop(scoped);

    uint64_t frames = 0, distinct = 0, duplicates = 0, foreign = 0, batches = 0, early = 0;
    for (auto &r : receivers) {
        early += r->tracker.missingAmongFirst(1000);
        frames += r->frames;
        distinct += r->tracker.distinct;
        duplicates += r->tracker.duplicates;
        foreign += r->tracker.foreign;
        batches += r->batches;
    }
    printResult("prog=qt-rx" + field("devices", uint64_t(devices))
                        + field("filters", uint64_t(filters)) + field("frames", frames)
                        + field("distinct", distinct) + field("duplicates", duplicates)
                        + field("foreign", foreign) + field("batches", batches)
                        + field("missing_first_1000", early)
                        + field("longest_gap_us", double(longestGap) / 1e3)
                        + field("seconds", double(last - t0) / 1e9)
                        + fields(cpu),
                counts);
    return 0;
}

int burst(const QString &iface, uint32_t n, bool fd)
{
    std::unique_ptr<QCanBusDevice> device = openDevice(iface, fd, 0);
    const QVector<QCanBusFrame> frames = sequenceFrames(n, fd);
    uint64_t written = 0, refused = 0;
    int64_t last = 0;
    QObject::connect(device.get(), &QCanBusDevice::framesWritten, [&](qint64 count) {
        written += uint64_t(count);
        last = monotonicNs();
        if (written >= n)
            QCoreApplication::quit();
    });
    QTimer::singleShot(60000, [] { QCoreApplication::quit(); });

    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    for (const QCanBusFrame &frame : frames) {
        if (!device->writeFrame(frame))
            ++refused;
    }
    if (written + refused < n)
        QCoreApplication::exec();
    const CpuUse cpu = CpuUse::now() - cpu0;
    printResult("prog=qt-burst" + field("frames", uint64_t(n)) + field("written", written)
                        + field("refused", refused) + field("seconds", double(last - t0) / 1e9)
                        + fields(cpu),
                AllocCounts());
    return 0;
}

int transmit(const QString &iface, uint32_t n, bool fd)
{
    std::unique_ptr<QCanBusDevice> device = openDevice(iface, fd, 0);
    const QVector<QCanBusFrame> frames = sequenceFrames(n, fd);
    uint64_t written = 0, failures = 0, turns = 0;
    QObject::connect(device.get(), &QCanBusDevice::framesWritten,
                     [&written](qint64 count) { written += uint64_t(count); });

    // The connect's own events before the measured loop.
    QCoreApplication::processEvents();

    AllocCounter allocs;
    allocs.start();
    BENCH_CALLGRIND_START();
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    for (uint32_t i = 0; i < n; ++i) {
        while (!device->writeFrame(frames[int(i)])) {
            if (device->state() != QCanBusDevice::ConnectedState)
                fail(QStringLiteral("writeFrame: ") + device->errorString());
            ++failures;
            usleep(100);
        }
        // The application returns to its event loop after each turn's frames.
        if ((i + 1) % sendTurn == 0) {
            QCoreApplication::processEvents();
            ++turns;
        }
    }
    // The last turn's framesWritten, and the frames that still wait, if any.
    for (int late = 0; written < n; ++late) {
        if (late == 100000)
            fail(QStringLiteral("framesWritten counted %1 of %2 frames").arg(written).arg(n));
        QCoreApplication::processEvents();
        ++turns;
    }
    const int64_t t1 = monotonicNs();
    const CpuUse cpu = CpuUse::now() - cpu0;
    BENCH_CALLGRIND_STOP();
    const AllocCounts counts = allocs.stop();
    printResult("prog=qt-tx" + field("frames", uint64_t(n)) + field("written", written)
                        + field("turns", turns) + field("seconds", double(t1 - t0) / 1e9)
                        + fields(cpu) + field("failures", failures),
                counts);
    return 0;
}

// The frames that may wait in the device at once in a confirmation burst: fewer than its
// transmit queue takes.
constexpr qint64 burstWaiting = 4000;

// One burst of the frames by a new device on iface, with transmit confirmation on or off; far
// is a socket on the interface where they arrive, empty before.
void confirmBurst(const QString &iface, const QVector<QCanBusFrame> &frames, bool confirm, int far, int rep)
{
    const uint32_t n = uint32_t(frames.size());
    std::unique_ptr<QCanBusDevice> device = openDevice(iface, false, 0);
    if (confirm) {
        device->setConfigurationParameter(SocketCan::TransmitConfirmationKey, true);
        if (device->error() != QCanBusDevice::NoError)
            fail(QStringLiteral("TransmitConfirmationKey: ") + device->errorString());
    }
    uint64_t written = 0, errors = 0;
    int64_t last = 0;
    bool late = false;
    QObject::connect(device.get(), &QCanBusDevice::framesWritten, [&](qint64 count) {
        written += uint64_t(count);
        last = monotonicNs();
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&] {
        if (++errors == 1)
            std::fprintf(stderr, "canbench-qt: %s\n", qPrintable(device->errorString()));
    });
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [&late] { late = true; });
    QCoreApplication::processEvents();

    bound.start(120000);
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    uint32_t accepted = 0;
    while (accepted < n && errors == 0 && !late) {
        if (device->framesToWrite() >= burstWaiting) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            continue;
        }
        if (!device->writeFrame(frames[int(accepted)]))
            break;
        ++accepted;
    }
    while (written < accepted && errors == 0 && !late)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const CpuUse cpu = CpuUse::now() - cpu0;

    // What arrived at the far end: in order, each once. The last frames the kernel took may
    // still be on their way without confirmation.
    SequenceTracker tracker(n);
    uint64_t received = 0, outOfOrder = 0;
    uint32_t next = 0;
    canfd_frame record;
    pollfd waiter = { far, POLLIN, 0 };
    while (poll(&waiter, 1, 1000) > 0) {
        while (recv(far, &record, sizeof record, MSG_DONTWAIT) > 0) {
            ++received;
            tracker.add(record.data, record.len);
            uint32_t seq = 0;
            std::memcpy(&seq, record.data, sizeof seq);
            if (seq != next)
                ++outOfOrder;
            next = seq + 1;
        }
    }
    printResult(std::string("prog=qt-confirm") + field("key", confirm ? "on" : "off") + field("rep", uint64_t(rep))
                        + field("frames", uint64_t(n)) + field("accepted", uint64_t(accepted))
                        + field("written", written) + field("errors", errors)
                        + field("timeout", uint64_t(late ? 1 : 0)) + field("received", received)
                        + field("distinct", tracker.distinct) + field("out_of_order", outOfOrder)
                        + field("seconds", double(last - t0) / 1e9) + fields(cpu),
                AllocCounts());
}

int confirmBursts(const QString &iface, const char *farIface, uint32_t n, int reps)
{
    const QVector<QCanBusFrame> frames = sequenceFrames(n, false);
    // Room for a whole burst, read after it.
    const int far = openRawSocket(farIface, false, true, 0, false);
    const int room = 64 * 1024 * 1024;
    if (setsockopt(far, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
        failCall("SO_RCVBUFFORCE");
    for (int rep = 1; rep <= reps; ++rep) {
        // Which goes first alternates, so that a drift of the host's load favours neither.
        for (int i = 0; i < 2; ++i)
            confirmBurst(iface, frames, ((rep + i) % 2) == 0, far, rep);
    }
    return 0;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: canbench-qt tx|burst IFACE N classic|fd\n"
                 "       canbench-qt rx IFACE N classic|fd FIFO [FILTERS [DEVICES]]\n"
                 "       canbench-qt confirm IFACE FAR_IFACE N REPS\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 5)
        usage();
    const std::string mode = argv[1];
    if (mode == "confirm") {
        const uint32_t count = argc == 6 ? uint32_t(std::strtoul(argv[4], nullptr, 10)) : 0;
        const int reps = argc == 6 ? std::atoi(argv[5]) : 0;
        if (count == 0 || reps < 1)
            usage();
        return confirmBursts(QString::fromLocal8Bit(argv[2]), argv[3], count, reps);
    }
    const QString iface = QString::fromLocal8Bit(argv[2]);
    const uint32_t n = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string kind = argv[4];
    if (n == 0 || (kind != "classic" && kind != "fd"))
        usage();
    const bool fd = kind == "fd";
    if (mode == "tx")
        return transmit(iface, n, fd);
    if (mode == "burst")
        return burst(iface, n, fd);
    if (mode == "rx" && argc >= 6) {
        const int filters = argc >= 7 ? std::atoi(argv[6]) : 0;
        const int devices = argc >= 8 ? std::atoi(argv[7]) : 1;
        if (devices < 1)
            usage();
        return receive(iface, n, fd, argv[5], filters, devices);
    }
    usage();
}
