// SPDX-License-Identifier: MIT
#include "gsusbadapter.h"

#include "guestsettings.h"

#include <QtCore/qdeadlinetimer.h>
#include <QtCore/qfile.h>
#include <QtCore/qprocess.h>
#include <QtCore/qthread.h>

#include <unistd.h>

namespace {

// Probing the adapter takes 0.5 to 2.5 s under TCG: the driver's requests, then the netdevs.
const int probeTimeoutMs = 15000;

// Gives back an empty string for success and otherwise text to show; configure() takes emptiness
// as the signal to go on. Standard error is merged in, so that ip's own complaint is part of that
// text.
QString runIp(const QStringList &arguments)
{
    QProcess ip;
    ip.setProcessChannelMode(QProcess::MergedChannels);
    ip.start(QStringLiteral("ip"), arguments);
    // Also false when ip could not be started. Leaving here destroys the QProcess, which kills an
    // ip still running.
    if (!ip.waitForFinished(10000))
        return QStringLiteral("ip did not finish");
    if (ip.exitStatus() != QProcess::NormalExit || ip.exitCode() != 0)
        return QString::fromLocal8Bit(ip.readAll()).trimmed();
    return QString();
}

} // namespace

// Borrows the bytes of usbControl: the description must outlive this pointer and keep that array
// unmodified.
const char *const GsUsbAdapter::controlSocket = TestBus::guestDescription().usbControl.constData();

GsUsbAdapter::GsUsbAdapter() : m_socket(controlSocket, QStringLiteral("the USB adapter emulator"))
{
    m_error = m_socket.errorString();
}

// Tests only that the socket's path exists. A connection that fails still gives an object, so
// callers check isAvailable().
std::unique_ptr<GsUsbAdapter> GsUsbAdapter::ofGuest()
{
    if (::access(controlSocket, F_OK) != 0)
        return nullptr;
    return std::unique_ptr<GsUsbAdapter>(new GsUsbAdapter);
}

QStringList GsUsbAdapter::channels()
{
    return TestBus::usbAdapterChannels();
}

// The error text is replaced only on failure and never cleared, so errorString() means something
// only right after a call that failed.
bool GsUsbAdapter::request(const QByteArray &command, QByteArray *value, QList<QByteArray> *lines)
{
    if (m_socket.request(command, value, lines))
        return true;
    m_error = m_socket.errorString();
    return false;
}

bool GsUsbAdapter::send(int channel, const QByteArray &frame, bool overflow)
{
    return request("send " + QByteArray::number(channel) + ' ' + frame + (overflow ? " overflow" : ""));
}

// The receive count goes first here, while setCounters() puts the transmit count first:
// reportState(1, 'p', 0, 128) sends "state 1 p 0 128".
bool GsUsbAdapter::reportState(int channel, char state, int rxErrors, int txErrors)
{
    return request("state " + QByteArray::number(channel) + ' ' + state + ' ' + QByteArray::number(rxErrors)
                   + ' ' + QByteArray::number(txErrors));
}

// The same command word as reportState(), but without a letter it only asks. An answer that is not
// exactly one character counts as failure.
char GsUsbAdapter::state(int channel)
{
    QByteArray state;
    return request("state " + QByteArray::number(channel), &state) && state.size() == 1 ? state.at(0) : 0;
}

// The counter can itself stand at 0, so that result alone does not prove a failure.
quint32 GsUsbAdapter::clock()
{
    QByteArray value;
    return request("clock", &value) ? value.toUInt() : 0;
}

bool GsUsbAdapter::holdClock(quint32 counter)
{
    return request("clock " + QByteArray::number(counter));
}

bool GsUsbAdapter::runClock()
{
    return request("clock run");
}

