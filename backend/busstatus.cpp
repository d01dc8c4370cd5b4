// SPDX-License-Identifier: MIT
#include "linkmonitor.h"
#include "linknetlink.h"
#include "socketcanbackend.h"

#include <linux/can/netlink.h>

#include <cerrno>

// At connect: a device on a CAN controller (kind "can") serves its bus status and a reset;
// on vcan and other kinds, and while unconnected, the framework says there is none.
void SocketCanBackend::setUpControllerAccess(int ifindex)
{
    interfaceIndex = ifindex;
    LinkInfo info;
    if (queryLink(ifindex, &info) != 0 || info.kind != "can") {
        tearDownControllerAccess();
        return;
    }
    serveController(true);
    // Subscribed before the link is read again: a change after that read is announced.
    linkSubscription.reset(new LinkSubscription(ifindex, [this](const LinkInfo &link) {
        if (link.kind != "can")
            return;
        fillInBitRates(link);
        takeLinkState(link);
    }));
    if (queryLink(ifindex, &info) == 0 && info.kind == "can") {
        fillInBitRates(info);
        takeLinkState(info);
    }
}

void SocketCanBackend::tearDownControllerAccess()
{
    linkSubscription.reset();
    serveController(false);
    forgetFilledInBitRates();
    listenOnly = false;
}

QCanBusDevice::CanBusStatus SocketCanBackend::readBusStatus() const
{
    LinkInfo info;
    if (queryLink(interfaceIndex, &info) != 0)
        return QCanBusDevice::CanBusStatus::Unknown;
    switch (info.canState) {
    case CAN_STATE_ERROR_ACTIVE:
        return QCanBusDevice::CanBusStatus::Good;
    case CAN_STATE_ERROR_WARNING:
        return QCanBusDevice::CanBusStatus::Warning;
    case CAN_STATE_ERROR_PASSIVE:
        return QCanBusDevice::CanBusStatus::Error;
    case CAN_STATE_BUS_OFF:
        return QCanBusDevice::CanBusStatus::BusOff;
    default:
        return QCanBusDevice::CanBusStatus::Unknown;
    }
}

void SocketCanBackend::restartController()
{
    int error = restartLink(interfaceIndex);
    if (error == EOPNOTSUPP) {
        // A driver without a restart (slcan) leaves bus-off by going down and up again. As
        // the kernel's own restart, that is done only from bus-off: in any other state the
        // controller is working, and going down would drop the frames in its queue.
        LinkInfo info;
        error = queryLink(interfaceIndex, &info);
        if (error == 0 && info.canState != CAN_STATE_BUS_OFF)
            error = EBUSY;
        if (error == 0) {
            changeLinkWhileDown(QByteArray());
            return;
        }
    }
    if (error != 0)
        setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
}
