// SPDX-License-Identifier: MIT
#ifndef MESSAGES_H
#define MESSAGES_H

#include <QtCore/qglobal.h>
#include <QtCore/qstring.h>

QT_BEGIN_NAMESPACE
class QVariant;
QT_END_NAMESPACE

// Every refusal and error text of the plugin, and its warnings. The texts pass through the
// translation function in the context "SocketCanBackend" (those of the framework's own wait
// and reset in "QCanBusDevice"). The plugin's own texts are sentences that end with a period, also
// where a system's text (qt_error_string, which has none) ends them.
namespace Messages {

// Texts as the framework's own SocketCAN plugin and QCanBusDevice have them, spelling and
// missing periods included: applications and analysers compare them. Never mend them.
QString invalidFrame();
QString canFdNotEnabled();
QString filterFrameType(int type);
QString filterIdentifier(quint32 id);
QString noSuchConfiguration(int key);
QString incompleteFrame();
QString invalidFrameLength();
QString recursiveWait();
QString waitTimeout(int msecs);
QString noControllerReset();
// The framework's warnings, as printf formats.
constexpr const char parameterNotApplied[] = "Cannot apply parameter: %d with value: %ls.";
constexpr const char filtersNotUnset[] = "Cannot unset socket filters.";
constexpr const char recursiveWaitWarning[] =
        "QCanBusDevice::waitForFramesWritten() must not be called recursively. Check that no slot "
        "containing waitForFramesReceived() is called in response to framesWritten(qint64) or "
        "errorOccurred(CanBusError) signals.";

// The plugin's own texts. A value that cannot be shown as text is named by its type.
QString errorMaskValue(const QVariant &value);
QString bitRateValue(const QVariant &value);
QString rateNotWithinTolerance(bool dataPhase, quint32 asked, const QString &interface, quint32 running);
// Sample points in tenths of a percent; running 0: the controller reaches none near it.
QString samplePointValue(bool dataPhase, const QVariant &value);
QString samplePointNotWithinTolerance(bool dataPhase, quint32 asked, const QString &interface, quint32 bitRate,
                                      quint32 running);
QString samplePointWithFixedRates(bool dataPhase, quint32 asked, const QString &interface);
QString errorCountersReadOnly();
QString modesValue(const QVariant &value);
// mode: one of the ControllerMode bits.
QString modeUnsupported(const QString &interface, unsigned mode);
QString listenOnly(const QString &interface);
QString listenOnlyLost(const QString &interface);
QString modesBusy(const QString &interface);
QString modesHeldElsewhere(const QString &interface, quint32 held, quint32 asked);
QString heldModesChanged(const QString &interface, quint32 held, quint32 now);
QString tooManyWaiting(int count);
QString framesLost(quint64 count);
// "3 frames were not sent: " and the reason.
QString framesNotSent(int count, const QString &reason);
QString busOff(const QString &interface);
QString wentDown(const QString &interface);
QString gone(const QString &interface);
QString notAcknowledged();
QString noAcknowledgement(int count, int msecs);
QString framesNotConfirmed(int count);
QString noEcho(const QString &interface);
QString confirmationWithoutLoopback(const QString &interface);
QString receiveBufferValue(const QVariant &value);
QString receiveBufferLimit(int size, qint64 limit);
QString noHardwareStamps(const QString &interface);
QString linkStaysDown(const QString &interface, const QString &reason);

// The plugin's warnings, as printf formats.
constexpr const char dropCountingUnavailable[] = "Cannot count the frames that the kernel drops: %ls.";
constexpr const char receiveBufferLimitUnreadable[] =
        "Cannot read net.core.rmem_max: the receive buffer stays at its default.";
constexpr const char receiveBufferNotEnlarged[] = "Cannot enlarge the receive buffer: %ls.";
constexpr const char linkChangesNotFollowed[] = "Cannot follow the changes of links: %ls.";
constexpr const char modesNotPutBack[] = "Cannot put the controller modes of %ls back: %ls.";
constexpr const char modesNotHeld[] = "Cannot hold the controller modes of %ls: %ls.";
constexpr const char waitingFramesDiscarded[] = "Discarded %lld frames that were waiting to be written.";

} // namespace Messages

#endif
