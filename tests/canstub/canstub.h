// SPDX-License-Identifier: MIT
#ifndef CANSTUB_H
#define CANSTUB_H

// Control interface of the kernel stand-in, a library preloaded in front of libc that
// plays the kernel's CAN raw sockets on a host without CAN (Linux 6.1: raw.c, af_can.c,
// the socket layer's options and time stamps). Tests do not link it: they look these
// functions up at run time (TestBus::stub() in testbus.h), so the same test binary also runs
// on a real kernel, where none of them exists. The fuzz targets link it in.
//
// What a stand-in socket does: socket, bind, ioctl (SIOCGIFINDEX, SIOCGIFMTU, SIOCGIFFLAGS,
// SIOCGIFNAME, SIOCGSTAMP), setsockopt and getsockopt at SOL_CAN_RAW (every option) and at
// SOL_SOCKET (SO_SNDBUF, SO_RCVBUF, SO_RCVBUFFORCE, SO_TIMESTAMP, SO_TIMESTAMP_NEW,
// SO_RXQ_OVFL; SO_DOMAIN, SO_TYPE, SO_PROTOCOL and SO_ERROR read only), write, recvmsg, recvmmsg (no
// timeout) and close. Anything else on it reaches the AF_UNIX socket underneath. It serves one
// thread: no lock.
//
// The receive queue is bounded as the kernel's is: each record queued charges 768 bytes (the
// truesize of a CAN frame's buffer) to the socket's receive buffer (SO_RCVBUF, from
// net.core.rmem_default), and a frame that arrives while the charge is at the size of the
// buffer or above is dropped and counted in the socket's drop counter, which a socket with
// SO_RXQ_OVFL finds attached to each later record that was queued at a count other than 0.

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Calls whose next occurrence on a stand-in socket can be made to fail.
enum canstub_call {
    CANSTUB_SOCKET,       // socket(AF_CAN, SOCK_RAW, CAN_RAW)
    CANSTUB_SIOCGIFINDEX, // ioctl SIOCGIFINDEX
    CANSTUB_BIND,
    CANSTUB_SETSOCKOPT,   // any option at SOL_CAN_RAW
    CANSTUB_WRITE,
    CANSTUB_RECVMSG,      // recvmsg, or the first record of a recvmmsg
    CANSTUB_SIOCGSTAMP,
    CANSTUB_SO_RXQ_OVFL,  // setsockopt SOL_SOCKET SO_RXQ_OVFL, as a kernel without it refuses it
    CANSTUB_SO_MEMINFO,   // getsockopt SOL_SOCKET SO_MEMINFO, as a kernel without it refuses it
    CANSTUB_CALL_COUNT
};

// Declares a network interface of type CAN: its name (at most 15 bytes), index (> 0),
// MTU (16 or 72) and whether it is up. Declaring an existing name again changes its MTU and
// up flag (taking it down reports ENETDOWN to the sockets bound to it); with another index
// it is another interface, as if removed and added again. Returns 0, or -1 for bad arguments.
int canstub_add_interface(const char *name, int ifindex, int mtu, int up);

// Unregisters an interface, as `ip link del` does: every socket bound to it is woken with
// ENODEV as its error and unbound (a write from it then fails with ENXIO), and drops its
// filters. Returns 0, or -1 when there is no such interface.
int canstub_remove_interface(const char *name);

// Removes every interface, socket queue entry, written-record log, blocked transmit path and
// pending fault. Open stand-in sockets stay open but are unbound.
void canstub_reset(void);

// The next call of that kind on a stand-in socket fails with errnum, once.
void canstub_fail_next(enum canstub_call call, int errnum);
// The same for the call after the next skip calls of that kind, which succeed: a fault in the
// middle of a run of writes, say.
void canstub_fail_later(enum canstub_call call, unsigned int skip, int errnum);

// Blocks the transmit path of the socket fd: until canstub_unblock_tx, every write on it
// fails with errnum. ENOBUFS: the driver's queue is full (checked where can_send() would meet
// it; poll() still reports the socket writable, as Linux does). EAGAIN: the socket's send
// buffer is full; poll() stops reporting POLLOUT and reports it again at the unblocking, so
// that a write notifier fires. Returns 0, or -1 with errno (EBADF: not a stand-in socket;
// EINVAL: another errnum).
int canstub_block_tx(int fd, int errnum);
int canstub_unblock_tx(int fd);

