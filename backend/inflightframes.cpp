// SPDX-License-Identifier: MIT
#include "inflightframes.h"

#include <algorithm>
#include <cstring>

namespace {

// Frames written off and never echoed are kept at most this many, the oldest dropped first: a
// controller holds far fewer (a gs_usb adapter ten, the kernel's queue ten more).
constexpr size_t maxWrittenOff = 256;

// The kernel echoes the record it was given; Linux 6.1 and later add CANFD_FDF to the flags of a
// CAN FD record, which a writer need not set.
bool sameRecord(const canfd_frame &a, int aSize, const canfd_frame &b, int bSize)
{
    if (aSize != bSize || a.can_id != b.can_id || a.len != b.len)
        return false;
    if (aSize == CANFD_MTU && (a.flags & (CANFD_BRS | CANFD_ESI)) != (b.flags & (CANFD_BRS | CANFD_ESI)))
        return false;
    return std::memcmp(a.data, b.data, std::min<size_t>(a.len, sizeof(a.data))) == 0;
}

} // namespace

void InFlightFrames::add(const canfd_frame &record, int size)
{
    frames.push_back({ record, size, false });
    ++pending;
}

InFlightFrames::Echo InFlightFrames::takeEcho(const canfd_frame &record, int size)
{
    // A frame written off came before any in flight now that shares its content, also from a
    // controller that sends by priority (they share the identifier): its echo is the older's.
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        if (!sameRecord(it->record, it->size, record, size))
            continue;
        const bool writtenOff = it->writtenOff;
        frames.erase(it);
        if (writtenOff)
            return WrittenOff;
        --pending;
        return Confirmed;
    }
    return Unknown;
}

int InFlightFrames::writeOffAll()
{
    const int count = pending;
    for (Frame &frame : frames)
        frame.writtenOff = true;
    pending = 0;
    while (frames.size() > maxWrittenOff)
        frames.pop_front();
    return count;
}

int InFlightFrames::writeOffFirst()
{
    for (Frame &frame : frames) {
        if (frame.writtenOff)
            continue;
        frame.writtenOff = true;
        --pending;
        return 1;
    }
    return 0;
}

void InFlightFrames::clear()
{
    frames.clear();
    pending = 0;
}
