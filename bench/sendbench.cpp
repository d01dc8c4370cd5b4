// SPDX-License-Identifier: MIT
// The send comparison: a bare write loop and a plugin device, in one process, each on its own
// socket bound to the same interface, take turns writing frames.
//
//   canbench-send IFACE N classic|fd REPS
//
// In each repetition both write N frames with sequence numbers, in turns of sendTurn frames:
// the bare loop one non-blocking write per frame (as canbench-bare tx), the device writeFrame
// per frame (frames built beforehand) and then one pass of the event loop, in which the
// device's framesWritten of the turn comes where it is not emitted inside writeFrame; a slot
// counts them. The order of the two rotates from turn to turn and from one repetition to the
// next. A sender's time is the sum of its turns; at the end of a repetition the device's turns
// go on until framesWritten has counted all N. Neither socket receives a frame (no filter
// passes one), so that what one writes costs the other nothing. One RESULT line per sender
// and repetition; a first repetition of a few turns, not reported, runs each sender's code
// once before anything is measured.
#include "bareloops.h"
#include "benchdevice.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>


#include <memory>

using namespace bench;

namespace {

[[noreturn]] void fail(const QString &what)
{
    bench::fail("canbench-send", what);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: canbench-send IFACE N classic|fd REPS\n");
    std::exit(2);
}

// The plugin's side: an application that writes a turn's frames, then returns to its event loop.
class DeviceSender
{
public:
    DeviceSender(const QString &iface, bool fd) : device(openDevice("canbench-send", iface, fd))
    {
        // One filter that passes none of the frames written on the interface.
        QCanBusDevice::Filter none;
        none.frameId = 0x7FF;
        none.frameIdMask = 0x7FF;
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey,
                                          QVariant::fromValue(QList<QCanBusDevice::Filter>{ none }));
        if (device->error() != QCanBusDevice::NoError)
            fail(device->errorString());
        QObject::connect(device.get(), &QCanBusDevice::framesWritten, [this](qint64 count) { written += uint64_t(count); });
    }

    // Writes frames [from, to) and runs the event loop once.
    void turn(const QVector<QCanBusFrame> &frames, int from, int to)
    {
        for (int i = from; i < to; ++i) {
            while (!device->writeFrame(frames[i])) {
                if (device->state() != QCanBusDevice::ConnectedState)
                    fail(QStringLiteral("writeFrame: ") + device->errorString());
                ++failures;
                usleep(100);
            }
        }
        QCoreApplication::processEvents();
    }

    std::unique_ptr<QCanBusDevice> device;
    uint64_t written = 0;
    uint64_t failures = 0;
};

// The bare side: one non-blocking write per frame, retried after 100 µs when the kernel has no room.
struct BareSender
{
    int s;
    uint64_t failures = 0;

    void turn(bool fd, uint32_t from, uint32_t to)
    {
        const size_t size = fd ? CANFD_MTU : CAN_MTU;
        canfd_frame record;
        for (uint32_t seq = from; seq < to; ++seq) {
            fillRecord(&record, fd, seq);
            while (write(s, &record, size) != ssize_t(size)) {
                if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR)
                    failCall("write");
                ++failures;
                usleep(100);
            }
        }
    }
};

struct Share
{
    int64_t ns = 0;
    CpuUse cpu;
    uint64_t turns = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5)
        usage();
    const QString iface = QString::fromLocal8Bit(argv[1]);
    const uint32_t frameCount = uint32_t(std::strtoul(argv[2], nullptr, 10));
    const std::string kind = argv[3];
    const int reps = std::atoi(argv[4]);
    if (frameCount == 0 || reps < 1 || (kind != "classic" && kind != "fd"))
        usage();
    const bool fd = kind == "fd";

    // One CPU for both senders and the kernel's delivery of their frames.
    pinToFirstCpu();

    BareSender bare{ openRawSocket(argv[1], fd, true, 0, false) };
    if (setsockopt(bare.s, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) < 0)
        failCall("CAN_RAW_FILTER");
    DeviceSender plugin(iface, fd);
    const QVector<QCanBusFrame> frames = sequenceFrames(frameCount, fd);
    // Lets the connect's own events run before the first turn.
    QCoreApplication::processEvents();

    for (int rep = 0; rep <= reps; ++rep) {
        const uint32_t n = rep == 0 ? std::min(4 * sendTurn, frameCount) : frameCount;
        Share qt, raw;
        plugin.written = plugin.failures = bare.failures = 0;
        uint32_t qtSent = 0, bareSent = 0;
        // Turns of the device after its last frame, while framesWritten has not counted them all.
        int lateTurns = 0;
        for (int round = 0; qtSent < n || bareSent < n || plugin.written < qtSent; ++round) {
            for (int position = 0; position < 2; ++position) {
                const bool qtTurn = ((rep + round + position) % 2) == 0;
                const bool qtDone = qtSent == n && plugin.written >= qtSent;
                if (qtTurn ? qtDone : bareSent == n)
                    continue;
                if (qtTurn && qtSent == n && ++lateTurns > 100000)
                    fail(QStringLiteral("framesWritten counted %1 of %2 frames").arg(plugin.written).arg(n));
                Share &share = qtTurn ? qt : raw;
                const CpuUse cpu0 = CpuUse::now();
                const int64_t t0 = monotonicNs();
                if (qtTurn) {
                    const uint32_t to = std::min(n, qtSent + sendTurn);
                    plugin.turn(frames, int(qtSent), int(to));
                    qtSent = to;
                } else {
                    const uint32_t to = std::min(n, bareSent + sendTurn);
                    bare.turn(fd, bareSent, to);
                    bareSent = to;
                }
                share.ns += monotonicNs() - t0;
                const CpuUse used = CpuUse::now() - cpu0;
                share.cpu.userNs += used.userNs;
                share.cpu.systemNs += used.systemNs;
                share.cpu.minorFaults += used.minorFaults;
                ++share.turns;
            }
        }
        if (plugin.device->framesToWrite() != 0)
            fail(QStringLiteral("frames left to write after the repetition"));
        if (rep == 0)
            continue;
        for (int side = 0; side < 2; ++side) {
            const bool qtSide = side == 0;
            const Share &share = qtSide ? qt : raw;
            printResult(std::string("who=") + (qtSide ? "qt" : "bare") + field("rep", uint64_t(rep))
                                + field("frames", uint64_t(n))
                                + field("written", qtSide ? plugin.written : uint64_t(n))
                                + field("turns", share.turns) + field("turn_frames", uint64_t(sendTurn))
                                + field("seconds", double(share.ns) / 1e9)
                                + fields(share.cpu)
                                + field("failures", qtSide ? plugin.failures : bare.failures),
                        AllocCounts());
        }
    }
    return 0;
}
