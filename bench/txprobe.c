// SPDX-License-Identifier: MIT
/*
 * What a burst of writes on a non-blocking raw CAN socket meets on one interface: how many
 * frames the kernel takes, how many it refuses and with which errno, what a frame charges
 * to the socket's send buffer (its skb's truesize, read with SO_MEMINFO), and whether
 * poll(POLLOUT) wakes once frames leave a full send buffer.
 *
 *   can-txprobe INTERFACE FRAMES [SNDBUF]     SNDBUF 0 asks for the smallest buffer
 *
 * Prints one line of NAME=VALUE fields. Not a test: it passes or fails nothing.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/can.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long nowUs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static unsigned wmem(int fd)
{
    unsigned info[SK_MEMINFO_VARS] = { 0 };
    socklen_t length = sizeof info;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) < 0)
        return 0;
    return info[SK_MEMINFO_WMEM_ALLOC];
}

static int writeFrame(int fd, unsigned sequence)
{
    struct can_frame frame = { .can_id = 0x123, .len = 8 };
    memcpy(frame.data, &sequence, sizeof sequence);
    return write(fd, &frame, sizeof frame) == sizeof frame ? 0 : errno;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: can-txprobe INTERFACE FRAMES [SNDBUF]\n");
        return 2;
    }
    const int frames = atoi(argv[2]);
    int fd = socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    struct sockaddr_can address = { .can_family = AF_CAN, .can_ifindex = (int)if_nametoindex(argv[1]) };
    if (fd < 0 || address.can_ifindex == 0 || bind(fd, (struct sockaddr *)&address, sizeof address) < 0) {
        fprintf(stderr, "can-txprobe: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (argc > 3) {
        int size = atoi(argv[3]);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    int sndbuf = 0;
    socklen_t length = sizeof sndbuf;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &length);

    int sent = 0, enobufs = 0, eagain = 0, other = 0, firstRefused = -1, firstErrno = 0;
    unsigned maxWmem = 0, truesize = 0;
    /* The charge of one frame: the commonest rise of the send buffer's use over one write. */
    unsigned rises[64] = { 0 }, riseCounts[64] = { 0 };
    int pollAfterEnobufs = -1;
    for (int i = 0; i < frames; ++i) {
        const unsigned before = wmem(fd);
        const int error = writeFrame(fd, (unsigned)i);
        const unsigned after = wmem(fd);
        if (after > maxWmem)
            maxWmem = after;
        if (error == 0) {
            ++sent;
            for (int r = 0; after > before && r < 64; ++r) {
                if (rises[r] == 0 || rises[r] == after - before) {
                    rises[r] = after - before;
                    ++riseCounts[r];
                    break;
                }
            }
            continue;
        }
        if (firstRefused < 0) {
            firstRefused = i;
            firstErrno = error;
        }
        if (error == ENOBUFS) {
            ++enobufs;
            if (pollAfterEnobufs < 0) {
                struct pollfd p = { fd, POLLOUT, 0 };
                pollAfterEnobufs = poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
            }
        } else if (error == EAGAIN) {
            ++eagain;
        } else {
            ++other;
        }
    }
    for (int r = 0, best = 0; r < 64 && rises[r]; ++r) {
        if (riseCounts[r] > riseCounts[best] || r == 0) {
            best = r;
            truesize = rises[r];
        }
    }
    printf("interface=%s frames=%d sndbuf=%d sent=%d enobufs=%d eagain=%d other=%d first_refused=%d(%s) "
           "truesize=%u max_wmem=%u in_flight_max=%u",
           argv[1], frames, sndbuf, sent, enobufs, eagain, other, firstRefused,
           firstErrno ? strerrorname_np(firstErrno) : "-", truesize, maxWmem, truesize ? maxWmem / truesize : 0);
    if (pollAfterEnobufs >= 0)
        printf(" pollout_right_after_enobufs=%s", pollAfterEnobufs ? "yes" : "no");

    /* Fill the send buffer once more; then wait for room. */
    int error = 0, extra = 0;
    while (extra < 100000 && (error = writeFrame(fd, 0xFFFF0000u + (unsigned)extra)) == 0)
        ++extra;
    if (error == EAGAIN) {
        struct pollfd p = { fd, POLLOUT, 0 };
        const long long start = nowUs();
        const int ready = poll(&p, 1, 3000);
        const long long waited = nowUs() - start;
        if (ready == 1 && (p.revents & POLLOUT))
            printf(" pollout_wakes_after_us=%lld then_write=%s", waited,
                   writeFrame(fd, 0xFFFFFFFFu) == 0 ? "ok" : "refused");
        else
            printf(" pollout_wakes_after_us=none_in_3s");
    } else {
        printf(" refill_stopped_with=%s_after_%d", error ? strerrorname_np(error) : "none", extra);
    }
    printf("\n");
    close(fd);
    return 0;
}
