// SPDX-License-Identifier: MIT
#ifndef ERRORCOUNTERS_H
#define ERRORCOUNTERS_H

#include <QtCore/qglobal.h>

#include <optional>
#include <utility>

class DeviceContext;

// A controller's transmit and receive error counters as the kernel last reported them, which
// SocketCan::ErrorCountersKey reads: from an error frame that carries them (CAN_ERR_CNT, data[6]
// and data[7]) and from the link (IFLA_CAN_BERR_COUNTER), whichever came last. The key is the
// controller's alone: stored while counters are known, removed at clear().
class ErrorCounters
{
public:
    explicit ErrorCounters(DeviceContext &device) : device(device) {}
    ErrorCounters(const ErrorCounters &) = delete;
    ErrorCounters &operator=(const ErrorCounters &) = delete;

    void reported(quint32 transmit, quint32 receive);
    void clear();

private:
    DeviceContext &device;
    // What the key holds, while it holds anything.
    std::optional<std::pair<quint32, quint32>> stored;
};

#endif
