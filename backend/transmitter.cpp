// SPDX-License-Identifier: MIT
#include "transmitter.h"
#include "devicecontext.h"
#include "kernelrecords.h"
#include "messages.h"
#include "socketcanlogging.h"

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qloggingcategory.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qtimer.h>

#include <linux/sock_diag.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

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

// A frame in flight that no frame's echo follows for this long is reported as not sent: on a
// bus without another node the controller tries it again and again. Longer than any bus that
// makes progress takes between two frames of the device, slow or busy.
constexpr int confirmationTimeoutMs = 1000;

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


// The kernel record of a frame, and its size.
int recordOf(const QCanBusFrame &frame, canfd_frame *record)
{
    canid_t id;
    if (frame.frameType() == QCanBusFrame::ErrorFrame) {
        // The error classes are the frame's error flags; an error frame is never extended.
        id = CAN_ERR_FLAG | (canid_t(frame.error()) & CAN_EFF_MASK);
    } else {
        id = frame.frameId();
        if (frame.hasExtendedFrameFormat())
            id |= CAN_EFF_FLAG;
        if (frame.frameType() == QCanBusFrame::RemoteRequestFrame)
            id |= CAN_RTR_FLAG;
    }

    // isValid() bounds the payload: at most 8 bytes, or 64 for a CAN FD frame.
    const bool fdFrame = frame.hasFlexibleDataRateFormat();
    const QByteArray payload = frame.payload();
    // A classic record is the first 16 bytes of this one, its can_dlc where len is.
    const int size = fdFrame ? CANFD_MTU : CAN_MTU;
    std::memset(record, 0, size_t(size));
    record->can_id = id;
    record->len = quint8(payload.size());
    if (fdFrame)
        record->flags = (frame.hasBitrateSwitch() ? CANFD_BRS : 0) | (frame.hasErrorStateIndicator() ? CANFD_ESI : 0);
    std::memcpy(record->data, payload.constData(), size_t(payload.size()));
    return size;
}

} // namespace

Transmitter::Transmitter(DeviceContext &device, QObject *parent)
    : QObject(parent)
    , device(device)
    , retryTimer(new QTimer(this))
    , confirmTimer(new QTimer(this))
{
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &Transmitter::writeWaiting);
    confirmTimer->setSingleShot(true);
    connect(confirmTimer, &QTimer::timeout, this, &Transmitter::confirmationTimedOut);
}

Transmitter::~Transmitter() = default;

bool Transmitter::prepare(int socket)
{
    fd = socket;
    // The smallest send buffer (the kernel raises it to SOCK_MIN_SNDBUF): fewer frames fit in
    // flight than a CAN controller's default queue holds, so the kernel answers EAGAIN, and
    // wakes a write notifier when frames have left, where a full interface queue answers
    // ENOBUFS and wakes nobody.
    const int sendBufferSize = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize)) < 0) {
        device.reportError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }
    return true;
}

void Transmitter::attach()
{
    delete writeNotifier;
    writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    writeNotifier->setEnabled(false);
    connect(writeNotifier, &QSocketNotifier::activated, this, &Transmitter::writeWaiting);
}

void Transmitter::detach()
{
    discard();
    fd = -1;
    ++detached;
}

bool Transmitter::write(const QCanBusFrame &frame)
{
    if (!frame.isValid()) {
        device.reportError(Messages::invalidFrame(), QCanBusDevice::WriteError);
        return false;
    }

    if (frame.hasFlexibleDataRateFormat() && !fdFrames) {
        const QString message = Messages::canFdNotEnabled();
        qCWarning(socketCanCategory, "%ls", qUtf16Printable(message));
        device.reportError(message, QCanBusDevice::WriteError);
        return false;
    }

    QString refusal;
    if (device.refusesSending(&refusal)) {
        device.reportError(refusal, QCanBusDevice::WriteError);
        return false;
    }

    // Behind frames that wait, a frame goes in order after them, from the event loop; so does
    // one for which no echo has room while frames are to be confirmed. clear() can only have
    // taken frames of the device's while the framework's queue holds some.
    if (!waiting.empty() || inFlightQueued > 0)
        trim();
    if (!waiting.empty() || (confirming && inFlight.count() >= inFlightLimit)) {
        if (!queue(frame))
            return false;
        if (waitError == 0 && waiting.size() == 1 && inFlight.count() < inFlightLimit)
            schedule();
        return true;
    }

    const int error = send(frame, false);
    if (error == 0)
        return true;
    // The interface's queue or the socket's send buffer is full: the frame waits for room.
    if (error == ENOBUFS || error == EAGAIN) {
        if (!queue(frame))
            return false;
        waitForRoom(error);
        return true;
    }
    device.reportError(qt_error_string(error), QCanBusDevice::WriteError);
    return false;
}

