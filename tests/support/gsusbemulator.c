// SPDX-License-Identifier: MIT
/*
 * A USB CAN FD adapter of the kind Linux's gs_usb driver runs (candleLight and kin),
 * emulated: the adapter's firmware behind a FunctionFS function of a USB gadget, which the
 * guest binds to dummy_hcd's device controller; the host controller beside it then finds
 * the adapter, and gs_usb makes one CAN interface of each channel. This program speaks the
 * driver's protocol:
 *
 *   control requests  vendor requests to interface 0 (FunctionFS hands them to user space
 *                     as SETUP events on ep0): host format, device config (channel count),
 *                     bit-timing constants and the extended ones of CAN FD, bit timing,
 *                     data bit timing, mode (reset, or start with its flags), termination,
 *                     the time stamp counter. The driver gives each one second (the
 *                     time stamp five).
 *   bulk OUT (ep2)    a frame the driver sends on a channel: struct gs_host_frame, 20 bytes
 *                     a frame, or 76 once the channel is in CAN FD mode (classic frames
 *                     too): parsed by its flags and length, not by its size.
 *   bulk IN (ep1)     the echo of each frame sent, with its echo_id, once it is on the bus
 *                     and acknowledged (the driver's ten transmit slots free only by it);
 *                     frames, error frames and overflow reports received, echo_id
 *                     0xffffffff. With the time stamp feature every one carries its 4 bytes
 *                     after a data field of full size: 24 bytes, 80 for CAN FD.
 *
 * With two channels the adapter is a bus between them: what one channel sends arrives on
 * the other, while that one is started (and in CAN FD mode, for a CAN FD frame). Other
 * nodes on that bus acknowledge every frame, unless told not to (ack).
 *
 * Each channel's controller takes the driver's frames into its transmit buffers and sends
 * them one after another, in the order taken (or by arbitration, hold ... priority). A frame
 * nobody acknowledges is attempted again and again, an error frame for the driver at each
 * attempt (CAN_ERR_ACK, with CAN_ERR_CNT and the counters, transmit in data[6], receive in
 * data[7]), its transmit error counter up by 8 (ISO 11898-1; not in error-passive, where an
 * acknowledgement error leaves it as it is), the controller class added where the counters
 * reach a state (error-warning at 96 after 12 attempts, error-passive at 128 after 16); in
 * one-shot mode it is dropped after its one attempt. Each frame sent takes 1 off the
 * counter, and the state frame where it falls below a level. At 256 the channel is bus-off:
 * the frames in its buffers are dropped, and like every frame the driver sends until the
 * channel is reset, never echoed. The driver may read the counters (GET_STATE: 6.12's gs_usb
 * reports them on the link, IFLA_CAN_BERR_COUNTER).
 *
 * Tests script it through a UNIX stream socket, one command a line, one reply a line
 * ("ok [VALUE]" or "error TEXT"; take and requests add one line per item):
 *
 *   send CH FRAME [overflow]  the adapter receives FRAME on channel CH, in cansend's syntax
 *                     (123#AABB, 12345678#, 123#R, 123#R5, 123##1AABB: CAN FD, flags BRS 1,
 *                     ESI 2); "overflow" marks it as the first after frames the adapter lost
 *   state CH S [RX TX] reports a bus state on channel CH (a, w, p, b: error-active, warning,
 *                     passive, bus-off) with its error counts, as an error frame, and takes
 *                     those counts; without S it answers the channel's state: a, w, p, b, or
 *                     s (stopped)
 *   counters CH [TX RX] "ok TX RX QUERIES": the channel's transmit and receive error
 *                     counters and how often the driver asked for them; with TX and RX they
 *                     are set first, and a state they reach is reported as the controller
 *                     reports it (at TX 256: bus-off)
 *   ack CH [on|off [US]] "ok on|off US": whether other nodes acknowledge what channel CH
 *                     sends (the channel's peer included), and the microseconds between two
 *                     attempts at a frame when none does (default 1000)
 *   hold CH [on [priority]|off] "ok N": N frames held now; on: the frames the driver sends
 *                     on channel CH from now on stay in its transmit buffers, not sent and not
 *                     echoed, and with priority leave them lowest identifier first (by
 *                     arbitration, as a controller with several transmit buffers sends
 *                     them); off: what is held goes now, and the order is that taken again
 *   release CH [N]    "ok M": M (N, or all) held frames go, in the channel's order; the rest
 *                     and later ones stay held
 *   pause / resume    stops / starts the bus: frames the driver sends stay in its URBs, no
 *                     echo comes back, and its transmit slots fill (control requests are
 *                     still answered); nothing held is sent meanwhile. A channel in bus-off
 *                     sends nothing either: its frames are taken and never echoed, so that
 *                     the driver's slots stay full until the channel is reset (down and up)
 *   stats             "ok OUT ECHOED IN": frames the driver sent, echoes and other frames
 *                     the adapter sent to the driver, since the start
 *   mode CH           "ok FLAGS SILENCED LOST TERMINATION": the flags of the channel's last
 *                     start request, the frames it did not send in listen-only mode (echoed:
 *                     a silent controller is done with them), those nobody acknowledged in
 *                     one-shot mode (dropped, never echoed), and its termination (1: on). In
 *                     loopback mode a channel also receives each frame it sends, and
 *                     acknowledges it itself.
 *   count / take [MAX] frames the driver sent, "CH FRAME" (cansend's syntax), oldest first
 *   requests          "ok N", then the control requests since the last call, removed:
 *                     "mode 0 start 0x110", "bittiming 0 ...", "data-bittiming 0 ...", ...
 *   unplug / plug     unbinds the gadget from the device controller (the adapter leaves the
 *                     bus: the driver removes its interfaces) / binds it again
 *   clock [US|run]    the adapter's time stamp counter (32 bits, microseconds; it runs with
 *                     the guest's CLOCK_MONOTONIC, so it reads that clock's microseconds
 *                     modulo 2^32, until told otherwise): "ok US", the counter now; with US
 *                     it reads US and holds there, so that every frame sent to the driver
 *                     carries US, until the next clock command; run lets it run again as if
 *                     it had never been held (the driver sees it jump back)
 *
 *   gsusb-emulator [--socket PATH] [--log FILE] --ffs DIR --gadget DIR [--channels 1|2]
 *                  --daemon
 *       writes the descriptors to DIR/ep0 and stays in the background; the gadget (its
 *       configfs folder) is bound to the device controller by the caller, and by plug
 *   gsusb-emulator [--socket PATH] COMMAND [ARGUMENT...]
 *       sends one command and prints the reply; exit status 0 on "ok"
 *
 * Dependency-free C (POSIX threads: FunctionFS endpoints block and have no poll; a third
 * thread makes the attempts at frames nobody acknowledges), built by tools/run-in-guest
 * with cc.
 */
#define _GNU_SOURCE
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define EMULATOR_NAME "gsusb-emulator"
#include "emulatorcontrol.h"

#define DEFAULT_SOCKET "/run/gsusb-emulator.sock"
#define DEFAULT_LOG "/run/gsusb-emulator.log"
#define MAX_CLIENTS 16
#define MAX_CHANNELS 2
#define LINE_MAX_LEN 512
#define INTERFACE_STRING "CAN FD adapter (gs_usb, emulated)"

