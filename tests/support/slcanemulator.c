// SPDX-License-Identifier: MIT
/*
 * An SLCAN adapter, emulated: the far end of the serial line on which Linux's slcan line
 * discipline (N_SLCAN) runs, here a pseudo-terminal. The kernel's side of the pty becomes
 * a CAN interface (Linux 6.1 names it canN); this program holds the other side and speaks
 * the serial-line CAN protocol both ways:
 *
 *   from the kernel   t1232AABB\r (frames written on the interface: t/T data, r/R remote),
 *                     C\r S6\r O\r (close, bit rate index, open: the driver waits up to 1 s
 *                     for each to be read, so the line is read at all times unless paused);
 *                     L\r instead of O\r opens the adapter in listen-only mode: it hears the
 *                     bus and puts nothing on it, so frame lines from the kernel are dropped
 *                     (counted) rather than sent on;
 *   to the kernel     whatever a test sends: frames (t/T/r/R), state changes (sp128050:
 *                     s, a/w/p/b, 3-digit receive and 3-digit transmit error counts) and
 *                     error reports (e1a: e, count, letters).
 *
 * Tests script it through a UNIX stream socket, one command a line, one reply a line
 * ("ok [VALUE]" or "error TEXT"; take and commands add one line per item):
 *
 *   name            the interface's name, as SIOCGIFNAME gave it
 *   send LINE       writes LINE and \r to the kernel
 *   pause / resume  stops / starts the adapter: it reads nothing and sends nothing on, a
 *                   bus that does not move (the driver's commands wait too, up to 1 s each)
 *   rate BITS       sends frames on at the pace of a CAN bus of BITS bit/s: read into a
 *                   transmit FIFO of 16 frames, each leaves it after its bit time, and the
 *                   line is read only while the FIFO has room (0: frames leave at once)
 *   state           the letter of the last state sent (a/w/p/b); a again once the driver
 *                   opens the interface (O), which returns slcan to ERROR-ACTIVE
 *   stats           "ok FRAMES BUSY_US ELAPSED_US": frames that have left the FIFO since the
 *                   last rate command, their bit time, and the time since then
 *   count           how many frame lines from the kernel have left and wait to be taken
 *   mode            "ok open", "ok listen-only" or "ok closed", as the driver's last O, L or C
 *                   left it, and the frame lines it dropped in listen-only mode since the
 *                   adapter was attached: "ok listen-only 0"
 *   take [MAX]      "ok N", then those N frame lines, oldest first, removed
 *   commands        "ok N", then the N other lines (C, S6, O, ...), removed
 *   hangup          closes the pty; answers once the interface is gone
 *   attach          a new pty and interface, set to the bit rate and up; answers its name
 *
 *   slcan-emulator [--socket PATH] [--bitrate BITS] [--log FILE] --daemon
 *       attaches, sets the interface up, prints its name and stays in the background
 *   slcan-emulator [--socket PATH] COMMAND [ARGUMENT]
 *       sends one command and prints the reply; exit status 0 on "ok"
 *
 * The bit rate and up are set by running ip(8), so the line is read while the driver
 * writes its commands. Dependency-free C, built by tools/run-in-guest with cc.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/tty.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define EMULATOR_NAME "slcan-emulator"
#include "emulatorcontrol.h"

#define DEFAULT_SOCKET "/run/slcan-emulator.sock"
#define DEFAULT_LOG "/run/slcan-emulator.log"
#define MAX_CLIENTS 16
#define LINE_MAX_LEN 256
/* Frames the adapter holds for the bus. Under TCG the guest's timers fire up to a few ms
 * late; 16 frames (3.5 ms at 500 kbit/s) keep the bus busy meanwhile. */
#define TX_FIFO 16

/* A queue of lines, oldest first. */
struct lines {
    char **items;
    size_t head, count, capacity;
};

struct client {
    int fd;
    char in[1024];
    size_t inLength;
    bool waiting; /* for an attach to finish: its later commands wait too */
};

enum attachStep { ATTACH_NONE, ATTACH_BITRATE, ATTACH_UP };

