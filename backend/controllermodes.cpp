// SPDX-License-Identifier: MIT
// The modes of a CAN controller through SocketCan::ControllerModesKey: a mask of
// SocketCan::ControllerMode bits, the application's whole request. Three are the kernel's
// control modes (IFLA_CAN_CTRLMODE), the bus termination is IFLA_CAN_TERMINATION and the
// automatic restart IFLA_CAN_RESTART_MS; all of them go with the bit rates in one change of
// the link.

#include "integervalue.h"
#include "linknetlink.h"
#include "socketcanbackend.h"
#include "socketcanlogging.h"

#include <socketcan/socketcankeys.h>

#include <linux/can/netlink.h>

#include <cerrno>

namespace {

// The delay of an automatic restart that the device turns on, where the controller has
// none of its own: the kernel restarts a controller that is bus-off after this long.
constexpr quint32 defaultRestartMs = 100;

struct ModeName
{
    unsigned mode;
    quint32 controlMode; // its CAN_CTRLMODE_* flag, 0 for those that are not control modes
    const char *name;
};

const ModeName modeNames[] = {
    { SocketCan::ListenOnlyMode, CAN_CTRLMODE_LISTENONLY, QT_TRANSLATE_NOOP("SocketCanBackend", "listen-only mode") },
    { SocketCan::LoopbackMode, CAN_CTRLMODE_LOOPBACK, QT_TRANSLATE_NOOP("SocketCanBackend", "loopback mode") },
    { SocketCan::OneShotMode, CAN_CTRLMODE_ONE_SHOT, QT_TRANSLATE_NOOP("SocketCanBackend", "one-shot mode") },
    { SocketCan::TerminationMode, 0, QT_TRANSLATE_NOOP("SocketCanBackend", "bus termination") },
    { SocketCan::AutoRestartMode, 0, QT_TRANSLATE_NOOP("SocketCanBackend", "automatic restart from bus-off") },
};

// The mask as applications give it, as the other integer keys take it: an integer, a
// double that holds one (JSON), or decimal or 0x text (a settings file). False for anything
// else, a bool included, and for bits above the modes.
bool modesMask(const QVariant &value, quint32 *mask)
{
    // Text of at most eight digits, blanks around it dropped.
    qint64 number = 0;
    if (!integerValue(value, 0, SocketCan::AllControllerModes, DecimalText | HexText | BlanksAroundText, &number, 8))
        return false;
    *mask = quint32(number);
    return true;
}

// The modes the controller is in, as the mask.
quint32 modesOf(const LinkInfo &link)
{
    quint32 modes = 0;
    for (const ModeName &mode : modeNames) {
        if (mode.controlMode != 0 && (link.controlMode & mode.controlMode))
            modes |= mode.mode;
    }
    if (link.termination != 0)
        modes |= SocketCan::TerminationMode;
    if (link.restartMs != 0)
        modes |= SocketCan::AutoRestartMode;
    return modes;
}

// The termination the controller offers for "on": its first value other than 0 (off).
quint16 terminationOn(const LinkInfo &link)
{
    for (quint16 value : link.terminationValues) {
        if (value != 0)
            return value;
    }
    return 0;
}

QString modesText(const QVariant &value)
{
    const QString shown = value.toString();
    return SocketCanBackend::tr("Cannot set controller modes: %1 is not a mask of controller modes.")
            .arg(shown.isEmpty() ? QString::fromLatin1(value.typeName()) : shown);
}

QString unsupportedText(const ModeName &mode, const QString &interfaceName)
{
    return SocketCanBackend::tr("Cannot set controller modes: %1 does not support %2.")
            .arg(interfaceName, SocketCanBackend::tr(mode.name));
}

} // namespace

bool SocketCanBackend::checkControllerModes(SocketCanQt::ConfigurationKey key, const QVariant &value)
{
    quint32 mask = 0;
    // An invalid value is the framework's way to remove a key.
    if (key != SocketCan::ControllerModesKey || !value.isValid() || modesMask(value, &mask))
        return true;
    setError(modesText(value), QCanBusDevice::ConfigurationError);
    return false;
}

// A link that is no CAN controller (vcan) has no modes: none asked is what it has.
bool SocketCanBackend::refuseControllerModes(const QVariant &value)
{
    quint32 asked = 0;
    if (!value.isValid() || (modesMask(value, &asked) && asked == 0))
        return true;
    for (const ModeName &mode : modeNames) {
        if (asked & mode.mode) {
            setError(unsupportedText(mode, interfaceName), QCanBusDevice::ConfigurationError);
            return false;
        }
    }
    setError(modesText(value), QCanBusDevice::ConfigurationError);
    return false;
}

