// SPDX-License-Identifier: MIT
#ifndef LINKPLANNING_H
#define LINKPLANNING_H

#include "linknetlink.h"

#include <QtCore/qstring.h>

#include <optional>

QT_BEGIN_NAMESPACE
class QVariant;
QT_END_NAMESPACE

// What a change of a CAN controller's link must send, computed from what the application asks
// and the link as the kernel last reported it. Nothing here talks to the kernel or keeps state.

// A bit rate as applications give it: an integer, a double that holds one (JSON), or its
// decimal digits (a settings file); in bits per second, positive and within the 32 bits in
// which the kernel holds it. Empty for anything else.
std::optional<quint32> bitRateOf(const QVariant &value);
// The controller modes as applications give them, as the other integer keys take their
// numbers: an integer, a double that holds one, or decimal or 0x text of at most eight digits,
// blanks around it dropped. Empty for anything else, a bool included, and for bits above the
// modes.
std::optional<quint32> modesOf(const QVariant &value);
// A sample point as applications give it, in tenths of a percent: an integer from 1 to 999 in
// the forms of a bit rate (875 for 87.5 %), or a double strictly between 0 and 1 (0.875), rounded
// to the nearest tenth of a percent. Empty for anything else, a bool included.
std::optional<quint32> samplePointOf(const QVariant &value);

// The modes the controller is in, as a mask of SocketCan::ControllerMode bits.
quint32 linkModes(const CanParameters &parameters);

// What the application set of a link: the keys it set itself, not those the device filled in
// from the controller.
struct LinkSettings
{
    std::optional<quint32> bitRate;
    std::optional<quint32> dataBitRate;
    // In tenths of a percent.
    std::optional<quint32> samplePoint;
    std::optional<quint32> dataSamplePoint;
};

// What a driver can do that the kernel does not report with the link: learnt beforehand.
struct LinkAbilities
{
    // Whether it restarts a controller from bus-off; empty when unknown (the kernel decides).
    std::optional<bool> canRestart;
    // The restart delay to turn on: the controller's own, or the device's default.
    quint32 restartMs = 0;
};

// A planned change: the parameters to send (none when the link has them already) and, for
// modes, the ControllerMode bits it turns; or why it is refused, before anything is sent.
struct LinkPlan
{
    CanParameters change;
    quint32 changedModes = 0;
    QString refusal;
    bool refused() const { return !refusal.isEmpty(); }
};

// As `ip link set DEV type can bitrate B` does, and for a data rate `bitrate B dbitrate D fd
// on` with the application's B or else the controller's own (the kernel takes the data phase
// only with both and the mode). A controller in CAN FD mode gets its bit rate with the data
// phase too, the application's D or else its own: the kernel brings it up only with a data rate
// at least its bit rate. The sample point the application set goes with the rate of its phase
// (`sample-point P`, `dsample-point P`); without one the kernel chooses it.
LinkPlan planBitRate(bool dataPhase, quint32 asked, const LinkSettings &settings, const LinkInfo &link,
                     const QString &interface);
// A sample point in tenths of a percent, with the rates as planBitRate() takes them: the
// application's, or else the controller's own. Refused before the link goes down where the
// kernel would not reach it, or would sample further from it than the tolerance of the rates
// allows (the kernel takes the nearest point of the controller's time quanta not beyond the one
// asked), and on a driver with a fixed list of rates, which takes no sample point.
LinkPlan planSamplePoint(bool dataPhase, quint32 asked, const LinkSettings &settings, const LinkInfo &link,
                         const QString &interface);
// The change that brings the controller to the modes asked: only the modes that differ. A mode
// asked on that the controller does not have is refused; asked off, it is off already.
LinkPlan planControllerModes(quint32 asked, const LinkInfo &link, const LinkAbilities &abilities,
                             const QString &interface);
// Whether the controller needs to be asked for its restart ability to plan these modes.
bool needsRestartAbility(quint32 asked, const LinkInfo &link);
// On a link that is no CAN controller (vcan): none asked is what it has, any mode is refused.
QString modesRefusalWithoutController(const QVariant &value, const QString &interface);

// After a change of the rates, what the kernel made of it: a controller whose timing the
// computation before the change does not know may still run, or sample, beyond the tolerance.
// Then the refusal, and the change that puts the timing of before back (its rates and the
// sample points it reported).
LinkPlan checkRatesTaken(const CanParameters &change, const LinkInfo &before, const LinkInfo &now,
                         const QString &interface);

// The change that puts the modes named in `modes` back to those of `saved`, from the link as it
// is now.
CanParameters modesPutBack(quint32 modes, const CanParameters &saved, const LinkInfo &now);

#endif
