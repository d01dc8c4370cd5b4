// SPDX-License-Identifier: MIT
#include "socketcanbackend.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qfile.h>

#include <linux/errqueue.h>
#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace {

// What the reception stamps of a socket with the key on report: the controller's own
// (raw hardware) where the driver put one on the frame, and the system's beside it.
constexpr int stampingFlags = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE
        | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;

} // namespace

// ETHTOOL_GET_TS_INFO needs no privilege; a driver without its own answer gets the
// kernel's, software stamps only.
bool SocketCanBackend::linkStampsInHardware(int *error) const
{
    ifreq request = {};
    const QByteArray name = QFile::encodeName(interfaceName);
    std::strncpy(request.ifr_name, name.constData(), IFNAMSIZ - 1);
    ethtool_ts_info info = {};
    info.cmd = ETHTOOL_GET_TS_INFO;
    request.ifr_data = reinterpret_cast<char *>(&info);
    if (::ioctl(fd(), SIOCETHTOOL, &request) < 0) {
        *error = errno;
        return false;
    }
    *error = 0;
    return (info.so_timestamping & SOF_TIMESTAMPING_RX_HARDWARE)
            && (info.so_timestamping & SOF_TIMESTAMPING_RAW_HARDWARE);
}

bool SocketCanBackend::applyHardwareTimeStamps(const QVariant &value)
{
    const bool on = value.toBool();
    if (on) {
        int error = 0;
        const bool stamped = linkStampsInHardware(&error);
        // EOPNOTSUPP: a kernel without ethtool, which has no hardware stamps either.
        if (error != 0 && error != EOPNOTSUPP) {
            setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
            return false;
        }
        if (!stamped) {
            setError(tr("Cannot take reception times from the controller's clock: %1 has no hardware time stamps.")
                             .arg(interfaceName),
                     QCanBusDevice::ConfigurationError);
            return false;
        }
    }
    // Off, only SO_TIMESTAMP stays: the records carry the system's time alone, as without
    // the key.
    const int flags = on ? stampingFlags : 0;
    if (::setsockopt(fd(), SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) < 0) {
        setError(qt_error_string(errno), QCanBusDevice::ConfigurationError);
        return false;
    }
    hardwareTimeStamps = on;
    return true;
}
