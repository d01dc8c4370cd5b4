// SPDX-License-Identifier: MIT
#ifndef CANSTUB_H
#define CANSTUB_H

// Control interface of the kernel stand-in, a library preloaded in front of libc that
// plays the kernel's CAN raw sockets on a host without CAN (Linux 6.1: raw.c, af_can.c,
// the socket layer's options and time stamps). Tests do not link it: they look these
// functions up at run time (TestBus::stub() in testbus.h), so the same test binary also runs
// on a real kernel, where none of them exists. The fuzz targets link it in.
//
// The plugin records the controller modes its devices hold under abstract Unix socket names,
// which the machine's processes share as they share its links; the stand-in's links are the
// process's own, so each such name it binds carries the process's mark, and the socket
// diagnostics (NETLINK_SOCK_DIAG, read with recv()) show it the process's names alone.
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
    CANSTUB_SIOCETHTOOL,  // ioctl SIOCETHTOOL, as a kernel without ethtool refuses it (EOPNOTSUPP)
    CANSTUB_LINK_CHANGE,  // RTM_NEWLINK with a controller's settings (IFLA_INFO_DATA), answered
                          // with the errno and not carried out; a request that only takes the
                          // link down or up has none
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
// What ETHTOOL_GET_TS_INFO reports of the hardware flags (SOF_TIMESTAMPING_TX_HARDWARE,
// SOF_TIMESTAMPING_RX_HARDWARE, SOF_TIMESTAMPING_RAW_HARDWARE; others are ignored): a driver
// that reports one without the other. canstub_set_hardware_stamps reports all three or none.
// Returns 0, or -1 with errno ENODEV.
int canstub_set_hardware_stamp_flags(const char *ifname, unsigned int flags);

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
// RTM_GETLINK of a link by index, or of every link in a dump (NLM_F_DUMP), answers as Linux
// 6.1 does (name, MTU, kind; a controller's state, bit timing, control mode, restart delay and
// supported modes, the last in a nest flagged NLA_F_NESTED), RTM_NEWLINK takes a restart
// (EBUSY outside bus-off, EOPNOTSUPP without one), a bit timing and control modes while down
// (EBUSY while up; a mode an SJA1000 lacks, a data phase or CAN FD: EOPNOTSUPP, the
// controllers are classic ones), a restart delay while down (EOPNOTSUPP without a restart,
// EBUSY while up) and IFF_UP (down reports ENETDOWN to the sockets bound to it; a controller
// comes up error-active), each change announced to the sockets bound to RTMGRP_LINK. Any other
// interface is of the kind "vcan". The controller is an SJA1000 at 8 MHz, as the guest's
// emulated Kvaser cards: its timing limits and clock are in the answers
// (IFLA_CAN_BITTIMING_CONST, IFLA_CAN_CLOCK), a bit rate (with a sample point in tenths of a
// percent, or 0 for the kernel's choice) is computed as Linux 6.1's can_calc_bittiming()
// computes it, the rate it runs at and every field of the timing reported, and a rate it cannot
// come within 5% of, or a sample point it cannot reach, is refused with EDOM; so is the rate
// given here, which stays as given then. Its error counters are reported
// (IFLA_CAN_BERR_COUNTER) unless canstub_report_error_counters() says otherwise. Returns 0, or
// -1 when there is no such interface.
int canstub_set_controller(const char *name, int state, unsigned int bitrate, int can_restart);

// How often the interface's link was taken down over rtnetlink, or -1 when there is none.
long canstub_link_downs(const char *name);
// How often its controller was restarted from bus-off over rtnetlink (a restart request taken,
// not a down and up), or -1 when there is none.
long canstub_link_restarts(const char *name);

// Gives a controller a bit timing of its driver's own that the kernel does not describe (no
// IFLA_CAN_BITTIMING_CONST, no IFLA_CAN_CLOCK): a clock of clock_hz and always quanta time
// quanta a bit. A bit rate asked then runs at clock_hz / (quanta * prescaler), the prescaler
// the one nearest to clock_hz / (quanta * rate) and at least 1, and is reported so, however
// far off the asked rate that is. 0 for either: the rate asked runs, the default. Returns 0,
// or -1 when there is no such controller.
int canstub_set_controller_timing(const char *name, unsigned int clock_hz, unsigned int quanta);

// While held (not 0), RTM_NEWLINK requests on the stand-in's rtnetlink sockets are neither
// carried out nor answered, as while the kernel keeps them past the sender's wait; RTM_GETLINK
// is still answered. canstub_reset ends the hold.
void canstub_hold_link_changes(int held);

