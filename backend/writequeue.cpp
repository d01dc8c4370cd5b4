// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qtimer.h>

#include <cerrno>

namespace {

// The framework's own category, on which its wait for written frames reports.
Q_LOGGING_CATEGORY(frameworkCategory, "qt.canbus")

// Frames that may wait, about a second of a 500 kbit/s bus: a burst as large as a firmware
// block goes out whole. One more is refused.
constexpr size_t maxWaitingFrames = 4096;

// Frames written from the queue in one turn of the event loop; the rest go in the next
// turn. Fewer than a receiver's default buffer holds of the frames looped back to it, so
// that the thread's other devices read in between.
constexpr int maxFramesPerTurn = 64;

// A full interface queue gives no wake-up: the retry comes after this long, twice as long
// after each retry that found it still full, up to the last.
constexpr int firstRetryMs = 1;
constexpr int lastRetryMs = 64;

// raw_sendmsg() and can_send() refuse a record for what it is (its size, or a length the
// interface's MTU does not carry) with these: the frame alone is refused. Any other error
// is of the socket or the link, and holds for the frames behind it too.
bool isFrameError(int error)
{
    return error == EINVAL || error == EMSGSIZE;
}

// How the wait for written frames ends.
enum WaitResult { Written, Failed, TimedOut, Abandoned };

} // namespace

// The caller has trimmed the queue.
bool SocketCanBackend::queueFrame(const QCanBusFrame &frame)
{
    if (waitingFrames.size() >= maxWaitingFrames) {
        // While the kernel is full, that is why they wait; otherwise they wait only for the
        // event loop, and the kernel refused nothing.
        setError(waitError != 0 ? qt_error_string(waitError)
                                : tr("Cannot write the frame: %1 frames are already waiting to be written.")
                                          .arg(maxWaitingFrames),
                 QCanBusDevice::WriteError);
        return false;
    }
    waitingFrames.push_back(frame);
    enqueueOutgoingFrame(frame);
    return true;
}

// framesWritten(count) for frames the kernel took; frames its handlers write wait for the
// event loop. False when a handler deleted the device.
bool SocketCanBackend::emitFramesWritten(qint64 count)
{
    const QPointer<SocketCanBackend> alive(this);
    ++writtenSignalDepth;
    emit framesWritten(count);
    if (alive.isNull())
        return false;
    --writtenSignalDepth;
    return true;
}

// Writes the waiting frames in order, from the event loop, until the kernel is full, none is
// left, or this turn's share has gone out. A run of frames the kernel took is confirmed with
// one framesWritten.
void SocketCanBackend::writeWaitingFrames()
{
    const QPointer<SocketCanBackend> alive(this);
    int share = maxFramesPerTurn;
    while (state() == QCanBusDevice::ConnectedState) {
        trimWaitingFrames();
        if (waitingFrames.empty()) {
            stopWriting();
            return;
        }
        if (share == 0) {
            // The kernel is taking frames: the rest go in the next turn, and nothing else
            // need wake the device.
            stopWriting();
            scheduleWriting();
            return;
        }

        // The controller went listen-only while they waited: none of them would go out.
        if (listenOnly) {
            discardWaitingFrames();
            setError(listenOnlyText(), QCanBusDevice::WriteError);
            return;
        }

        const quint64 socket = closedSockets;
        const int run = qMin(int(waitingFrames.size()), share);
        int sent = 0;
        int error = 0;
        while (sent < run && (error = sendRecord(waitingFrames[size_t(sent)])) == 0)
            ++sent;
        // The frames sent, and one the kernel refused for itself, leave both queues.
        const int done = sent + (isFrameError(error) ? 1 : 0);
        for (int i = 0; i < done; ++i) {
            waitingFrames.pop_front();
            dequeueOutgoingFrame();
        }
        share -= done;

        if (sent > 0) {
            retryIntervalMs = 0;
            waitError = 0;
            if (!emitFramesWritten(sent))
                return;
        }
        if (error == 0)
            continue;
        if (isFrameError(error)) {
            setError(qt_error_string(error), QCanBusDevice::WriteError);
            if (alive.isNull())
                return;
            continue;
        }
        if (error == ENOBUFS || error == EAGAIN) {
            // After a confirmation the handlers have had their say: the next attempt sees
            // what they left.
            if (sent > 0)
                continue;
            waitForRoom(error);
            return;
        }
        // The socket or the link failed; a handler may have reconnected meanwhile.
        if (state() == QCanBusDevice::ConnectedState && closedSockets == socket) {
            discardWaitingFrames();
            setError(qt_error_string(error), QCanBusDevice::WriteError);
        }
        return;
    }
}

