// SPDX-License-Identifier: MIT
#include "controllerlink.h"
#include "devicecontext.h"
#include "linkmonitor.h"
#include "messages.h"
#include "modeclaim.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qcoreevent.h>
#include <QtCore/qpointer.h>

#include <linux/can/netlink.h>

#include <algorithm>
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

CanParameters modesOfLink(const LinkInfo &link)
{
    CanParameters modes;
    modes.setControlModes(~0u, link.can.controlModes());
    modes.termination = link.can.termination.value_or(0);
    modes.restartMs = link.can.restartMs.value_or(0);
    return modes;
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
    , counters(device)
{
}

ControllerLink::~ControllerLink() = default;

bool ControllerLink::ownsKey(int key)
{
    return key == QCanBusDevice::BitRateKey || key == QCanBusDevice::DataBitRateKey
            || key == SocketCan::ControllerModesKey || key == SocketCan::SamplePointKey.number()
            || key == SocketCan::DataSamplePointKey.number();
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
    if (!filledInKeys.contains(SocketCan::SamplePointKey.number()))
        application.samplePoint = samplePointOf(device.parameter(SocketCan::SamplePointKey.number()));
    if (!filledInKeys.contains(SocketCan::DataSamplePointKey.number()))
        application.dataSamplePoint = samplePointOf(device.parameter(SocketCan::DataSamplePointKey.number()));

    // The errors are reported once the lock of the link's modes is let go: an errorOccurred
    // handler may run an event loop, and another device of this thread ask for the lock.
    QStringList errors;
    bool changed = false;
    bool nothingToChange = true;
    LinkInfo after;
    bool readBack = false;
    {
        const bool withModes = std::any_of(settings.cbegin(), settings.cend(), [](const Setting &setting) {
            return setting.first == SocketCan::ControllerModesKey;
        });
        std::unique_ptr<ModeLock> lock(withModes ? new ModeLock(ifindex) : nullptr);

        // Planned against the link as it is now: a change another program made may not have
        // been announced yet.
        LinkInfo now;
        if (route->queryLink(ifindex, &now) == 0 && now.isCanController())
            current = now;
        const LinkInfo before = current;

        CanParameters planned;
        quint32 plannedModes = 0;
        ModeRecord record;
        bool holdModes = false;
        QVector<int> inChange;
        for (const Setting &setting : settings) {
            LinkPlan plan;
            if (setting.first == SocketCan::ControllerModesKey) {
                // Removed: the device holds no modes any more.
                if (!setting.second.isValid()) {
                    claim.reset();
                    continue;
                }
                if (lock && !lock->held()) {
                    plan.refusal = Messages::modesBusy(interfaceName);
                } else {
                    plan = planModes(modesOf(setting.second).value_or(0), before, &record);
                    holdModes = !plan.refused();
                    plannedModes |= plan.changedModes;
                }
            } else if (setting.first == SocketCan::SamplePointKey.number()
                       || setting.first == SocketCan::DataSamplePointKey.number()) {
                if (setting.second.isValid()) {
                    plan = planSamplePoint(setting.first == SocketCan::DataSamplePointKey.number(),
                                           samplePointOf(setting.second).value_or(0), application, before,
                                           interfaceName);
                }
            } else if (setting.second.isValid()) {
                plan = planBitRate(setting.first == QCanBusDevice::DataBitRateKey,
                                   bitRateOf(setting.second).value_or(0), application, before, interfaceName);
            }
            if (plan.refused()) {
                errors << plan.refusal;
                failed->append(setting.first);
                continue;
            }
            if (!plan.change.isEmpty()) {
                planned.merge(plan.change);
                inChange.append(setting.first);
            }
        }

        nothingToChange = planned.isEmpty();
        if (!planned.isEmpty()) {
            changed = change(planned, &errors);
            // What the controller has afterwards is read back either way: the kernel may have
            // taken part of it.
            readBack = route->queryLink(ifindex, &after) == 0;
            if (!changed) {
                *failed += inChange;
            } else if (readBack) {
                const LinkPlan check = checkRatesTaken(planned, before, after, interfaceName);
                if (check.refused()) {
                    if (!check.change.isEmpty()) {
                        cycle(check.change, &errors);
                        readBack = route->queryLink(ifindex, &after) == 0;
                    }
                    errors << check.refusal;
                    changed = false;
                    for (int key : std::as_const(inChange)) {
                        if (key != SocketCan::ControllerModesKey)
                            failed->append(key);
                    }
                }
            }
            // The modes a change turned, read back where it can be; else those of a change that
            // went through.
            const quint32 turned = readBack ? plannedModes & (linkModes(before.can) ^ linkModes(after.can))
                                 : changed  ? plannedModes
                                            : 0;
            record.changed |= turned;
            if (failed->contains(SocketCan::ControllerModesKey) && turned == 0)
                holdModes = false;
        }
        if (holdModes) {
            int error = 0;
            if (!claim->hold(record, &error)) {
                const QString reason = qt_error_string(error);
                qCWarning(socketCanCategory, Messages::modesNotHeld, qUtf16Printable(interfaceName),
                          qUtf16Printable(reason));
            }
            heldModesLost = false;
        }
    }

    // Each text once: a sample point that cannot be had fails the rate of its phase too.
    errors.removeDuplicates();
    for (const QString &error : std::as_const(errors)) {
        device.reportError(error, QCanBusDevice::ConfigurationError);
        if (alive.isNull())
            return false;
    }
    if (readBack)
        take(after);
    return (changed || nothingToChange) && failed->isEmpty();
}

LinkPlan ControllerLink::planModes(quint32 asked, const LinkInfo &link, ModeRecord *record)
{
    // The record this device holds the modes by: what it asks, and what the controller had
    // before the first of the holders changed it, which every later holder keeps.
    if (!claim)
        claim.reset(new ModeClaim(ifindex, interfaceName));
    const std::vector<ModeRecord> others = claim->others();
    for (const ModeRecord &other : others) {
        if (other.asked != asked) {
            LinkPlan plan;
            plan.refusal = Messages::modesHeldElsewhere(interfaceName, other.asked, asked);
            return plan;
        }
    }
    record->asked = asked;
    if (claim->isHeld()) {
        record->changed = claim->record().changed;
        record->before = claim->record().before;
    } else {
        record->changed = 0;
        record->before = modesOfLink(link);
        for (const ModeRecord &other : others) {
            if (other.trusted) {
                record->changed = other.changed;
                record->before = other.before;
                break;
            }
        }
    }
    return planControllerModes(asked, link, abilities(asked, *record), interfaceName);
}

LinkAbilities ControllerLink::abilities(quint32 asked, const ModeRecord &record)
{
    LinkAbilities abilities;
    // The controller's own delay, if it had one before the first holder changed it.
    abilities.restartMs = record.before.restartMs.value_or(0) != 0 ? *record.before.restartMs : defaultRestartMs;
    if (needsRestartAbility(asked, current) && !canRestart) {
        const int error = route->probeRestart(ifindex, current.up);
        if (error == 0 || error == EOPNOTSUPP)
            canRestart = error == 0;
    }
    abilities.canRestart = canRestart;
    return abilities;
}

void ControllerLink::start()
{
    device.serveController(true);
    subscribe();
    LinkInfo link;
    if (route->queryLink(ifindex, &link) == 0 && link.isCanController())
        take(link);
}

// Subscribed before the link is read again: a change after that read is announced.
void ControllerLink::subscribe()
{
    subscription.reset(new LinkSubscription(ifindex, [this](const LinkInfo &link) {
        if (link.isCanController())
            take(link);
    }));
}

// The thread's link monitor serves the subscriptions of its thread alone: a device moved to
// another thread lets go of it before the move (this is the last event on the old thread) and
// subscribes on the new one, where it reads the link again for the changes it missed.
bool ControllerLink::event(QEvent *event)
{
    if (event->type() == QEvent::ThreadChange && subscription) {
        subscription.reset();
        QMetaObject::invokeMethod(
                this,
                [this] {
                    subscribe();
                    LinkInfo link;
                    if (route->queryLink(ifindex, &link) == 0 && link.isCanController())
                        take(link);
                    route->close();
                },
                Qt::QueuedConnection);
    }
    return QObject::event(event);
}

void ControllerLink::stop()
{
    subscription.reset();
    claim.reset();
    route->close();
    device.serveController(false);
    for (int key : std::as_const(filledInKeys))
        device.storeParameter(key, QVariant());
    filledInKeys.clear();
    counters.clear();
}

void ControllerLink::keySet(int key, const QVariant &value)
{
    filledInKeys.removeOne(key);
    // An unset key of a connected device reads the controller's value.
    if (!value.isValid() && ownsKey(key))
        take(current);
}

void ControllerLink::idle()
{
    route->close();
}

void ControllerLink::take(const LinkInfo &link)
{
    // Taken down by another program: what the controller held is gone. The announcements of the
    // device's own down and up (which it has told already) come after them: a link that is up
    // again by now is asked for first.
    const bool wentDown = current.up && !link.up;
    current = link;
    LinkInfo now;
    if (wentDown && route->queryLink(ifindex, &now) == 0) {
        route->close();
        if (!now.up)
            device.linkWentDown();
    }
    // The rates of the controller for the keys that the application left unset, a data rate
    // only in CAN FD mode; they are the kernel's, removed again at stop, never pushed into a
    // later connect.
    const bool fdMode = link.can.controlModes() & CAN_CTRLMODE_FD;
    fillIn(QCanBusDevice::BitRateKey, link.can.bitRate ? numberValue(*link.can.bitRate) : QVariant());
    fillIn(QCanBusDevice::DataBitRateKey,
           fdMode && link.can.dataBitRate ? numberValue(*link.can.dataBitRate) : QVariant());
    // An int, as applications give the mask.
    fillIn(SocketCan::ControllerModesKey, int(linkModes(link.can)));
    fillIn(SocketCan::SamplePointKey.number(), link.can.samplePoint ? numberValue(*link.can.samplePoint) : QVariant());
    fillIn(SocketCan::DataSamplePointKey.number(),
           fdMode && link.can.dataSamplePoint ? numberValue(*link.can.dataSamplePoint) : QVariant());
    if (link.errorCounters)
        counters.reported(link.errorCounters->txerr, link.errorCounters->rxerr);
    checkHeldModes(link);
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

// The modes this device holds, changed by a program that holds none (ip, say): the device is
// told once, when the link is up again after the change. A link that is down, or comes up, in
// the middle of a change shows the modes of before, as the announcements of the device's own
// changes do that arrive after it: the kernel is asked again before anything is said.
void ControllerLink::checkHeldModes(const LinkInfo &link)
{
    if (!claim || !claim->isHeld() || !link.up)
        return;
    const quint32 asked = claim->record().asked;
    if (linkModes(link.can) == asked) {
        heldModesLost = false;
        return;
    }
    LinkInfo now;
    if (heldModesLost || route->queryLink(ifindex, &now) != 0)
        return;
    route->close();
    current = now;
    if (!now.up || linkModes(now.can) == asked)
        return;
    heldModesLost = true;
    device.reportError(Messages::heldModesChanged(interfaceName, asked, linkModes(now.can)),
                       QCanBusDevice::ConfigurationError);
}

bool ControllerLink::oneShot() const
{
    return current.can.controlModes() & CAN_CTRLMODE_ONE_SHOT;
}

QString ControllerLink::sendRefusal() const
{
    // Linux drops a frame sent by a controller in listen-only mode, and counts it in
    // tx_dropped: the write would succeed for a frame that never goes out.
    if (current.can.controlModes() & CAN_CTRLMODE_LISTENONLY)
        return Messages::listenOnly(interfaceName);
    // A device that asked for silence sends nothing, also where another program turned it off.
    if (claim && claim->isHeld() && (claim->record().asked & SocketCan::ListenOnlyMode))
        return Messages::listenOnlyLost(interfaceName);
    return QString();
}

// The kernel takes some changes (bit timing, control mode) only while the link is down, and
// slcan leaves bus-off only that way. The link is up again afterwards, also after a change that
// the kernel refused: only a link that cannot be brought up again stays down, and that is what
// is reported then. Taking the link down freed the frames in its queue and left ENETDOWN pending
// on the device's socket, which is this change's doing and not the next write's error; frames
// that wait in the device go out once the link is up.
bool ControllerLink::change(const CanParameters &parameters, QStringList *errors)
{
    // The termination alone is switched while the link is up: nothing else is touched.
    if (parameters.needsLinkDown())
        return cycle(parameters, errors);
    const int error = route->changeLink(ifindex, parameters);
    if (error != 0)
        *errors << qt_error_string(error);
    return error == 0;
}

bool ControllerLink::cycle(const CanParameters &parameters, QStringList *errors)
{
    int upError = 0;
    const int error = route->changeLinkWhileDown(ifindex, parameters, &upError);
    device.clearSocketError();
    device.linkWentDown();
    if (upError != 0) {
        *errors << Messages::linkStaysDown(interfaceName, qt_error_string(upError));
        return false;
    }
    if (error != 0)
        *errors << qt_error_string(error);
    return error == 0;
}

QCanBusDevice::CanBusStatus ControllerLink::busStatus()
{
    LinkInfo link;
    if (route->queryLink(ifindex, &link) != 0)
        return QCanBusDevice::CanBusStatus::Unknown;
    if (link.errorCounters)
        counters.reported(link.errorCounters->txerr, link.errorCounters->rxerr);
    if (!link.canState)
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

void ControllerLink::errorCountersSeen(quint32 transmit, quint32 receive)
{
    counters.reported(transmit, receive);
}

void ControllerLink::restart()
{
    QStringList errors;
    int error = route->restartLink(ifindex);
    if (error == EOPNOTSUPP) {
        // A driver without a restart (slcan) leaves bus-off by going down and up again. As the
        // kernel's own restart, that is done only from bus-off: in any other state the
        // controller is working, and going down would drop the frames in its queue.
        LinkInfo link;
        error = route->queryLink(ifindex, &link);
        if (error == 0 && link.canState != quint32(CAN_STATE_BUS_OFF))
            error = EBUSY;
        if (error == 0)
            cycle(CanParameters(), &errors);
    }
    if (error != 0)
        errors << qt_error_string(error);
    for (const QString &text : std::as_const(errors))
        device.reportError(text, QCanBusDevice::ConfigurationError);
}