static struct {
    const char *socketPath;
    long bitrate;
    int listener;
    int signals;
    /* the line */
    int master, slave;
    char name[IF_NAMESIZE];
    bool reading;
    char state;
    char mode; /* 'O' open, 'L' listen-only, 'C' closed: the driver's last command of them */
    long long listenOnlyDrops;
    long rate;
    long long busFree; /* ns, CLOCK_MONOTONIC: when the bus has sent the last frame of the FIFO */
    struct {
        char *line;
        long bits;
        long long leaves;
    } fifo[TX_FIFO + LINE_MAX_LEN]; /* a read may bring more than fit; reading then stops */
    int fifoHead, fifoCount;
    long long paceSince, pacedFrames, pacedBusyNs;
    char line[LINE_MAX_LEN];
    size_t lineLength;
    struct lines frames, commands;
    /* an attach in progress: ip runs, its answer goes to one client or to the daemon's parent */
    enum attachStep attach;
    pid_t child;
    int attachClient; /* index into clients, or -1 */
    int readyPipe;    /* the daemon's parent waits on it, or -1 */
    struct client clients[MAX_CLIENTS];
} ad;

static void push(struct lines *q, const char *text, size_t length)
{
    if (q->count == q->capacity) {
        size_t capacity = q->capacity ? q->capacity * 2 : 256;
        char **items = malloc(capacity * sizeof *items);
        if (!items)
            return;
        for (size_t i = 0; i < q->count; ++i)
            items[i] = q->items[(q->head + i) % q->capacity];
        free(q->items);
        q->items = items;
        q->head = 0;
        q->capacity = capacity;
    }
    char *copy = strndup(text, length);
    if (!copy)
        return;
    q->items[(q->head + q->count) % q->capacity] = copy;
    ++q->count;
}

static char *pop(struct lines *q)
{
    char *item = q->items[q->head];
    q->head = (q->head + 1) % q->capacity;
    --q->count;
    return item;
}

static void replyLines(int fd, struct lines *q, size_t max)
{
    size_t n = q->count < max ? q->count : max;
    reply(fd, "ok %zu", n);
    for (size_t i = 0; i < n; ++i) {
        char *item = pop(q);
        sendAll(fd, item, strlen(item));
        sendAll(fd, "\n", 1);
        free(item);
    }
}

/* --- pacing: the bits a frame takes on a CAN bus, stuff bits left out --- */

static long frameBits(const char *line, size_t length)
{
    const bool extended = line[0] == 'T' || line[0] == 'R';
    const bool remote = line[0] == 'r' || line[0] == 'R';
    const size_t dlcAt = extended ? 9 : 4;
    long dlc = 0;
    if (length > dlcAt && line[dlcAt] >= '0' && line[dlcAt] <= '8')
        dlc = line[dlcAt] - '0';
    /* SOF, identifier, RTR/SRR, IDE, reserved, DLC, CRC, delimiters, ACK, EOF, intermission */
    return (extended ? 67 : 47) + (remote ? 0 : 8 * dlc);
}

static long long nowNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

#define FIFO_SIZE ((int)(sizeof ad.fifo / sizeof ad.fifo[0]))

/* Each frame of the FIFO leaves one bit time after the one before it, or after now. */
static void schedule(int from)
{
    const long long now = nowNs();
    long long end = from == 0 || ad.busFree < now ? now : ad.busFree;
    for (int i = from; i < ad.fifoCount; ++i) {
        const int at = (ad.fifoHead + i) % FIFO_SIZE;
        end = ad.fifo[at].leaves = end + (long long)ad.fifo[at].bits * 1000000000LL / ad.rate;
    }
    ad.busFree = end;
}

/* Frames whose bit time is over leave the FIFO: on the bus, they can be taken. */
static void sendFrames(bool all)
{
    const long long now = nowNs();
    while (ad.fifoCount > 0 && (all || ad.fifo[ad.fifoHead].leaves <= now)) {
        char *line = ad.fifo[ad.fifoHead].line;
        push(&ad.frames, line, strlen(line));
        free(line);
        ++ad.pacedFrames;
        if (ad.rate > 0)
            ad.pacedBusyNs += (long long)ad.fifo[ad.fifoHead].bits * 1000000000LL / ad.rate;
        ad.fifoHead = (ad.fifoHead + 1) % FIFO_SIZE;
        --ad.fifoCount;
    }
}

