// SPDX-License-Identifier: MIT
#include "messages.h"

#include <socketcan/socketcankeys.h>

#include <QtCore/qcoreapplication.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qvariant.h>

namespace {

// Builds the user-visible texts by filling the numbered placeholders of a literal, and returns
// each as a QString. A literal goes through one of two lookup helpers, which differ only in the
// translation context, and arguments take its markers from the lowest number up. Raw settings,
// sample points and mode bits are first turned into words by small local helpers. Where a text
// differs by bus phase or by count, whole sentences are chosen rather than pieced together, so a
// translation can order its words freely. The functions keep no state and need no order of calls.
QString translated(const char *text)
{
    return QCoreApplication::translate("SocketCanBackend", text);
}

// Translations are found by context and source text together, so a text passed here finds the
// framework's translation only while it matches the framework's wording character for character.
QString frameworkTranslated(const char *text)
{
    return QCoreApplication::translate("QCanBusDevice", text);
}

// A value as text, or its type's name where it has none (a list, a map).
QString shown(const QVariant &value)
{
    // An empty string also ends up as its type's name, so the sentence around it never has a gap
    // there: a list reads "QVariantList", an empty text "QString".
    const QString text = value.toString();
    return text.isEmpty() ? QString::fromLatin1(value.typeName()) : text;
}

} // namespace

