// SPDX-License-Identifier: MIT
// Shared pieces of the benchmark programs: the frames' sequence numbers, clocks, the
// start signal, the allocation counter's switch and the result line.
#ifndef BENCHCOMMON_H
#define BENCHCOMMON_H

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_CALLGRIND_START() CALLGRIND_START_INSTRUMENTATION
#define BENCH_CALLGRIND_STOP() CALLGRIND_STOP_INSTRUMENTATION
#else
#define BENCH_CALLGRIND_START() ((void)0)
#define BENCH_CALLGRIND_STOP() ((void)0)
#endif

namespace bench {

// Every frame is sent with this identifier; the scale runs' extra filters use others.
constexpr uint32_t frameId = 0x123;
// The frames an application writes in one turn of its event loop, in the send benchmarks.
constexpr uint32_t sendTurn = 64;
// Bytes 4..7 of every payload: frames that lack it were not sent by the benchmark.
constexpr uint32_t magic = 0x6e425451;

inline void encode(uint8_t *data, int len, uint32_t seq)
{
    std::memcpy(data, &seq, 4);
    std::memcpy(data + 4, &magic, 4);
    for (int i = 8; i < len; ++i)
        data[i] = uint8_t(seq + i);
}

inline int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// This process's CPU time, user and system, and its page faults that read no file.
struct CpuUse
{
    int64_t userNs = 0;
    int64_t systemNs = 0;
    int64_t minorFaults = 0;

    static CpuUse now()
    {
        rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        CpuUse use;
        use.userNs = int64_t(usage.ru_utime.tv_sec) * 1000000000 + usage.ru_utime.tv_usec * 1000;
        use.systemNs = int64_t(usage.ru_stime.tv_sec) * 1000000000 + usage.ru_stime.tv_usec * 1000;
        use.minorFaults = usage.ru_minflt;
        return use;
    }
    CpuUse operator-(const CpuUse &start) const
    {
        CpuUse use;
        use.userNs = userNs - start.userNs;
        use.systemNs = systemNs - start.systemNs;
        use.minorFaults = minorFaults - start.minorFaults;
        return use;
    }
};

// Which sequence numbers arrived, and how often.
class SequenceTracker
{
public:
    explicit SequenceTracker(uint32_t expected) : seen(expected, 0) {}

    void add(const uint8_t *data, int len)
    {
        uint32_t seq, mark;
        if (len < 8) {
            ++foreign;
            return;
        }
        std::memcpy(&seq, data, 4);
        std::memcpy(&mark, data + 4, 4);
        if (mark != magic || seq >= seen.size()) {
            ++foreign;
            return;
        }
        if (seen[seq]++)
            ++duplicates;
        else
            ++distinct;
    }
    bool complete() const { return distinct == seen.size(); }
    // Of the first count sequence numbers, how many never arrived.
    uint64_t missingAmongFirst(size_t count) const
    {
        uint64_t missing = 0;
        for (size_t i = 0; i < count && i < seen.size(); ++i)
            missing += seen[i] == 0;
        return missing;
    }

    std::vector<uint8_t> seen;
    uint64_t distinct = 0;
    uint64_t duplicates = 0;
    uint64_t foreign = 0;
};

// Blocks until the orchestrator writes a line into the named FIFO.
inline void waitForGo(const char *fifo)
{
    const int fd = open(fifo, O_RDONLY);
    if (fd < 0) {
        std::perror(fifo);
        std::exit(2);
    }
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
    }
    close(fd);
}

inline void announceBound()
{
    std::printf("bound\n");
    std::fflush(stdout);
}

// The switches of libbenchalloc.so, when it is preloaded: counts malloc and friends while
// on, and apart those within a scope that the program marks.
struct AllocCounts
{
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    uint64_t frees = 0;
    uint64_t scopedAllocations = 0;
    uint64_t scopedBytes = 0;
    uint64_t scopedFrees = 0;
    bool available = false;
    bool scopeUsed = false;
};

class AllocCounter
{
public:
    AllocCounter()
    {
        enable = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "benchalloc_enable"));
        scopeSwitch = reinterpret_cast<int (*)(int)>(dlsym(RTLD_DEFAULT, "benchalloc_scope"));
        readCounts = reinterpret_cast<void (*)(uint64_t *)>(dlsym(RTLD_DEFAULT, "benchalloc_read"));
    }
    // Whether libbenchalloc.so is preloaded.
    bool present() const { return enable && scopeSwitch && readCounts; }
    void start()
    {
        if (enable)
            enable(1);
    }
    // Returns whether the scope was marked before.
    bool scope(bool on)
    {
        return scopeSwitch ? scopeSwitch(on ? 1 : 0) != 0 : false;
    }
    AllocCounts stop(bool scopeUsed = false)
    {
        AllocCounts counts;
        if (enable && readCounts) {
            enable(0);
            uint64_t out[6];
            readCounts(out);
            counts.allocations = out[0];
            counts.bytes = out[1];
            counts.frees = out[2];
            counts.scopedAllocations = out[3];
            counts.scopedBytes = out[4];
            counts.scopedFrees = out[5];
            counts.available = true;
            counts.scopeUsed = scopeUsed;
        }
        return counts;
    }

private:
    void (*enable)(int) = nullptr;
    int (*scopeSwitch)(int) = nullptr;
    void (*readCounts)(uint64_t *) = nullptr;
};

// One line that tools/bench parses: RESULT key=value ...
inline void printResult(const std::string &fields, const AllocCounts &allocs)
{
    std::string line = "RESULT " + fields;
    if (allocs.available) {
        line += " allocs=" + std::to_string(allocs.allocations)
                + " alloc_bytes=" + std::to_string(allocs.bytes)
                + " frees=" + std::to_string(allocs.frees);
        if (allocs.scopeUsed)
            line += " plugin_allocs=" + std::to_string(allocs.scopedAllocations)
                    + " plugin_alloc_bytes=" + std::to_string(allocs.scopedBytes)
                    + " plugin_frees=" + std::to_string(allocs.scopedFrees);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

inline std::string field(const char *key, double value)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s=%.6g", key, value);
    return buf;
}

inline std::string field(const char *key, uint64_t value)
{
    return std::string(" ") + key + "=" + std::to_string(value);
}

inline std::string field(const char *key, const char *value)
{
    return std::string(" ") + key + "=" + value;
}

inline std::string fields(const CpuUse &use)
{
    return field("user_seconds", double(use.userNs) / 1e9)
            + field("system_seconds", double(use.systemNs) / 1e9)
            + field("minor_faults", uint64_t(use.minorFaults));
}

} // namespace bench

#endif
