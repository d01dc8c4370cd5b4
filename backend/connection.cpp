// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"
#include "controllerlink.h"
#include "errorframetext.h"
#include "kernelrecords.h"
#include "linknetlink.h"
#include "messages.h"
#include "receiver.h"
#include "socketcanlogging.h"
#include "transmitter.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qfile.h>
#include <QtCore/qpointer.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The name as the kernel holds it: in the local 8-bit encoding, in which sysfs lists it and the
// listing decodes it. False for a name that no interface can have, which a lookup could
// otherwise resolve to another interface: one that does not encode, holds a NUL, is longer than
// IFNAMSIZ - 1 bytes, or holds a colon (the kernel's ioctl takes a colon for the start of an
// alias and cuts the name there).
bool kernelInterfaceName(const QString &name, char (&result)[IFNAMSIZ])
{
    const QByteArray bytes = QFile::encodeName(name);
    if (bytes.size() > IFNAMSIZ - 1 || bytes.contains('\0') || bytes.contains(':')
            || QFile::decodeName(bytes) != name) {
        return false;
    }
    // With its terminating NUL.
    std::memcpy(result, bytes.constData(), size_t(bytes.size()) + 1);
    return true;
}

} // namespace

SocketCanBackend::SocketCanBackend(const QString &name)
    : interfaceName(name)
    , receiver(new Receiver(*this, name, this))
    , transmitter(new Transmitter(*this, this))
{
    storeDefaultParameters();
}

SocketCanBackend::~SocketCanBackend()
{
    // Emits nothing: a handler called from here would meet a device half destroyed, and one
    // that connects again would leave a socket open. The parts are children and go with the
    // QObject.
    closeSocket();
}

bool SocketCanBackend::open()
{
    if (socketDescriptor == -1) {
        const QPointer<SocketCanBackend> alive(this);
        if (!bindToInterface()) {
            // Deleted from an error handler while connecting: nothing of it is left to touch.
            if (alive.isNull())
                return false;
            // Closes whatever socket the failed bind left open.
            close();
            return false;
        }
    }
    setState(QCanBusDevice::ConnectedState);
    return true;
}

void SocketCanBackend::close()
{
    closeSocket();
    setState(QCanBusDevice::UnconnectedState);
}

void SocketCanBackend::closeSocket()
{
    transmitter->detach();
    if (link) {
        link->stop();
        delete link;
    }
    receiver->detach();
    ::close(int(socketDescriptor));
    socketDescriptor = -1;
}