static void queueFrame(const char *line, size_t length)
{
    if (ad.rate == 0 || ad.fifoCount == FIFO_SIZE) {
        push(&ad.frames, line, length);
        return;
    }
    const int at = (ad.fifoHead + ad.fifoCount) % FIFO_SIZE;
    ad.fifo[at].line = strndup(line, length);
    ad.fifo[at].bits = frameBits(line, length);
    if (!ad.fifo[at].line) {
        push(&ad.frames, line, length);
        return;
    }
    ++ad.fifoCount;
    schedule(ad.fifoCount - 1);
}

/* --- the line --- */

static void takeLine(void)
{
    if (ad.lineLength == 0)
        return;
    const char kind = ad.line[0];
    if (kind == 't' || kind == 'T' || kind == 'r' || kind == 'R') {
        /* A listen-only controller sends nothing and acknowledges nothing. */
        if (ad.mode == 'L') {
            ++ad.listenOnlyDrops;
            logLine("listen-only: %.*s dropped", (int)ad.lineLength, ad.line);
        } else {
            queueFrame(ad.line, ad.lineLength);
        }
    } else {
        push(&ad.commands, ad.line, ad.lineLength);
        if (ad.lineLength == 1 && (kind == 'O' || kind == 'L'))
            ad.state = 'a';
        if (ad.lineLength == 1 && (kind == 'O' || kind == 'L' || kind == 'C'))
            ad.mode = kind;
        logLine("driver: %.*s", (int)ad.lineLength, ad.line);
    }
    ad.lineLength = 0;
}

static void readLine(void)
{
    char buffer[4096];
    /* Paced, it reads little at a time: the rest stays in the pty, as on a slow bus. */
    const size_t size = ad.rate > 0 ? 64 : sizeof buffer;
    ssize_t n = read(ad.master, buffer, size);
    if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            logLine("reading the line: %s; reading stops", strerror(errno));
            ad.reading = false;
        }
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\r' || buffer[i] == '\n')
            takeLine();
        else if (ad.lineLength < LINE_MAX_LEN - 1)
            ad.line[ad.lineLength++] = buffer[i];
    }
}

static void closeLine(void)
{
    if (ad.master >= 0)
        close(ad.master);
    if (ad.slave >= 0)
        close(ad.slave);
    ad.master = ad.slave = -1;
    ad.lineLength = 0;
}

/* A pty whose slave side carries N_SLCAN: the kernel makes a CAN interface of it. */
static int openLine(char *error, size_t errorSize)
{
    const char *step = "posix_openpt";
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int slave = -1;
    struct termios raw;
    int ldisc = N_SLCAN;
    char name[IF_NAMESIZE + 1] = { 0 };
    if (master < 0)
        goto failed;
    step = "grantpt/unlockpt";
    if (grantpt(master) < 0 || unlockpt(master) < 0)
        goto failed;
    step = "opening the pty's slave";
    slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        goto failed;
    step = "making the pty raw";
    if (tcgetattr(slave, &raw) < 0)
        goto failed;
    cfmakeraw(&raw);
    if (tcsetattr(slave, TCSANOW, &raw) < 0 || tcgetattr(master, &raw) < 0)
        goto failed;
    cfmakeraw(&raw);
    if (tcsetattr(master, TCSANOW, &raw) < 0)
        goto failed;
    step = "TIOCSETD N_SLCAN (is the slcan module loaded?)";
    if (ioctl(slave, TIOCSETD, &ldisc) < 0)
        goto failed;
    step = "SIOCGIFNAME";
    if (ioctl(slave, SIOCGIFNAME, name) < 0)
        goto failed;
    ad.master = master;
    ad.slave = slave;
    snprintf(ad.name, sizeof ad.name, "%s", name);
    ad.lineLength = 0;
    ad.mode = 'C';
    ad.listenOnlyDrops = 0;
    return 0;
failed:
    snprintf(error, errorSize, "%s: %s", step, strerror(errno));
    if (slave >= 0)
        close(slave);
    if (master >= 0)
        close(master);
    return -1;
}

