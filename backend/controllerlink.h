// SPDX-License-Identifier: MIT
#ifndef CONTROLLERLINK_H
#define CONTROLLERLINK_H

#include "linknetlink.h"
#include "linkplanning.h"

#include <QtCore/qobject.h>
#include <QtCore/qpair.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <memory>

class DeviceContext;
class LinkSubscription;

// The link of a CAN controller (an interface of the kind "can") while a device is connected to
// it: its bit rates and modes, applied and read back, the modes the device changed and their
// put-back, its bus status and restart. Made at connect for such a link alone, gone at close.
// The link as last read is kept current from the kernel's announcements of its changes.
class ControllerLink : public QObject
{
public:
    using Setting = QPair<int, QVariant>;

    // link: the link as just read, by socket (kept for every later request).
    ControllerLink(DeviceContext &device, const QString &interfaceName, std::unique_ptr<RouteSocket> socket,
                   const LinkInfo &link, QObject *parent);
    ~ControllerLink() override;

    // The configuration keys that are the link's.
    static bool ownsKey(int key);

    // Applies the settings in one change, one down and up: each is planned against what the
    // controller has, and only what differs is sent. A refused setting is reported and left
    // out; a change the kernel refuses fails every setting in it. False when any failed (into
    // failed), or when the link was deleted meanwhile (a handler closed the device).
    bool apply(const QVector<Setting> &settings, QVector<int> *failed);
    // Once the socket is bound: follows the link's changes, fills in the keys the application
    // left unset, and serves the bus status and reset.
    void start();
    // At close: puts the modes the device changed back, and removes the keys it filled in.
    void stop();
    // The application set the key itself: it is no longer the controller's to fill in.
    void keySet(int key);
    // A run of requests is over: the socket they went through is closed until the next.
    void idle();

    QString sendRefusal() const;
    QCanBusDevice::CanBusStatus busStatus();
    void restart();

private:
    // What the device takes of the link as it is now: its listen-only mode, and the keys it
    // fills in.
    void take(const LinkInfo &link);
    void fillIn(int key, const QVariant &value);
    // Sends the change, down and up where the kernel needs the link down. False with the
    // error reported.
    bool change(const CanParameters &parameters);
    // Down, the change (if any), up; the device's socket loses the error that leaves.
    bool cycle(const CanParameters &parameters);
    // Takes the link down, sends the change (if any), brings it up again: the errno of the
    // change, and of the up in upError. A link that was down stays down when bringUp is false.
    int changeWhileDown(const CanParameters &parameters, bool bringUp, int *upError);
    bool reportErrno(int error);
    LinkAbilities abilities(quint32 asked);
    // The modes that a change turned, from the link before and after it (null: not read back):
    // saved for the put-back.
    void recordChangedModes(quint32 planned, const LinkInfo &before, const LinkInfo *after, bool changed);
    void putBackModes();

    DeviceContext &device;
    const QString interfaceName;
    const int ifindex;
    std::unique_ptr<RouteSocket> route;
    LinkInfo current;
    std::unique_ptr<LinkSubscription> subscription;
    // The keys that hold the controller's own rates and modes, filled in at start and kept
    // current from the announcements of the link's changes.
    QVector<int> filledInKeys;
    std::optional<bool> canRestart;
    // The controller's modes before this device first changed them, and which of them it
    // changed (ControllerMode bits): put back at stop.
    CanParameters savedModes;
    quint32 changedModes = 0;
};

#endif
