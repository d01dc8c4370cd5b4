// SPDX-License-Identifier: MIT
// Lists the CAN interfaces that the "socketcan" plugin offers, connects to one, shows the size
// of its receive buffer (one of the plugin's own keys, socketcan/socketcankeys.h), sends a
// frame and waits for one to arrive, and reports every error the device reports.
//
//   socketcan-example INTERFACE [SECONDS]      e.g. socketcan-example can0
//
// Exit status 0 once a frame has arrived, 1 on an error or when none arrived in SECONDS
// (default 10).

#include <QtCore/qcoreapplication.h>
#include <QtCore/qstringlist.h>
#include <QtCore/qtextstream.h>
#include <QtCore/qtimer.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>
#include <QtSerialBus/qcanbusframe.h>

#include <socketcan/socketcankeys.h>

#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList arguments = app.arguments();
    bool secondsOk = true;
    const int seconds = arguments.size() > 2 ? arguments.at(2).toInt(&secondsOk) : 10;
    if (arguments.size() < 2 || arguments.size() > 3 || !secondsOk || seconds <= 0) {
        err << "usage: socketcan-example INTERFACE [SECONDS]" << Qt::endl;
        return 2;
    }
    const QString interface = arguments.at(1);
    const QString plugin = QStringLiteral("socketcan");

    // The CAN interfaces that are up, as the plugin lists them. "No such plugin": no plugin
    // answers "socketcan": it is not installed, or QT_PLUGIN_PATH does not name the folder
    // whose canbus/ holds it.
    QString error;
    const QList<QCanBusDeviceInfo> devices = QCanBus::instance()->availableDevices(plugin, &error);
    if (!error.isEmpty()) {
        err << "socketcan-example: cannot list the devices: " << error << Qt::endl;
        return 1;
    }
    for (const QCanBusDeviceInfo &info : devices) {
        QStringList facts;
        if (!info.description().isEmpty())
            facts << info.description();
        if (!info.serialNumber().isEmpty())
            facts << QStringLiteral("serial number ") + info.serialNumber();
        if (info.hasFlexibleDataRate())
            facts << QStringLiteral("CAN FD");
        out << "device " << info.name() << (facts.isEmpty() ? QString() : QStringLiteral(": ") + facts.join(QStringLiteral(", ")))
            << Qt::endl;
    }

    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice(plugin, interface, &error));
    if (!device) {
        err << "socketcan-example: no socketcan device: " << error << Qt::endl;
        return 1;
    }
    int status = 1;
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred, [&](QCanBusDevice::CanBusError) {
        err << "socketcan-example: " << interface << ": " << device->errorString() << Qt::endl;
        app.exit(1);
    });
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        const QCanBusFrame frame = device->readFrame();
        if (!frame.isValid())
            return;
        out << "received on " << interface << ": " << frame.toString() << Qt::endl;
        status = 0;
        app.exit(0);
    });
    // A connect that fails reports its error through errorOccurred too.
    if (!device->connectDevice())
        return 1;
    out << "connected to " << interface << Qt::endl;
    // The bytes the socket's receive buffer holds frames in, as the kernel reports them.
    out << "receive buffer of " << interface << ": "
        << device->configurationParameter(SocketCan::ReceiveBufferSizeKey).toLongLong() << " bytes" << Qt::endl;

    const QCanBusFrame frame(0x123, QByteArray::fromHex("DEADBEEF"));
    if (!device->writeFrame(frame))
        return 1;
    out << "sent on " << interface << ": " << frame.toString() << Qt::endl;

    QTimer::singleShot(seconds * 1000, &app, [&] {
        err << "socketcan-example: no frame arrived on " << interface << " in " << seconds << " s" << Qt::endl;
        app.exit(1);
    });
    const int exitCode = app.exec();
    device->disconnectDevice();
    return exitCode == 0 ? status : exitCode;
}
