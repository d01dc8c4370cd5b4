// SPDX-License-Identifier: MIT
/*
 * The control socket of the guest's adapter emulators (slcanemulator.c, gsusbemulator.c):
 * a UNIX stream socket, one command a line, one reply a line; the log; and the program's
 * other face, which sends one command and prints the reply. Define EMULATOR_NAME (the
 * program's name in messages) before including this; header-only, static functions.
 */
#ifndef EMULATORCONTROL_H
#define EMULATORCONTROL_H

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

// Carries text lines over a UNIX stream socket for both ends of an emulator. The daemon makes its
// listener with listenOn and answers through reply; the command-line side, runClient, sends one
// request and prints what comes back until the other end closes. Both write through sendAll, which
// carries on after partial writes.
#define CONTROL_LINE_MAX 512

static void logLine(const char *format, ...)
{
    struct timespec now;
    // The monotonic clock keeps the stamps in order even when the system's date is set.
    clock_gettime(CLOCK_MONOTONIC, &now);
    fprintf(stderr, "[%ld.%03ld] ", (long)now.tv_sec, now.tv_nsec / 1000000);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

static void sendAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A non-blocking descriptor with a full buffer gets up to five seconds to drain before
            // each retry; a blocking one waits in write itself.
            struct pollfd p = { fd, POLLOUT, 0 };
            if (errno == EAGAIN && poll(&p, 1, 5000) > 0)
                continue;
            return; /* the client went away; its end is closed when it reads nothing */
        }
        text += n;
        length -= (size_t)n;
    }
}

static void reply(int fd, const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the length it wanted, not what it stored. A reply of 600 characters gives
    // n = 600, of which 510 are kept; the newline goes to index 510 and 511 bytes are sent. The
    // newline must survive the cut, because it ends the reply for the reader.
    if ((size_t)n > sizeof text - 2)
        n = sizeof text - 2;
    text[n++] = '\n';
    sendAll(fd, text, (size_t)n);
}

static int listenOn(const char *path)
{
    struct sockaddr_un address = { .sun_family = AF_UNIX };
    // The terminating null must fit too: Linux's 108 bytes hold a path of 107 characters.
    if (strlen(path) >= sizeof address.sun_path) {
        fprintf(stderr, EMULATOR_NAME ": socket path too long: %s\n", path);
        return -1;
    }
    strcpy(address.sun_path, path);
    // A socket file left by an earlier run would make bind fail with EADDRINUSE.
    unlink(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof address) < 0 || listen(fd, 8) < 0) {
        fprintf(stderr, EMULATOR_NAME ": cannot listen on %s: %s\n", path, strerror(errno));
        return -1;
    }
    return fd;
}

// Exit status: 0 when the reply begins with "ok", 1 when the emulator cannot be reached or answers
// otherwise, 2 when the command does not fit.
static int runClient(const char *path, int argc, char **argv)
{
    char request[CONTROL_LINE_MAX] = { 0 };
    for (int i = 0; i < argc; ++i) {
        // The 2 stands for the space or newline that follows the word and the terminating null.
        if (strlen(request) + strlen(argv[i]) + 2 >= sizeof request) {
            fprintf(stderr, EMULATOR_NAME ": command too long\n");
            return 2;
        }
        strcat(request, argv[i]);
        strcat(request, i + 1 < argc ? " " : "\n");
    }
    struct sockaddr_un address = { .sun_family = AF_UNIX };
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) < 0) {
        fprintf(stderr, EMULATOR_NAME ": cannot reach %s: %s (is the emulator running? "
                        "tools/run-in-guest starts it)\n", path, strerror(errno));
        return 1;
    }
    sendAll(fd, request, strlen(request));
    // The half-close lets the emulator read end of file after the command and close its side,
    // which ends the read loop below; otherwise each would wait for the other.
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    ssize_t n;
    bool first = true, ok = false;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        if (first)
            ok = n >= 2 && strncmp(buffer, "ok", 2) == 0;
        first = false;
        fwrite(buffer, 1, (size_t)n, stdout);
    }
    return ok ? 0 : 1;
}

#endif
