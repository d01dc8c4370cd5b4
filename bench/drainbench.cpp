// SPDX-License-Identifier: MIT
// The receive comparison: the bare loops b1 to b5 (bareloops.h) and a plugin device, in
// one process, each on its own socket bound to the same interface, drain the same backlog.
//
//   canbench-drain IFACE N classic|fd REPS [SENDER_IFACE stamps|nostamps]
//
// With SENDER_IFACE the frames are written there and arrive on IFACE (the USB adapter's two
// channels, which the emulator bridges), and with stamps the plugin device has the
// controller's time stamps on (SocketCan::HardwareTimeStampKey). One device a process: two
// would drain in each other's turns.
//
// Each repetition writes N frames from a socket of its own, so that every receiving socket
// holds the same N frames; then the receivers take turns: in each round, each takes up to
// 1024 records from its own socket (the plugin: one drain, whose bound that is), timed,
// until each has all N. The order rotates from round to round and from one repetition to
// the next, so no receiver always goes first or last, and a drift of the host's speed
// reaches all of them alike. A receiver's time is the sum of its turns. One RESULT line per
// receiver and repetition. A first repetition of a few frames, not reported, runs each
// receiver's code once before anything is measured: a Qt process's first drain costs far more
// than the later ones.
#include "bareloops.h"
#include "benchdevice.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <socketcan/socketcankeys.h>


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
    std::fprintf(stderr, "usage: canbench-drain IFACE N classic|fd REPS [SENDER_IFACE stamps]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5 && !(argc == 7 && (std::strcmp(argv[6], "stamps") == 0 || std::strcmp(argv[6], "nostamps") == 0)))
        usage();
    const bool stamps = argc == 7 && std::strcmp(argv[6], "stamps") == 0;
    const QString iface = QString::fromLocal8Bit(argv[1]);
    const uint32_t frameCount = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const std::string kind = argv[3];
    const int reps = std::atoi(argv[4]);
    if (frameCount == 0 || reps < 1 || (kind != "classic" && kind != "fd"))
        usage();
    const bool fd = kind == "fd";

    // One CPU for the sender's side of the kernel and every receiver: none of them gains or
    // loses by where the scheduler puts it.
    pinToFirstCpu();

    const char *name = argv[1];
    const int sender = openRawSocket(argc == 7 ? argv[5] : name, fd, false, 0, false);
    const Method methods[] = { Method::BatchOverflowCount, Method::StampIoctl, Method::StampControl, Method::Batch,
                               Method::BatchMemInfo };
    constexpr int bareCount = 5;
    std::vector<std::unique_ptr<BareReceiver>> bare(bareCount);
    for (Method method : methods) {
        const int s = openRawSocket(name, fd, true, 0, method != Method::StampIoctl);
        // First, while no other receiver hears the frames it takes.
        if (method == Method::BatchOverflowCount)
            loseFrames(s, sender, fd, 128 * 1024 * 1024);
        bare[size_t(method)].reset(new BareReceiver(s, method));
    }
    const std::unique_ptr<QCanBusDevice> device = openDevice(iface, fd);
    if (stamps) {
        device->setConfigurationParameter(SocketCan::HardwareTimeStampKey, true);
        if (device->error() != QCanBusDevice::NoError)
            bench::fail("canbench-drain", device->errorString());
    }
    DeviceReceiver plugin(device.get());
    const char *const names[] = { "b1", "b2", "b3", "b4", "b5", stamps ? "qh" : "qt" };
    constexpr int receivers = bareCount + 1;
    // The records a bare loop takes in one turn: the plugin's bound on a drain.
    constexpr int turn = 1024;
    // A receiver whose socket stays empty this many turns in a row has lost the rest.
    constexpr int emptyTurnsToGiveUp = 20;

    constexpr uint32_t warmUpFrames = 4 * turn;
    for (int rep = 0; rep <= reps; ++rep) {
        const uint32_t n = rep == 0 ? std::min(warmUpFrames, frameCount) : frameCount;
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
                const int got = who < bareCount ? bare[size_t(who)]->take(&trackers[size_t(who)], turn, &share.counts)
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
        if (rep == 0)
            continue;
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
