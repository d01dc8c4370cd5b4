// SPDX-License-Identifier: MIT
#include "controllerlink.h"
#include "devicecontext.h"
#include "linkmonitor.h"
#include "messages.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qpointer.h>

#include <linux/can/netlink.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace {

// The delay of an automatic restart that the device turns on, where the controller had none of
// its own: the kernel restarts a controller that is bus-off after this long.
constexpr quint32 defaultRestartMs = 100;

// A number as applications give one: an int where it fits.
QVariant numberValue(quint32 number)
{
    return number <= quint32(INT_MAX) ? QVariant(int(number)) : QVariant(uint(number));
}

} // namespace

ControllerLink::ControllerLink(DeviceContext &device, const QString &interfaceName,
                               std::unique_ptr<RouteSocket> socket, const LinkInfo &link, QObject *parent)
    : QObject(parent)
    , device(device)
    , interfaceName(interfaceName)
    , ifindex(link.ifindex)
    , route(std::move(socket))
    , current(link)
{
}

ControllerLink::~ControllerLink() = default;

bool ControllerLink::ownsKey(int key)
{
    return key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey
            || key == SocketCan::ControllerModesKey;
}

bool ControllerLink::apply(const QVector<Setting> &settings, QVector<int> *failed)
{
    const QPointer<ControllerLink> alive(this);
    // The rates the application set, not those filled in from the controller.
    LinkSettings application;
    if (!filledInKeys.contains(QCanBusDevice::BitRateKey))
        application.bitRate = bitRateOf(device.parameter(QCanBusDevice::BitRateKey));
    if (!filledInKeys.contains(QCanBusDevice::DataBitRateKey))
        application.dataBitRate = bitRateOf(device.parameter(QCanBusDevice::DataBitRateKey));

    // Planned against the link as it is now: a change another program made may not have been
    // announced yet.
    LinkInfo now;
    if (route->queryLink(ifindex, &now) == 0 && now.isCanController())
        take(now);
    const LinkInfo before = current;
    CanParameters planned;
    quint32 plannedModes = 0;
    QVector<int> inChange;
    for (const Setting &setting : settings) {
        // An invalid value removes the key: nothing to apply.
        if (!setting.second.isValid())
            continue;
        LinkPlan plan;
        if (setting.first == SocketCan::ControllerModesKey) {
            const quint32 asked = modesOf(setting.second).value_or(0);
            plan = planControllerModes(asked, before, abilities(asked), interfaceName);
            plannedModes |= plan.changedModes;
        } else {
            plan = planBitRate(setting.first == QCanBusDevice::DataBitRateKey,
                               bitRateOf(setting.second).value_or(0), application, before, interfaceName);
        }
        if (plan.refused()) {
            device.reportError(plan.refusal, QCanBusDevice::ConfigurationError);
            if (alive.isNull())
                return false;
            failed->append(setting.first);
            continue;
        }
        if (!plan.change.isEmpty()) {
            planned.merge(plan.change);
            inChange.append(setting.first);
        }
    }
    if (planned.isEmpty())
        return failed->isEmpty();

    bool changed = change(planned);
    if (alive.isNull())
        return false;
    // What the controller has afterwards is read back either way: the kernel may have taken
    // part of it.
    LinkInfo after;
    bool readBack = route->queryLink(ifindex, &after) == 0;
    if (!changed) {
        *failed += inChange;
    } else if (readBack) {
        const LinkPlan check = checkRatesTaken(planned, before, after, interfaceName);
        if (check.refused()) {
            if (!check.change.isEmpty()) {
                cycle(check.change);
                if (alive.isNull())
                    return false;
                readBack = route->queryLink(ifindex, &after) == 0;
            }
            device.reportError(check.refusal, QCanBusDevice::ConfigurationError);
            if (alive.isNull())
                return false;
            changed = false;
            for (int key : std::as_const(inChange)) {
                if (key != SocketCan::ControllerModesKey)
                    failed->append(key);
            }
        }
    }
    recordChangedModes(plannedModes, before, readBack ? &after : nullptr, changed);
    if (readBack)
        take(after);
    return changed && failed->isEmpty();
}

LinkAbilities ControllerLink::abilities(quint32 asked)
{
    LinkAbilities abilities;
    abilities.restartMs = changedModes != 0 && savedModes.restartMs.value_or(0) != 0 ? *savedModes.restartMs
                                                                                      : defaultRestartMs;
    if (needsRestartAbility(asked, current) && !canRestart) {
        const int error = route->probeRestart(ifindex, current.up);
        if (error == 0 || error == EOPNOTSUPP)
            canRestart = error == 0;
    }
    abilities.canRestart = canRestart;
    return abilities;
}

void ControllerLink::recordChangedModes(quint32 planned, const LinkInfo &before, const LinkInfo *after, bool changed)
{
    // Read back, the modes that differ now; else those of a change that went through.
    const quint32 turned = after ? planned & (linkModes(before.can) ^ linkModes(after->can)) : changed ? planned : 0;
    if (turned == 0)
        return;
    if (changedModes == 0) {
        savedModes = CanParameters();
        savedModes.setControlModes(~0u, before.can.controlModes());
        savedModes.termination = before.can.termination.value_or(0);
        savedModes.restartMs = before.can.restartMs.value_or(0);
    }
    changedModes |= turned;
}

void ControllerLink::start()
{
    device.serveController(true);
    // Subscribed before the link is read again: a change after that read is announced.
    subscription.reset(new LinkSubscription(ifindex, [this](const LinkInfo &link) {
        if (link.isCanController())
            take(link);
    }));
    LinkInfo link;
    if (route->queryLink(ifindex, &link) == 0 && link.isCanController())
        take(link);
}