/* The driver's requests (bRequest) and its structures, little endian on the wire. */
enum {
    GS_USB_BREQ_HOST_FORMAT = 0,
    GS_USB_BREQ_BITTIMING,
    GS_USB_BREQ_MODE,
    GS_USB_BREQ_BERR,
    GS_USB_BREQ_BT_CONST,
    GS_USB_BREQ_DEVICE_CONFIG,
    GS_USB_BREQ_TIMESTAMP,
    GS_USB_BREQ_IDENTIFY,
    GS_USB_BREQ_GET_USER_ID,
    GS_USB_BREQ_SET_USER_ID,
    GS_USB_BREQ_DATA_BITTIMING,
    GS_USB_BREQ_BT_CONST_EXT,
    GS_USB_BREQ_SET_TERMINATION,
    GS_USB_BREQ_GET_TERMINATION,
    GS_USB_BREQ_GET_STATE,
};
enum { GS_CAN_MODE_RESET = 0, GS_CAN_MODE_START = 1 };
#define GS_CAN_MODE_LISTEN_ONLY (1u << 0)
#define GS_CAN_MODE_LOOP_BACK (1u << 1)
#define GS_CAN_MODE_ONE_SHOT (1u << 3)
#define GS_CAN_MODE_FD (1u << 8)

#define GS_CAN_FEATURE_LISTEN_ONLY (1u << 0)
#define GS_CAN_FEATURE_LOOP_BACK (1u << 1)
#define GS_CAN_FEATURE_ONE_SHOT (1u << 3)
#define GS_CAN_FEATURE_HW_TIMESTAMP (1u << 4)
#define GS_CAN_FEATURE_FD (1u << 8)
#define GS_CAN_FEATURE_BT_CONST_EXT (1u << 10)
#define GS_CAN_FEATURE_TERMINATION (1u << 11)
#define GS_CAN_FEATURE_GET_STATE (1u << 13)
#define FEATURES (GS_CAN_FEATURE_LISTEN_ONLY | GS_CAN_FEATURE_LOOP_BACK | GS_CAN_FEATURE_ONE_SHOT \
                  | GS_CAN_FEATURE_HW_TIMESTAMP | GS_CAN_FEATURE_FD | GS_CAN_FEATURE_BT_CONST_EXT \
                  | GS_CAN_FEATURE_TERMINATION | GS_CAN_FEATURE_GET_STATE)
#define CLOCK_HZ 80000000u

#define GS_CAN_FLAG_OVERFLOW (1u << 0)
#define GS_CAN_FLAG_FD (1u << 1)
#define GS_CAN_FLAG_BRS (1u << 2)
#define GS_CAN_FLAG_ESI (1u << 3)
#define ECHO_ID_RX 0xffffffffu

#define HEADER_SIZE 12
#define CLASSIC_SIZE (HEADER_SIZE + 8 + 4) /* with the time stamp */
#define FD_SIZE (HEADER_SIZE + 64 + 4)

struct hostFrame {
    uint32_t echoId;
    uint32_t canId;
    uint8_t dlc, channel, flags, reserved;
    uint8_t data[64];
};

static const uint8_t fdLengths[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64 };

static int lengthToDlc(int length)
{
    for (int dlc = 0; dlc < 16; ++dlc)
        if (fdLengths[dlc] >= length)
            return dlc;
    return 15;
}

/* --- the adapter's state, shared by the threads under one lock --- */

enum channelState { STOPPED, ACTIVE, WARNING, PASSIVE, BUS_OFF };
static const char stateLetters[] = "sawpb";

struct outgoing { /* a frame for the driver, waiting for the IN endpoint */
    uint8_t bytes[FD_SIZE];
    int size, channel;
};
#define IN_QUEUE 256
/* Frames a channel took from the driver and has not sent yet: held, or waiting for an
 * acknowledgement. The driver has ten transmit slots a channel. */
#define TX_BUFFERS 16
/* Between two attempts at a frame that nobody acknowledges, by default: a 500 kbit/s bus
 * would allow about four a millisecond, more than the guest's error frames keep up with. */
#define RETRY_US 1000
/* The transmit error counter's steps (ISO 11898-1): 8 up for an error while transmitting,
 * 1 down for a frame sent; the warning, passive and bus-off levels. */
#define TEC_ERROR_STEP 8
#define WARNING_LEVEL 96
#define PASSIVE_LEVEL 128
#define BUS_OFF_LEVEL 256

static struct {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    const char *socketPath, *ffsPath, *gadgetPath;
    int channels;
    int ep0, epIn, epOut;
    int listener;
    bool enabled; /* the host has configured the device: the endpoints work */
    bool paused;
    bool flushIn; /* the writer is to drop what it is writing */
    bool writing;
    pthread_t writer;
    struct {
        enum channelState state;
        bool fd;
        uint32_t flags; /* of the last start */
        uint32_t rx, tx;
        bool termination;
        long long silenced, unacknowledged;
        bool ack;         /* another node acknowledges what the channel sends (the default) */
        unsigned retryUs; /* between two attempts when none does */
        bool holding;     /* frames stay in the transmit buffers until released */
        bool priority;    /* the buffers go lowest identifier first, not in the order taken */
        int releases;     /* held frames that may go */
        struct hostFrame buffers[TX_BUFFERS];
        int bufferCount;
        bool retrying; /* the first frame to go waits for its next attempt, at nextAttempt */
        struct timespec nextAttempt;
        long long stateQueries; /* the driver's requests for the state and the counters */
    } ch[MAX_CHANNELS];
    struct outgoing in[IN_QUEUE];
    int inHead, inCount;
    char **taken; /* "CH FRAME" of frames the driver sent */
    size_t takenCount, takenCapacity;
    char **requests;
    size_t requestCount, requestCapacity;
    long long outFrames, echoes, inFrames;
    int clients[MAX_CLIENTS];
    char clientIn[MAX_CLIENTS][LINE_MAX_LEN];
    size_t clientLength[MAX_CLIENTS];
    pthread_cond_t bus; /* CLOCK_MONOTONIC: wakes the bus thread for a retry or for room */
} ad = { .lock = PTHREAD_MUTEX_INITIALIZER, .changed = PTHREAD_COND_INITIALIZER };

static void append(char ***items, size_t *count, size_t *capacity, const char *text)
{
    if (*count == *capacity) {
        size_t grown = *capacity ? *capacity * 2 : 256;
        char **more = realloc(*items, grown * sizeof *more);
        if (!more)
            return;
        *items = more;
        *capacity = grown;
    }
    char *copy = strdup(text);
    if (copy)
        (*items)[(*count)++] = copy;
}

static void noteRequest(const char *format, ...)
{
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logLine("request: %s", text);
    append(&ad.requests, &ad.requestCount, &ad.requestCapacity, text);
}

/* The time stamp counter, which tests may hold at a value and let run on (clock). */
static struct {
    bool held;
    uint32_t heldAt;
} counter;

static uint32_t monotonicUs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint32_t)((unsigned long long)now.tv_sec * 1000000ULL + (unsigned long long)now.tv_nsec / 1000);
}

static uint32_t timestampUs(void)
{
    return counter.held ? counter.heldAt : monotonicUs();
}

/* clock [US|run] (lock held). */
static void clockCommand(int fd, int count, char **words)
{
    if (count > 1 && strcmp(words[1], "run") == 0) {
        counter.held = false;
    } else if (count > 1) {
        char *end = NULL;
        errno = 0;
        const unsigned long long value = strtoull(words[1], &end, 10);
        if (errno != 0 || *end != '\0' || words[1][0] < '0' || words[1][0] > '9' || value > UINT32_MAX) {
            reply(fd, "error clock wants a count of microseconds below 2^32, or run");
            return;
        }
        counter.held = true;
        counter.heldAt = (uint32_t)value;
    }
    reply(fd, "ok %u", timestampUs());
}

/* Queues a frame for the driver (lock held): the size the time stamp feature asks for. */
static void queueIn(const struct hostFrame *frame)
{
    if (ad.inCount == IN_QUEUE) {
        logLine("IN queue full: frame for channel %d dropped", frame->channel);
        return;
    }
    struct outgoing *o = &ad.in[(ad.inHead + ad.inCount) % IN_QUEUE];
    const bool fd = frame->flags & GS_CAN_FLAG_FD;
    o->size = fd ? FD_SIZE : CLASSIC_SIZE;
    o->channel = frame->channel;
    memset(o->bytes, 0, sizeof o->bytes);
    uint32_t header[2] = { htole32(frame->echoId), htole32(frame->canId) };
    memcpy(o->bytes, header, 8);
    o->bytes[8] = frame->dlc;
    o->bytes[9] = frame->channel;
    o->bytes[10] = frame->flags;
    memcpy(o->bytes + HEADER_SIZE, frame->data, fd ? 64 : 8);
    uint32_t stamp = htole32(timestampUs());
    memcpy(o->bytes + o->size - 4, &stamp, 4);
    ++ad.inCount;
    pthread_cond_broadcast(&ad.changed);
}

