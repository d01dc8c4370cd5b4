// SPDX-License-Identifier: MIT
#ifndef TRANSMITTER_H
#define TRANSMITTER_H

#include "inflightframes.h"

#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusframe.h>

#include <deque>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
class QTimer;
QT_END_NAMESPACE

class DeviceContext;

// The sending side of a device's socket: each frame goes to the kernel in one record, or waits
// in order, when the controller is busy, until the kernel has room; framesWritten confirms what
// the kernel took, and waitForFramesWritten() waits for it. Made with the device and kept for
// every connection.
class Transmitter : public QObject
{
    Q_OBJECT

public:
    Transmitter(DeviceContext &device, QObject *parent);
    ~Transmitter() override;

    // Before the bind: a send buffer that fills before the interface's queue does. False, with
    // the error reported, when the socket refuses it.
    bool prepare(int socket);
    // Once the socket is bound: a wake-up when it has room again.
    void attach();
    // At close: the frames that wait are discarded.
    void detach();
    // CAN FD frames are sent (CanFdKey).
    void setFdFrames(bool on) { fdFrames = on; }

    // The framework's writeFrame() of a connected device.
    bool write(const QCanBusFrame &frame);
    // The framework's waitForFramesWritten().
    bool waitForWritten(int msecs);

    // Transmit confirmation (TransmitConfirmationKey): a frame is written once the driver hands
    // it back as sent (its echo), with at most limit of them in flight. Off, once the kernel
    // took it.
    void setConfirmation(bool on, int limit);
    bool confirms() const { return confirming; }
    // The echo of a frame the socket sent (MSG_CONFIRM).
    void echoed(const canfd_frame &record, int size);
    // The controller gave up a frame that no node acknowledged (one-shot mode).
    void unacknowledged();
    // The frames in flight will never be sent: the controller went bus-off, the link down.
    void linkLost(const QString &reason);
    // The kernel dropped received frames, echoes perhaps among them.
    void echoesMayBeLost();

private:
    bool queue(const QCanBusFrame &frame);
    int send(const QCanBusFrame &frame, bool queued);
    void noteWritten(qint64 count);
    void notSent(int count, const QString &reason);
    // The count frames in flight leave the framework's queue, and the text says why.
    void report(int count, const QString &text);
    void confirmationTimedOut();
    quint32 droppedFrames() const;
    void writeWaiting();
    void schedule();
    void waitForRoom(int error);
    bool trim();
    void stop();
    void discard();

    DeviceContext &device;
    int fd = -1;
    // Counts the sockets detached: a handler may connect the device again, and the new socket
    // may have the old one's number.
    quint64 detached = 0;
    bool fdFrames = false;
    // Frames not yet handed to the kernel, in the order of the calls. The framework's outgoing
    // queue is what waits (framesToWrite(), and clear() empties it): these are always its
    // frames, or more at the front that clear() took from it.
    std::deque<QCanBusFrame> waiting;
    // Wakes the device when the socket's send buffer has room again, or, when the interface's
    // queue was full (which gives no wake-up), after a while.
    QSocketNotifier *writeNotifier = nullptr;
    QTimer *retryTimer = nullptr;
    // The last retry's interval; 0 while the kernel is taking frames.
    int retryIntervalMs = 0;
    // Why frames wait: the errno of the last write that the kernel could not take, or 0 when
    // they wait only for the event loop.
    int waitError = 0;
    // Frames written (or confirmed) since the last framesWritten, which goes out from the next
    // turn of the event loop.
    qint64 writtenCount = 0;
    bool writtenPosted = false;
    // Transmit confirmation: the frames in flight, how many of them count in the framework's
    // queue (clear() empties it), how many may be in flight, and the bound on their echoes.
    bool confirming = false;
    InFlightFrames inFlight;
    int inFlightQueued = 0;
    int inFlightLimit = 1;
    QTimer *confirmTimer = nullptr;
    // Received frames were dropped while frames were in flight, as the receiver saw or as the
    // kernel's count says since the first of them went.
    bool echoesLost = false;
    quint32 dropsBefore = 0;
    // A waitForFramesWritten() is in progress.
    bool writtenWait = false;
    // A call of writeWaiting() is posted to the event loop.
    bool writePosted = false;
};

#endif
