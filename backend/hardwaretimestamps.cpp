// SPDX-License-Identifier: MIT
#include "hardwaretimestamps.h"

#include <linux/ethtool.h>
#include <linux/net_tstamp.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// What the reception stamps of a socket with stamps from the controller report: the
// controller's own (raw hardware) where the driver put one on the frame, and the system's
// beside it.
constexpr int stampingFlags = SOF_TIMESTAMPING_RX_HARDWARE | SOF_TIMESTAMPING_RAW_HARDWARE
        | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;

} // namespace

int stampsInHardware(int socket, int ifindex, bool *stamped)
{
    *stamped = false;
    // By the index the socket is bound to: the interface may have been renamed, and its old
    // name given to another.
    ifreq request = {};
    request.ifr_ifindex = ifindex;
    if (::ioctl(socket, SIOCGIFNAME, &request) < 0)
        return errno;
    // ETHTOOL_GET_TS_INFO needs no privilege; a driver without its own answer gets the
    // kernel's, software stamps only.
    ethtool_ts_info info = {};
    info.cmd = ETHTOOL_GET_TS_INFO;
    request.ifr_data = reinterpret_cast<char *>(&info);
    if (::ioctl(socket, SIOCETHTOOL, &request) < 0)
        return errno == EOPNOTSUPP ? 0 : errno;
    *stamped = (info.so_timestamping & SOF_TIMESTAMPING_RX_HARDWARE)
            && (info.so_timestamping & SOF_TIMESTAMPING_RAW_HARDWARE);
    return 0;
}

int setHardwareStamping(int socket, bool on)
{
    const int flags = on ? stampingFlags : 0;
    return ::setsockopt(socket, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof(flags)) < 0 ? errno : 0;
}
