// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"
#include "linkmonitor.h"
#include "receivebatch.h"
#include "linknetlink.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qfile.h>
#include <QtCore/qpointer.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qtimer.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// The name as the kernel holds it: in the local 8-bit encoding, in which sysfs lists it
// and the listing decodes it. False for a name that no interface can have, which a lookup
// could otherwise resolve to another interface: one that does not encode, holds a NUL, is
// longer than IFNAMSIZ - 1 bytes, or holds a colon (the kernel's ioctl takes a colon for
// the start of an alias and cuts the name there).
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

// The smallest send buffer (the kernel raises it to SOCK_MIN_SNDBUF, 4608 bytes on x86_64).
// Linux 6.1 charges each frame in flight 768 bytes: six fit, fewer than a CAN controller's
// default queue of ten, and the kernel wakes the writer again when three have left.
constexpr int sendBufferSize = 0;

} // namespace

SocketCanBackend::SocketCanBackend(const QString &name)
    : rxBatch(new ReceiveBatch)
    , retryTimer(new QTimer(this))
    , interfaceName(name)
{
    retryTimer->setSingleShot(true);
    connect(retryTimer, &QTimer::timeout, this, &SocketCanBackend::writeWaitingFrames);
    storeDefaultParameters();
}

SocketCanBackend::~SocketCanBackend()
{
    // Emits nothing: a handler called from here would meet a device half destroyed, and
    // one that connects again would leave a socket open. The notifiers are children and go
    // with the QObject.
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
    discardWaitingFrames();
    putBackControllerModes();
    tearDownControllerAccess();
    // A notifier left enabled would fire whenever the kernel hands this descriptor number
    // to another file; it stays disabled until the next connect replaces it.
    if (readNotifier)
        readNotifier->setEnabled(false);
    ::close(fd());
    socketDescriptor = -1;
    ++closedSockets;
}

bool SocketCanBackend::bindToInterface()
{
    socketDescriptor = ::socket(AF_CAN, SOCK_RAW | SOCK_NONBLOCK, CAN_RAW);
    if (socketDescriptor < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    ifreq request;
    if (!kernelInterfaceName(interfaceName, request.ifr_name)) {
        setError(qt_error_string(ENODEV), QCanBusDevice::ConnectionError);
        return false;
    }
    if (::ioctl(fd(), SIOCGIFINDEX, &request) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }
    interfaceIndex = request.ifr_ifindex;

    // Linux records a record's reception time for a socket only once the socket has asked
    // for it; asked before the bind, every record this socket receives carries its own.
    const int timeStamping = 1;
    if (::setsockopt(fd(), SOL_SOCKET, SO_TIMESTAMP, &timeStamping, sizeof(timeStamping)) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    // The kernel counts the frames it drops for a socket whose receive buffer is full, and
    // with this option attaches the count, as it stood when the record was queued, to every
    // record after the first drop: a drain sees how many frames are gone between its
    // records. A kernel without it still delivers every frame that fits.
    const int dropCounting = 1;
    if (::setsockopt(fd(), SOL_SOCKET, SO_RXQ_OVFL, &dropCounting, sizeof(dropCounting)) < 0) {
        // Taken first: the category's first use reads the logging configuration.
        const QString reason = qt_error_string(errno);
        qCWarning(socketCanCategory, "Cannot count the frames that the kernel drops: %ls.",
                  qUtf16Printable(reason));
    }
    // The counter is the new socket's: it starts at 0.
    rxDropCount = 0;
    hardwareTimeStamps = false;
    requestLargestReceiveBuffer();

    // A send buffer that fills before the interface's queue does: the kernel then answers
    // EAGAIN, and wakes a write notifier when frames have left, where a full interface
    // queue answers ENOBUFS and wakes nobody.
    if (::setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &sendBufferSize, sizeof(sendBufferSize)) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    // raw.c keeps the options of an unbound socket and applies them at bind: with the
    // configuration in place first, no frame that it excludes can arrive.
    if (!pushStoredConfiguration())
        return false;

    sockaddr_can address = {};
    address.can_family = AF_CAN;
    address.can_ifindex = request.ifr_ifindex;
    if (::bind(fd(), reinterpret_cast<sockaddr *>(&address), boundAddressLength) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConnectionError);
        return false;
    }

    delete readNotifier;
    readNotifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Read, this);
    connect(readNotifier, &QSocketNotifier::activated, this, &SocketCanBackend::readSocket);
    delete writeNotifier;
    writeNotifier = new QSocketNotifier(socketDescriptor, QSocketNotifier::Write, this);
    writeNotifier->setEnabled(false);
    connect(writeNotifier, &QSocketNotifier::activated, this, &SocketCanBackend::writeWaitingFrames);
    setUpControllerAccess(request.ifr_ifindex);
    fillInReceiveBufferSize();
    return true;
}

// Each new socket starts with the kernel's defaults: the whole stored configuration goes
// in. A refused value is reported and logged, and does not fail the connect. False when
// the application closed or deleted the device from its errorOccurred handler meanwhile.
bool SocketCanBackend::pushStoredConfiguration()
{
    const QPointer<SocketCanBackend> alive(this);
    const qint64 socket = socketDescriptor;
    // A CAN controller's bit rates and modes go to its link together, in one down and up.
    LinkInfo link;
    const bool controller = queryLink(interfaceIndex, &link) == 0 && link.kind == "can";
    QVector<Setting> linkSettings;
    const auto keys = configurationKeys();
    for (const SocketCanQt::ConfigurationKey key : keys) {
        const QVariant value = configurationParameter(key);
        if (controller && (key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey
                           || key == SocketCan::ControllerModesKey)) {
            linkSettings.append(Setting(key, value));
            continue;
        }
        if (applyParameterToSocket(key, value)) {
            // Stored as the kernel took it.
            if (key == SocketCan::ReceiveBufferSizeKey && value.isValid()) {
                if (const int size = reportedReceiveBufferSize())
                    QCanBusDevice::setConfigurationParameter(key, size);
            }
            continue;
        }
        qCWarning(socketCanCategory, "Cannot apply parameter: %d with value: %ls.", int(key),
                  qUtf16Printable(value.toString()));
        if (alive.isNull() || socketDescriptor != socket)
            return false;
    }
    if (linkSettings.isEmpty())
        return true;
    QVector<SocketCanQt::ConfigurationKey> failed;
    if (applyLinkSettings(linkSettings, link, &failed))
        return true;
    if (alive.isNull() || socketDescriptor != socket)
        return false;
    for (const Setting &setting : std::as_const(linkSettings)) {
        if (failed.contains(setting.first)) {
            qCWarning(socketCanCategory, "Cannot apply parameter: %d with value: %ls.", int(setting.first),
                      qUtf16Printable(setting.second.toString()));
        }
    }
    return true;
}
