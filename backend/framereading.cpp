#include "socketcanbackend.h"

#include <QtCore/qpointer.h>

#include <sys/ioctl.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

namespace {

// A peer at full load refills the socket as fast as it is read: a drain that waited for it
// to run dry would hold the event loop, and every frame read so far, while the load lasts.
// A drain ends after this many records, more than the kernel's default receive buffer
// holds; the notifier fires again for the rest.
constexpr int maxRecordsPerDrain = 1024;

} // namespace

void SocketCanBackend::readSocket()
{
    QVector<QCanBusFrame> newFrames;

    // An application may delete the device from its errorOccurred handler; the drain must
    // not touch the device after that.
    const auto reportError = [this](const QString &text) {
        const QPointer<SocketCanBackend> alive(this);
        setError(text, QCanBusDevice::ReadError);
        return !alive.isNull();
    };

    for (int records = 0; records < maxRecordsPerDrain; ++records) {
        // The kernel writes only what it delivers: reset the buffer and the lengths that
        // the last receive changed.
        std::memset(&rxFrame, 0, sizeof(rxFrame));
        rxVector.iov_len = sizeof(rxFrame);
        rxMessage.msg_namelen = sizeof(boundAddress);
        rxMessage.msg_flags = 0;
        rxMessage.msg_controllen = sizeof(rxControl);

        const int bytesReceived = int(::recvmsg(int(socketDescriptor), &rxMessage, 0));
        // Nothing left on the non-blocking socket (or no socket at all): the drain is over.
        if (bytesReceived <= 0)
            break;

        // A record larger than the buffer comes cut to the buffer's size, marked MSG_TRUNC:
        // what arrived is not the whole record, even when its size is that of a frame.
        if ((bytesReceived != CANFD_MTU && bytesReceived != CAN_MTU)
                || (rxMessage.msg_flags & MSG_TRUNC)) {
            if (!reportError(tr("ERROR SocketCanBackend: incomplete CAN frame")))
                return;
            continue;
        }
        // A classic record's can_dlc is where a CAN FD record's len is.
        const int maximumLength = bytesReceived - int(offsetof(canfd_frame, data));
        if (rxFrame.len > maximumLength) {
            if (!reportError(tr("ERROR SocketCanBackend: invalid CAN frame length")))
                return;
            continue;
        }

        timeval timeStamp;
        if (::ioctl(int(socketDescriptor), SIOCGSTAMP, &timeStamp) < 0) {
            if (!reportError(qt_error_string(errno)))
                return;
            timeStamp.tv_sec = 0;
            timeStamp.tv_usec = 0;
        }

        // The setters' side effects are part of the result: the identifier and the payload
        // may add the extended and the CAN FD format.
        QCanBusFrame frame;
        frame.setTimeStamp(QCanBusFrame::TimeStamp(timeStamp.tv_sec, timeStamp.tv_usec));
        frame.setFlexibleDataRateFormat(bytesReceived == CANFD_MTU);
        frame.setExtendedFrameFormat(rxFrame.can_id & CAN_EFF_FLAG);
        if (rxFrame.can_id & CAN_RTR_FLAG)
            frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
        if (rxFrame.can_id & CAN_ERR_FLAG)
            frame.setFrameType(QCanBusFrame::ErrorFrame);
        if (rxFrame.flags & CANFD_BRS)
            frame.setBitrateSwitch(true);
        if (rxFrame.flags & CANFD_ESI)
            frame.setErrorStateIndicator(true);
        if (rxMessage.msg_flags & MSG_CONFIRM)
            frame.setLocalEcho(true);
        frame.setFrameId(rxFrame.can_id & CAN_EFF_MASK);
        frame.setPayload(QByteArray(reinterpret_cast<const char *>(rxFrame.data), rxFrame.len));

        newFrames.append(std::move(frame));
    }

    enqueueReceivedFrames(newFrames);
}
