#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <QtCore/qpointer.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qtimer.h>

#include <cerrno>

namespace {

// Frames that may wait for the kernel, about a second of a 500 kbit/s bus: a burst as large
// as a firmware block goes out whole. One more is refused as the kernel refused it.
constexpr size_t maxWaitingFrames = 4096;

// A full interface queue gives no wake-up: the retry comes after this long, twice as long
// after each retry that found it still full, up to the last.
constexpr int firstRetryMs = 1;
constexpr int lastRetryMs = 64;

} // namespace

bool SocketCanBackend::queueFrame(const QCanBusFrame &frame)
{
    if (waitingFrames.size() >= maxWaitingFrames) {
        setError(qt_error_string(waitError != 0 ? waitError : ENOBUFS), QCanBusDevice::WriteError);
        return false;
    }
    waitingFrames.push_back(frame);
    enqueueOutgoingFrame(frame);
    return true;
}

// framesWritten(1) for a frame the kernel took; a frame its handlers write waits behind.
// False when a handler deleted the device.
bool SocketCanBackend::emitFrameWritten()
{
    const QPointer<SocketCanBackend> alive(this);
    ++writtenSignalDepth;
    emit framesWritten(1);
    if (alive.isNull())
        return false;
    --writtenSignalDepth;
    return true;
}

// framesWritten(1) for a frame the kernel took, then the frames that its handlers wrote.
void SocketCanBackend::confirmWritten()
{
    if (emitFrameWritten() && writtenSignalDepth == 0 && !waitingFrames.empty())
        writeWaitingFrames();
}

// Writes the waiting frames in order until the kernel is full again or none is left.
void SocketCanBackend::writeWaitingFrames()
{
    while (!waitingFrames.empty()) {
        if (state() != QCanBusDevice::ConnectedState)
            return;
        const int error = sendRecord(waitingFrames.front());
        if (error == ENOBUFS || error == EAGAIN) {
            waitForRoom(error);
            return;
        }
        if (error != 0) {
            discardWaitingFrames();
            setError(qt_error_string(error), QCanBusDevice::WriteError);
            return;
        }
        waitingFrames.pop_front();
        dequeueOutgoingFrame();
        retryIntervalMs = 0;
        if (!emitFrameWritten())
            return;
    }
    waitError = 0;
    retryTimer->stop();
    if (writeNotifier)
        writeNotifier->setEnabled(false);
}

void SocketCanBackend::waitForRoom(int error)
{
    waitError = error;
    if (error == EAGAIN) {
        // The socket's own send buffer is full: the kernel tells when it has room.
        retryTimer->stop();
        retryIntervalMs = 0;
        if (writeNotifier)
            writeNotifier->setEnabled(true);
        return;
    }
    // While the send buffer has room the socket stays writable: only the timer can tell.
    if (writeNotifier)
        writeNotifier->setEnabled(false);
    if (!retryTimer->isActive()) {
        retryIntervalMs = retryIntervalMs == 0 ? firstRetryMs : qMin(retryIntervalMs * 2, lastRetryMs);
        retryTimer->start(retryIntervalMs);
    }
}

void SocketCanBackend::discardWaitingFrames()
{
    retryTimer->stop();
    retryIntervalMs = 0;
    waitError = 0;
    if (writeNotifier)
        writeNotifier->setEnabled(false);
    const qint64 count = qint64(waitingFrames.size());
    if (count == 0)
        return;
    waitingFrames.clear();
    while (hasOutgoingFrames())
        dequeueOutgoingFrame();
    qCWarning(socketCanCategory, "Discarded %lld frames that were waiting to be written.", count);
}