namespace Messages {

QString invalidFrame()
{
    return translated("Cannot write invalid QCanBusFrame");
}

QString canFdNotEnabled()
{
    return translated("Cannot write CAN FD frame because CAN FD option is not enabled.");
}

QString filterFrameType(int type)
{
    return translated("Cannot set filter for frame type: %1").arg(type);
}

QString filterIdentifier(quint32 id)
{
    // The identifier is printed in decimal: 0x20000000, the first value that needs more than 29
    // bits, reads 536870912.
    return translated("FrameId %1 larger than 29 bit.").arg(id);
}

QString noSuchConfiguration(int key)
{
    return translated("SocketCanBackend: No such configuration as %1 in SocketCanBackend").arg(key);
}

QString incompleteFrame()
{
    return translated("ERROR SocketCanBackend: incomplete CAN frame");
}

QString invalidFrameLength()
{
    return translated("ERROR SocketCanBackend: invalid CAN frame length");
}

QString recursiveWait()
{
    return frameworkTranslated("QCanBusDevice::waitForFramesWritten() must not be called recursively.");
}

QString waitTimeout(int msecs)
{
    return frameworkTranslated("Timeout (%1 ms) during wait for frames written.").arg(msecs);
}

QString noControllerReset()
{
    return frameworkTranslated("This CAN bus plugin does not support hardware controller reset.");
}

QString errorMaskValue(const QVariant &value)
{
    return translated("Cannot set error filter: %1 is not a mask of error classes.").arg(shown(value));
}

QString bitRateValue(const QVariant &value)
{
    return translated("Cannot set bit rate %1: a bit rate is a positive integer, in bits per second.")
            .arg(value.toString());
}

QString rateNotWithinTolerance(bool dataPhase, quint32 asked, const QString &interface, quint32 running)
{
    // A running rate of 0 means that there is no rate to report, so this variant leaves out the
    // closing parenthesis instead of printing "it would run at 0".
    if (running == 0) {
        return (dataPhase ? translated("Cannot set data bit rate %1: the controller of %2 cannot run within 5% of it.")
                          : translated("Cannot set bit rate %1: the controller of %2 cannot run within 5% of it."))
                .arg(asked)
                .arg(interface);
    }
    // Each arg() fills the lowest marker left, so the calls must follow the numbering: 500000,
    // can0 and 470588 become %1, %2 and %3. The "5%" in the text is not a marker, because no digit
    // follows its percent sign.
    return (dataPhase ? translated("Cannot set data bit rate %1: the controller of %2 cannot run within 5% of it "
                                   "(it would run at %3).")
                      : translated("Cannot set bit rate %1: the controller of %2 cannot run within 5% of it (it "
                                   "would run at %3)."))
            .arg(asked)
            .arg(interface)
            .arg(running);
}

namespace {

// A sample point in tenths of a percent as a percentage: "87.5%".
QString percent(quint32 tenths)
{
    // Integer division and remainder keep the one decimal exact: 875 gives 87 and 5, so "87.5%",
    // and 800 gives "80.0%". The last percent sign has no digit after it and stays as it is.
    return QStringLiteral("%1.%2%").arg(tenths / 10).arg(tenths % 10);
}

} // namespace

QString samplePointValue(bool dataPhase, const QVariant &value)
{
    // The value is printed as it was given, not through percent(), since it may not be a number at
    // all.
    return (dataPhase ? translated("Cannot set data sample point %1: a sample point is in tenths of a percent, 1 to "
                                   "999 (875 for 87.5%), or a fraction between 0 and 1 (0.875).")
                      : translated("Cannot set sample point %1: a sample point is in tenths of a percent, 1 to 999 "
                                   "(875 for 87.5%), or a fraction between 0 and 1 (0.875)."))
            .arg(shown(value));
}

QString samplePointNotWithinTolerance(bool dataPhase, quint32 asked, const QString &interface, quint32 bitRate,
                                      quint32 running)
{
    if (running == 0) {
        return (dataPhase ? translated("Cannot set data sample point %1: the controller of %2 cannot sample within 5% "
                                       "of it at %3 bit/s.")
                          : translated("Cannot set sample point %1: the controller of %2 cannot sample within 5% of it "
                                       "at %3 bit/s."))
                .arg(percent(asked), interface)
                .arg(bitRate);
    }
    // The two-argument arg() fills %1 and %2 in one pass; the calls after it take %3 and %4. For
    // 875 asked on can0 at 500000 bit/s with 800 running, the four are "87.5%", "can0", "500000"
    // and "80.0%".
    return (dataPhase ? translated("Cannot set data sample point %1: the controller of %2 cannot sample within 5% of "
                                   "it at %3 bit/s (it would sample at %4).")
                      : translated("Cannot set sample point %1: the controller of %2 cannot sample within 5% of it at "
                                   "%3 bit/s (it would sample at %4)."))
            .arg(percent(asked), interface)
            .arg(bitRate)
            .arg(percent(running));
}

QString samplePointWithFixedRates(bool dataPhase, quint32 asked, const QString &interface)
{
    return (dataPhase ? translated("Cannot set data sample point %1: the driver of %2 takes its bit rates from a fixed "
                                   "list, without a sample point.")
                      : translated("Cannot set sample point %1: the driver of %2 takes its bit rates from a fixed list, "
                                   "without a sample point."))
            .arg(percent(asked), interface);
}

QString errorCountersReadOnly()
{
    return translated("Cannot set the error counters: they are read-only, the controller's as the kernel reports them.");
}

QString modesValue(const QVariant &value)
{
    return translated("Cannot set controller modes: %1 is not a mask of controller modes.").arg(shown(value));
}

namespace {

// The name of one of the ControllerMode bits.
QString modeName(unsigned mode)
{
    // Compares for equality, so mode must be exactly one bit: a combination of bits, or a bit not
    // listed, falls through to the restart text. QT_TRANSLATE_NOOP returns the literal unchanged
    // and only marks it for the extraction of translatable texts.
    const char *name = mode == SocketCan::ListenOnlyMode ? QT_TRANSLATE_NOOP("SocketCanBackend", "listen-only mode")
            : mode == SocketCan::LoopbackMode            ? QT_TRANSLATE_NOOP("SocketCanBackend", "loopback mode")
            : mode == SocketCan::OneShotMode             ? QT_TRANSLATE_NOOP("SocketCanBackend", "one-shot mode")
            : mode == SocketCan::TerminationMode         ? QT_TRANSLATE_NOOP("SocketCanBackend", "bus termination")
                                                         : QT_TRANSLATE_NOOP("SocketCanBackend", "automatic restart from bus-off");
    // The extraction tool cannot see through a variable, so without the marks above these names
    // would be missing from the translation files.
    return translated(name);
}

} // namespace

QString modeUnsupported(const QString &interface, unsigned mode)
{
    return translated("Cannot set controller modes: %1 does not support %2.").arg(interface, modeName(mode));
}

QString listenOnly(const QString &interface)
{
    return translated("Cannot write the frame: %1 is in listen-only mode.").arg(interface);
}

QString listenOnlyLost(const QString &interface)
{
    // Differs from listenOnly() in that the interface has left the mode by now: the write is
    // refused because of what this device holds, not because of the controller's present state.
    return translated("Cannot write the frame: this device holds %1 in listen-only mode, which another program "
                      "turned off.")
            .arg(interface);
}

QString modesBusy(const QString &interface)
{
    return translated("Cannot set controller modes: another device is changing the modes of %1.").arg(interface);
}

QString modesHeldElsewhere(const QString &interface, quint32 held, quint32 asked)
{
    QStringList modes;
    // Walks the bits from the lowest up and names only those in which the masks differ, with the
    // state the other device holds. With held 5 and asked 6, bit 1 is "on", bit 2 is "off", and
    // bit 4, set in both, is left out. Equal masks leave the list empty, and the sentence then
    // names no mode.
    for (unsigned mode = 1; mode <= SocketCan::AllControllerModes; mode <<= 1) {
        if ((held ^ asked) & mode)
            modes << ((held & mode) ? translated("%1 on") : translated("%1 off")).arg(modeName(mode));
    }
    return translated("Cannot set controller modes: another device holds %1 with %2.")
            .arg(interface, modes.join(translated(" and ")));
}

QString heldModesChanged(const QString &interface, quint32 held, quint32 now)
{
    // The present mask comes first in the sentence, so now is filled in before held, against the
    // order of the parameters. Base 16 adds no prefix, which is why the text has its own 0x: held
    // 16 and now 17 read "0x11 where this device holds 0x10".
    return translated("The controller modes of %1 were changed by another program: 0x%2 where this device holds 0x%3.")
            .arg(interface)
            .arg(now, 0, 16)
            .arg(held, 0, 16);
}

QString tooManyWaiting(int count)
{
    return translated("Cannot write the frame: %1 frames are already waiting to be written.").arg(count);
}

QString framesLost(quint64 count)
{
    return translated("%1 frames were lost: the receive buffer was full.").arg(count);
}

QString framesNotSent(int count, const QString &reason)
{
    // The reason is a clause without a period, as busOff() returns, and the sentence adds the
    // period: "3 frames were not sent: can0 is bus-off." It goes in last, so no later arg()
    // searches it for markers.
    return (count == 1 ? translated("%1 frame was not sent: %2.") : translated("%1 frames were not sent: %2."))
            .arg(count)
            .arg(reason);
}

QString busOff(const QString &interface)
{
    // Without a period, like the next few texts, so that it can stand as the reason in
    // framesNotSent().
    return translated("%1 is bus-off").arg(interface);
}

QString wentDown(const QString &interface)
{
    return translated("%1 went down").arg(interface);
}

QString gone(const QString &interface)
{
    return translated("%1 is gone").arg(interface);
}

QString notAcknowledged()
{
    // The wording fits a single frame; noAcknowledgement() has a plural form as well.
    return translated("no node acknowledged it");
}

QString noAcknowledgement(int count, int msecs)
{
    // The count only picks "it" or "them" and is not printed, so it must be the count given to the
    // sentence around it: with 3 and 500, "no node acknowledged them within 500 ms".
    return (count == 1 ? translated("no node acknowledged it within %1 ms") : translated("no node acknowledged them within %1 ms"))
            .arg(msecs);
}

QString framesNotConfirmed(int count)
{
    // Speaks of lost confirmations only: the frames themselves may well have been sent, unlike
    // those that framesNotSent() reports.
    return (count == 1 ? translated("%1 frame was not confirmed: its confirmation was lost, the receive buffer was full.")
                       : translated("%1 frames were not confirmed: their confirmations were lost, the receive buffer was "
                                    "full."))
            .arg(count);
}

QString noEcho(const QString &interface)
{
    // For a driver without IFF_ECHO the kernel loops a frame back by itself, without waiting for
    // the controller, so that copy would not prove a transmission.
    return translated("Cannot confirm transmissions on %1: its driver does not hand sent frames back (no IFF_ECHO).")
            .arg(interface);
}

QString confirmationWithoutLoopback(const QString &interface)
{
    return translated("Cannot confirm transmissions on %1 with LoopbackKey false: the kernel hands back only the "
                      "frames it loops back.")
            .arg(interface);
}

QString receiveBufferValue(const QVariant &value)
{
    return translated("Cannot set a receive buffer of %1: a receive buffer is a positive number of bytes.")
            .arg(value.toString());
}

QString receiveBufferLimit(int size, qint64 limit)
{
    // The limit must arrive already doubled, since nothing is multiplied here: a net.core.rmem_max
    // of 212992 has to be passed as 425984. The doubled value can exceed the range of int, hence
    // the wider type.
    return translated("Cannot set a receive buffer of %1 bytes: without CAP_NET_ADMIN the limit is %2 bytes, "
                      "twice net.core.rmem_max, which raises it.")
            .arg(size)
            .arg(limit);
}

QString noHardwareStamps(const QString &interface)
{
    return translated("Cannot take reception times from the controller's clock: %1 has no hardware time stamps.")
            .arg(interface);
}

QString linkStaysDown(const QString &interface, const QString &reason)
{
    // Both texts go in with one call, so nothing in the interface's name can be taken for the
    // marker of the reason.
    return translated("%1 is down: it was taken down and cannot be brought up again: %2.").arg(interface, reason);
}

} // namespace Messages