static bool anyStarted(void)
{
    for (int c = 0; c < ad.channels; ++c)
        if (ad.ch[c].state != STOPPED)
            return true;
    return false;
}

/* Drops what waits for a channel (-1: every channel) that stopped (lock held): the driver
 * would only discard it, or, with no URB left to read it, take it stale at the next start. */
static void dropQueued(int channel)
{
    int kept = 0;
    for (int i = 0; i < ad.inCount; ++i) {
        struct outgoing *o = &ad.in[(ad.inHead + i) % IN_QUEUE];
        if (channel >= 0 && o->channel != channel)
            ad.in[(ad.inHead + kept++) % IN_QUEUE] = *o;
    }
    ad.inCount = kept;
    if (!anyStarted() && ad.writing) {
        ad.flushIn = true;
        pthread_kill(ad.writer, SIGUSR1); /* ends a write that no URB will ever take */
    }
}

/* --- frames in cansend's syntax --- */

static void formatFrame(const struct hostFrame *f, char *text, size_t size)
{
    const bool extended = f->canId & CAN_EFF_FLAG;
    int n = snprintf(text, size, extended ? "%08X" : "%03X",
                     f->canId & (extended ? CAN_EFF_MASK : CAN_SFF_MASK));
    if (f->flags & GS_CAN_FLAG_FD) {
        n += snprintf(text + n, size - (size_t)n, "##%X",
                      ((f->flags & GS_CAN_FLAG_BRS) ? CANFD_BRS : 0) | ((f->flags & GS_CAN_FLAG_ESI) ? CANFD_ESI : 0));
        for (int i = 0; i < fdLengths[f->dlc & 15]; ++i)
            n += snprintf(text + n, size - (size_t)n, "%02X", f->data[i]);
    } else if (f->canId & CAN_RTR_FLAG) {
        snprintf(text + n, size - (size_t)n, f->dlc ? "#R%d" : "#R", f->dlc);
    } else {
        n += snprintf(text + n, size - (size_t)n, "#");
        for (int i = 0; i < (f->dlc > 8 ? 8 : f->dlc); ++i)
            n += snprintf(text + n, size - (size_t)n, "%02X", f->data[i]);
    }
}

static int hexDigit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

static bool parseFrame(const char *text, struct hostFrame *f)
{
    memset(f, 0, sizeof *f);
    const char *hash = strchr(text, '#');
    if (!hash || (hash - text != 3 && hash - text != 8))
        return false;
    for (const char *p = text; p < hash; ++p) {
        if (hexDigit(*p) < 0)
            return false;
        f->canId = f->canId * 16 + (uint32_t)hexDigit(*p);
    }
    if (hash - text == 8)
        f->canId = (f->canId & CAN_EFF_MASK) | CAN_EFF_FLAG;
    else if (f->canId > CAN_SFF_MASK)
        return false;
    const char *p = hash + 1;
    int max = 8;
    if (*p == 'R') {
        f->canId |= CAN_RTR_FLAG;
        f->dlc = p[1] ? (uint8_t)(p[1] - '0') : 0;
        return (!p[1] || (p[1] >= '0' && p[1] <= '8' && !p[2]));
    }
    if (*p == '#') {
        int flags = hexDigit(p[1]);
        if (flags < 0)
            return false;
        f->flags = GS_CAN_FLAG_FD | ((flags & CANFD_BRS) ? GS_CAN_FLAG_BRS : 0) | ((flags & CANFD_ESI) ? GS_CAN_FLAG_ESI : 0);
        p += 2;
        max = 64;
    }
    int length = 0;
    for (; *p; p += 2) {
        if (*p == '.')
            --p;
        else if (hexDigit(p[0]) < 0 || hexDigit(p[1]) < 0 || length == max)
            return false;
        else
            f->data[length++] = (uint8_t)(hexDigit(p[0]) * 16 + hexDigit(p[1]));
    }
    if (f->flags & GS_CAN_FLAG_FD) {
        f->dlc = (uint8_t)lengthToDlc(length);
        if (fdLengths[f->dlc] != length)
            return false;
    } else {
        f->dlc = (uint8_t)length;
    }
    return true;
}

/* --- the channels' controllers: error counters, states, their error frames --- */

/* The state a controller's counters put it in (ISO 11898-1 fault confinement). */
static enum channelState levelOf(uint32_t rx, uint32_t tx)
{
    if (tx >= BUS_OFF_LEVEL)
        return BUS_OFF;
    if (tx >= PASSIVE_LEVEL || rx >= PASSIVE_LEVEL)
        return PASSIVE;
    if (tx >= WARNING_LEVEL || rx >= WARNING_LEVEL)
        return WARNING;
    return ACTIVE;
}

/* An error frame of the channel with its counters (CAN_ERR_CNT, data[6] transmit, data[7]
 * receive, at most 255 each) and, for a state, what Linux's can_change_state() puts there:
 * the controller class with the side at that level, or the bus-off class. */
static void errorFrame(struct hostFrame *f, int channel, canid_t classes)
{
    memset(f, 0, sizeof *f);
    f->echoId = ECHO_ID_RX;
    f->channel = (uint8_t)channel;
    f->dlc = CAN_ERR_DLC;
    f->canId = CAN_ERR_FLAG | CAN_ERR_CNT | classes;
    const uint32_t tx = ad.ch[channel].tx, rx = ad.ch[channel].rx;
    f->data[6] = (uint8_t)(tx > 255 ? 255 : tx);
    f->data[7] = (uint8_t)(rx > 255 ? 255 : rx);
}

static void addState(struct hostFrame *f, enum channelState state, uint32_t rx, uint32_t tx)
{
    switch (state) {
    case ACTIVE:
        f->canId |= CAN_ERR_CRTL;
        f->data[1] = CAN_ERR_CRTL_ACTIVE;
        break;
    case WARNING:
        f->canId |= CAN_ERR_CRTL;
        f->data[1] = (tx >= WARNING_LEVEL ? CAN_ERR_CRTL_TX_WARNING : 0)
                | (rx >= WARNING_LEVEL || tx < WARNING_LEVEL ? CAN_ERR_CRTL_RX_WARNING : 0);
        break;
    case PASSIVE:
        f->canId |= CAN_ERR_CRTL;
        f->data[1] = (tx >= PASSIVE_LEVEL ? CAN_ERR_CRTL_TX_PASSIVE : 0)
                | (rx >= PASSIVE_LEVEL || tx < PASSIVE_LEVEL ? CAN_ERR_CRTL_RX_PASSIVE : 0);
        break;
    case BUS_OFF:
        f->canId |= CAN_ERR_BUSOFF;
        break;
    case STOPPED:
        break;
    }
}

/* Hands an error frame to the driver (lock held). */
static void sendError(const struct hostFrame *f)
{
    queueIn(f);
    ++ad.inFrames;
}

/* Bus-off (lock held): the frames in the transmit buffers are never sent, so never echoed;
 * the driver's slots stay taken until the channel is reset. */
static void enterBusOff(int channel)
{
    if (ad.ch[channel].bufferCount > 0)
        logLine("channel %d is bus-off: %d frames in its transmit buffers dropped, never echoed", channel,
                ad.ch[channel].bufferCount);
    ad.ch[channel].state = BUS_OFF;
    ad.ch[channel].bufferCount = 0;
    ad.ch[channel].releases = 0;
    ad.ch[channel].retrying = false;
}