// The change that brings the controller's modes to the mask: only the modes that differ.
// A mode asked on that the controller does not have is refused before anything is sent;
// asked off, it is off already.
bool SocketCanBackend::planControllerModes(const QVariant &value, const LinkInfo &link, LinkChange *change)
{
    quint32 asked = 0;
    if (!value.isValid())
        return true;
    if (!modesMask(value, &asked)) {
        setError(modesText(value), QCanBusDevice::ConfigurationError);
        return false;
    }
    const quint32 current = modesOf(link);
    const quint32 differing = asked ^ current;
    if (differing == 0)
        return true;

    for (const ModeName &mode : modeNames) {
        if (!(differing & asked & mode.mode))
            continue;
        bool supported = true;
        if (mode.controlMode != 0) {
            // A kernel that does not report them refuses the change itself.
            supported = !link.supportedKnown || (link.supportedControlModes & mode.controlMode);
        } else if (mode.mode == SocketCan::TerminationMode) {
            supported = terminationOn(link) != 0;
        } else {
            // The kernel keeps a restart delay for any controller, and at bus-off calls the
            // driver's restart, which slcan and gs_usb do not have. Asked for a restart, such
            // a driver says so; any other controller restarts or is busy (not bus-off).
            const int error = restartLink(interfaceIndex);
            if (error != 0 && error != EBUSY && error != EOPNOTSUPP) {
                setError(qt_error_string(error), QCanBusDevice::ConfigurationError);
                return false;
            }
            supported = error != EOPNOTSUPP;
        }
        if (!supported) {
            setError(unsupportedText(mode, interfaceName), QCanBusDevice::ConfigurationError);
            return false;
        }
    }

    if (savedModes.changed == 0) {
        savedModes.controlMode = link.controlMode;
        savedModes.termination = link.termination;
        savedModes.restartMs = link.restartMs;
    }
    savedModes.changed |= differing;

    quint32 controlMask = 0;
    quint32 controlFlags = 0;
    for (const ModeName &mode : modeNames) {
        if (mode.controlMode == 0 || !(differing & mode.mode))
            continue;
        controlMask |= mode.controlMode;
        if (asked & mode.mode)
            controlFlags |= mode.controlMode;
    }
    change->setControlMode(controlMask, controlFlags);
    if (differing & SocketCan::TerminationMode) {
        change->setTermination = true;
        change->termination = (asked & SocketCan::TerminationMode) ? terminationOn(link) : 0;
    }
    if (differing & SocketCan::AutoRestartMode) {
        change->setRestartMs = true;
        change->restartMs = !(asked & SocketCan::AutoRestartMode) ? 0
                : savedModes.restartMs != 0                       ? savedModes.restartMs
                                                                  : defaultRestartMs;
    }
    return true;
}

void SocketCanBackend::takeLinkState(const LinkInfo &link)
{
    listenOnly = link.controlMode & CAN_CTRLMODE_LISTENONLY;
    const SocketCanQt::ConfigurationKey key = SocketCan::ControllerModesKey;
    const bool filledIn = filledInKeys.contains(key);
    if (!filledIn && configurationParameter(key).isValid())
        return;
    // An int, as applications give the mask.
    QCanBusDevice::setConfigurationParameter(key, int(modesOf(link)));
    if (!filledIn)
        filledInKeys.append(key);
}

// The modes this device changed, as they were before: the next application on the bus
// must not find the controller silent. Reported as a warning, since the device is going.
void SocketCanBackend::putBackControllerModes()
{
    const SavedModes saved = savedModes;
    savedModes = SavedModes();
    if (saved.changed == 0 || interfaceIndex == 0)
        return;
    LinkInfo link;
    int error = queryLink(interfaceIndex, &link);
    // An interface that went away has nothing to put back.
    if (error == ENODEV)
        return;
    LinkChange change;
    if (error == 0) {
        LinkInfo before = link;
        before.controlMode = saved.controlMode;
        before.termination = saved.termination;
        before.restartMs = saved.restartMs;
        const quint32 differing = (modesOf(before) ^ modesOf(link)) & saved.changed;
        quint32 controlMask = 0;
        for (const ModeName &mode : modeNames) {
            if (mode.controlMode != 0 && (differing & mode.mode))
                controlMask |= mode.controlMode;
        }
        change.setControlMode(controlMask, saved.controlMode);
        if (differing & SocketCan::TerminationMode) {
            change.setTermination = true;
            change.termination = saved.termination;
        }
        if (differing & SocketCan::AutoRestartMode) {
            change.setRestartMs = true;
            change.restartMs = saved.restartMs;
        }
        if (change.isEmpty())
            return;
        const bool down = change.needsLinkDown() && link.up;
        if (down)
            error = setLinkUp(interfaceIndex, false);
        if (error == 0) {
            QByteArray answer;
            error = exchangeWithKernel(linkChangeRequest(interfaceIndex, change), &answer);
            const int upError = down ? setLinkUp(interfaceIndex, true) : 0;
            if (error == 0)
                error = upError;
        }
    }
    if (error != 0) {
        const QString reason = qt_error_string(error);
        qCWarning(socketCanCategory, "Cannot put the controller modes of %ls back: %ls.",
                  qUtf16Printable(interfaceName), qUtf16Printable(reason));
    }
}

QString SocketCanBackend::listenOnlyText() const
{
    return tr("Cannot write the frame: %1 is in listen-only mode.").arg(interfaceName);
}
