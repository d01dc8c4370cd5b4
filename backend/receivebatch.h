// SPDX-License-Identifier: MIT
#ifndef RECEIVEBATCH_H
#define RECEIVEBATCH_H

#include "kernelrecords.h"

#include <linux/time_types.h>

// The buffers of one recvmmsg call. Each message header points at its own record buffer
// and control buffer, both inside this object, which therefore never moves. No header asks
// for the sender's address: a frame carries none, and the kernel copies it only when asked.
struct ReceiveBatch
{
    // Records taken from the kernel per system call.
    static constexpr int capacity = 64;
    // What a CAN raw socket can attach to a record: its reception time (SCM_TIMESTAMP's
    // timeval, or SO_TIMESTAMP_NEW's pair of 64-bit numbers) and the receive queue's drop
    // counter (SO_RXQ_OVFL).
    static constexpr size_t controlSize = CMSG_SPACE(sizeof(__kernel_sock_timeval))
            + CMSG_SPACE(sizeof(__u32));

    struct Slot
    {
        // A classic record lands in the first 16 bytes, its can_dlc where len is.
        canfd_frame frame;
        alignas(cmsghdr) unsigned char control[controlSize];
    };

    ReceiveBatch()
    {
        for (int i = 0; i < capacity; ++i) {
            vectors[i].iov_base = &records[i].frame;
            vectors[i].iov_len = sizeof(canfd_frame);
            msghdr &header = messages[i].msg_hdr;
            header.msg_name = nullptr;
            header.msg_namelen = 0;
            header.msg_iov = &vectors[i];
            header.msg_iovlen = 1;
            header.msg_control = records[i].control;
            reset(i);
        }
    }
    ReceiveBatch(const ReceiveBatch &) = delete;
    ReceiveBatch &operator=(const ReceiveBatch &) = delete;

    // Takes up to count records from the socket: how many, or -1 with errno set.
    int receive(int socket, int count)
    {
        // The kernel writes back into the headers of the records it delivers (the length of
        // the control data, the flags, the record's size) and into no other, nor into the
        // vectors: only those headers need their lengths again.
        for (int i = 0; i < changed; ++i)
            reset(i);
        const int received = ::recvmmsg(socket, messages, unsigned(count), 0, nullptr);
        changed = received > 0 ? received : 0;
        return received;
    }

    // While a drain converts the records of this batch.
    bool inUse = false;
    // The headers that the last receive wrote into.
    int changed = 0;
    Slot records[capacity];
    iovec vectors[capacity];
    mmsghdr messages[capacity];

private:
    void reset(int i)
    {
        msghdr &header = messages[i].msg_hdr;
        header.msg_controllen = controlSize;
        header.msg_flags = 0;
        messages[i].msg_len = 0;
    }
};

#endif