/* New counters for the channel (lock held): where they take it to another level, the
 * controller reports the state, as its error interrupt does; classes are added to that
 * frame, or sent alone when not 0 (an error that did not change the state). */
static void setCounters(int channel, uint32_t rx, uint32_t tx, canid_t classes)
{
    const enum channelState before = levelOf(ad.ch[channel].rx, ad.ch[channel].tx);
    const enum channelState after = levelOf(rx, tx);
    ad.ch[channel].rx = rx;
    ad.ch[channel].tx = tx;
    if (before == after && classes == 0)
        return;
    struct hostFrame f;
    errorFrame(&f, channel, classes);
    if (before != after) {
        addState(&f, after, rx, tx);
        if (after == BUS_OFF)
            enterBusOff(channel);
        else if (ad.ch[channel].state != STOPPED)
            ad.ch[channel].state = after;
    }
    sendError(&f);
}

/* --- bulk OUT: frames from the driver, into the channel's transmit buffers, then sent --- */

/* The place in CAN arbitration (lower wins): the 11 bits of the base identifier, then the
 * remote bit of a standard frame or the substitute bit of an extended one, the extension
 * bit, the 18 bits of the extension and its remote bit. */
static uint64_t arbitration(const struct hostFrame *f)
{
    const bool remote = f->canId & CAN_RTR_FLAG;
    if (!(f->canId & CAN_EFF_FLAG))
        return ((uint64_t)(f->canId & CAN_SFF_MASK) << 21) | ((uint64_t)remote << 20);
    const uint32_t id = f->canId & CAN_EFF_MASK;
    return ((uint64_t)(id >> 18) << 21) | (1ull << 20) | (1ull << 19) | ((uint64_t)(id & 0x3ffff) << 1) | remote;
}

/* Which transmit buffer goes next: the first taken, or the one that wins arbitration. */
static int nextBuffer(int channel)
{
    int next = 0;
    if (ad.ch[channel].priority)
        for (int i = 1; i < ad.ch[channel].bufferCount; ++i)
            if (arbitration(&ad.ch[channel].buffers[i]) < arbitration(&ad.ch[channel].buffers[next]))
                next = i;
    return next;
}

static void removeBuffer(int channel, int i)
{
    memmove(&ad.ch[channel].buffers[i], &ad.ch[channel].buffers[i + 1],
            (size_t)(ad.ch[channel].bufferCount - i - 1) * sizeof ad.ch[channel].buffers[0]);
    --ad.ch[channel].bufferCount;
    if (ad.ch[channel].holding && ad.ch[channel].releases > 0)
        --ad.ch[channel].releases;
}

/* The frame is on the bus and acknowledged (lock held): its echo for the driver, its copy
 * for the channel itself in loopback mode, and the other channel's where that one hears it. */
static void transmitted(int channel, const struct hostFrame *f)
{
    struct hostFrame echo = *f;
    queueIn(&echo);
    ++ad.echoes;
    const uint32_t flags = ad.ch[channel].flags;
    if (flags & GS_CAN_MODE_LOOP_BACK) {
        struct hostFrame own = *f;
        own.echoId = ECHO_ID_RX;
        queueIn(&own);
        ++ad.inFrames;
    }
    if (ad.ch[channel].tx > 0)
        setCounters(channel, ad.ch[channel].rx, ad.ch[channel].tx - 1, 0);
    const int peer = 1 - channel;
    if (ad.channels < 2 || ad.ch[peer].state == STOPPED || ad.ch[peer].state == BUS_OFF
            || ((f->flags & GS_CAN_FLAG_FD) && !ad.ch[peer].fd))
        return;
    struct hostFrame received = *f;
    received.echoId = ECHO_ID_RX;
    received.channel = (uint8_t)peer;
    queueIn(&received);
    ++ad.inFrames;
}

static struct timespec monotonicNow(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

static bool reached(const struct timespec *at, const struct timespec *now)
{
    return now->tv_sec > at->tv_sec || (now->tv_sec == at->tv_sec && now->tv_nsec >= at->tv_nsec);
}

static struct timespec later(struct timespec t, long us)
{
    t.tv_nsec += us * 1000;
    t.tv_sec += t.tv_nsec / 1000000000;
    t.tv_nsec %= 1000000000;
    return t;
}

/* Sends what the channel's transmit buffers may send now (lock held), as its controller
 * does: one frame after another while they are acknowledged. A frame that nobody
 * acknowledges costs an attempt each retryUs: an error frame with CAN_ERR_ACK and the
 * counters, the transmit error counter 8 higher (not in error-passive, where an
 * acknowledgement error leaves it as it is), so error-warning after 12 attempts and
 * error-passive after 16; in one-shot mode the frame is dropped after its one attempt.
 * Neither is ever echoed; the next attempt, at that frame or the next one, waits its time
 * until a frame is acknowledged. True when it stopped for want of room for the driver. */
static bool pump(int channel)
{
    struct timespec now = monotonicNow();
    while (ad.ch[channel].bufferCount > 0) {
        const enum channelState state = ad.ch[channel].state;
        if (ad.paused || state == STOPPED || state == BUS_OFF)
            return false;
        if (ad.ch[channel].holding && ad.ch[channel].releases == 0)
            return false;
        if (ad.inCount > IN_QUEUE - 4)
            return true;
        const int i = nextBuffer(channel);
        const struct hostFrame f = ad.ch[channel].buffers[i];
        const uint32_t flags = ad.ch[channel].flags;
        /* Listen-only: the controller sends nothing (the frame is done with, the slot freed). */
        if ((flags & (GS_CAN_MODE_LISTEN_ONLY | GS_CAN_MODE_LOOP_BACK)) == GS_CAN_MODE_LISTEN_ONLY) {
            removeBuffer(channel, i);
            struct hostFrame echo = f;
            queueIn(&echo);
            ++ad.echoes;
            ++ad.ch[channel].silenced;
            logLine("OUT: channel %d is listen-only, a frame not sent", channel);
            continue;
        }
        /* Loopback: the controller acknowledges its own frames. */
        if (ad.ch[channel].ack || (flags & GS_CAN_MODE_LOOP_BACK)) {
            removeBuffer(channel, i);
            ad.ch[channel].retrying = false;
            transmitted(channel, &f);
            continue;
        }
        if (ad.ch[channel].retrying && !reached(&ad.ch[channel].nextAttempt, &now))
            return false;
        const uint32_t tx = ad.ch[channel].tx;
        const bool passive = levelOf(ad.ch[channel].rx, tx) == PASSIVE;
        setCounters(channel, ad.ch[channel].rx, passive ? tx : tx + TEC_ERROR_STEP, CAN_ERR_ACK);
        if (ad.ch[channel].state == BUS_OFF)
            return false;
        ad.ch[channel].retrying = true;
        ad.ch[channel].nextAttempt = later(now, (long)ad.ch[channel].retryUs);
        if (flags & GS_CAN_MODE_ONE_SHOT) {
            removeBuffer(channel, i);
            ++ad.ch[channel].unacknowledged;
            continue;
        }
        return false;
    }
    return false;
}

/* Every channel's buffers, then the bus thread woken for what waits for time or room. */
static void pumpAll(void)
{
    for (int c = 0; c < ad.channels; ++c)
        pump(c);
    pthread_cond_signal(&ad.bus);
}

/* The bus thread: the attempts at frames nobody acknowledges, and the frames that waited
 * for room in the queue to the driver. */
static void *runBus(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&ad.lock);
    for (;;) {
        bool due = false, full = false;
        struct timespec at = { 0, 0 };
        for (int c = 0; c < ad.channels; ++c) {
            if (pump(c))
                full = true;
            else if (ad.ch[c].retrying && ad.ch[c].bufferCount > 0
                     && (!due || !reached(&ad.ch[c].nextAttempt, &at))) {
                at = ad.ch[c].nextAttempt;
                due = true;
            }
        }
        if (full) {
            const struct timespec soon = later(monotonicNow(), 1000);
            if (!due || reached(&at, &soon))
                at = soon;
            due = true;
        }
        if (due)
            pthread_cond_timedwait(&ad.bus, &ad.lock, &at);
        else
            pthread_cond_wait(&ad.bus, &ad.lock);
    }
    return NULL;
}