GsUsbAdapter::ChannelMode GsUsbAdapter::mode(int channel)
{
    QByteArray value;
    ChannelMode mode;
    const QList<QByteArray> fields =
            request("mode " + QByteArray::number(channel), &value) ? value.split(' ') : QList<QByteArray>();
    // "0x108 0 3 1" gives flags 264 (one-shot and CAN FD), silenced 0, unacknowledged 3 and
    // termination on. Any other number of fields leaves the defaults, flags -1 among them.
    if (fields.size() == 4) {
        bool ok = false;
        mode.flags = fields.at(0).mid(2).toLongLong(&ok, 16);
        // A failed conversion yields 0, which would pass for a start without flags.
        if (!ok)
            mode.flags = -1;
        mode.silenced = fields.at(1).toLongLong();
        mode.unacknowledged = fields.at(2).toLongLong();
        mode.termination = fields.at(3) == "1";
    }
    return mode;
}

bool GsUsbAdapter::pause()
{
    return request("pause");
}

bool GsUsbAdapter::resume()
{
    return request("resume");
}

bool GsUsbAdapter::setAcknowledged(int channel, bool acknowledged, int retryUs)
{
    QByteArray command = "ack " + QByteArray::number(channel) + (acknowledged ? " on" : " off");
    // The emulator refuses an interval after "on", so retryUs is ignored there; left out after
    // "off", it means the emulator's default.
    if (!acknowledged && retryUs > 0)
        command += ' ' + QByteArray::number(retryUs);
    return request(command);
}

bool GsUsbAdapter::hold(int channel, bool priority)
{
    return request("hold " + QByteArray::number(channel) + " on" + (priority ? " priority" : ""));
}

// Frames held with priority still leave lowest identifier first: the emulator sends them before it
// returns to the order taken.
bool GsUsbAdapter::stopHolding(int channel)
{
    return request("hold " + QByteArray::number(channel) + " off");
}

int GsUsbAdapter::heldFrames(int channel)
{
    QByteArray value;
    bool ok = false;
    // ok stays false when the request fails, so a failure and an answer that is no number both end
    // as -1, distinct from 0 frames held.
    const int held = request("hold " + QByteArray::number(channel), &value) ? value.toInt(&ok) : -1;
    return ok ? held : -1;
}

// With 2 frames held, a count of 3 returns 2, and 0 releases none. The emulator refuses counts
// above its 16 transmit buffers, which gives -1.
int GsUsbAdapter::release(int channel, int count)
{
    QByteArray command = "release " + QByteArray::number(channel);
    if (count >= 0)
        command += ' ' + QByteArray::number(count);
    QByteArray value;
    bool ok = false;
    const int released = request(command, &value) ? value.toInt(&ok) : -1;
    return ok ? released : -1;
}

GsUsbAdapter::Counters GsUsbAdapter::counters(int channel)
{
    Counters counters;
    QByteArray value;
    const QList<QByteArray> fields =
            request("counters " + QByteArray::number(channel), &value) ? value.split(' ') : QList<QByteArray>();
    if (fields.size() == 3) {
        counters.transmit = fields.at(0).toInt();
        counters.receive = fields.at(1).toInt();
        counters.queries = fields.at(2).toLongLong();
    }
    return counters;
}

// The emulator takes 0 to 256 for transmit and 0 to 255 for receive, and refuses a channel that is
// stopped or bus-off.
bool GsUsbAdapter::setCounters(int channel, int transmit, int receive)
{
    return request("counters " + QByteArray::number(channel) + ' ' + QByteArray::number(transmit) + ' '
                   + QByteArray::number(receive));
}

GsUsbAdapter::Stats GsUsbAdapter::stats()
{
    Stats stats;
    QByteArray answer;
    if (request("stats", &answer)) {
        const QList<QByteArray> fields = answer.split(' ');
        if (fields.size() == 3) {
            stats.out = fields.at(0).toLongLong();
            stats.echoed = fields.at(1).toLongLong();
            stats.in = fields.at(2).toLongLong();
        }
    }
    return stats;
}

// An empty list means either that nothing was sent or that the request failed.
QList<QByteArray> GsUsbAdapter::takeFrames()
{
    QList<QByteArray> lines;
    request("take", nullptr, &lines);
    return lines;
}

