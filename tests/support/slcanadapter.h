// SPDX-License-Identifier: MIT
#ifndef SLCANADAPTER_H
#define SLCANADAPTER_H

#include "emulatorsocket.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>

#include <memory>

// The far end of the guest's SLCAN interface: the adapter emulator that tools/run-in-guest
// starts (tests/support/slcanemulator.c), driven through its control socket. Lines are the
// serial-line CAN protocol of Linux's slcan driver, without the closing \r: "t1232AABB"
// (standard frame 0x123, 2 bytes), "T12ABCDEF0", "r1230", "sb256256" (bus-off, 256 receive
// and 256 transmit errors), "e1a" (one ACK error). Every call waits for the answer (at most
// 10 s); a failed call returns false, -1 or an empty result and sets errorString().
class SlcanAdapter
{
public:
    static const char *const controlSocket;

    // Connects to the emulator's control socket; isAvailable() says whether that worked.
    SlcanAdapter();
    // The adapter of the guest that tools/run-in-guest boots, connected; null where there is
    // none (the stand-in, a kernel of another machine).
    static std::unique_ptr<SlcanAdapter> ofGuest();
    SlcanAdapter(const SlcanAdapter &) = delete;
    SlcanAdapter &operator=(const SlcanAdapter &) = delete;

    bool isAvailable() const { return m_socket.isAvailable(); }
    QString errorString() const { return m_error; }

    // The interface's name as the kernel gave it (canN), or empty while hung up.
    QString interfaceName();
    // Sends one line to the kernel: a frame the interface receives, a state, an error report.
    bool send(const QByteArray &line);
    // Stops reading the line and sending frames on: a bus that does not move. The driver's
    // queue stops after the frame in flight, and its commands (down, up) wait a second each
    // until resume().
    bool pause();
    bool resume();
    // Sends frames on at the pace of a CAN bus of that bit rate (stuff bits left out), from a
    // transmit FIFO of 16 frames; the line is read while the FIFO has room. 0: at once.
    bool setRate(int bitsPerSecond);
    // Since the last setRate(): frames sent on, the bus time they took, the time passed.
    struct PaceStats {
        qint64 frames = -1;
        qint64 busyUs = 0;
        qint64 elapsedUs = 0;
    };
    PaceStats paceStats();
    // How the driver last opened or closed the adapter ("open", "listen-only", "closed"),
    // and the frame lines the adapter dropped in listen-only mode since it was attached
    // (it puts nothing on the bus then); empty and -1 on failure.
    struct Mode {
        QByteArray mode;
        qint64 listenOnlyDrops = -1;
    };
    Mode mode();
    // How many frame lines the kernel has written (and the FIFO has sent on) that nobody has
    // taken yet; -1 on failure.
    int frameCount();
    // Waits until at least that many frame lines wait to be taken.
    bool waitForFrames(int count, int timeoutMs = 5000);
    // The frame lines the kernel wrote (at most max; -1: all), oldest first; they are gone then.
    QList<QByteArray> takeFrames(int max = -1);
    // The driver's other lines since the last call: "C", "S6", "O", ...
    QList<QByteArray> takeCommands();
    // Closes the pty, as an adapter that is unplugged: returns once the interface is gone.
    bool hangUp();
    // A new pty and interface, at 500 kbit/s and up, read at once; returns its name.
    QString attach();

    // The last state this adapter reported ('a', 'w', 'p', 'b'); 'a' again once the driver
    // has opened the interface anew (down and up), as slcan then is ERROR-ACTIVE. 0 on failure.
    char reportedState();

    // The adapter as the guest starts it: attached, reading at once, nothing waiting to be
    // taken, and the interface ERROR-ACTIVE: after a reported state other than active it is
    // taken down and up, slcan's only way back from bus-off.
    bool reset();

private:
    // Sends one command; on "ok VALUE" stores VALUE and, for a listing, its lines.
    bool request(const QByteArray &command, QByteArray *value = nullptr, QList<QByteArray> *lines = nullptr);

    EmulatorSocket m_socket;
    QString m_error;
};

#endif
