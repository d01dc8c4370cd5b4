// SPDX-License-Identifier: MIT
#ifndef SOCKETCANBACKEND_H
#define SOCKETCANBACKEND_H

#include "frameworkdevice.h"
#include "kernelrecords.h"

#include <QtCore/qlist.h>
#include <QtCore/qpair.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>

#include <deque>
#include <memory>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
class QTimer;
QT_END_NAMESPACE

class LinkSubscription;
struct LinkChange;
struct LinkInfo;
struct ReceiveBatch;

// A CAN bus device on one Linux SocketCAN raw socket, bound to a named network interface.
class SocketCanBackend : public SocketCanQt::FrameworkDevice
{
    Q_OBJECT

public:
    explicit SocketCanBackend(const QString &name);
    ~SocketCanBackend() override;

    void setConfigurationParameter(SocketCanQt::ConfigurationKey key, const QVariant &value) override;
    bool writeFrame(const QCanBusFrame &frame) override;
    bool waitForFramesWritten(int msecs) override;
    QString interpretErrorFrame(const QCanBusFrame &errorFrame) override;

    // The CAN interfaces that are up, from sysfs, sorted by name.
    static QList<QCanBusDeviceInfo> enumerateCanInterfaces();

protected:
    bool open() override;
    void close() override;

private Q_SLOTS:
    void readSocket();

private:
    bool bindToInterface();
    bool applyParameterToSocket(SocketCanQt::ConfigurationKey key, const QVariant &value);
    void storeDefaultParameters();
    bool pushStoredConfiguration();

    // One record to the kernel (framewriting.cpp), and transmit flow control (writequeue.cpp).
    int sendRecord(const QCanBusFrame &frame);
    bool queueFrame(const QCanBusFrame &frame);
    bool emitFramesWritten(qint64 count);
    void writeWaitingFrames();
    void scheduleWriting();
    void waitForRoom(int error);
    bool trimWaitingFrames();
    void stopWriting();
    void discardWaitingFrames();
    void closeSocket();

    // Bus status and controller reset (busstatus.cpp).
    void setUpControllerAccess(int ifindex);
    void tearDownControllerAccess();
    QCanBusDevice::CanBusStatus readBusStatus() const override;
    void restartController() override;
    // Takes the link down, sends the change, brings the link up (linknetlink.cpp); changeLink
    // does so where the change needs it.
    bool changeLinkWhileDown(const QByteArray &change);
    bool changeLink(const LinkChange &change);

    // The keys that are settings of a CAN controller's link, applied together in one change
    // (configuration.cpp); the keys that failed are added to failed.
    using Setting = QPair<SocketCanQt::ConfigurationKey, QVariant>;
    bool applyLinkSettings(const QVector<Setting> &settings, const LinkInfo &link,
                           QVector<SocketCanQt::ConfigurationKey> *failed);

    // Bit rates of a CAN controller (bittiming.cpp).
    bool checkBitRate(SocketCanQt::ConfigurationKey key, const QVariant &value);
    bool planBitRates(SocketCanQt::ConfigurationKey key, const QVariant &value, const LinkInfo &link,
                      LinkChange *change);
    bool checkBitRatesTaken(const LinkChange &change, const LinkInfo &before);
    quint32 applicationBitRate(SocketCanQt::ConfigurationKey key) const;
    void fillInBitRates(const LinkInfo &link);
    void forgetFilledInBitRates();

    // The receive buffer (receivebuffer.cpp).
    void requestLargestReceiveBuffer();
    bool checkReceiveBufferSize(SocketCanQt::ConfigurationKey key, const QVariant &value);
    bool applyReceiveBufferSize(const QVariant &value);
    int reportedReceiveBufferSize() const;
    void fillInReceiveBufferSize();

    // Reception times from the controller's clock (hardwaretimestamps.cpp).
    bool linkStampsInHardware(int *error) const;
    bool applyHardwareTimeStamps(const QVariant &value);