static void frameFromDriver(struct hostFrame *f, int size)
{
    if (f->channel >= ad.channels) {
        logLine("OUT: frame for channel %d of %d ignored", f->channel, ad.channels);
        return;
    }
    char text[200];
    int n = snprintf(text, sizeof text, "%d ", f->channel);
    formatFrame(f, text + n, sizeof text - (size_t)n);
    ++ad.outFrames;
    append(&ad.taken, &ad.takenCount, &ad.takenCapacity, text);
    const int channel = f->channel;
    if (ad.ch[channel].state == BUS_OFF || ad.ch[channel].state == STOPPED) {
        logLine("OUT: channel %d is %s, frame %s held (%d bytes)", channel,
                ad.ch[channel].state == BUS_OFF ? "bus-off" : "stopped", text, size);
        return;
    }
    if (ad.ch[channel].bufferCount == TX_BUFFERS) {
        logLine("OUT: channel %d has no transmit buffer free, frame %s dropped", channel, text);
        return;
    }
    ad.ch[channel].buffers[ad.ch[channel].bufferCount++] = *f;
    if (pump(channel) || ad.ch[channel].retrying)
        pthread_cond_signal(&ad.bus);
}

static void *readOut(void *unused)
{
    (void)unused;
    uint8_t buffer[512];
    for (;;) {
        pthread_mutex_lock(&ad.lock);
        while (ad.paused || !ad.enabled)
            pthread_cond_wait(&ad.changed, &ad.lock);
        pthread_mutex_unlock(&ad.lock);
        ssize_t n = read(ad.epOut, buffer, sizeof buffer);
        if (n < 0) {
            if (errno != EINTR) {
                logLine("OUT: %s", strerror(errno));
                pthread_mutex_lock(&ad.lock);
                if (errno == ESHUTDOWN)
                    ad.enabled = false;
                pthread_mutex_unlock(&ad.lock);
                if (errno != ESHUTDOWN)
                    usleep(100000);
            }
            continue;
        }
        if (n < HEADER_SIZE) {
            logLine("OUT: short frame of %zd bytes", n);
            continue;
        }
        struct hostFrame f;
        memset(&f, 0, sizeof f);
        uint32_t header[2];
        memcpy(header, buffer, 8);
        f.echoId = le32toh(header[0]);
        f.canId = le32toh(header[1]);
        f.dlc = buffer[8];
        f.channel = buffer[9];
        f.flags = buffer[10];
        memcpy(f.data, buffer + HEADER_SIZE, (size_t)(n - HEADER_SIZE) < sizeof f.data ? (size_t)(n - HEADER_SIZE) : sizeof f.data);
        pthread_mutex_lock(&ad.lock);
        /* A read that was waiting when the bus stopped: the frame waits with it. And room
         * for its echo and its copies (the other channel's, its own in loopback mode): an
         * echo dropped would hold one of the driver's slots. */
        while ((ad.paused || ad.inCount > IN_QUEUE - 3) && ad.enabled)
            pthread_cond_wait(&ad.changed, &ad.lock);
        if (ad.enabled)
            frameFromDriver(&f, (int)n);
        pthread_mutex_unlock(&ad.lock);
    }
    return NULL;
}

/* --- bulk IN: one write at a time, each blocks until one of the driver's URBs takes it --- */

static void *writeIn(void *unused)
{
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&ad.lock);
        while (!ad.enabled || ad.inCount == 0 || !anyStarted())
            pthread_cond_wait(&ad.changed, &ad.lock);
        struct outgoing o = ad.in[ad.inHead];
        ad.inHead = (ad.inHead + 1) % IN_QUEUE;
        --ad.inCount;
        ad.writing = true;
        ad.flushIn = false;
        pthread_cond_broadcast(&ad.changed);
        pthread_mutex_unlock(&ad.lock);
        ssize_t n = write(ad.epIn, o.bytes, (size_t)o.size);
        const int error = errno;
        pthread_mutex_lock(&ad.lock);
        ad.writing = false;
        if (n != o.size)
            logLine("IN: frame for channel %d %s: %s", o.channel, ad.flushIn ? "dropped" : "lost",
                    n < 0 ? strerror(error) : "short write");
        if (n < 0 && error == ESHUTDOWN)
            ad.enabled = false;
        pthread_mutex_unlock(&ad.lock);
    }
    return NULL;
}

/* --- ep0: the driver's control requests --- */

static void putLe32(uint8_t *at, uint32_t value)
{
    value = htole32(value);
    memcpy(at, &value, 4);
}

static uint32_t getLe32(const uint8_t *at)
{
    uint32_t value;
    memcpy(&value, at, 4);
    return le32toh(value);
}

static void stall(const struct usb_ctrlrequest *setup)
{
    /* Reading an IN request or writing an OUT one halts ep0: the driver sees EPIPE. */
    uint8_t byte = 0;
    if (setup->bRequestType & USB_DIR_IN) {
        if (read(ad.ep0, &byte, 0) < 0 && errno != EL2HLT)
            logLine("ep0 stall: %s", strerror(errno));
    } else if (write(ad.ep0, &byte, 0) < 0 && errno != EL2HLT) {
        logLine("ep0 stall: %s", strerror(errno));
    }
}

/* Fills the answer of an IN request (lock held); its length, or -1 to stall. */
static int answerIn(int request, int channel, uint8_t *out)
{
    memset(out, 0, 80);
    switch (request) {
    case GS_USB_BREQ_DEVICE_CONFIG:
        out[3] = (uint8_t)(ad.channels - 1); /* icount: the number of channels less one */
        putLe32(out + 4, 2);                 /* sw_version */
        putLe32(out + 8, 1);                 /* hw_version */
        noteRequest("device-config");
        return 12;
    case GS_USB_BREQ_BT_CONST:
    case GS_USB_BREQ_BT_CONST_EXT: {
        /* A controller at 80 MHz with the time quanta of a CAN FD controller. */
        const uint32_t values[] = { FEATURES, CLOCK_HZ, 1, 256, 1, 128, 128, 1, 512, 1,
                                    1, 32, 1, 16, 16, 1, 32, 1 };
        const int count = request == GS_USB_BREQ_BT_CONST ? 10 : 18;
        for (int i = 0; i < count; ++i)
            putLe32(out + 4 * i, values[i]);
        noteRequest("%s %d", request == GS_USB_BREQ_BT_CONST ? "bt-const" : "bt-const-ext", channel);
        return 4 * count;
    }
    case GS_USB_BREQ_TIMESTAMP:
        putLe32(out, timestampUs());
        noteRequest("timestamp");
        return 4;
    case GS_USB_BREQ_GET_TERMINATION:
        putLe32(out, ad.ch[channel].termination ? 1 : 0);
        noteRequest("get-termination %d", channel);
        return 4;
    case GS_USB_BREQ_GET_STATE: {
        /* struct gs_device_state: the state as enum can_state numbers it, then the receive
         * and the transmit error counter. Counted, not noted: 6.12's gs_usb asks at every
         * read of the link (its do_get_berr_counter), which tests do not control. */
        static const uint32_t canStates[] = { [STOPPED] = 4, [ACTIVE] = 0, [WARNING] = 1, [PASSIVE] = 2, [BUS_OFF] = 3 };
        putLe32(out, canStates[ad.ch[channel].state]);
        putLe32(out + 4, ad.ch[channel].rx);
        putLe32(out + 8, ad.ch[channel].tx);
        ++ad.ch[channel].stateQueries;
        return 12;
    }
    }
    return -1;
}

