// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

bool SocketCanBackend::writeFrame(const QCanBusFrame &frame)
{
    if (state() != QCanBusDevice::ConnectedState)
        return false;

    if (!frame.isValid()) {
        setError(tr("Cannot write invalid QCanBusFrame"), QCanBusDevice::WriteError);
        return false;
    }

    if (frame.hasFlexibleDataRateFormat() && !fdFramesEnabled) {
        const QString message = tr("Cannot write CAN FD frame because CAN FD option is not enabled.");
        qCWarning(socketCanCategory, "%ls", qUtf16Printable(message));
        setError(message, QCanBusDevice::WriteError);
        return false;
    }

    // Linux drops a frame sent by a controller in listen-only mode, and counts it in
    // tx_dropped: the write would succeed for a frame that never goes out.
    if (listenOnly) {
        setError(listenOnlyText(), QCanBusDevice::WriteError);
        return false;
    }

    // Behind frames that wait, and inside a framesWritten handler, a frame goes in order
    // after them, from the event loop.
    trimWaitingFrames();
    if (!waitingFrames.empty() || writtenSignalDepth > 0) {
        if (!queueFrame(frame))
            return false;
        if (waitError == 0)
            scheduleWriting();
        return true;
    }

    const int error = sendRecord(frame);
    if (error == 0) {
        emitFramesWritten(1);
        return true;
    }
    // The interface's queue or the socket's send buffer is full: the frame waits for room.
    if (error == ENOBUFS || error == EAGAIN) {
        if (!queueFrame(frame))
            return false;
        waitForRoom(error);
        return true;
    }
    setError(qt_error_string(error), QCanBusDevice::WriteError);
    return false;
}

// One record for the frame, in one write. Returns 0 when the kernel took it, else the errno.
int SocketCanBackend::sendRecord(const QCanBusFrame &frame)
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
    const size_t recordSize = fdFrame ? CANFD_MTU : CAN_MTU;
    canfd_frame record;
    std::memset(&record, 0, recordSize);
    record.can_id = id;
    record.len = quint8(payload.size());
    if (fdFrame) {
        record.flags = (frame.hasBitrateSwitch() ? CANFD_BRS : 0)
                | (frame.hasErrorStateIndicator() ? CANFD_ESI : 0);
    }
    std::memcpy(record.data, payload.constData(), size_t(payload.size()));

    if (::write(fd(), &record, recordSize) < 0)
        return errno;
    return 0;
}
