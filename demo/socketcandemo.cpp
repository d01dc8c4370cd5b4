// SPDX-License-Identifier: MIT
// A small application of the framework's CAN API, and nothing else: it asks the framework
// for "socketcan" devices, lists them, sends frames and prints what arrives.
//
//   socketcan-demo list
//   socketcan-demo send INTERFACE FRAME...      FRAME as cansend writes it: 123#DEADBEEF,
//                                               1ABCDE00#11, 123#R, 123##1AABB (CAN FD, flags 1)
//   socketcan-demo receive INTERFACE COUNT [SECONDS]
//   socketcan-demo bitrate INTERFACE [RATE]       shows a CAN controller's bit rate, after
//                                               choosing RATE (bits per second) when given
//   socketcan-demo listen-only INTERFACE COUNT [SECONDS]
//                                               receives COUNT frames with the controller in
//                                               listen-only mode, then tries to send one

#include <QtCore/qcoreapplication.h>
#include <QtCore/qtextstream.h>
#include <QtCore/qtimer.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <socketcan/socketcankeys.h>

#include <memory>

namespace {

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// cansend's notation: 3 hex digits a standard identifier, 8 an extended one (or an error
// frame when 0x20000000 is set); "#R" a remote request; "##F" a CAN FD frame with flags F.
bool parseFrame(const QString &text, QCanBusFrame *frame)
{
    const int hash = text.indexOf(QLatin1Char('#'));
    if (hash != 3 && hash != 8)
        return false;
    bool ok = false;
    const quint32 id = text.left(hash).toUInt(&ok, 16);
    if (!ok)
        return false;
    QString rest = text.mid(hash + 1);
    const bool fd = rest.startsWith(QLatin1Char('#'));
    int fdFlags = 0;
    if (fd) {
        if (rest.size() < 2)
            return false;
        fdFlags = rest.mid(1, 1).toInt(&ok, 16);
        if (!ok)
            return false;
        rest = rest.mid(2);
    }
    if (!fd && rest.startsWith(QLatin1Char('R'))) {
        *frame = QCanBusFrame(QCanBusFrame::RemoteRequestFrame);
        frame->setFrameId(id);
        frame->setExtendedFrameFormat(hash == 8);
        return true;
    }
    const QByteArray payload = QByteArray::fromHex(rest.remove(QLatin1Char('.')).toLatin1());
    if (hash == 8 && (id & 0x20000000)) {
        *frame = QCanBusFrame(QCanBusFrame::ErrorFrame);
        frame->setError(QCanBusFrame::FrameErrors(int(id & 0x1FFFFFFF)));
        frame->setPayload(payload);
        return true;
    }
    *frame = QCanBusFrame(id, payload);
    frame->setExtendedFrameFormat(hash == 8);
    if (fd) {
        frame->setFlexibleDataRateFormat(true);
        frame->setBitrateSwitch(fdFlags & 1);
        frame->setErrorStateIndicator(fdFlags & 2);
    }
    return frame->isValid();
}

QString describe(const QCanBusFrame &frame, bool withTime)
{
    const QCanBusFrame::TimeStamp stamp = frame.timeStamp();
    QString flags;
    if (frame.hasFlexibleDataRateFormat())
        flags += QStringLiteral(" FD");
    if (frame.hasBitrateSwitch())
        flags += QStringLiteral(" BRS");
    if (frame.hasErrorStateIndicator())
        flags += QStringLiteral(" ESI");
    if (frame.hasLocalEcho())
        flags += QStringLiteral(" echo");
    const QString type = frame.frameType() == QCanBusFrame::RemoteRequestFrame ? QStringLiteral(" remote request")
                       : frame.frameType() == QCanBusFrame::ErrorFrame       ? QStringLiteral(" error classes")
                                                                             : QString();
    // An error frame carries its error classes where other frames have the identifier.
    const quint32 id = frame.frameType() == QCanBusFrame::ErrorFrame ? quint32(frame.error()) : frame.frameId();
    const QString text = QStringLiteral("%1%2%3 [%4] %5")
            .arg(id, frame.hasExtendedFrameFormat() ? 8 : 3, 16, QLatin1Char('0'))
            .arg(type, flags)
            .arg(frame.payload().size())
            .arg(QString::fromLatin1(frame.payload().toHex(' ').toUpper()));
    if (!withTime)
        return text;
    return QStringLiteral("(%1.%2) %3").arg(stamp.seconds())
            .arg(stamp.microSeconds(), 6, 10, QLatin1Char('0')).arg(text);
}

// What the device says of its controller's bus: only a CAN controller has a status.
QString busStatusText(QCanBusDevice *device)
{
    if (!device->hasBusStatus())
        return QStringLiteral("none (not a CAN controller)");
    switch (device->busStatus()) {
    case QCanBusDevice::CanBusStatus::Good:
        return QStringLiteral("good (error-active)");
    case QCanBusDevice::CanBusStatus::Warning:
        return QStringLiteral("warning (error-warning)");
    case QCanBusDevice::CanBusStatus::Error:
        return QStringLiteral("error (error-passive)");
    case QCanBusDevice::CanBusStatus::BusOff:
        return QStringLiteral("bus off");
    default:
        return QStringLiteral("unknown");
    }
}

// A socketcan device on the interface, or null with the framework's reason printed.
std::unique_ptr<QCanBusDevice> createDevice(const QString &interfaceName)
{
    QString message;
    std::unique_ptr<QCanBusDevice> device(
            QCanBus::instance()->createDevice(QStringLiteral("socketcan"), interfaceName, &message));
    if (!device)
        err() << "no socketcan device: " << message << Qt::endl;
    return device;
}

std::unique_ptr<QCanBusDevice> connected(const QString &interfaceName, bool canFd)
{
    auto device = createDevice(interfaceName);
    if (!device)
        return nullptr;
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, canFd);
    if (!device->connectDevice()) {
        err() << interfaceName << ": " << device->errorString() << Qt::endl;
        return nullptr;
    }
    out() << interfaceName << ": bus status " << busStatusText(device.get()) << Qt::endl;
    return device;
}

