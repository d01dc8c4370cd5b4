// SPDX-License-Identifier: MIT
#ifndef CONTROLLERLINK_H
#define CONTROLLERLINK_H

#include "errorcounters.h"
#include "linknetlink.h"
#include "linkplanning.h"

#include <QtCore/qobject.h>
#include <QtCore/qpair.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <memory>

class DeviceContext;
class LinkSubscription;
class ModeClaim;
struct ModeRecord;

// The link of a CAN controller (an interface of the kind "can") while a device is connected to
// it: its bit rates and modes, applied and read back, the modes the device holds and their
// put-back, its bus status and restart. Made at connect for such a link alone, gone at close.
// The link as last read is kept current from the kernel's announcements of its changes, on the
// thread the device lives on.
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
    // At close: lets go of the modes the device holds (put back where it held them last), and
    // removes the keys it filled in.
    void stop();
    // The application set the key itself: it is no longer the controller's to fill in; removed,
    // it is filled in again.
    void keySet(int key, const QVariant &value);
    // A run of requests is over: the socket they went through is closed until the next.
    void idle();

    QString sendRefusal() const;
    // The controller is in one-shot mode: a frame no node acknowledges is given up at once.
    bool oneShot() const;
    QCanBusDevice::CanBusStatus busStatus();
    void restart();
    // An error frame the socket received carried the controller's error counters.
    void errorCountersSeen(quint32 transmit, quint32 receive);

protected:
    bool event(QEvent *event) override;

private:
    void subscribe();
    // What the device takes of the link as it is now: the keys it fills in, and whether the
    // modes it holds are still there.
    void take(const LinkInfo &link);
    void fillIn(int key, const QVariant &value);
    void checkHeldModes(const LinkInfo &link);
    // Sends the change, down and up where the kernel needs the link down, and adds the errors'
    // texts to errors; false when there were any.
    bool change(const CanParameters &parameters, QStringList *errors);
    // Down, the change (if any), up; the device's socket loses the error that leaves.
    bool cycle(const CanParameters &parameters, QStringList *errors);
    LinkAbilities abilities(quint32 asked, const ModeRecord &record);
    // Plans the modes asked against the link and the modes other devices hold; the record to
    // hold goes into record.
    LinkPlan planModes(quint32 asked, const LinkInfo &link, ModeRecord *record);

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
    // The modes this device holds, while it holds any.
    std::unique_ptr<ModeClaim> claim;
    // The modes it holds were changed by another program, and the device was told.
    bool heldModesLost = false;
    ErrorCounters counters;
};

#endif