/* --- attaching: the line, then ip for the bit rate, then ip for up --- */

static pid_t runIp(const char *const *args)
{
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        const char *argv[16] = { "ip" };
        size_t i = 1;
        for (; args[i - 1] && i < 15; ++i)
            argv[i] = args[i - 1];
        argv[i] = NULL;
        execvp("ip", (char *const *)argv);
        fprintf(stderr, "slcan-emulator: cannot run ip: %s\n", strerror(errno));
        _exit(127);
    }
    return pid;
}

static void attachDone(bool ok, const char *text)
{
    logLine("attach: %s %s", ok ? "ok" : "error", text);
    if (ad.readyPipe >= 0) {
        char message[300];
        int n = snprintf(message, sizeof message, "%s %s\n", ok ? "ok" : "error", text);
        sendAll(ad.readyPipe, message, (size_t)n);
        close(ad.readyPipe);
        ad.readyPipe = -1;
        if (!ok)
            exit(1);
    }
    if (ad.attachClient >= 0) {
        struct client *c = &ad.clients[ad.attachClient];
        if (c->fd >= 0) {
            reply(c->fd, "%s %s", ok ? "ok" : "error", text);
            c->waiting = false;
        }
        ad.attachClient = -1;
    }
    ad.attach = ATTACH_NONE;
}

static void startAttach(int clientIndex)
{
    char error[200];
    ad.attachClient = clientIndex;
    ad.reading = true;
    sendFrames(true);
    ad.rate = 0;
    if (openLine(error, sizeof error) < 0) {
        attachDone(false, error);
        return;
    }
    char bitrate[24];
    snprintf(bitrate, sizeof bitrate, "%ld", ad.bitrate);
    const char *args[] = { "link", "set", ad.name, "type", "can", "bitrate", bitrate, NULL };
    ad.child = runIp(args);
    ad.attach = ATTACH_BITRATE;
    if (ad.child < 0) {
        closeLine();
        attachDone(false, "fork failed");
    }
}

static void childEnded(void)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid != ad.child || ad.attach == ATTACH_NONE)
            continue;
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok) {
            char text[120];
            snprintf(text, sizeof text, "ip link set %s %s failed (see the log)", ad.name,
                     ad.attach == ATTACH_BITRATE ? "type can bitrate" : "up");
            closeLine();
            attachDone(false, text);
        } else if (ad.attach == ATTACH_BITRATE) {
            const char *args[] = { "link", "set", ad.name, "up", NULL };
            ad.child = runIp(args);
            ad.attach = ATTACH_UP;
        } else {
            attachDone(true, ad.name);
        }
    }
}

static void hangUp(int fd)
{
    if (ad.master < 0) {
        reply(fd, "error not attached");
        return;
    }
    char name[IF_NAMESIZE];
    snprintf(name, sizeof name, "%s", ad.name);
    closeLine();
    ad.name[0] = 0;
    /* The slave's hangup unregisters the interface; wait until it is gone (at most 3 s). */
    for (int i = 0; i < 300 && if_nametoindex(name) != 0; ++i)
        usleep(10000);
    logLine("hangup: %s %s", name, if_nametoindex(name) ? "still there" : "gone");
    if (if_nametoindex(name) != 0)
        reply(fd, "error %s is still there after the hangup", name);
    else
        reply(fd, "ok");
}

/* --- the control socket --- */

