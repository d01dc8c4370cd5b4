// SPDX-License-Identifier: MIT
#ifndef DEVICELOG_H
#define DEVICELOG_H

#include <QtCore/qstringlist.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>

namespace TestBus {

// Everything a device reports while this lives, in order: frames, the count of frames
// written, and errors as "code: text".
struct Log
{
    explicit Log(QCanBusDevice *device) : device(device)
    {
        // The device is the context object, so Qt drops the connections if it dies first. Its
        // lambdas reach this log through a plain pointer, so the destructor must disconnect them
        // when the log goes first.
        connections[0] = QObject::connect(device, &QCanBusDevice::framesReceived, device, [this] {
            // This empties the device's receive queue: a test that also reads frames itself
            // competes with the log for them.
            frames += this->device->readAllFrames();
        });
        connections[1] = QObject::connect(device, &QCanBusDevice::framesWritten, device,
                                          [this](qint64 count) { written += count; });
        connections[2] = QObject::connect(device, &QCanBusDevice::errorOccurred, device,
                                          [this](QCanBusDevice::CanBusError code) {
            // The text is taken inside the signal, before a later error can replace it; a
            // WriteError becomes "2: text".
            errors.append(QStringLiteral("%1: %2").arg(int(code)).arg(this->device->errorString()));
        });
    }
    ~Log()
    {
        for (const QMetaObject::Connection &connection : connections)
            QObject::disconnect(connection);
    }
    // The lambdas hold this object's address, so a copy would record nothing and its destructor
    // would cut the original's connections.
    Log(const Log &) = delete;
    Log &operator=(const Log &) = delete;

    QCanBusDevice *device;
    QVector<QCanBusFrame> frames;
    qint64 written = 0;
    QStringList errors;

private:
    QMetaObject::Connection connections[3];
};

} // namespace TestBus

#endif