void ControllerLink::stop()
{
    subscription.reset();
    putBackModes();
    route->close();
    device.serveController(false);
    for (int key : std::as_const(filledInKeys))
        device.storeParameter(key, QVariant());
    filledInKeys.clear();
}

void ControllerLink::keySet(int key)
{
    filledInKeys.removeOne(key);
}

void ControllerLink::idle()
{
    route->close();
}

void ControllerLink::take(const LinkInfo &link)
{
    current = link;
    // The rates of the controller for the keys that the application left unset, a data rate
    // only in CAN FD mode; they are the kernel's, removed again at stop, never pushed into a
    // later connect.
    const bool fdMode = link.can.controlModes() & CAN_CTRLMODE_FD;
    fillIn(QCanBusDevice::BitRateKey, link.can.bitRate ? numberValue(*link.can.bitRate) : QVariant());
    fillIn(QCanBusDevice::DataBitRateKey,
           fdMode && link.can.dataBitRate ? numberValue(*link.can.dataBitRate) : QVariant());
    // An int, as applications give the mask.
    fillIn(SocketCan::ControllerModesKey, int(linkModes(link.can)));
}

void ControllerLink::fillIn(int key, const QVariant &value)
{
    const bool filledIn = filledInKeys.contains(key);
    const QVariant stored = device.parameter(key);
    if (!filledIn && stored.isValid())
        return;
    if (filledIn && stored == value)
        return;
    device.storeParameter(key, value);
    if (!value.isValid())
        filledInKeys.removeOne(key);
    else if (!filledIn)
        filledInKeys.append(key);
}

QString ControllerLink::sendRefusal() const
{
    // Linux drops a frame sent by a controller in listen-only mode, and counts it in
    // tx_dropped: the write would succeed for a frame that never goes out.
    if (current.can.controlModes() & CAN_CTRLMODE_LISTENONLY)
        return Messages::listenOnly(interfaceName);
    return QString();
}

bool ControllerLink::reportErrno(int error)
{
    device.reportError(qt_error_string(error), QCanBusDevice::ConfigurationError);
    return false;
}

// The kernel takes some changes (bit timing, control mode) only while the link is down, and
// slcan leaves bus-off only that way. The link is up again afterwards, also after a change that
// the kernel refused: only a link that cannot be brought up again stays down, and that is what
// is reported then. Taking the link down freed the frames in its queue and left ENETDOWN pending
// on the device's socket, which is this change's doing and not the next write's error; frames
// that wait in the device go out once the link is up.
bool ControllerLink::change(const CanParameters &parameters)
{
    // The termination alone is switched while the link is up: nothing else is touched.
    if (parameters.needsLinkDown())
        return cycle(parameters);
    const int error = route->changeLink(ifindex, parameters);
    return error == 0 || reportErrno(error);
}

bool ControllerLink::cycle(const CanParameters &parameters)
{
    int upError = 0;
    const int error = changeWhileDown(parameters, true, &upError);
    device.clearSocketError();
    if (upError != 0) {
        device.reportError(Messages::linkStaysDown(interfaceName, qt_error_string(upError)),
                           QCanBusDevice::ConfigurationError);
        return false;
    }
    return error == 0 || reportErrno(error);
}

int ControllerLink::changeWhileDown(const CanParameters &parameters, bool bringUp, int *upError)
{
    *upError = 0;
    int error = route->setLinkUp(ifindex, false);
    if (error != 0)
        return error;
    if (!parameters.isEmpty())
        error = route->changeLink(ifindex, parameters);
    if (bringUp)
        *upError = route->setLinkUp(ifindex, true);
    return error;
}

// The modes this device changed, as they were before: the next application on the bus must
// not find the controller silent. Reported as a warning, since the device is going.
void ControllerLink::putBackModes()
{
    const quint32 modes = std::exchange(changedModes, 0u);
    if (modes == 0)
        return;
    LinkInfo link;
    int error = route->queryLink(ifindex, &link);
    // An interface that went away has nothing to put back.
    if (error == ENODEV)
        return;
    if (error == 0) {
        const CanParameters back = modesPutBack(modes, savedModes, link);
        if (back.isEmpty())
            return;
        int upError = 0;
        if (!back.needsLinkDown()) {
            error = route->changeLink(ifindex, back);
        } else if (link.up) {
            error = changeWhileDown(back, true, &upError);
        } else {
            // A link taken down meanwhile stays down.
            error = route->changeLink(ifindex, back);
        }
        if (error == 0)
            error = upError;
    }
    if (error != 0) {
        const QString reason = qt_error_string(error);
        qCWarning(socketCanCategory, Messages::modesNotPutBack, qUtf16Printable(interfaceName), qUtf16Printable(reason));
    }
}

QCanBusDevice::CanBusStatus ControllerLink::busStatus()
{
    LinkInfo link;
    if (route->queryLink(ifindex, &link) != 0 || !link.canState)
        return QCanBusDevice::CanBusStatus::Unknown;
    switch (*link.canState) {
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

void ControllerLink::restart()
{
    int error = route->restartLink(ifindex);
    if (error == EOPNOTSUPP) {
        // A driver without a restart (slcan) leaves bus-off by going down and up again. As the
        // kernel's own restart, that is done only from bus-off: in any other state the
        // controller is working, and going down would drop the frames in its queue.
        LinkInfo link;
        error = route->queryLink(ifindex, &link);
        if (error == 0 && link.canState != quint32(CAN_STATE_BUS_OFF))
            error = EBUSY;
        if (error == 0) {
            cycle(CanParameters());
            return;
        }
    }
    if (error != 0)
        reportErrno(error);
}
