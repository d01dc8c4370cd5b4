// SPDX-License-Identifier: MIT
#include "receiver.h"
#include "devicecontext.h"
#include "hardwaretimestamps.h"
#include "messages.h"
#include "receivebatch.h"
#include "receivebuffer.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qpointer.h>
#include <QtCore/qsocketnotifier.h>

#include <linux/can/error.h>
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

// The reception time that the kernel attached to a record (SO_TIMESTAMP), in either layout.
bool controlTimeStamp(const msghdr &header, QCanBusFrame::TimeStamp *stamp)
{
    for (const cmsghdr *message = CMSG_FIRSTHDR(&header); message;
         message = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(message))) {
        if (message->cmsg_level != SOL_SOCKET)
            continue;
        if (message->cmsg_type == SO_TIMESTAMP_OLD && message->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            timeval time;
            std::memcpy(&time, CMSG_DATA(message), sizeof(time));
            *stamp = QCanBusFrame::TimeStamp(time.tv_sec, time.tv_usec);
            return true;
        }
        if (message->cmsg_type == SO_TIMESTAMP_NEW
                && message->cmsg_len >= CMSG_LEN(sizeof(__kernel_sock_timeval))) {
            __kernel_sock_timeval time;
            std::memcpy(&time, CMSG_DATA(message), sizeof(time));
            *stamp = QCanBusFrame::TimeStamp(time.tv_sec, time.tv_usec);
            return true;
        }
    }
    return false;
}

// With SO_TIMESTAMPING: the controller's time of a record that the driver stamped (the raw
// hardware stamp, the third of SCM_TIMESTAMPING's), else the system's (SO_TIMESTAMP's).
bool controlHardwareTimeStamp(const msghdr &header, QCanBusFrame::TimeStamp *stamp)
{
    for (const cmsghdr *message = CMSG_FIRSTHDR(&header); message;
         message = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(message))) {
        if (message->cmsg_level == SOL_SOCKET
                && (message->cmsg_type == SO_TIMESTAMPING_OLD || message->cmsg_type == SO_TIMESTAMPING_NEW)
                && message->cmsg_len >= CMSG_LEN(3 * sizeof(__kernel_timespec))) {
            // Both layouts are three pairs of 64-bit numbers on a 64-bit system; the old one
            // on a 32-bit system is three pairs of longs.
            qint64 seconds = 0;
            qint64 nanoseconds = 0;
            if (message->cmsg_type == SO_TIMESTAMPING_NEW || sizeof(timespec) == sizeof(__kernel_timespec)) {
                __kernel_timespec times[3];
                std::memcpy(times, CMSG_DATA(message), sizeof(times));
                seconds = times[2].tv_sec;
                nanoseconds = times[2].tv_nsec;
            } else {
                timespec times[3];
                std::memcpy(times, CMSG_DATA(message), sizeof(times));
                seconds = times[2].tv_sec;
                nanoseconds = times[2].tv_nsec;
            }
            // A frame the driver made itself (an error frame of its own) carries none.
            if (seconds != 0 || nanoseconds != 0) {
                *stamp = QCanBusFrame::TimeStamp(seconds, nanoseconds / 1000);
                return true;
            }
            break;
        }
    }
    return controlTimeStamp(header, stamp);
}

// The socket's drop counter as it stood when the kernel queued the record (SO_RXQ_OVFL).
// The kernel attaches it only once it is not 0: a record without it was queued at 0. False
// when the control data came cut short (MSG_CTRUNC), which leaves the count unknown.
bool recordDropCount(const msghdr &header, quint32 *count)
{
    *count = 0;
    if (header.msg_flags & MSG_CTRUNC)
        return false;
    for (const cmsghdr *message = CMSG_FIRSTHDR(&header); message;
         message = CMSG_NXTHDR(const_cast<msghdr *>(&header), const_cast<cmsghdr *>(message))) {
        if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SO_RXQ_OVFL
                && message->cmsg_len >= CMSG_LEN(sizeof(__u32))) {
            std::memcpy(count, CMSG_DATA(message), sizeof(*count));
            break;
        }
    }
    return true;
}

