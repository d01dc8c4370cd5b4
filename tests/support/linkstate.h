#ifndef LINKSTATE_H
#define LINKSTATE_H

#include <QtCore/qstring.h>

namespace TestBus {

// What `ip -details link show NAME` prints (every link's when the name is empty).
QString linkDetails(const QString &name);

// The CAN state of a controller as the kernel reports it ("ERROR-ACTIVE", "BUS-OFF", ...),
// from `ip -details link`; empty when the link has none.
QString canState(const QString &name);

} // namespace TestBus

#endif