int list()
{
    QString message;
    const QList<QCanBusDeviceInfo> devices =
            QCanBus::instance()->availableDevices(QStringLiteral("socketcan"), &message);
    out() << "framework: Qt " << qVersion() << Qt::endl;
    out() << "plugins: " << QCanBus::instance()->plugins().join(QStringLiteral(", ")) << Qt::endl;
    out() << devices.size() << " socketcan device(s)" << Qt::endl;
    for (const QCanBusDeviceInfo &info : devices) {
        out() << "  " << info.name() << ": \"" << info.description() << "\", channel " << info.channel()
              << (info.serialNumber().isEmpty() ? QString() : QStringLiteral(", serial ") + info.serialNumber())
              << (info.isVirtual() ? ", virtual" : ", physical")
              << (info.hasFlexibleDataRate() ? ", CAN FD" : ", classic CAN") << Qt::endl;
    }
    return 0;
}

int send(const QString &interfaceName, const QStringList &texts)
{
    QVector<QCanBusFrame> frames;
    for (const QString &text : texts) {
        QCanBusFrame frame;
        if (!parseFrame(text, &frame)) {
            err() << "not a frame: " << text << Qt::endl;
            return 2;
        }
        frames.append(frame);
    }
    auto device = connected(interfaceName, true);
    if (!device)
        return 1;
    for (const QCanBusFrame &frame : frames) {
        if (!device->writeFrame(frame)) {
            err() << "write failed: " << device->errorString() << Qt::endl;
            return 1;
        }
        out() << "sent " << describe(frame, false) << Qt::endl;
    }
    // Frames the controller had no room for yet wait in the device: see them out.
    if (device->framesToWrite() > 0 && !device->waitForFramesWritten(5000)) {
        err() << "not written: " << device->framesToWrite() << " frame(s)" << Qt::endl;
        return 1;
    }
    return 0;
}

int receive(const QString &interfaceName, int count, int seconds)
{
    auto device = connected(interfaceName, true);
    if (!device)
        return 1;
    int received = 0;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame &frame : device->readAllFrames()) {
            out() << "received " << describe(frame, true) << Qt::endl;
            if (frame.frameType() == QCanBusFrame::ErrorFrame) {
                const QStringList lines = device->interpretErrorFrame(frame).split(QLatin1Char('\n'));
                for (const QString &line : lines)
                    out() << "    | " << line << Qt::endl;
            }
            if (++received == count)
                QCoreApplication::quit();
        }
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&] {
        err() << "error: " << device->errorString() << Qt::endl;
    });
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::exit(1); });
    out() << "listening on " << interfaceName << " for " << count << " frame(s)" << Qt::endl;
    return QCoreApplication::exec();
}