// The writes on the socket fd that its hold refused since the last canstub_block_tx: how many,
// with the times of the first max of them (CLOCK_MONOTONIC, microseconds) copied into times.
// Returns -1 with errno EBADF for a descriptor that is not a stand-in socket.
long canstub_refused_writes(int fd, long long *times, size_t max);

// The receive calls (recvmsg, recvmmsg) made on the socket fd since it was made, or -1 with
// errno EBADF for a descriptor that is not a stand-in socket.
long canstub_receive_calls(int fd);

// Queues one record of any size (0 to 4096 bytes) and any content on the socket fd, as
// if the kernel had delivered it, bypassing the socket's filters and options and the bound of
// its receive buffer (it is charged to it all the same), and carrying the drop counter as it
// stands. msg_flags
// is what recvmsg reports in msg_flags for it (MSG_CONFIRM for an own frame, or 0), and may
// hold CANSTUB_NO_TIMESTAMP: the record then comes without the time-stamp control message
// that SO_TIMESTAMP asks for (which Linux attaches to every record), and MSG_CTRUNC: the
// record then comes without its drop count, as when the control buffer has no room for it
// (put_cmsg()). Its reception time is
// now, once some socket has asked for time stamps. Returns 0, or -1 with errno (EBADF: not
// a stand-in socket; EAGAIN: its queue is full).
#define CANSTUB_NO_TIMESTAMP 0x10000000
int canstub_inject(int fd, const void *record, size_t size, int msg_flags);

// As canstub_inject, with the controller's reception time (the driver's hardware stamp) in
// microseconds since the epoch, which a socket with SO_TIMESTAMPING and
// SOF_TIMESTAMPING_RAW_HARDWARE finds in the third timespec of SCM_TIMESTAMPING; 0: none.
int canstub_inject_stamped(int fd, const void *record, size_t size, int msg_flags, long long hardware_us);

// Makes the interface's driver one that stamps received frames in hardware (on) or not (off,
// as vcan, the default): what ETHTOOL_GET_TS_INFO reports. Returns 0, or -1 with errno ENODEV.
int canstub_set_hardware_stamps(const char *ifname, int on);

// Counts that many frames as dropped for the socket fd, as if they had arrived while its
// receive buffer was full: the counter wraps around at 2^32 as the kernel's does. Returns 0,
// or -1 with errno (EBADF: not a stand-in socket).
int canstub_drop(int fd, unsigned int count);

// Every record that was written with success to an interface, in order, whatever the
// loopback setting: the number of them, and one of them copied into buf (returns its
// size, or -1 when index is out of range). canstub_clear_written empties the log.
size_t canstub_written_count(const char *ifname);
long canstub_written_record(const char *ifname, size_t index, void *buf, size_t bufsize);
void canstub_clear_written(const char *ifname);

// Makes an interface a CAN controller (rtnetlink link kind "can") in the given state
// (CAN_STATE_*), at that bit rate (0: none set), with the kernel's restart from bus-off or
// without it (as slcan). From then on the process's NETLINK_ROUTE sockets are the stand-in's:
// RTM_GETLINK of a link by index answers as Linux 6.1 does (name, MTU, kind; a controller's
// state, bit timing, control mode, restart delay and supported modes, the last in a nest flagged
// NLA_F_NESTED), RTM_NEWLINK takes a restart (EBUSY outside bus-off, EOPNOTSUPP without
// one), a bit timing, control modes (an SJA1000's; any other: EOPNOTSUPP) and a restart
// delay while down (EBUSY while up; a data phase or CAN FD: EOPNOTSUPP, the controllers are
// classic ones), reported back as it keeps them, and IFF_UP (down reports ENETDOWN to the
// sockets bound to it; a controller comes up error-active), each change announced to the
// sockets bound to RTMGRP_LINK. Any other interface is of the kind "vcan". Returns 0, or -1 when there is no such interface.
int canstub_set_controller(const char *name, int state, unsigned int bitrate, int can_restart);

// How often the interface's link was taken down over rtnetlink, or -1 when there is none.
long canstub_link_downs(const char *name);

#ifdef __cplusplus
}
#endif

#endif