/* Takes the data of an OUT request (lock held); false to stall. */
static bool takeOut(int request, int channel, const uint8_t *in, int length)
{
    switch (request) {
    case GS_USB_BREQ_HOST_FORMAT:
        noteRequest("host-format 0x%08x", length >= 4 ? getLe32(in) : 0);
        return length == 4;
    case GS_USB_BREQ_BITTIMING:
    case GS_USB_BREQ_DATA_BITTIMING:
        if (length != 20)
            return false;
        noteRequest("%s %d prop %u phase1 %u phase2 %u sjw %u brp %u",
                    request == GS_USB_BREQ_BITTIMING ? "bittiming" : "data-bittiming", channel,
                    getLe32(in), getLe32(in + 4), getLe32(in + 8), getLe32(in + 12), getLe32(in + 16));
        return true;
    case GS_USB_BREQ_MODE: {
        if (length != 8)
            return false;
        const uint32_t mode = getLe32(in), flags = getLe32(in + 4);
        noteRequest("mode %d %s 0x%x", channel, mode == GS_CAN_MODE_START ? "start" : "reset", flags);
        /* A reset drops what waits in the transmit buffers: the driver frees its slots. */
        ad.ch[channel].bufferCount = ad.ch[channel].releases = 0;
        ad.ch[channel].retrying = false;
        if (mode == GS_CAN_MODE_START) {
            ad.ch[channel].state = ACTIVE;
            ad.ch[channel].fd = flags & GS_CAN_MODE_FD;
            ad.ch[channel].flags = flags;
            ad.ch[channel].rx = ad.ch[channel].tx = 0;
        } else {
            ad.ch[channel].state = STOPPED;
            dropQueued(channel);
        }
        pthread_cond_broadcast(&ad.changed);
        return true;
    }
    case GS_USB_BREQ_SET_TERMINATION:
        if (length != 4)
            return false;
        ad.ch[channel].termination = getLe32(in) == 1;
        noteRequest("set-termination %d %u", channel, getLe32(in));
        return true;
    }
    return false;
}

static void setupRequest(const struct usb_ctrlrequest *setup)
{
    const int type = setup->bRequestType & USB_TYPE_MASK;
    const int recipient = setup->bRequestType & USB_RECIP_MASK;
    const int length = le16toh(setup->wLength);
    int channel = le16toh(setup->wValue);
    /* Host format and device config name the interface in wIndex and have 1 in wValue. */
    if (setup->bRequest == GS_USB_BREQ_HOST_FORMAT || setup->bRequest == GS_USB_BREQ_DEVICE_CONFIG)
        channel = 0;
    if (type != USB_TYPE_VENDOR || recipient != USB_RECIP_INTERFACE || channel >= ad.channels || length > 80) {
        logLine("ep0: request 0x%02x/%d (value %d, length %d) refused", setup->bRequestType,
                setup->bRequest, le16toh(setup->wValue), length);
        stall(setup);
        return;
    }
    uint8_t data[80];
    if (setup->bRequestType & USB_DIR_IN) {
        pthread_mutex_lock(&ad.lock);
        int size = answerIn(setup->bRequest, channel, data);
        pthread_mutex_unlock(&ad.lock);
        if (size < 0) {
            logLine("ep0: IN request %d refused", setup->bRequest);
            stall(setup);
            return;
        }
        if (write(ad.ep0, data, (size_t)(size < length ? size : length)) < 0)
            logLine("ep0 write: %s", strerror(errno));
        return;
    }
    ssize_t n = read(ad.ep0, data, (size_t)length);
    if (n < 0) {
        logLine("ep0 read: %s", strerror(errno));
        return;
    }
    pthread_mutex_lock(&ad.lock);
    bool ok = takeOut(setup->bRequest, channel, data, (int)n);
    pthread_mutex_unlock(&ad.lock);
    if (!ok)
        logLine("ep0: OUT request %d (%zd bytes) not understood", setup->bRequest, n);
}

static void readEp0(void)
{
    struct usb_functionfs_event events[4];
    ssize_t n = read(ad.ep0, events, sizeof events);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            logLine("ep0: %s", strerror(errno));
        return;
    }
    for (size_t i = 0; i < (size_t)n / sizeof events[0]; ++i) {
        const struct usb_functionfs_event *e = &events[i];
        switch (e->type) {
        case FUNCTIONFS_SETUP:
            setupRequest(&e->u.setup);
            break;
        case FUNCTIONFS_ENABLE:
        case FUNCTIONFS_DISABLE:
        case FUNCTIONFS_UNBIND:
            logLine("ep0: %s", e->type == FUNCTIONFS_ENABLE ? "enable" : e->type == FUNCTIONFS_DISABLE ? "disable" : "unbind");
            pthread_mutex_lock(&ad.lock);
            ad.enabled = e->type == FUNCTIONFS_ENABLE;
            for (int c = 0; c < ad.channels; ++c) {
                ad.ch[c].state = STOPPED;
                ad.ch[c].bufferCount = ad.ch[c].releases = 0;
                ad.ch[c].retrying = false;
            }
            dropQueued(-1);
            pthread_cond_broadcast(&ad.changed);
            pthread_mutex_unlock(&ad.lock);
            break;
        default:
            logLine("ep0: event %d", e->type);
            break;
        }
    }
}

static int writeDescriptors(void)
{
    struct {
        struct usb_functionfs_descs_head_v2 header;
        uint32_t fsCount, hsCount;
        struct {
            struct usb_interface_descriptor interface;
            struct usb_endpoint_descriptor_no_audio in, out;
        } __attribute__((packed)) fs, hs;
    } __attribute__((packed)) d;
    memset(&d, 0, sizeof d);
    d.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    d.header.flags = htole32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    d.header.length = htole32(sizeof d);
    d.fsCount = d.hsCount = htole32(3);
    d.fs.interface = (struct usb_interface_descriptor){
        .bLength = USB_DT_INTERFACE_SIZE, .bDescriptorType = USB_DT_INTERFACE, .bNumEndpoints = 2,
        .bInterfaceClass = USB_CLASS_VENDOR_SPEC, .bInterfaceSubClass = 0xff, .bInterfaceProtocol = 0xff,
        .iInterface = 1,
    };
    d.fs.in = (struct usb_endpoint_descriptor_no_audio){
        .bLength = USB_DT_ENDPOINT_SIZE, .bDescriptorType = USB_DT_ENDPOINT,
        .bEndpointAddress = 1 | USB_DIR_IN, .bmAttributes = USB_ENDPOINT_XFER_BULK, .wMaxPacketSize = htole16(64),
    };
    d.fs.out = d.fs.in;
    d.fs.out.bEndpointAddress = 2 | USB_DIR_OUT;
    d.hs = d.fs;
    d.hs.in.wMaxPacketSize = d.hs.out.wMaxPacketSize = htole16(512);

    struct {
        struct usb_functionfs_strings_head header;
        uint16_t language;
        char text[sizeof INTERFACE_STRING];
    } __attribute__((packed)) s;
    s.header.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
    s.header.length = htole32(sizeof s);
    s.header.str_count = htole32(1);
    s.header.lang_count = htole32(1);
    s.language = htole16(0x0409);
    memcpy(s.text, INTERFACE_STRING, sizeof s.text);

    char path[512];
    snprintf(path, sizeof path, "%s/ep0", ad.ffsPath);
    ad.ep0 = open(path, O_RDWR | O_CLOEXEC);
    if (ad.ep0 < 0) {
        fprintf(stderr, "gsusb-emulator: cannot open %s: %s\n", path, strerror(errno));
        return -1;
    }
    if (write(ad.ep0, &d, sizeof d) != (ssize_t)sizeof d || write(ad.ep0, &s, sizeof s) != (ssize_t)sizeof s) {
        fprintf(stderr, "gsusb-emulator: FunctionFS took no descriptors: %s\n", strerror(errno));
        return -1;
    }
    snprintf(path, sizeof path, "%s/ep1", ad.ffsPath);
    ad.epIn = open(path, O_RDWR | O_CLOEXEC);
    snprintf(path, sizeof path, "%s/ep2", ad.ffsPath);
    ad.epOut = open(path, O_RDWR | O_CLOEXEC);
    if (ad.epIn < 0 || ad.epOut < 0) {
        fprintf(stderr, "gsusb-emulator: cannot open the endpoints in %s: %s\n", ad.ffsPath, strerror(errno));
        return -1;
    }
    return 0;
}