// One record for the frame, in one write: 0 when the kernel took it, else the errno. Taken, the
// frame is written, or with confirmations in flight until its echo comes back, and counted in
// the framework's queue meanwhile.
int Transmitter::send(const QCanBusFrame &frame, bool queued)
{
    canfd_frame record;
    const int size = recordOf(frame, &record);
    // The kernel's count of the frames it dropped for the socket before the first frame goes in
    // flight: an echo dropped for a full receive buffer leaves no record behind it to tell.
    const bool firstInFlight = confirming && inFlight.count() == 0;
    const quint32 drops = firstInFlight ? droppedFrames() : 0;
    if (::write(fd, &record, size_t(size)) < 0)
        return errno;
    if (!confirming) {
        noteWritten(1);
        return 0;
    }
    if (firstInFlight)
        dropsBefore = drops;
    inFlight.add(record, size);
    if (!queued)
        device.queueOutgoingFrame(frame);
    ++inFlightQueued;
    if (!confirmTimer->isActive())
        confirmTimer->start(confirmationTimeoutMs);
    return 0;
}

// framesWritten for the frames written (or confirmed) in this turn of the event loop, once, from
// the next turn: never from inside the call that wrote them.
void Transmitter::noteWritten(qint64 count)
{
    writtenCount += count;
    if (writtenPosted)
        return;
    writtenPosted = true;
    QMetaObject::invokeMethod(
            this, [this] {
                writtenPosted = false;
                const qint64 count = std::exchange(writtenCount, 0);
                if (count > 0)
                    emit device.bus().framesWritten(count);
            },
            Qt::QueuedConnection);
}

// The caller has trimmed the queue.
bool Transmitter::queue(const QCanBusFrame &frame)
{
    if (waiting.size() >= maxWaitingFrames) {
        // While the kernel is full, that is why they wait; otherwise they wait only for the
        // event loop, and the kernel refused nothing.
        device.reportError(waitError != 0 ? qt_error_string(waitError) : Messages::tooManyWaiting(int(maxWaitingFrames)),
                           QCanBusDevice::WriteError);
        return false;
    }
    waiting.push_back(frame);
    device.queueOutgoingFrame(frame);
    return true;
}

