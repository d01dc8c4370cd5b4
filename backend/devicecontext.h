// SPDX-License-Identifier: MIT
#ifndef DEVICECONTEXT_H
#define DEVICECONTEXT_H

#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>

#include <linux/can.h>

// What the parts of a device (its receiver, its transmitter and its controller's link) may ask
// of the device they serve: the framework's protected members, which only the device can call.
// The device implements it; each part is a child object of the device and keeps a reference.
class DeviceContext
{
public:
    // The framework's device, for its public members (state, signals, configuration).
    virtual QCanBusDevice &bus() = 0;
    // setError: the application's errorOccurred handlers run inside, and may delete, close or
    // connect the device again. A part checks afterwards, with a QPointer of itself, whether it
    // is still there, and with its own count of sockets whether the socket is still its own.
    virtual void reportError(const QString &text, QCanBusDevice::CanBusError error) = 0;
    // The framework's configuration store itself, bypassing the device's checks.
    virtual void storeParameter(int key, const QVariant &value) = 0;
    virtual QVariant parameter(int key) const = 0;
    // The framework's queues of received and outgoing frames.
    virtual void deliverFrames(const QVector<QCanBusFrame> &frames) = 0;
    virtual void queueOutgoingFrame(const QCanBusFrame &frame) = 0;
    virtual void takeOutgoingFrame() = 0;
    // The interface of the socket went away: the device disconnects and says so.
    virtual void interfaceGone() = 0;
    // What the receiver meets that the transmitter confirms frames by: the echo of a frame the
    // socket sent, an error frame's classes, the kernel's drop of received frames.
    virtual void frameEchoed(const canfd_frame &record, int size) = 0;
    virtual void errorFrameSeen(quint32 classes) = 0;
    virtual void framesDropped() = 0;
    // An error frame of the controller's carried its error counters (CAN_ERR_CNT).
    virtual void errorCountersSeen(quint32 transmit, quint32 receive) = 0;
    // The link went down (taken down by the device, or by another program): the frames in the
    // controller and the kernel's queue are gone.
    virtual void linkWentDown() = 0;
    // Whether no frame can be sent now (the controller is listen-only), and why.
    virtual bool refusesSending(QString *reason) const = 0;
    // The socket's pending error, which taking the link down leaves and which is no write's.
    virtual void clearSocketError() = 0;
    // Whether the device serves the controller's bus status and reset.
    virtual void serveController(bool on) = 0;

protected:
    ~DeviceContext() = default;
};

#endif