// A device chooses its controller's bit rate with the framework's own key, applied at
// connect; a connected device reads the rate back.
int bitRate(const QString &interfaceName, const QString &rate)
{
    auto device = createDevice(interfaceName);
    if (!device)
        return 1;
    int errors = 0;
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&] {
        ++errors;
        err() << interfaceName << ": error: " << device->errorString() << Qt::endl;
    });
    if (!rate.isEmpty()) {
        device->setConfigurationParameter(QCanBusDevice::BitRateKey, rate.toUInt());
        out() << interfaceName << ": BitRateKey " << rate << Qt::endl;
    }
    if (!device->connectDevice())
        return 1;
    // Only a CAN controller has a bit rate; elsewhere the key holds what the application set.
    const QVariant current = device->configurationParameter(QCanBusDevice::BitRateKey);
    out() << interfaceName << ": connected, bit rate "
          << (device->hasBusStatus() && current.isValid() ? current.toString() : QStringLiteral("none (not a CAN controller)"))
          << Qt::endl;
    return errors == 0 ? 0 : 1;
}

// A bus logger's way: the controller in listen-only mode (the plugin's ControllerModesKey,
// QCanBusDevice::UserKey, as SavvyCAN sets it), so that it acknowledges and sends nothing;
// the device hears the bus and refuses to write. The mode is put back at disconnect.
int listenOnly(const QString &interfaceName, int count, int seconds)
{
    auto device = createDevice(interfaceName);
    if (!device)
        return 1;
    const QMetaObject::Connection errorPrinter = QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&] {
        err() << interfaceName << ": error: " << device->errorString() << Qt::endl;
    });
    device->setConfigurationParameter(SocketCan::ControllerModesKey, int(SocketCan::ListenOnlyMode));
    if (!device->connectDevice())
        return 1;
    const int modes = device->configurationParameter(SocketCan::ControllerModesKey).toInt();
    out() << interfaceName << ": connected, controller modes 0x" << QString::number(modes, 16)
          << ((modes & SocketCan::ListenOnlyMode) ? " (listen-only)" : "") << Qt::endl;
    int received = 0;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame &frame : device->readAllFrames()) {
            out() << "received " << describe(frame, true) << Qt::endl;
            if (++received == count)
                QCoreApplication::quit();
        }
    });
    QTimer::singleShot(seconds * 1000, [] { QCoreApplication::exit(1); });
    out() << "listening on " << interfaceName << " for " << count << " frame(s)" << Qt::endl;
    if (QCoreApplication::exec() != 0)
        return 1;
    // The refusal is printed once, below, not by the error printer as well.
    QObject::disconnect(errorPrinter);
    const QCanBusFrame frame(0x123, QByteArray::fromHex("DEADBEEF"));
    if (device->writeFrame(frame)) {
        err() << "sent " << describe(frame, false) << " although the controller is listen-only" << Qt::endl;
        return 1;
    }
    out() << "write of " << describe(frame, false) << " refused: " << device->errorString() << Qt::endl;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("list") && args.size() == 1)
        return list();
    if (command == QLatin1String("send") && args.size() >= 3)
        return send(args.at(1), args.mid(2));
    if (command == QLatin1String("receive") && (args.size() == 3 || args.size() == 4))
        return receive(args.at(1), args.at(2).toInt(), args.value(3, QStringLiteral("10")).toInt());
    if (command == QLatin1String("bitrate") && (args.size() == 2 || args.size() == 3))
        return bitRate(args.at(1), args.value(2));
    if (command == QLatin1String("listen-only") && (args.size() == 3 || args.size() == 4))
        return listenOnly(args.at(1), args.at(2).toInt(), args.value(3, QStringLiteral("10")).toInt());
    err() << "usage: socketcan-demo list | send INTERFACE FRAME... | receive INTERFACE COUNT [SECONDS]"
             " | bitrate INTERFACE [RATE] | listen-only INTERFACE COUNT [SECONDS]" << Qt::endl;
    return 2;
}