// Writes the waiting frames in order, from the event loop, until the kernel is full, none is
// left, or this turn's share has gone out. A run of frames the kernel took is confirmed with
// one framesWritten.
void Transmitter::writeWaiting()
{
    const QPointer<Transmitter> alive(this);
    int share = maxFramesPerTurn;
    while (device.bus().state() == QCanBusDevice::ConnectedState) {
        trim();
        if (waiting.empty()) {
            stop();
            return;
        }
        if (share == 0) {
            // The kernel is taking frames: the rest go in the next turn, and nothing else
            // need wake the device.
            stop();
            schedule();
            return;
        }

        // The controller went silent while they waited: none of them would go out.
        QString refusal;
        if (device.refusesSending(&refusal)) {
            discard();
            device.reportError(refusal, QCanBusDevice::WriteError);
            return;
        }

        // With confirmations, no more in flight than the echoes have room for.
        const int room = confirming ? inFlightLimit - inFlight.count() : share;
        if (room <= 0) {
            stop();
            return;
        }
        const quint64 socket = detached;
        const int run = qMin(int(waiting.size()), qMin(share, room));
        int sent = 0;
        int error = 0;
        // A frame sent leaves the waiting ones; with confirmations it stays in the framework's
        // queue, in flight. One the kernel refused for itself leaves both.
        while (sent < run) {
            error = send(waiting.front(), true);
            if (error != 0)
                break;
            waiting.pop_front();
            if (!confirming)
                device.takeOutgoingFrame();
            ++sent;
        }
        if (isFrameError(error)) {
            waiting.pop_front();
            device.takeOutgoingFrame();
        }
        share -= sent + (isFrameError(error) ? 1 : 0);

        if (sent > 0) {
            retryIntervalMs = 0;
            waitError = 0;
        }
        if (error == 0)
            continue;
        if (isFrameError(error)) {
            device.reportError(qt_error_string(error), QCanBusDevice::WriteError);
            if (alive.isNull())
                return;
            continue;
        }
        if (error == ENOBUFS || error == EAGAIN) {
            waitForRoom(error);
            return;
        }
        // The socket or the link failed; a handler may have reconnected meanwhile.
        if (device.bus().state() == QCanBusDevice::ConnectedState && detached == socket) {
            discard();
            device.reportError(qt_error_string(error), QCanBusDevice::WriteError);
        }
        return;
    }
}

// The waiting frames go out from the next turn of the event loop, a nested one too.
void Transmitter::schedule()
{
    if (writePosted)
        return;
    writePosted = true;
    QMetaObject::invokeMethod(
            this, [this] {
                writePosted = false;
                writeWaiting();
            },
            Qt::QueuedConnection);
}

void Transmitter::waitForRoom(int error)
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
// the frames it holds are the last ones written, and the frames in flight come before the
// waiting ones. True when waiting frames were dropped.
bool Transmitter::trim()
{
    const size_t held = size_t(qMax<qint64>(device.bus().framesToWrite(), 0));
    size_t expected = waiting.size() + size_t(inFlightQueued);
    if (expected <= held)
        return false;
    const int inFlightCleared = int(qMin(expected - held, size_t(inFlightQueued)));
    inFlightQueued -= inFlightCleared;
    expected -= size_t(inFlightCleared);
    if (expected <= held)
        return false;
    waiting.erase(waiting.begin(), waiting.end() - std::ptrdiff_t(held - size_t(inFlightQueued)));
    return true;
}

// Nothing waits: no wake-up is armed.
void Transmitter::stop()
{
    retryTimer->stop();
    retryIntervalMs = 0;
    waitError = 0;
    if (writeNotifier)
        writeNotifier->setEnabled(false);
}

void Transmitter::discard()
{
    trim();
    stop();
    const qint64 count = qint64(waiting.size()) + inFlight.count();
    waiting.clear();
    inFlight.clear();
    inFlightQueued = 0;
    confirmTimer->stop();
    echoesLost = false;
    while (device.bus().framesToWrite() > 0)
        device.takeOutgoingFrame();
    if (count > 0)
        qCWarning(socketCanCategory, Messages::waitingFramesDiscarded, count);
}

void Transmitter::setConfirmation(bool on, int limit)
{
    inFlightLimit = qMax(limit, 1);
    if (on == confirming)
        return;
    confirming = on;
    if (on)
        return;
    // Off: what the kernel took is written.
    const int count = inFlight.count();
    inFlight.clear();
    confirmTimer->stop();
    for (; inFlightQueued > 0; --inFlightQueued)
        device.takeOutgoingFrame();
    if (count > 0)
        noteWritten(count);
}

void Transmitter::echoed(const canfd_frame &record, int size)
{
    if (!confirming || inFlight.takeEcho(record, size) != InFlightFrames::Confirmed)
        return;
    if (inFlightQueued > 0) {
        device.takeOutgoingFrame();
        --inFlightQueued;
    }
    noteWritten(1);
    // Progress: the bound starts again for the frames still in flight.
    if (inFlight.count() > 0)
        confirmTimer->start(confirmationTimeoutMs);
    else
        confirmTimer->stop();
    if (!waiting.empty() && waitError == 0)
        schedule();
}