/* --- unplug and plug: the gadget's UDC attribute --- */

static bool bindGadget(bool bind, char *error, size_t size)
{
    char path[512], udc[128] = "";
    if (bind) {
        FILE *list = popen("ls /sys/class/udc", "r");
        if (!list || !fgets(udc, sizeof udc, list)) {
            snprintf(error, size, "no USB device controller in /sys/class/udc");
            if (list)
                pclose(list);
            return false;
        }
        pclose(list);
        udc[strcspn(udc, "\n")] = 0;
    }
    snprintf(path, sizeof path, "%s/UDC", ad.gadgetPath);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    const char *text = bind ? udc : "\n";
    bool ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    if (!ok)
        snprintf(error, size, "%s %s: %s", bind ? "bind" : "unbind", path, strerror(errno));
    if (fd >= 0)
        close(fd);
    logLine("%s %s", bind ? "plug" : "unplug", ok ? "done" : error);
    return ok;
}

/* --- the control socket --- */

static void replyLines(int fd, char **items, size_t *count, size_t max)
{
    size_t n = *count < max ? *count : max;
    reply(fd, "ok %zu", n);
    for (size_t i = 0; i < n; ++i) {
        reply(fd, "%s", items[i]);
        free(items[i]);
    }
    memmove(items, items + n, (*count - n) * sizeof *items);
    *count -= n;
}

/* state CH S RX TX: the state and counters as told, whatever the counters' level (lock held). */
static void sendState(int fd, int channel, char letter, uint32_t rx, uint32_t tx)
{
    const char *states = "awpb";
    const char *at = strchr(states, letter);
    if (!at || !letter) {
        reply(fd, "error state wants a, w, p or b");
        return;
    }
    if (ad.ch[channel].state == STOPPED) {
        reply(fd, "error channel %d is stopped", channel);
        return;
    }
    const enum channelState state = (enum channelState)(ACTIVE + (at - states));
    ad.ch[channel].rx = rx;
    ad.ch[channel].tx = tx;
    struct hostFrame f;
    errorFrame(&f, channel, 0);
    addState(&f, state, rx, tx);
    if (state == BUS_OFF)
        enterBusOff(channel);
    ad.ch[channel].state = state;
    sendError(&f);
    pumpAll();
    reply(fd, "ok");
}

/* Parses a count of at most max; false for anything else. */
static bool parseCount(const char *text, unsigned long max, unsigned long *value)
{
    char *end = NULL;
    errno = 0;
    *value = strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && text[0] >= '0' && text[0] <= '9' && *value <= max;
}

/* ack CH [on|off [US]], hold CH [on [priority]|off], release CH [N], counters CH [TX RX]
 * (lock held). */
static void transmitCommand(int fd, const char *name, int channel, int count, char **words)
{
    unsigned long value = 0, other = 0;
    if (strcmp(name, "ack") == 0) {
        if (count > 2 && strcmp(words[2], "on") == 0 && count == 3) {
            ad.ch[channel].ack = true;
        } else if (count > 2 && strcmp(words[2], "off") == 0 && count <= 4) {
            if (count == 4 && (!parseCount(words[3], 10000000, &value) || value == 0)) {
                reply(fd, "error ack off wants the microseconds between attempts, 1 to 10000000");
                return;
            }
            ad.ch[channel].ack = false;
            ad.ch[channel].retryUs = count == 4 ? (unsigned)value : RETRY_US;
        } else if (count != 2) {
            reply(fd, "error ack wants a channel, then on, or off and the microseconds between attempts");
            return;
        }
        pumpAll();
        reply(fd, "ok %s %u", ad.ch[channel].ack ? "on" : "off", ad.ch[channel].retryUs);
    } else if (strcmp(name, "hold") == 0) {
        if (count > 2 && strcmp(words[2], "on") == 0
                && (count == 3 || (count == 4 && strcmp(words[3], "priority") == 0))) {
            ad.ch[channel].holding = true;
            ad.ch[channel].priority = count == 4;
            ad.ch[channel].releases = 0;
        } else if (count == 3 && strcmp(words[2], "off") == 0) {
            ad.ch[channel].holding = false;
            pumpAll();
            ad.ch[channel].priority = false;
        } else if (count != 2) {
            reply(fd, "error hold wants a channel, then on (and priority) or off");
            return;
        }
        reply(fd, "ok %d", ad.ch[channel].holding ? ad.ch[channel].bufferCount - ad.ch[channel].releases : 0);
    } else if (strcmp(name, "release") == 0) {
        const int held = ad.ch[channel].holding ? ad.ch[channel].bufferCount - ad.ch[channel].releases : 0;
        if (count > 3 || (count == 3 && !parseCount(words[2], TX_BUFFERS, &value))) {
            reply(fd, "error release wants a channel and a count of frames, or none for all");
            return;
        }
        const int released = count == 3 && (int)value < held ? (int)value : held;
        ad.ch[channel].releases += released;
        pumpAll();
        reply(fd, "ok %d", released);
    } else if (strcmp(name, "counters") == 0) {
        if (count == 4) {
            if (!parseCount(words[2], BUS_OFF_LEVEL, &value) || !parseCount(words[3], 255, &other)) {
                reply(fd, "error counters wants a transmit error count of 0 to 256 and a receive one of 0 to 255");
                return;
            }
            if (ad.ch[channel].state == STOPPED || ad.ch[channel].state == BUS_OFF) {
                reply(fd, "error channel %d is %s", channel, ad.ch[channel].state == STOPPED ? "stopped" : "bus-off");
                return;
            }
            setCounters(channel, (uint32_t)other, (uint32_t)value, 0);
            pumpAll();
        } else if (count != 2) {
            reply(fd, "error counters wants a channel, then a transmit and a receive error count");
            return;
        }
        reply(fd, "ok %u %u %lld", ad.ch[channel].tx, ad.ch[channel].rx, ad.ch[channel].stateQueries);
    }
}

