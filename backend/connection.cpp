#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <QtCore/qsocketnotifier.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

SocketCanBackend::SocketCanBackend(const QString &name)
    : interfaceName(name)
{
    storeDefaultParameters();
}

SocketCanBackend::~SocketCanBackend()
{
    // The notifier is a child and goes with the QObject.
    SocketCanBackend::close();
}

bool SocketCanBackend::open()
{
    if (socketDescriptor == -1 && !bindToInterface()) {
        // Closes whatever socket the failed bind left open.
        close();
        return false;
    }
    setState(QCanBusDevice::ConnectedState);
    return true;
}

void SocketCanBackend::close()
{
    // A notifier left enabled would fire whenever the kernel hands this descriptor number
    // to another file; it stays disabled until the next connect replaces it.
    if (readNotifier)
        readNotifier->setEnabled(false);
    ::close(int(socketDescriptor));
    socketDescriptor = -1;
    setState(QCanBusDevice::UnconnectedState);
}

bool SocketCanBackend::bindToInterface()
{
    socketDescriptor = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    if (socketDescriptor < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    // The kernel reads at most IFNAMSIZ - 1 bytes of the name and a NUL.
    ifreq request;
    qstrncpy(request.ifr_name, interfaceName.toLatin1().constData(), IFNAMSIZ);
    if (::ioctl(int(socketDescriptor), SIOCGIFINDEX, &request) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    boundAddress.can_family = AF_CAN;
    boundAddress.can_ifindex = request.ifr_ifindex;
    if (::bind(int(socketDescriptor), reinterpret_cast<sockaddr *>(&boundAddress),
               boundAddressLength) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    // recvmsg writes the sender's address into boundAddress; only the lengths are reset
    // before each receive.
    rxMessage.msg_name = &boundAddress;
    rxMessage.msg_iov = &rxVector;
    rxMessage.msg_iovlen = 1;
    rxMessage.msg_control = &rxControl;
    rxVector.iov_base = &rxFrame;

    delete readNotifier;
    readNotifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &SocketCanBackend::readSocket);

    // Each new socket starts with the kernel's defaults: push the whole stored
    // configuration. A refused value is reported and logged, and does not fail the connect.
    const QVector<int> keys = configurationKeys();
    for (int key : keys) {
        const QVariant value = configurationParameter(key);
        if (!applyParameterToSocket(key, value)) {
            qCWarning(socketCanCategory, "Cannot apply parameter: %d with value: %ls.", key,
                      qUtf16Printable(value.toString()));
        }
    }
    return true;
}