    // Controller modes (controllermodes.cpp).
    bool checkControllerModes(SocketCanQt::ConfigurationKey key, const QVariant &value);
    bool planControllerModes(const QVariant &value, const LinkInfo &link, LinkChange *change);
    bool refuseControllerModes(const QVariant &value);
    // What the device keeps of the controller's link: whether it is listen-only, and the
    // modes of a device that set none. Called at connect and after each change of the link.
    void takeLinkState(const LinkInfo &link);
    void putBackControllerModes();
    QString listenOnlyText() const;

    // The listing's entry for this device's interface (interfacelisting.cpp).
    QCanBusDeviceInfo interfaceInfo() const override;

    // The socket as the system calls take it.
    int fd() const { return int(socketDescriptor); }

    // Receive state: the message headers point into it, so a drain needs no allocation and
    // no set-up beyond resetting the lengths that the last receive changed. Made with the
    // device and kept for every connect.
    std::unique_ptr<ReceiveBatch> rxBatch;
    // The last drain's frames, kept once nobody else holds them, so that the next drain
    // reuses their vector.
    QVector<QCanBusFrame> rxFrames;
    // The payloads of the last drain's frames, one a record: a drain writes a record's payload
    // into the one at its place when nothing else holds it any more (the frames are cleared
    // first) and it has the record's size, so that a steady stream allocates nothing.
    QVector<QByteArray> rxPayloads;
    // The socket's drop counter (SO_RXQ_OVFL) as the last record received carried it.
    quint32 rxDropCount = 0;

    // Frames not yet handed to the kernel, in the order of the calls. The framework's
    // outgoing queue is what waits (framesToWrite(), and clear() empties it): these are
    // always its frames, or more at the front that clear() took from it.
    std::deque<QCanBusFrame> waitingFrames;
    // Wakes the device when the socket's send buffer has room again, or, when the interface's
    // queue was full (which gives no wake-up), after a while.
    QSocketNotifier *writeNotifier = nullptr;
    QTimer *retryTimer = nullptr;
    // The last retry's interval; 0 while the kernel is taking frames.
    int retryIntervalMs = 0;
    // Why frames wait: the errno of the last write that the kernel could not take, or 0
    // when they wait only for the event loop.
    int waitError = 0;
    // framesWritten emissions in progress: a frame written from a handler waits for the
    // event loop, so that the stack stays flat.
    int writtenSignalDepth = 0;
    // A waitForFramesWritten() is in progress.
    bool writtenWait = false;
    // A call of writeWaitingFrames() is posted to the event loop.
    bool writePosted = false;

    // The interface the socket is bound to, by the kernel's index.
    int interfaceIndex = 0;
    // The keys that hold the controller's own rates and modes, filled in at connect and kept
    // current while connected from the announcements of the link's changes.
    QVector<SocketCanQt::ConfigurationKey> filledInKeys;
    // The controller is in listen-only mode: frames are refused, since the kernel drops them.
    bool listenOnly = false;
    // The controller's modes as they were before this device first changed them, and which
    // of them it changed (ControllerMode bits): put back when the device disconnects.
    struct SavedModes
    {
        quint32 changed = 0;
        quint32 controlMode = 0;
        quint16 termination = 0;
        quint32 restartMs = 0;
    } savedModes;
    std::unique_ptr<LinkSubscription> linkSubscription;

    qint64 socketDescriptor = -1;
    // Counts the sockets closed: code that a handler may have reconnected under tells by it
    // whether the socket is still its own, which the descriptor cannot tell, as the kernel
    // gives the next socket the lowest free number, often the one just closed.
    quint64 closedSockets = 0;
    QSocketNotifier *readNotifier = nullptr;
    const QString interfaceName;
    bool fdFramesEnabled = false;
    // The socket reports the controller's reception times (SO_TIMESTAMPING).
    bool hardwareTimeStamps = false;
};

#endif