// The frames that the kernel dropped for the socket before the records of a batch. Its drop
// counter grows by one for each frame dropped and wraps around at 2^32, so the unsigned
// difference of the counts of two records is the number dropped between them. lastCount is
// the count of the record before the batch, and becomes that of the batch's last record.
quint64 framesLostBefore(const ReceiveBatch &batch, int received, quint32 *lastCount)
{
    // A count that only grows: the last record's equal to the one before the batch means
    // none was dropped in between (short of 2^32 frames), and the records need no look.
    quint32 count = 0;
    if (recordDropCount(batch.messages[received - 1].msg_hdr, &count) && count == *lastCount)
        return 0;
    quint64 lost = 0;
    for (int i = 0; i < received; ++i) {
        if (!recordDropCount(batch.messages[i].msg_hdr, &count))
            continue;
        lost += quint32(count - *lastCount);
        *lastCount = count;
    }
    return lost;
}

// A record's payload: the one at its place in the pool, written over when nothing but the
// pool holds it and it has the record's size (no allocation, no atomic reference count
// changed), else a new one that takes that place.
const QByteArray &payloadOf(const canfd_frame &record, QByteArray *pooled)
{
    const char *data = reinterpret_cast<const char *>(record.data);
    if (pooled->size() == record.len && pooled->isDetached())
        std::memcpy(pooled->data(), data, size_t(record.len));
    else
        *pooled = QByteArray(data, record.len);
    return *pooled;
}

} // namespace

Receiver::Receiver(DeviceContext &device, const QString &interfaceName, QObject *parent)
    : QObject(parent)
    , device(device)
    , interfaceName(interfaceName)
    , batch(new ReceiveBatch)
{
}

Receiver::~Receiver() = default;

bool Receiver::ownsKey(int key)
{
    return key == SocketCan::ReceiveBufferSizeKey || key == SocketCan::HardwareTimeStampKey.number();
}

bool Receiver::check(int key, const QVariant &value)
{
    // An invalid value is the framework's way to remove a key.
    if (key != SocketCan::ReceiveBufferSizeKey || !value.isValid() || receiveBufferSizeOf(value))
        return true;
    device.reportError(Messages::receiveBufferValue(value), QCanBusDevice::ConfigurationError);
    return false;
}

bool Receiver::prepare(int socket, int index)
{
    fd = socket;
    ifindex = index;
    // The counter is the new socket's: it starts at 0.
    dropCount = 0;
    hardwareStamps = false;

    // Linux records a record's reception time for a socket only once the socket has asked for
    // it; asked before the bind, every record this socket receives carries its own.
    const int timeStamping = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &timeStamping, sizeof(timeStamping)) < 0) {
        device.reportError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    // The kernel counts the frames it drops for a socket whose receive buffer is full, and with
    // this option attaches the count, as it stood when the record was queued, to every record
    // after the first drop: a drain sees how many frames are gone between its records. A
    // kernel without it still delivers every frame that fits.
    const int dropCounting = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &dropCounting, sizeof(dropCounting)) < 0) {
        // Taken first: the category's first use reads the logging configuration.
        const QString reason = qt_error_string(errno);
        qCWarning(socketCanCategory, Messages::dropCountingUnavailable, qUtf16Printable(reason));
    }
    requestLargestReceiveBuffer(fd);
    return true;
}

bool Receiver::apply(int key, const QVariant &value)
{
    if (key == SocketCan::ReceiveBufferSizeKey) {
        // Removed: the size the device asks for at connect.
        if (!value.isValid()) {
            requestLargestReceiveBuffer(fd);
            return true;
        }
        const QString error = setReceiveBufferSize(fd, receiveBufferSizeOf(value).value_or(0));
        if (error.isEmpty())
            return true;
        device.reportError(error, QCanBusDevice::ConfigurationError);
        return false;
    }

    const bool on = value.toBool();
    if (on) {
        bool stamped = false;
        if (const int error = stampsInHardware(fd, ifindex, &stamped)) {
            device.reportError(qt_error_string(error), QCanBusDevice::ConfigurationError);
            return false;
        }
        if (!stamped) {
            device.reportError(Messages::noHardwareStamps(interfaceName), QCanBusDevice::ConfigurationError);
            return false;
        }
    }
    if (const int error = setHardwareStamping(fd, on)) {
        device.reportError(qt_error_string(error), QCanBusDevice::ConfigurationError);
        return false;
    }
    hardwareStamps = on;
    return true;
}

QVariant Receiver::value(int key) const
{
    if (key == SocketCan::HardwareTimeStampKey.number())
        return hardwareStamps;
    const int size = bufferSize();
    return size > 0 ? QVariant(size) : QVariant();
}

int Receiver::bufferSize() const
{
    return receiveBufferSize(fd);
}

void Receiver::attach()
{
    delete notifier;
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &Receiver::drain);
    fillIn();
}