// The waiting frames go out from the next turn of the event loop, a nested one too.
void SocketCanBackend::scheduleWriting()
{
    if (writePosted)
        return;
    writePosted = true;
    QMetaObject::invokeMethod(
            this, [this] {
                writePosted = false;
                writeWaitingFrames();
            },
            Qt::QueuedConnection);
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
    retryIntervalMs = retryIntervalMs == 0 ? firstRetryMs : qMin(retryIntervalMs * 2, lastRetryMs);
    retryTimer->start(retryIntervalMs);
}

// clear() empties the framework's queue behind the device's back, and only from the front:
// the frames it holds are the last ones written. True when frames were dropped.
bool SocketCanBackend::trimWaitingFrames()
{
    const size_t held = size_t(qMax<qint64>(framesToWrite(), 0));
    if (waitingFrames.size() <= held)
        return false;
    waitingFrames.erase(waitingFrames.begin(), waitingFrames.end() - std::ptrdiff_t(held));
    return true;
}

// Nothing waits: no wake-up is armed.
void SocketCanBackend::stopWriting()
{
    retryTimer->stop();
    retryIntervalMs = 0;
    waitError = 0;
    if (writeNotifier)
        writeNotifier->setEnabled(false);
}

void SocketCanBackend::discardWaitingFrames()
{
    trimWaitingFrames();
    stopWriting();
    const qint64 count = qint64(waitingFrames.size());
    if (count == 0)
        return;
    waitingFrames.clear();
    while (hasOutgoingFrames())
        dequeueOutgoingFrame();
    qCWarning(socketCanCategory, "Discarded %lld frames that were waiting to be written.", count);
}

// The framework's wait, which also ends when the frames it waits for will never go out: the
// device disconnected or was deleted, or the frames were discarded or cleared.
bool SocketCanBackend::waitForFramesWritten(int msecs)
{
    if (writtenWait) {
        qCWarning(frameworkCategory,
                  "QCanBusDevice::waitForFramesWritten() must not be called recursively. Check that "
                  "no slot containing waitForFramesReceived() is called in response to "
                  "framesWritten(qint64) or errorOccurred(CanBusError) signals.");
        setError(QCanBusDevice::tr("QCanBusDevice::waitForFramesWritten() must not be called recursively."),
                 QCanBusDevice::OperationError);
        return false;
    }
    if (state() != QCanBusDevice::ConnectedState || framesToWrite() == 0)
        return false;

    const QPointer<SocketCanBackend> alive(this);
    QEventLoop loop;
    // The first reason to end a round of the loop is its result.
    int result = -1;
    const auto end = [&loop, &result](int reason) {
        if (result < 0) {
            result = reason;
            loop.exit(reason);
        }
    };
    connect(this, &QCanBusDevice::framesWritten, &loop, [end] { end(Written); });
    connect(this, &QCanBusDevice::errorOccurred, &loop, [end] { end(Failed); });
    connect(this, &QCanBusDevice::stateChanged, &loop, [end](QCanBusDevice::CanBusDeviceState state) {
        if (state != QCanBusDevice::ConnectedState)
            end(Abandoned);
    });
    connect(this, &QObject::destroyed, &loop, [end] { end(Abandoned); });
    // clear() says nothing: what it left is looked at whenever the thread has nothing else
    // to do.
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
            [this, end] {
                if (framesToWrite() == 0)
                    end(Abandoned);
            });
    if (msecs >= 0)
        QTimer::singleShot(msecs, &loop, [end] { end(TimedOut); });

    writtenWait = true;
    do {
        result = -1;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (alive.isNull())
            return false;
    } while (result == Written && framesToWrite() > 0);
    writtenWait = false;

    if (result == TimedOut) {
        const QString message = QCanBusDevice::tr("Timeout (%1 ms) during wait for frames written.").arg(msecs);
        qCWarning(frameworkCategory, "%ls", qUtf16Printable(message));
        setError(message, QCanBusDevice::TimeoutError);
    }
    return result == Written;
}
