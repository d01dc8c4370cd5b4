// SPDX-License-Identifier: MIT
// The reference side of the benchmarks: bare system calls on a CAN raw socket, with the
// socket options the plugin sets on connect, and no framework.
//
//   canbench-bare flood IFACE N classic|fd      writes N frames with sequence numbers
//   canbench-bare rx IFACE N classic|fd FIFO [FILTERS [METHOD]]
//                                               binds, waits for a line in FIFO, then drains
//                                               with the loop METHOD of bareloops.h: b1
//                                               (default), b2 or b3
//   canbench-bare tx IFACE N classic|fd         N non-blocking writes, one per frame
//   canbench-bare burst IFACE N classic|fd      N frames back to back into a controller that is
//                                               busy: on ENOBUFS or EAGAIN it waits in poll for
//                                               room and writes again, as cangen -p does
#include "bareloops.h"

#include <memory>

using namespace bench;

namespace {

int flood(const char *iface, uint32_t n, bool fd)
{
    const int s = openRawSocket(iface, fd, false, 0, false);
    const int64_t t0 = monotonicNs();
    const uint64_t failures = writeFrames(s, n, fd);
    const double seconds = double(monotonicNs() - t0) / 1e9;
    printResult("prog=flood" + field("sent", uint64_t(n)) + field("send_seconds", seconds)
                        + field("send_failures", failures),
                AllocCounts());
    return 0;
}

int receive(const char *iface, uint32_t n, bool fd, const char *fifo, int filters, Method method)
{
    const int s = openRawSocket(iface, fd, true, filters, method != Method::StampIoctl);
    announceBound();
    SequenceTracker tracker(n);
    std::unique_ptr<BareReceiver> receiver(new BareReceiver(s, method));

    waitForGo(fifo);
    AllocCounter allocs;
    allocs.start();
    BENCH_CALLGRIND_START();
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    const DrainCounts counts = receiver->drain(&tracker);
    const CpuUse cpu = CpuUse::now() - cpu0;
    BENCH_CALLGRIND_STOP();
    const AllocCounts allocCounts = allocs.stop();
    const double seconds = double(counts.lastNs - t0) / 1e9;
    printResult("prog=bare-rx" + field("method", methodName(method))
                        + field("filters", uint64_t(filters)) + field("frames", counts.frames)
                        + field("distinct", tracker.distinct) + field("waits", counts.waits)
                        + field("duplicates", tracker.duplicates)
                        + field("foreign", tracker.foreign) + field("seconds", seconds)
                        + field("missing_first_1000", tracker.missingAmongFirst(1000))
                        + field("longest_gap_us", double(counts.longestGapNs) / 1e3)
                        + fields(cpu) + field("stamp_failures", counts.stampFailures),
                allocCounts);
    return 0;
}

int transmit(const char *iface, uint32_t n, bool fd)
{
    const int s = openRawSocket(iface, fd, true, 0, false);
    AllocCounter allocs;
    allocs.start();
    BENCH_CALLGRIND_START();
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    const uint64_t failures = writeFrames(s, n, fd);
    const int64_t t1 = monotonicNs();
    const CpuUse cpu = CpuUse::now() - cpu0;
    BENCH_CALLGRIND_STOP();
    const AllocCounts counts = allocs.stop();
    printResult("prog=bare-tx" + field("frames", uint64_t(n))
                        + field("seconds", double(t1 - t0) / 1e9)
                        + fields(cpu) + field("failures", failures),
                counts);
    return 0;
}

int burst(const char *iface, uint32_t n, bool fd)
{
    const int s = openRawSocket(iface, fd, true, 0, false);
    const CpuUse cpu0 = CpuUse::now();
    const int64_t t0 = monotonicNs();
    const uint64_t waits = writeFrames(s, n, fd, true);
    const int64_t t1 = monotonicNs();
    const CpuUse cpu = CpuUse::now() - cpu0;
    printResult("prog=bare-burst" + field("frames", uint64_t(n)) + field("written", uint64_t(n))
                        + field("refused", uint64_t(0)) + field("waits", waits)
                        + field("seconds", double(t1 - t0) / 1e9) + fields(cpu),
                AllocCounts());
    return 0;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: canbench-bare flood|tx|burst IFACE N classic|fd\n"
                 "       canbench-bare rx IFACE N classic|fd FIFO [FILTERS [b1|b2|b3]]\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5)
        usage();
    const std::string mode = argv[1];
    const char *iface = argv[2];
    const uint32_t n = uint32_t(std::strtoul(argv[3], nullptr, 10));
    const std::string kind = argv[4];
    if (n == 0 || (kind != "classic" && kind != "fd"))
        usage();
    const bool fd = kind == "fd";
    if (mode == "flood")
        return flood(iface, n, fd);
    if (mode == "tx")
        return transmit(iface, n, fd);
    if (mode == "burst")
        return burst(iface, n, fd);
    Method method = Method::StampIoctl;
    if (mode == "rx" && argc >= 6 && (argc < 8 || parseMethod(argv[7], &method)))
        return receive(iface, n, fd, argv[5], argc >= 7 ? std::atoi(argv[6]) : 0, method);
    usage();
}
