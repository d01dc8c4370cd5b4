// SPDX-License-Identifier: MIT
#include "errorcounters.h"
#include "devicecontext.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qvariant.h>

#include <utility>

void ErrorCounters::reported(quint32 transmit, quint32 receive)
{
    const std::pair<quint32, quint32> counters(transmit, receive);
    // An empty optional equals no pair, so the first report after clear() is stored even when both
    // counters are 0; only a repeat stops here.
    if (stored == counters)
        return;
    stored = counters;
    QVariantMap value;
    value.insert(QStringLiteral("transmit"), int(transmit));
    value.insert(QStringLiteral("receive"), int(receive));
    device.storeParameter(SocketCan::ErrorCountersKey.number(), value);
}

void ErrorCounters::clear()
{
    // With nothing stored, the key is left alone, so a repeated clear() changes nothing.
    if (stored)
        device.storeParameter(SocketCan::ErrorCountersKey.number(), QVariant());
    stored.reset();
}