bool SocketCanBackend::bindToInterface()
{
    socketDescriptor = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    if (socketDescriptor < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }
    const int socket = int(socketDescriptor);

    ifreq request;
    if (!kernelInterfaceName(interfaceName, request.ifr_name)) {
        setError(qt_error_string(ENODEV), QCanBusDevice::ConnectionError);
        return false;
    }
    if (::ioctl(socket, SIOCGIFINDEX, &request) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }
    const int ifindex = request.ifr_ifindex;
    boundIndex = ifindex;

    if (!receiver->prepare(socket, ifindex) || !transmitter->prepare(socket))
        return false;

    // raw.c keeps the options of an unbound socket and applies them at bind: with the
    // configuration in place first, no frame that it excludes can arrive.
    if (!pushStoredConfiguration(ifindex))
        return false;

    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = ifindex;
    if (::bind(socket, reinterpret_cast<sockaddr *>(&address), boundAddressLength) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    transmitter->attach();
    if (link) {
        link->start();
        link->idle();
    }
    receiver->attach();
    return true;
}

// A refused value is reported and logged, and does not fail the connect. False when the
// application closed or deleted the device from its errorOccurred handler meanwhile.
bool SocketCanBackend::pushStoredConfiguration(int ifindex)
{
    const QPointer<SocketCanBackend> alive(this);
    const qint64 socket = socketDescriptor;
    // A CAN controller's bit rates and modes go to its link together, in one down and up.
    auto route = std::make_unique<RouteSocket>();
    LinkInfo info;
    if (route->queryLink(ifindex, &info) == 0 && info.isCanController())
        link = new ControllerLink(*this, interfaceName, std::move(route), info, this);
    QVector<ControllerLink::Setting> linkSettings;
    const auto keys = configurationKeys();
    for (int i = 0; i < keys.size(); ++i) {
        const int key = SocketCanQt::keyNumber(keys.at(i));
        const QVariant value = parameter(key);
        if (link && ControllerLink::ownsKey(key)) {
            linkSettings.append(ControllerLink::Setting(key, value));
            continue;
        }
        if (applyParameter(key, value)) {
            // Stored as the socket took it.
            if (Receiver::ownsKey(key) && value.isValid())
                storeParameter(key, receiver->value(key));
            continue;
        }
        qCWarning(socketCanCategory, Messages::parameterNotApplied, key, qUtf16Printable(value.toString()));
        if (alive.isNull() || socketDescriptor != socket)
            return false;
        // Refused, the socket's own: the key reads what the socket has.
        if (Receiver::ownsKey(key) && value.isValid())
            storeParameter(key, receiver->value(key));
        else if (key == SocketCan::TransmitConfirmationKey.number() && value.isValid())
            storeParameter(key, transmitter->confirms());
    }
    if (linkSettings.isEmpty())
        return true;
    QVector<int> failed;
    if (link->apply(linkSettings, &failed))
        return true;
    if (alive.isNull() || socketDescriptor != socket)
        return false;
    for (const ControllerLink::Setting &setting : std::as_const(linkSettings)) {
        if (failed.contains(setting.first)) {
            qCWarning(socketCanCategory, Messages::parameterNotApplied, setting.first,
                      qUtf16Printable(setting.second.toString()));
        }
    }
    return true;
}

void SocketCanBackend::reportError(const QString &text, QCanBusDevice::CanBusError error)
{
    setError(text, error);
}

void SocketCanBackend::storeParameter(int key, const QVariant &value)
{
    QCanBusDevice::setConfigurationParameter(SocketCanQt::frameworkKey(key), value);
}

QVariant SocketCanBackend::parameter(int key) const
{
    return configurationParameter(SocketCanQt::frameworkKey(key));
}

void SocketCanBackend::deliverFrames(const QVector<QCanBusFrame> &frames)
{
    enqueueReceivedFrames(frames);
}

void SocketCanBackend::queueOutgoingFrame(const QCanBusFrame &frame)
{
    enqueueOutgoingFrame(frame);
}

void SocketCanBackend::takeOutgoingFrame()
{
    dequeueOutgoingFrame();
}

// The device goes unconnected before the report, so that an application can connect it again
// from its errorOccurred handler once the interface is back.
void SocketCanBackend::interfaceGone()
{
    const QPointer<SocketCanBackend> alive(this);
    transmitter->linkLost(Messages::gone(interfaceName));
    if (alive.isNull())
        return;
    close();
    if (!alive.isNull())
        setError(qt_error_string(ENODEV), QCanBusDevice::ConnectionError);
}

void SocketCanBackend::frameEchoed(const canfd_frame &record, int size)
{
    transmitter->echoed(record, size);
}

void SocketCanBackend::errorFrameSeen(quint32 classes)
{
    if (classes & CAN_ERR_BUSOFF)
        transmitter->linkLost(Messages::busOff(interfaceName));
    else if ((classes & CAN_ERR_ACK) && link && link->oneShot())
        transmitter->unacknowledged();
}

void SocketCanBackend::framesDropped()
{
    transmitter->echoesMayBeLost();
}

// The counters are a controller's: vcan has none to report.
void SocketCanBackend::errorCountersSeen(quint32 transmit, quint32 receive)
{
    if (link)
        link->errorCountersSeen(transmit, receive);
}

void SocketCanBackend::linkWentDown()
{
    transmitter->linkLost(Messages::wentDown(interfaceName));
}

bool SocketCanBackend::refusesSending(QString *reason) const
{
    // Only a controller's link can make it silent.
    if (!link)
        return false;
    *reason = link->sendRefusal();
    return !reason->isEmpty();
}

void SocketCanBackend::clearSocketError()
{
    int pending = 0;
    socklen_t length = sizeof(pending);
    ::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_ERROR, &pending, &length);
}

void SocketCanBackend::serveController(bool on)
{
    FrameworkDevice::serveController(on);
}

bool SocketCanBackend::writeFrame(const QCanBusFrame &frame)
{
    if (state() != QCanBusDevice::ConnectedState)
        return false;
    return transmitter->write(frame);
}

bool SocketCanBackend::waitForFramesWritten(int msecs)
{
    return transmitter->waitForWritten(msecs);
}

QString SocketCanBackend::interpretErrorFrame(const QCanBusFrame &errorFrame)
{
    return errorFrameText(errorFrame);
}

QCanBusDevice::CanBusStatus SocketCanBackend::readBusStatus() const
{
    if (!link)
        return QCanBusDevice::CanBusStatus::Unknown;
    const QCanBusDevice::CanBusStatus status = link->busStatus();
    link->idle();
    return status;
}

void SocketCanBackend::restartController()
{
    const QPointer<ControllerLink> part = link;
    if (part)
        part->restart();
    if (part)
        part->idle();
}
