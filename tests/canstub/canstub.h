#ifndef CANSTUB_H
#define CANSTUB_H

// Control interface of the kernel stand-in, a library preloaded in front of libc that
// plays the kernel's CAN raw sockets on a host without CAN. Tests do not link it: they
// look these functions up at run time (canStubControl() in testbus.h), so the same test
// binary also runs on a real kernel, where none of them exists.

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
    CANSTUB_RECVMSG,
    CANSTUB_SIOCGSTAMP,
    CANSTUB_CALL_COUNT
};

// Declares a network interface of type CAN: its name (at most 15 bytes), index (> 0),
// MTU (16 or 72) and whether it is up. Declaring an existing name again replaces its
// index, MTU and up flag. Returns 0, or -1 for bad arguments.
int canstub_add_interface(const char *name, int ifindex, int mtu, int up);

// Removes every interface, socket queue entry, written-record log and pending fault.
// Open stand-in sockets stay open but are unbound.
void canstub_reset(void);

// The next call of that kind on a stand-in socket fails with errnum, once.
void canstub_fail_next(enum canstub_call call, int errnum);

// Queues one record of any size (0 to 4096 bytes) and any content on the socket fd, as
// if the kernel had delivered it, bypassing the socket's filters and options. msg_flags
// is what recvmsg reports in msg_flags for it (MSG_CONFIRM for an own frame, or 0). Its
// reception time is now. Returns 0, or -1 with errno (EBADF: not a stand-in socket;
// EAGAIN: its queue is full).
int canstub_inject(int fd, const void *record, size_t size, int msg_flags);

// Every record that was written with success to an interface, in order, whatever the
// loopback setting: the number of them, and one of them copied into buf (returns its
// size, or -1 when index is out of range). canstub_clear_written empties the log.
size_t canstub_written_count(const char *ifname);
long canstub_written_record(const char *ifname, size_t index, void *buf, size_t bufsize);
void canstub_clear_written(const char *ifname);

#ifdef __cplusplus
}
#endif

#endif