QList<QByteArray> GsUsbAdapter::takeRequests()
{
    QList<QByteArray> lines;
    request("requests", nullptr, &lines);
    return lines;
}

// Waits for exactly count channels. The count is looked at before the deadline, so a change during
// the last sleep still succeeds.
bool GsUsbAdapter::waitForChannels(int count)
{
    const QDeadlineTimer deadline(probeTimeoutMs);
    while (channels().size() != count) {
        if (deadline.hasExpired()) {
            m_error = QStringLiteral("the USB adapter has %1 channels after %2 ms, not %3")
                              .arg(channels().size()).arg(probeTimeoutMs).arg(count);
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

bool GsUsbAdapter::unplug()
{
    return request("unplug") && waitForChannels(0);
}

// Each step runs only while failed is empty, so the first failure is the one reported.
bool GsUsbAdapter::configure(const QString &name, bool bringDown)
{
    QString failed;
    // The kernel refuses new bit timing while a CAN interface is up. Going down and up also
    // restarts the channel, which clears its error counters and state.
    if (bringDown)
        failed = runIp({ QStringLiteral("link"), QStringLiteral("set"), name, QStringLiteral("down") });
    const TestBus::GuestDescription &guest = TestBus::guestDescription();
    if (failed.isEmpty())
        failed = runIp({ QStringLiteral("link"), QStringLiteral("set"), name, QStringLiteral("type"), QStringLiteral("can"),
                         QStringLiteral("bitrate"), QString::number(guest.usbBitRate), QStringLiteral("dbitrate"),
                         QString::number(guest.usbDataBitRate), QStringLiteral("fd"),
                         guest.usbFd ? QStringLiteral("on") : QStringLiteral("off") });
    if (failed.isEmpty())
        failed = runIp({ QStringLiteral("link"), QStringLiteral("set"), name, QStringLiteral("up") });
    if (!failed.isEmpty())
        m_error = QStringLiteral("cannot set %1 up at %2 bit/s, data phase %3 bit/s: %4")
                          .arg(name).arg(guest.usbBitRate).arg(guest.usbDataBitRate).arg(failed);
    return failed.isEmpty();
}

bool GsUsbAdapter::plug()
{
    // The emulator answers once the gadget is bound, before the driver has made the interfaces
    // that configure() needs by name.
    if (!request("plug") || !waitForChannels(TestBus::guestDescription().usbChannels))
        return false;
    for (const QString &name : channels()) {
        if (!configure(name, false))
            return false;
    }
    return true;
}

bool GsUsbAdapter::reset()
{
    // First, because a paused bus sends nothing, not even frames that stopHolding() lets go.
    if (!resume())
        return false;
    for (int channel = 0; channel < 2; ++channel) {
        // Acknowledged before released, or the frames let go would be attempted again and again.
        // The emulator keeps both settings while unplugged, so this can precede plug().
        if (!setAcknowledged(channel, true) || !stopHolding(channel))
            return false;
    }
    if (channels().isEmpty() && !plug())
        return false;
    // Read after a possible plug(), since the interfaces may be new. The index serves as the
    // channel number.
    const QStringList names = channels();
    for (int channel = 0; channel < names.size(); ++channel) {
        const char reported = state(channel);
        if (reported == 0)
            return false;
        // 's' while down; in CAN FD mode the MTU is 72.
        QFile mtu(QStringLiteral("/sys/class/net/%1/mtu").arg(names.at(channel)));
        const bool fd = mtu.open(QIODevice::ReadOnly) && mtu.readAll().trimmed() == "72";
        // An MTU that cannot be read counts as not CAN FD, so the channel is configured again
        // rather than trusted.
        if ((reported != 'a' || !fd) && !configure(names.at(channel), true))
            return false;
    }
    // Last, because the steps above cause frames and control requests themselves. takeFrames() and
    // takeRequests() would hide a failure, hence the direct requests.
    QList<QByteArray> ignored;
    return request("take", nullptr, &ignored) && request("requests", nullptr, &ignored);
}