static void command(int index, char *text)
{
    struct client *c = &ad.clients[index];
    char *argument = strchr(text, ' ');
    if (argument)
        *argument++ = 0;
    if (strcmp(text, "name") == 0) {
        if (ad.master >= 0)
            reply(c->fd, "ok %s", ad.name);
        else
            reply(c->fd, "error not attached");
    } else if (strcmp(text, "send") == 0) {
        if (ad.master < 0) {
            reply(c->fd, "error not attached");
            return;
        }
        char line[LINE_MAX_LEN + 1];
        int n = snprintf(line, sizeof line, "%s\r", argument ? argument : "");
        if (n < 0 || (size_t)n >= sizeof line) {
            reply(c->fd, "error line too long");
            return;
        }
        ssize_t written = write(ad.master, line, (size_t)n);
        if (written == n && line[0] == 's' && line[1] && strchr("awpb", line[1]))
            ad.state = line[1];
        if (written == n)
            reply(c->fd, "ok");
        else
            reply(c->fd, "error write: %s", written < 0 ? strerror(errno) : "short write");
    } else if (strcmp(text, "pause") == 0) {
        ad.reading = false;
        reply(c->fd, "ok");
    } else if (strcmp(text, "resume") == 0) {
        ad.reading = true;
        schedule(0);
        reply(c->fd, "ok");
    } else if (strcmp(text, "rate") == 0) {
        char *end = NULL;
        long rate = argument ? strtol(argument, &end, 10) : -1;
        if (!argument || *end || rate < 0 || rate > 10000000) {
            reply(c->fd, "error rate wants bits per second, 0 to 10000000");
            return;
        }
        if (rate == 0)
            sendFrames(true);
        ad.rate = rate;
        ad.paceSince = nowNs();
        ad.pacedFrames = ad.pacedBusyNs = 0;
        schedule(0);
        reply(c->fd, "ok");
    } else if (strcmp(text, "stats") == 0) {
        reply(c->fd, "ok %lld %lld %lld", ad.pacedFrames, ad.pacedBusyNs / 1000, (nowNs() - ad.paceSince) / 1000);
    } else if (strcmp(text, "state") == 0) {
        reply(c->fd, "ok %c", ad.state);
    } else if (strcmp(text, "mode") == 0) {
        reply(c->fd, "ok %s %lld", ad.mode == 'O' ? "open" : ad.mode == 'L' ? "listen-only" : "closed",
              ad.listenOnlyDrops);
    } else if (strcmp(text, "count") == 0) {
        reply(c->fd, "ok %zu", ad.frames.count);
    } else if (strcmp(text, "take") == 0) {
        replyLines(c->fd, &ad.frames, argument ? strtoul(argument, NULL, 10) : (size_t)-1);
    } else if (strcmp(text, "commands") == 0) {
        replyLines(c->fd, &ad.commands, (size_t)-1);
    } else if (strcmp(text, "hangup") == 0) {
        hangUp(c->fd);
    } else if (strcmp(text, "attach") == 0) {
        if (ad.master >= 0 || ad.attach != ATTACH_NONE) {
            reply(c->fd, "error attached already as %s", ad.name);
            return;
        }
        c->waiting = true;
        startAttach(index);
    } else {
        reply(c->fd, "error unknown command '%s'", text);
    }
}

static void serveClient(int index)
{
    struct client *c = &ad.clients[index];
    char *newline;
    while (!c->waiting && (newline = memchr(c->in, '\n', c->inLength))) {
        *newline = 0;
        size_t used = (size_t)(newline - c->in) + 1;
        command(index, c->in);
        memmove(c->in, c->in + used, c->inLength - used);
        c->inLength -= used;
    }
}

static void readClient(int index)
{
    struct client *c = &ad.clients[index];
    ssize_t n = read(c->fd, c->in + c->inLength, sizeof c->in - c->inLength);
    if (n <= 0 || (c->inLength += (size_t)n) == sizeof c->in) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(c->fd);
        c->fd = -1;
        c->waiting = false;
        if (ad.attachClient == index)
            ad.attachClient = -1;
        return;
    }
    serveClient(index);
}

static void acceptClient(void)
{
    int fd = accept4(ad.listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        if (ad.clients[i].fd < 0) {
            ad.clients[i] = (struct client){ .fd = fd };
            return;
        }
    }
    reply(fd, "error too many clients");
    close(fd);
}