// ---- A controller that confirms transmission: a driver with IFF_ECHO (sja1000, gs_usb) ----
//
// On such an interface can_send() loops nothing back: the driver does, once its controller
// reports the frame sent, to the writing socket with MSG_CONFIRM (only with
// CAN_RAW_RECV_OWN_MSGS on) and to the machine's other sockets on the interface or on "all
// interfaces" with MSG_DONTROUTE; a frame written with CAN_RAW_LOOPBACK off goes out and comes
// back to nobody (can_put_echo_skb() drops it). A frame the controller never sends is never
// echoed. The controller sends at once unless it holds its frames; the kernel takes at most
// 21 frames it has not sent, as with the guest's gs_usb (ten in the driver's transmit slots,
// ten in the queue, one put back), and a write beyond fails with ENOBUFS. Its error counters
// start at 0 whenever the link comes up over rtnetlink, and at a restart; its error frames
// are those of the guest's USB adapter (tests/support/gsusbemulator.c), each with CAN_ERR_CNT
// and the counters (transmit in data[6], receive in data[7]), delivered to the sockets whose
// error mask or filters take them.

// Makes an interface's driver one that echoes (on) or not (off, as vcan: the default), and
// the process's rtnetlink sockets the stand-in's: its links report IFF_ECHO in ifi_flags.
// Turned off, the frames the controller held are dropped. Returns 0, or -1 with errno ENODEV.
int canstub_set_echo(const char *ifname, int on);

// The order in which a controller sends the frames it holds: as written, or by arbitration
// (lowest identifier first, a standard frame before an extended one of the same 11 bits), as
// a controller with several transmit buffers sends them.
enum canstub_tx_order { CANSTUB_TX_AS_WRITTEN, CANSTUB_TX_BY_PRIORITY };

// Holds transmission on an echoing interface: from now on the frames written there are taken
// (and logged as written) but stay in the controller, neither sent nor echoed, until
// released, in that order. Off sends every frame held, in the order it was held in (the one
// given with off is not looked at). Returns 0, or -1 with errno (ENODEV; EINVAL: not an
// echoing interface, or another order).
int canstub_hold_tx(const char *ifname, int on, enum canstub_tx_order order);

// Sends count of the frames held (all for -1), each echoed as it goes, and takes 1 off the
// transmit error counter for each. Returns how many went, or -1 with errno ENODEV.
long canstub_release_tx(const char *ifname, long count);

// The frames the interface's controller holds now, or -1 with errno ENODEV.
long canstub_held_tx(const char *ifname);

// One attempt at the frame that would be sent next, which no node acknowledges: the transmit
// error counter goes up by 8 (not in error-passive, where an acknowledgement error leaves it
// as it is), the controller takes the state that reaches (error-warning at 96, error-passive
// at 128), and an error frame goes out with CAN_ERR_ACK and the controller class where the
// state changed. With one_shot (the controller's one-shot mode) the frame is then dropped,
// never echoed; else it stays for the next attempt or its release. Returns the transmit error
// counter, or -1 with errno (ENODEV; EAGAIN: no frame held).
long canstub_unacknowledged(const char *ifname, int one_shot);

// The next count frames that would come back to the socket fd with MSG_CONFIRM are dropped
// as a full receive buffer drops them: counted in its drop counter (SO_RXQ_OVFL), while the
// other sockets get their copies. Returns 0, or -1 with errno EBADF.
int canstub_drop_own_frames(int fd, unsigned int count);

// Sets a controller's error counters; a state they reach is taken and reported as its
// controller reports it, in an error frame (error-warning at 96, error-passive at 128 on
// either counter; bus-off at 256 on the transmit one). Bus-off, the frames held are dropped,
// never echoed, and those written later are taken and never echoed (the guest's gs_usb: no
// carrier change), until a restart or down and up. Returns 0, or -1 with errno (ENODEV: no
// such controller; EINVAL: transmit beyond 256 or receive beyond 255).
int canstub_set_error_counters(const char *ifname, int transmit, int receive);

// The controller goes bus-off: canstub_set_error_counters with a transmit error count of 256.
int canstub_bus_off(const char *ifname);

// Whether the controller's driver reports its error counters on the link, as
// IFLA_CAN_BERR_COUNTER in the link's answers: sja1000 does (the default), slcan and gs_usb
// of Linux 6.1 do not. Returns 0, or -1 with errno ENODEV.
int canstub_report_error_counters(const char *ifname, int on);

// Sets an interface's alias as dev_set_alias() does: length bytes of any content (0: none),
// shown up to its first NUL in IFLA_IFALIAS (as a string, with its NUL); the process's
// rtnetlink sockets become the stand-in's, which take IFLA_IFALIAS in RTM_NEWLINK too (ERANGE
// beyond 255 bytes, a NUL at its end counted; announced only while the link is up).
// Returns 0, or -1 with errno (ENODEV; EINVAL: 256 bytes or more).
int canstub_set_alias(const char *ifname, const char *alias, size_t length);

#ifdef __cplusplus
}
#endif

#endif