// The size for a key that the application left unset: the kernel's, removed again at close and
// never pushed into a later connect.
void Receiver::fillIn()
{
    if (device.parameter(SocketCan::ReceiveBufferSizeKey).isValid())
        return;
    const int size = bufferSize();
    if (size <= 0)
        return;
    device.storeParameter(SocketCan::ReceiveBufferSizeKey, size);
    bufferSizeFilledIn = true;
}

void Receiver::detach()
{
    // A notifier left enabled would fire whenever the kernel hands this descriptor number to
    // another file; it stays disabled until the next connect replaces it.
    if (notifier)
        notifier->setEnabled(false);
    fd = -1;
    ++detached;
    if (bufferSizeFilledIn)
        device.storeParameter(SocketCan::ReceiveBufferSizeKey, QVariant());
    bufferSizeFilledIn = false;
}

void Receiver::setConfirmation(bool on, bool ownFramesWanted, quint32 errorMask)
{
    confirming = on;
    ownFrames = ownFramesWanted;
    applicationErrorMask = errorMask;
}

int Receiver::bufferFrames() const
{
    // A received frame is charged its buffer's size, less than this on the kernels the plugin
    // meets (docs/platforms.md).
    constexpr int chargePerFrame = 1024;
    return bufferSize() / chargePerFrame;
}

void Receiver::keySet(int key, const QVariant &value)
{
    if (key != SocketCan::ReceiveBufferSizeKey)
        return;
    bufferSizeFilledIn = false;
    if (!value.isValid() && fd >= 0)
        fillIn();
}

