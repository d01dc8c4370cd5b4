// SPDX-License-Identifier: MIT
// The receive comparison: the bare loops b1, b2 and b3 (bareloops.h) and a plugin device, in
// one process, each on its own socket bound to the same interface, drain the same backlog.
//
//   canbench-drain IFACE N classic|fd REPS
//
// Each repetition writes N frames from a socket of its own, so that every receiving socket
// holds the same N frames; then the receivers take turns: in each round, each takes up to
// 1024 records from its own socket (the plugin: one drain, whose bound that is), timed,
// until each has all N. The order rotates from round to round and from one repetition to
// the next, so no receiver always goes first or last, and a drift of the host's speed
// reaches all of them alike. A receiver's time is the sum of its turns. One RESULT line per
// receiver and repetition.
#include "bareloops.h"
#include "benchdevice.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <sched.h>

#include <memory>

using namespace bench;

namespace {

std::unique_ptr<QCanBusDevice> openDevice(const QString &iface, bool fd, int filters = 0)
{
    return bench::openDevice("canbench-drain", iface, fd, filters);
}

// The plugin's side: an application that reads every frame from framesReceived. One turn
// is one pass of its event loop, in which the device drains its socket once (at most 1024
// records, its bound) and hands the frames over.
class DeviceReceiver
{
public:
    DeviceReceiver(QCanBusDevice *device) : device(device)
    {
        QObject::connect(device, &QCanBusDevice::framesReceived, [this] {
            const QVector<QCanBusFrame> frames = this->device->readAllFrames();
            for (const QCanBusFrame &frame : frames) {
                const QCanBusFrame::TimeStamp stamp = frame.timeStamp();
                if (stamp.seconds() == 0 && stamp.microSeconds() == 0)
                    ++counts->stampFailures;
                const QByteArray &payload = frame.payload();
                tracker->add(reinterpret_cast<const uint8_t *>(payload.constData()),
                             payload.size());
            }
            taken += frames.size();
            counts->frames += uint64_t(frames.size());
        });
    }

    int take(SequenceTracker *tracker, DrainCounts *counts)
    {
        this->tracker = tracker;
        this->counts = counts;
        taken = 0;
        QCoreApplication::processEvents();
        return taken;
    }

private:
    QCanBusDevice *device;
    SequenceTracker *tracker = nullptr;
    DrainCounts *counts = nullptr;
    int taken = 0;
};

// Each receiver's share of one repetition.
struct Share
{
    DrainCounts counts;
    int64_t ns = 0;
    CpuUse cpu;
    bool done = false;
    int emptyTurns = 0;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: canbench-drain IFACE N classic|fd REPS\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5)
        usage();
    const QString iface = QString::fromLocal8Bit(argv[1]);
    const uint32_t n = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const std::string kind = argv[3];
    const int reps = std::atoi(argv[4]);
    if (n == 0 || reps < 1 || (kind != "classic" && kind != "fd"))
        usage();
    const bool fd = kind == "fd";

    // One CPU for the sender's side of the kernel and every receiver: none of them gains or
    // loses by where the scheduler puts it.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) < 0)
        failCall("sched_setaffinity");

    const char *name = argv[1];
    const int sender = openRawSocket(name, fd, false, 0, false);
    const Method methods[] = { Method::StampIoctl, Method::StampControl, Method::Batch };
    std::vector<std::unique_ptr<BareReceiver>> bare;
    for (Method method : methods)
        bare.emplace_back(new BareReceiver(openRawSocket(name, fd, true, 0, method != Method::StampIoctl), method));
    const std::unique_ptr<QCanBusDevice> device = openDevice(iface, fd);
    DeviceReceiver plugin(device.get());
    const char *const names[] = { "b1", "b2", "b3", "qt" };
    constexpr int receivers = 4;
    // The records a bare loop takes in one turn: the plugin's bound on a drain.
    constexpr int turn = 1024;
    // A receiver whose socket stays empty this many turns in a row has lost the rest.
    constexpr int emptyTurnsToGiveUp = 20;

    for (int rep = 1; rep <= reps; ++rep) {
        const int64_t s0 = monotonicNs();
        const uint64_t sendFailures = writeFrames(sender, n, fd);
        const double sendSeconds = double(monotonicNs() - s0) / 1e9;
        // Lets the kernel finish delivering what it still holds in its input queue.
        usleep(100000);

        std::vector<SequenceTracker> trackers(receivers, SequenceTracker(n));
        Share shares[receivers];
        int finished = 0;
        for (int round = 0; finished < receivers; ++round) {
            bool idle = true;
            for (int position = 0; position < receivers; ++position) {
                const int who = (rep + round + position) % receivers;
                Share &share = shares[who];
                if (share.done)
                    continue;
                const CpuUse cpu0 = CpuUse::now();
                const int64_t t0 = monotonicNs();
                const int got = who < 3 ? bare[size_t(who)]->take(&trackers[size_t(who)], turn, &share.counts)
                                        : plugin.take(&trackers[size_t(who)], &share.counts);
                const int64_t t1 = monotonicNs();
                if (got > 0) {
                    // Only turns that took frames count: the last look at an empty socket
                    // is not part of the drain.
                    share.ns += t1 - t0;
                    const CpuUse used = CpuUse::now() - cpu0;
                    share.cpu.userNs += used.userNs;
                    share.cpu.systemNs += used.systemNs;
                    share.cpu.minorFaults += used.minorFaults;
                    share.emptyTurns = 0;
                    idle = false;
                } else {
                    ++share.emptyTurns;
                }
                if (trackers[size_t(who)].complete() || share.emptyTurns >= emptyTurnsToGiveUp) {
                    share.done = true;
                    ++finished;
                }
            }
            if (idle)
                usleep(100000);
        }
        for (int who = 0; who < receivers; ++who) {
            const Share &share = shares[who];
            const SequenceTracker &tracker = trackers[size_t(who)];
            printResult(std::string("who=") + names[who] + field("rep", uint64_t(rep))
                                + field("sent", uint64_t(n)) + field("send_seconds", sendSeconds)
                                + field("send_failures", sendFailures)
                                + field("frames", share.counts.frames)
                                + field("distinct", tracker.distinct)
                                + field("duplicates", tracker.duplicates)
                                + field("foreign", tracker.foreign)
                                + field("seconds", double(share.ns) / 1e9)
                                + fields(share.cpu) + field("stamp_failures", share.counts.stampFailures),
                        AllocCounts());
        }
    }
    return 0;
}
