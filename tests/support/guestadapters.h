// SPDX-License-Identifier: MIT
#ifndef GUESTADAPTERS_H
#define GUESTADAPTERS_H

#include "gsusbadapter.h"
#include "slcanadapter.h"

#include <QtCore/qstring.h>

#include <memory>

namespace TestBus {

// The guest's SLCAN and USB adapters, each connected and reset to the state the guest starts
// them in; each stays null where this machine has none. Empty, or what went wrong.
inline QString openGuestAdapters(std::unique_ptr<SlcanAdapter> *slcan, std::unique_ptr<GsUsbAdapter> *usb)
{
    *slcan = SlcanAdapter::ofGuest();
    if (*slcan && (!(*slcan)->isAvailable() || !(*slcan)->reset()))
        return (*slcan)->errorString();
    *usb = GsUsbAdapter::ofGuest();
    if (*usb && (!(*usb)->isAvailable() || !(*usb)->reset()))
        return (*usb)->errorString();
    return QString();
}

} // namespace TestBus

#endif