static void serve(void)
{
    for (;;) {
        struct pollfd fds[3 + MAX_CLIENTS];
        int n = 0, lineAt = -1;
        fds[n++] = (struct pollfd){ ad.listener, POLLIN, 0 };
        fds[n++] = (struct pollfd){ ad.signals, POLLIN, 0 };
        struct timespec wait, *timeout = NULL;
        if (ad.reading) {
            sendFrames(false);
            if (ad.fifoCount > 0) {
                long long ns = ad.fifo[ad.fifoHead].leaves - nowNs();
                ns = ns > 0 ? ns : 0;
                wait = (struct timespec){ (time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL) };
                timeout = &wait;
            }
        }
        if (ad.master >= 0 && ad.reading && ad.fifoCount < TX_FIFO) {
            lineAt = n;
            fds[n++] = (struct pollfd){ ad.master, POLLIN, 0 };
        }
        int clientAt[MAX_CLIENTS];
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            clientAt[i] = -1;
            if (ad.clients[i].fd >= 0 && !ad.clients[i].waiting) {
                clientAt[i] = n;
                fds[n++] = (struct pollfd){ ad.clients[i].fd, POLLIN, 0 };
            }
        }
        if (ppoll(fds, (nfds_t)n, timeout, NULL) < 0) {
            if (errno == EINTR)
                continue;
            logLine("ppoll: %s", strerror(errno));
            exit(1);
        }
        if (lineAt >= 0 && fds[lineAt].revents)
            readLine();
        if (fds[1].revents) {
            struct signalfd_siginfo info;
            while (read(ad.signals, &info, sizeof info) == sizeof info) {
            }
            childEnded();
        }
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            if (clientAt[i] >= 0 && fds[clientAt[i]].revents)
                readClient(i);
            else if (ad.clients[i].fd >= 0 && !ad.clients[i].waiting && ad.clients[i].inLength)
                serveClient(i); /* lines left behind while an attach was in progress */
        }
        if (fds[0].revents)
            acceptClient();
    }
}

/* --- the two faces of the program --- */

static int daemonize(const char *logPath)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0) {
        close(ready[1]);
        char message[300] = { 0 };
        size_t length = 0;
        ssize_t n;
        while (length < sizeof message - 1
               && (n = read(ready[0], message + length, sizeof message - 1 - length)) > 0)
            length += (size_t)n;
        if (strncmp(message, "ok ", 3) == 0) {
            fputs(message + 3, stdout);
            exit(0);
        }
        fprintf(stderr, "slcan-emulator: %s", length ? message : "ended before attaching\n");
        fprintf(stderr, "slcan-emulator: its log: %s\n", logPath);
        exit(1);
    }
    close(ready[0]);
    setsid();
    if (chdir("/") < 0)
        return -1;
    int null = open("/dev/null", O_RDWR);
    int log = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (null < 0 || log < 0)
        return -1;
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    close(null);
    close(log);
    ad.readyPipe = ready[1];
    return 0;
}

int main(int argc, char **argv)
{
    ad.socketPath = DEFAULT_SOCKET;
    ad.bitrate = 500000;
    ad.state = 'a';
    ad.mode = 'C';
    ad.master = ad.slave = ad.readyPipe = ad.attachClient = -1;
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
        else if (strcmp(argv[i], "--bitrate") == 0 && i + 1 < argc)
            ad.bitrate = strtol(argv[++i], NULL, 10);
        else {
            fprintf(stderr, "usage: slcan-emulator [--socket PATH] [--bitrate BITS] [--log FILE] --daemon\n"
                            "       slcan-emulator [--socket PATH] COMMAND [ARGUMENT]\n");
            return 2;
        }
    }
    if (!daemon)
        return i < argc ? runClient(ad.socketPath, argc - i, argv + i) : (fprintf(stderr, "slcan-emulator: no command\n"), 2);

    for (int c = 0; c < MAX_CLIENTS; ++c)
        ad.clients[c].fd = -1;
    signal(SIGPIPE, SIG_IGN);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_BLOCK, &children, NULL);
    ad.signals = signalfd(-1, &children, SFD_NONBLOCK | SFD_CLOEXEC);
    ad.listener = listenOn(ad.socketPath);
    if (ad.signals < 0 || ad.listener < 0)
        return 1;
    if (daemonize(logPath) < 0) {
        perror("slcan-emulator: daemon");
        return 1;
    }
    logLine("listening on %s, bit rate %ld", ad.socketPath, ad.bitrate);
    startAttach(-1);
    serve();
    return 0;
}