static void command(int fd, char *text)
{
    char *words[5] = { 0 };
    int count = 0;
    for (char *save = NULL, *w = strtok_r(text, " ", &save); w && count < 5; w = strtok_r(NULL, " ", &save))
        words[count++] = w;
    if (count == 0) {
        reply(fd, "error empty command");
        return;
    }
    const char *name = words[0];
    int channel = count > 1 ? atoi(words[1]) : -1;
    bool channelOk = count > 1 && channel >= 0 && channel < ad.channels && words[1][0] >= '0' && words[1][0] <= '9';
    char error[600];
    pthread_mutex_lock(&ad.lock);
    if (strcmp(name, "send") == 0) {
        struct hostFrame f;
        if (!channelOk || count < 3 || !parseFrame(words[2], &f) || (count > 3 && strcmp(words[3], "overflow") != 0)) {
            reply(fd, "error send wants a channel and a frame in cansend's syntax, then overflow or nothing");
        } else if (ad.ch[channel].state == STOPPED) {
            reply(fd, "error channel %d is stopped", channel);
        } else {
            f.echoId = ECHO_ID_RX;
            f.channel = (uint8_t)channel;
            if (count > 3)
                f.flags |= GS_CAN_FLAG_OVERFLOW;
            queueIn(&f);
            ++ad.inFrames;
            reply(fd, "ok");
        }
    } else if (strcmp(name, "state") == 0) {
        if (!channelOk)
            reply(fd, "error state wants a channel");
        else if (count == 2)
            reply(fd, "ok %c", stateLetters[ad.ch[channel].state]);
        else
            sendState(fd, channel, words[2][1] ? 0 : words[2][0], count > 3 ? (uint32_t)atoi(words[3]) : 0,
                      count > 4 ? (uint32_t)atoi(words[4]) : 0);
    } else if (strcmp(name, "pause") == 0 || strcmp(name, "resume") == 0) {
        ad.paused = name[0] == 'p';
        pthread_cond_broadcast(&ad.changed);
        pumpAll();
        reply(fd, "ok");
    } else if (strcmp(name, "ack") == 0 || strcmp(name, "hold") == 0 || strcmp(name, "release") == 0
               || strcmp(name, "counters") == 0) {
        if (!channelOk)
            reply(fd, "error %s wants a channel", name);
        else
            transmitCommand(fd, name, channel, count, words);
    } else if (strcmp(name, "stats") == 0) {
        reply(fd, "ok %lld %lld %lld", ad.outFrames, ad.echoes, ad.inFrames);
    } else if (strcmp(name, "mode") == 0) {
        if (!channelOk)
            reply(fd, "error mode wants a channel");
        else
            reply(fd, "ok 0x%x %lld %lld %u", ad.ch[channel].flags, ad.ch[channel].silenced,
                  ad.ch[channel].unacknowledged, ad.ch[channel].termination ? 1u : 0u);
    } else if (strcmp(name, "count") == 0) {
        reply(fd, "ok %zu", ad.takenCount);
    } else if (strcmp(name, "take") == 0) {
        replyLines(fd, ad.taken, &ad.takenCount, count > 1 ? (size_t)atol(words[1]) : (size_t)-1);
    } else if (strcmp(name, "requests") == 0) {
        replyLines(fd, ad.requests, &ad.requestCount, (size_t)-1);
    } else if (strcmp(name, "clock") == 0) {
        clockCommand(fd, count, words);
    } else if (strcmp(name, "unplug") == 0 || strcmp(name, "plug") == 0) {
        pthread_mutex_unlock(&ad.lock); /* the endpoints' threads see the unbinding */
        if (bindGadget(name[0] == 'p', error, sizeof error))
            reply(fd, "ok");
        else
            reply(fd, "error %s", error);
        return;
    } else {
        reply(fd, "error unknown command %s", name);
    }
    pthread_mutex_unlock(&ad.lock);
}

static void readClient(int i)
{
    int fd = ad.clients[i];
    ssize_t n = read(fd, ad.clientIn[i] + ad.clientLength[i], sizeof ad.clientIn[i] - 1 - ad.clientLength[i]);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(fd);
        ad.clients[i] = -1;
        return;
    }
    ad.clientLength[i] += (size_t)n;
    char *line = ad.clientIn[i];
    for (char *end; (end = memchr(line, '\n', ad.clientLength[i] - (size_t)(line - ad.clientIn[i]))); line = end + 1) {
        *end = 0;
        command(fd, line);
    }
    size_t rest = ad.clientLength[i] - (size_t)(line - ad.clientIn[i]);
    memmove(ad.clientIn[i], line, rest);
    ad.clientLength[i] = rest;
    if (rest == sizeof ad.clientIn[i] - 1) {
        close(fd);
        ad.clients[i] = -1;
    }
}

static void serve(void)
{
    for (;;) {
        struct pollfd fds[2 + MAX_CLIENTS];
        int n = 0;
        fds[n++] = (struct pollfd){ ad.listener, POLLIN, 0 };
        fds[n++] = (struct pollfd){ ad.ep0, POLLIN, 0 };
        int clientAt[MAX_CLIENTS];
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            clientAt[i] = -1;
            if (ad.clients[i] >= 0) {
                clientAt[i] = n;
                fds[n++] = (struct pollfd){ ad.clients[i], POLLIN, 0 };
            }
        }
        if (poll(fds, (nfds_t)n, -1) < 0) {
            if (errno == EINTR)
                continue;
            logLine("poll: %s", strerror(errno));
            exit(1);
        }
        if (fds[1].revents)
            readEp0();
        for (int i = 0; i < MAX_CLIENTS; ++i)
            if (clientAt[i] >= 0 && fds[clientAt[i]].revents)
                readClient(i);
        if (fds[0].revents) {
            int fd = accept4(ad.listener, NULL, NULL, SOCK_CLOEXEC);
            int i = 0;
            while (fd >= 0 && i < MAX_CLIENTS && ad.clients[i] >= 0)
                ++i;
            if (fd >= 0 && i < MAX_CLIENTS) {
                ad.clients[i] = fd;
                ad.clientLength[i] = 0;
            } else if (fd >= 0) {
                reply(fd, "error too many clients");
                close(fd);
            }
        }
    }
}

/* --- the two faces of the program --- */

static void interrupted(int signal)
{
    (void)signal;
}

int main(int argc, char **argv)
{
    ad.socketPath = DEFAULT_SOCKET;
    ad.channels = 2;
    ad.ep0 = ad.epIn = ad.epOut = -1;
    const char *logPath = DEFAULT_LOG;
    bool daemon = false;
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--daemon") == 0)
            daemon = true;
        else if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc)
            ad.socketPath = argv[++i];
        else if (strcmp(argv[i], "--log") == 0 && i + 1 < argc)
            logPath = argv[++i];
        else if (strcmp(argv[i], "--ffs") == 0 && i + 1 < argc)
            ad.ffsPath = argv[++i];
        else if (strcmp(argv[i], "--gadget") == 0 && i + 1 < argc)
            ad.gadgetPath = argv[++i];
        else if (strcmp(argv[i], "--channels") == 0 && i + 1 < argc)
            ad.channels = atoi(argv[++i]);
        else
            break;
    }
    if (!daemon)
        return i < argc ? runClient(ad.socketPath, argc - i, argv + i) : (fprintf(stderr, "gsusb-emulator: no command\n"), 2);
    if (i < argc || !ad.ffsPath || !ad.gadgetPath || ad.channels < 1 || ad.channels > MAX_CHANNELS) {
        fprintf(stderr, "usage: gsusb-emulator [--socket PATH] [--log FILE] --ffs DIR --gadget DIR [--channels 1|2] --daemon\n"
                        "       gsusb-emulator [--socket PATH] COMMAND [ARGUMENT...]\n");
        return 2;
    }
    for (int c = 0; c < MAX_CLIENTS; ++c)
        ad.clients[c] = -1;
    for (int c = 0; c < MAX_CHANNELS; ++c) {
        ad.ch[c].ack = true;
        ad.ch[c].retryUs = RETRY_US;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction action = { .sa_handler = interrupted }; /* no SA_RESTART: a write ends */
    sigaction(SIGUSR1, &action, NULL);
    ad.listener = listenOn(ad.socketPath);
    if (ad.listener < 0 || writeDescriptors() < 0)
        return 1;
    /* In the background once FunctionFS has the descriptors: the gadget can be bound now. */
    pid_t pid = fork();
    if (pid < 0) {
        perror("gsusb-emulator: fork");
        return 1;
    }
    if (pid > 0)
        return 0;
    setsid();
    int null = open("/dev/null", O_RDWR);
    int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (null < 0 || log < 0 || chdir("/") < 0)
        return 1;
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    close(null);
    close(log);
    logLine("listening on %s, %d channels, FunctionFS %s", ad.socketPath, ad.channels, ad.ffsPath);
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    pthread_cond_init(&ad.bus, &monotonic);
    pthread_t reader, bus;
    if (pthread_create(&reader, NULL, readOut, NULL) != 0 || pthread_create(&ad.writer, NULL, writeIn, NULL) != 0
            || pthread_create(&bus, NULL, runBus, NULL) != 0) {
        logLine("no threads");
        return 1;
    }
    serve();
    return 0;
}