void Receiver::drain()
{
    // The vector of an earlier drain, once the framework and the application have let go of
    // it: cleared, it keeps its room, and its frames let go of their payloads, which the pool
    // then holds alone. A drain then allocates nothing in a steady stream. Taken rather than
    // shared, so that a drain re-entered from a handler (an application's nested event loop)
    // starts with a vector and a pool of its own.
    QVector<QCanBusFrame> newFrames;
    newFrames.swap(frames);
    newFrames.clear();
    QVector<QByteArray> pool;
    pool.swap(payloads);
    int count = 0;

    // An application may delete or disconnect the device from its handlers; the drain must
    // not touch the device after that.
    const QPointer<Receiver> alive(this);
    // A handler may also connect it again, and the new socket may have the old one's number.
    const quint64 detachedBefore = detached;
    const auto reportError = [this, &alive](const QString &text) {
        device.reportError(text, QCanBusDevice::ReadError);
        return !alive.isNull();
    };

    // A drain re-entered from an errorOccurred handler, while this one still converts the
    // records of its batch, reads into a batch of its own rather than over those records.
    std::unique_ptr<ReceiveBatch> ownBatch;
    ReceiveBatch *records = batch.get();
    if (records->inUse) {
        ownBatch.reset(new ReceiveBatch);
        records = ownBatch.get();
    }
    records->inUse = true;

    bool interfaceGone = false;
    quint64 lost = 0;
    for (int taken = 0; taken < maxRecordsPerDrain;) {
        const int wanted = qMin(ReceiveBatch::capacity, maxRecordsPerDrain - taken);
        const int received = records->receive(fd, wanted);
        if (received <= 0) {
            // ENODEV: the interface is gone, and raw.c has unbound the socket, which can
            // never receive again. Anything else ends the drain: EAGAIN (nothing left), no
            // socket, or ENETDOWN (the link went down; reading resumes when it is up again).
            interfaceGone = received < 0 && errno == ENODEV;
            break;
        }
        // Counted before a handler can run: a drain re-entered from one reads the records
        // after these, with higher counts.
        lost += framesLostBefore(*records, received, &dropCount);
        if (newFrames.capacity() == 0)
            newFrames.reserve(received);
        if (pool.size() < count + received)
            pool.resize(count + received);

        for (int i = 0; i < received; ++i) {
            const msghdr &header = records->messages[i].msg_hdr;
            const canfd_frame &record = records->records[i].frame;
            const int bytesReceived = int(records->messages[i].msg_len);

            // A record larger than the buffer comes cut to the buffer's size, marked
            // MSG_TRUNC: what arrived is not the whole record, even when its size is that of
            // a frame.
            if ((bytesReceived != CANFD_MTU && bytesReceived != CAN_MTU)
                    || (header.msg_flags & MSG_TRUNC)) {
                if (!reportError(Messages::incompleteFrame()))
                    return;
                continue;
            }
            // A classic record's can_dlc is where a CAN FD record's len is.
            const int maximumLength = bytesReceived - int(offsetof(canfd_frame, data));
            if (record.len > maximumLength) {
                if (!reportError(Messages::invalidFrameLength()))
                    return;
                continue;
            }

            // The controller's error counters, where its error frame carries them; a frame that a
            // socket of this machine sent (MSG_DONTROUTE) is no report of the kernel's.
            if ((record.can_id & (CAN_ERR_FLAG | CAN_ERR_CNT)) == (CAN_ERR_FLAG | CAN_ERR_CNT)
                    && record.len >= CAN_ERR_DLC && !(header.msg_flags & MSG_DONTROUTE)) {
                device.errorCountersSeen(record.data[6], record.data[7]);
            }

            // With transmit confirmation the socket receives its own frames, and the error frames
            // the confirmation needs, whatever the application asked for: each goes to the
            // transmitter, and on to the application only where it asked for it.
            if (confirming) {
                if (header.msg_flags & MSG_CONFIRM) {
                    device.frameEchoed(record, bytesReceived);
                    if (!ownFrames)
                        continue;
                } else if (record.can_id & CAN_ERR_FLAG) {
                    const quint32 classes = record.can_id & CAN_ERR_MASK;
                    device.errorFrameSeen(classes);
                    if (alive.isNull())
                        return;
                    if (!(classes & applicationErrorMask))
                        continue;
                }
            }

            QCanBusFrame::TimeStamp timeStamp;
            if (!(hardwareStamps ? controlHardwareTimeStamp(header, &timeStamp)
                                     : controlTimeStamp(header, &timeStamp))) {
                // Not reached while the kernel stamps every record (SO_TIMESTAMP at connect).
                timeval time;
                if (::ioctl(fd, SIOCGSTAMP, &time) < 0) {
                    if (!reportError(qt_error_string(errno)))
                        return;
                } else {
                    timeStamp = QCanBusFrame::TimeStamp(time.tv_sec, time.tv_usec);
                }
            }

            // The constructor sets the data frame type, the identifier, the extended format
            // for an identifier beyond 11 bits and the CAN FD format for a payload beyond 8
            // bytes; each setter below only adds to that, so that the order of the kernel's
            // flags does not matter. A record of more than 8 bytes came in a CAN FD record.
            QCanBusFrame frame(record.can_id & CAN_EFF_MASK, payloadOf(record, &pool[count]));
            frame.setTimeStamp(timeStamp);
            if (bytesReceived == CANFD_MTU)
                frame.setFlexibleDataRateFormat(true);
            if (record.can_id & CAN_EFF_FLAG)
                frame.setExtendedFrameFormat(true);
            if (record.can_id & CAN_RTR_FLAG)
                frame.setFrameType(QCanBusFrame::RemoteRequestFrame);
            if (record.can_id & CAN_ERR_FLAG)
                frame.setFrameType(QCanBusFrame::ErrorFrame);
            if (record.flags & CANFD_BRS)
                frame.setBitrateSwitch(true);
            if (record.flags & CANFD_ESI)
                frame.setErrorStateIndicator(true);
            if (header.msg_flags & MSG_CONFIRM)
                frame.setLocalEcho(true);

            newFrames.append(std::move(frame));
            ++count;
        }
        taken += received;
        // Fewer than asked for: the socket was empty (or holds an error, which wakes the
        // notifier again).
        if (received < wanted)
            break;
    }

    // The records are converted: a drain re-entered from the framesReceived handler may
    // have the batch.
    records->inUse = false;
    if (payloads.isEmpty())
        payloads.swap(pool);
    device.deliverFrames(newFrames);
    if (alive.isNull())
        return;
    // The framework shares the vector when its queue was empty; the application has then
    // taken it with readAllFrames, and usually let go of it from its handler already. Kept,
    // the vector holds this drain's frames, at most maxRecordsPerDrain, until the next drain.
    if (newFrames.isDetached() && frames.capacity() == 0)
        frames.swap(newFrames);

    // One report of the frames lost during the drain, after the frames that did arrive, with
    // the count first, so that an application can read it.
    if (lost > 0) {
        device.framesDropped();
        if (!reportError(Messages::framesLost(lost)))
            return;
    }

    // The device goes unconnected before the report, so that an application can connect it
    // again from its errorOccurred handler once the interface is back.
    if (interfaceGone && detached == detachedBefore)
        device.interfaceGone();
}
