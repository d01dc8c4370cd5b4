#ifndef SOCKETCANBACKEND_H
#define SOCKETCANBACKEND_H

#include "kernelrecords.h"

#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

// A CAN bus device on one Linux SocketCAN raw socket, bound to a named network interface.
class SocketCanBackend : public QCanBusDevice
{
    Q_OBJECT

public:
    explicit SocketCanBackend(const QString &name);
    ~SocketCanBackend() override;

    void setConfigurationParameter(int key, const QVariant &value) override;
    bool writeFrame(const QCanBusFrame &frame) override;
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
    bool applyParameterToSocket(int key, const QVariant &value);
    void storeDefaultParameters();

    // Receive state, wired once per connect and reused by every recvmsg: the message
    // header points into this object, so a receive needs no allocation.
    canfd_frame rxFrame;
    sockaddr_can boundAddress;
    msghdr rxMessage;
    iovec rxVector;
    char rxControl[56];

    qint64 socketDescriptor = -1;
    QSocketNotifier *readNotifier = nullptr;
    const QString interfaceName;
    bool fdFramesEnabled = false;
};

#endif