void Transmitter::notSent(int count, const QString &reason)
{
    report(count, Messages::framesNotSent(count, reason));
}

void Transmitter::report(int count, const QString &text)
{
    for (int i = 0; i < count && inFlightQueued > 0; ++i) {
        device.takeOutgoingFrame();
        --inFlightQueued;
    }
    if (inFlight.count() == 0)
        confirmTimer->stop();
    if (!waiting.empty() && waitError == 0)
        schedule();
    device.reportError(text, QCanBusDevice::WriteError);
}

void Transmitter::unacknowledged()
{
    if (!confirming)
        return;
    // The controller gave the frame up: the one it sends next, the oldest of those in flight.
    if (inFlight.writeOffFirst() > 0)
        notSent(1, Messages::notAcknowledged());
}

void Transmitter::linkLost(const QString &reason)
{
    if (!confirming || inFlight.count() == 0)
        return;
    // The controller and the kernel dropped the frames they held: none of them comes back.
    const int count = inFlight.count();
    inFlight.clear();
    notSent(count, reason);
}

void Transmitter::echoesMayBeLost()
{
    if (confirming && inFlight.count() > 0)
        echoesLost = true;
}

// No frame came back for the whole bound: the frames in flight are reported, and kept, so
// that one that goes out after all is not taken for another.
void Transmitter::confirmationTimedOut()
{
    const bool lost = std::exchange(echoesLost, false) || droppedFrames() != dropsBefore;
    const int count = inFlight.writeOffAll();
    if (count == 0)
        return;
    if (lost)
        report(count, Messages::framesNotConfirmed(count));
    else
        notSent(count, Messages::noAcknowledgement(count, confirmationTimeoutMs));
}

// The frames the kernel dropped for the socket (SO_MEMINFO), or 0 where it does not say.
quint32 Transmitter::droppedFrames() const
{
    quint32 memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof(memory);
    if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) < 0 || length < sizeof(memory))
        return 0;
    return memory[SK_MEMINFO_DROPS];
}

// The framework's wait, which also ends when the frames it waits for will never go out: the
// device disconnected or was deleted, or the frames were discarded or cleared.
bool Transmitter::waitForWritten(int msecs)
{
    if (writtenWait) {
        qCWarning(frameworkCategory, Messages::recursiveWaitWarning);
        device.reportError(Messages::recursiveWait(), QCanBusDevice::OperationError);
        return false;
    }
    if (device.bus().state() != QCanBusDevice::ConnectedState || device.bus().framesToWrite() == 0)
        return false;

    const QPointer<Transmitter> alive(this);
    QEventLoop loop;
    // The first reason to end a round of the loop is its result.
    int result = -1;
    const auto end = [&loop, &result](int reason) {
        if (result < 0) {
            result = reason;
            loop.exit(reason);
        }
    };
    QCanBusDevice *bus = &device.bus();
    connect(bus, &QCanBusDevice::framesWritten, &loop, [end] { end(Written); });
    connect(bus, &QCanBusDevice::errorOccurred, &loop, [end] { end(Failed); });
    connect(bus, &QCanBusDevice::stateChanged, &loop, [end](QCanBusDevice::CanBusDeviceState state) {
        if (state != QCanBusDevice::ConnectedState)
            end(Abandoned);
    });
    connect(this, &QObject::destroyed, &loop, [end] { end(Abandoned); });
    // clear() says nothing: what it left is looked at whenever the thread has nothing else
    // to do.
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop,
            [this, bus, end] {
                if (bus->framesToWrite() == 0 && !writtenPosted)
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
    } while (result == Written && (device.bus().framesToWrite() > 0 || writtenPosted));
    writtenWait = false;

    if (result == TimedOut) {
        const QString message = Messages::waitTimeout(msecs);
        qCWarning(frameworkCategory, "%ls", qUtf16Printable(message));
        device.reportError(message, QCanBusDevice::TimeoutError);
    }
    return result == Written;
}
