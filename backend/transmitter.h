// SPDX-License-Identifier: MIT
#ifndef TRANSMITTER_H
#define TRANSMITTER_H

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

private:
    bool queue(const QCanBusFrame &frame);
    bool emitWritten(qint64 count);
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
    // framesWritten emissions in progress: a frame written from a handler waits for the event
    // loop, so that the stack stays flat.
    int writtenSignalDepth = 0;
    // A waitForFramesWritten() is in progress.
    bool writtenWait = false;
    // A call of writeWaiting() is posted to the event loop.
    bool writePosted = false;
};

#endif
