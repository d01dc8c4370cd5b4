// SPDX-License-Identifier: MIT
#ifndef RECEIVER_H
#define RECEIVER_H

#include <QtCore/qbytearray.h>
#include <QtCore/qobject.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusframe.h>

#include <memory>

QT_BEGIN_NAMESPACE
class QSocketNotifier;
QT_END_NAMESPACE

class DeviceContext;
struct ReceiveBatch;

// The receiving side of a device's socket: the drain that hands every frame the kernel queued
// to the framework with its reception time, the frames the kernel dropped, the receive buffer
// and reception times from the controller's clock. Made with the device and kept for every
// connection.
class Receiver : public QObject
{
    Q_OBJECT

public:
    Receiver(DeviceContext &device, const QString &interfaceName, QObject *parent);
    ~Receiver() override;

    // The configuration keys that are the receiver's: ReceiveBufferSizeKey, HardwareTimeStampKey.
    static bool ownsKey(int key);
    // A value that can never be applied, refused whenever it is set: false, with the error
    // reported.
    bool check(int key, const QVariant &value);

    // Before the bind: every record the socket receives carries its reception time and the
    // count of the frames dropped before it, in a receive buffer as large as any process may ask
    // for. False, with the error reported, when the socket refuses the reception times.
    bool prepare(int socket, int ifindex);
    // Puts the key's value into the socket: false, with the error reported, when it refused.
    // Removed (an invalid value), the key's default.
    bool apply(int key, const QVariant &value);
    // What the socket has of the key: the value to store after apply().
    QVariant value(int key) const;
    // Once the socket is bound: reads whenever it is readable, and fills in the buffer's size
    // where the application left the key unset.
    void attach();
    // At close: reads nothing more, and removes the key it filled in.
    void detach();
    // Transmit confirmation: the socket receives its own frames and more error frames than the
    // application asked for; each goes to the device, and on to the application only where it
    // asked for its own frames, or for the error frame's classes.
    void setConfirmation(bool on, bool ownFramesWanted, quint32 errorMask);
    // The frames the receive buffer holds.
    int bufferFrames() const;
    // The application set the key itself; removed while connected, the buffer's size is filled
    // in again, as for a key left unset.
    void keySet(int key, const QVariant &value);

private Q_SLOTS:
    void drain();

private:
    int bufferSize() const;
    void fillIn();

    DeviceContext &device;
    const QString interfaceName;
    int fd = -1;
    int ifindex = 0;
    // Counts the sockets detached: a drain that a handler reconnected the device under tells
    // by it whether the socket is still its own, which the descriptor cannot tell, as the
    // kernel gives the next socket the lowest free number, often the one just closed.
    quint64 detached = 0;
    QSocketNotifier *notifier = nullptr;
    // The message headers point into it, so a drain needs no allocation and no set-up beyond
    // resetting the lengths that the last receive changed.
    std::unique_ptr<ReceiveBatch> batch;
    // The last drain's frames, kept once nobody else holds them, so that the next drain reuses
    // their vector.
    QVector<QCanBusFrame> frames;
    // The payloads of the last drain's frames, one a record: a drain writes a record's payload
    // into the one at its place when nothing else holds it any more (the frames are cleared
    // first) and it has the record's size, so that a steady stream allocates nothing.
    QVector<QByteArray> payloads;
    // The socket's drop counter (SO_RXQ_OVFL) as the last record received carried it.
    quint32 dropCount = 0;
    // The socket reports the controller's reception times (SO_TIMESTAMPING).
    bool hardwareStamps = false;
    // ReceiveBufferSizeKey holds the size the receiver filled in.
    bool bufferSizeFilledIn = false;
    bool confirming = false;
    bool ownFrames = false;
    quint32 applicationErrorMask = 0;
};

#endif
