// SPDX-License-Identifier: MIT
#ifndef SOCKETCANBACKEND_H
#define SOCKETCANBACKEND_H

#include "devicecontext.h"
#include "frameworkdevice.h"

#include <QtCore/qlist.h>
#include <QtCore/qpointer.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>

class ControllerLink;
class Receiver;
class Transmitter;

// A CAN bus device on one Linux SocketCAN raw socket, bound to a named network interface. It
// keeps the socket's lifetime and hands the rest to its parts: the receiver, the transmitter
// and, on a CAN controller, the controller's link; each configuration key goes to the part
// that owns it.
class SocketCanBackend : public SocketCanQt::FrameworkDevice, private DeviceContext
{
    Q_OBJECT

public:
    explicit SocketCanBackend(const QString &name);
    ~SocketCanBackend() override;

    void setConfigurationParameter(SocketCanQt::ConfigurationKey key, const QVariant &value) override;
    bool writeFrame(const QCanBusFrame &frame) override;
    bool waitForFramesWritten(int msecs) override;
    QString interpretErrorFrame(const QCanBusFrame &errorFrame) override;

    // The CAN interfaces that are up, sorted by name.
    static QList<QCanBusDeviceInfo> enumerateCanInterfaces();

protected:
    bool open() override;
    void close() override;

private:
    bool bindToInterface();
    // Each new socket starts with the kernel's defaults: the whole stored configuration goes in.
    bool pushStoredConfiguration(int ifindex);
    // One key's value into the socket or the part that owns it; false with the error reported.
    bool applyParameter(int key, const QVariant &value);
    void storeDefaultParameters();
    void closeSocket();
    bool applyTransmitConfirmation(bool on);
    void confirmationChanged(bool on);

    QCanBusDevice::CanBusStatus readBusStatus() const override;
    void restartController() override;
    QCanBusDeviceInfo interfaceInfo() const override;

    // DeviceContext, for the parts.
    QCanBusDevice &bus() override { return *this; }
    void reportError(const QString &text, QCanBusDevice::CanBusError error) override;
    void storeParameter(int key, const QVariant &value) override;
    QVariant parameter(int key) const override;
    void deliverFrames(const QVector<QCanBusFrame> &frames) override;
    void queueOutgoingFrame(const QCanBusFrame &frame) override;
    void takeOutgoingFrame() override;
    void interfaceGone() override;
    void frameEchoed(const canfd_frame &record, int size) override;
    void errorFrameSeen(quint32 classes) override;
    void framesDropped() override;
    void errorCountersSeen(quint32 transmit, quint32 receive) override;
    void linkWentDown() override;
    bool refusesSending(QString *reason) const override;
    void clearSocketError() override;
    void serveController(bool on) override;

    const QString interfaceName;
    qint64 socketDescriptor = -1;
    // The interface the socket is bound to, by the kernel's index.
    int boundIndex = 0;
    Receiver *receiver = nullptr;
    Transmitter *transmitter = nullptr;
    // While connected to a CAN controller.
    QPointer<ControllerLink> link;
};

#endif
