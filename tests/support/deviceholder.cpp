// SPDX-License-Identifier: MIT
// An application of its own with one "socketcan" device, driven line by line on its
// standard input, for tests that need a device in another process: what another program on
// the same controller does, and what an application leaves behind when it ends.
//
//   deviceholder INTERFACE
//
// It prints "ready", then answers each command with one line:
//   modes MASK   sets SocketCan::ControllerModesKey (connected or not)     -> "ok"
//   connect                                                                -> "connected" or "unconnected"
//   disconnect                                                             -> "unconnected"
//   write        writes one frame, 0x321#78                                -> "written" or "refused"
//   read         the key's value                                           -> "modes N" or "modes none"
//   settle       runs the event loop until no event is left                -> "settled"
//   delete       deletes the device, connected or not                      -> "deleted"
//   exit         returns from main; a device still there stays connected and is never
//                deleted, as an application that forgot it
// Each error the device reports comes as its own line, "error CODE: TEXT", when it occurs.
// At the end of its input it exits as "exit" does.

#include <socketcan/socketcankeys.h>

#include <QtCore/qabstracteventdispatcher.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qsocketnotifier.h>
#include <QtCore/qvariant.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusframe.h>

#include <cstdio>
#include <unistd.h>

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: deviceholder INTERFACE\n", stderr);
        return 2;
    }
    QString error;
    QCanBusDevice *device = QCanBus::instance()->createDevice(QStringLiteral("socketcan"),
                                                              QString::fromLocal8Bit(argv[1]), &error);
    if (!device) {
        say(QStringLiteral("no device: ") + error);
        return 1;
    }
    QObject::connect(device, &QCanBusDevice::errorOccurred, [&device](QCanBusDevice::CanBusError code) {
        say(QStringLiteral("error %1: %2").arg(int(code)).arg(device->errorString()));
    });

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (got <= 0) {
            input.setEnabled(false);
            app.exit(0);
            return;
        }
        pending.append(buffer, int(got));
        int end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            const QList<QByteArray> words = line.split(' ');
            const QByteArray command = words.value(0);
            if (command == "exit") {
                input.setEnabled(false);
                app.exit(0);
                return;
            }
            if (!device) {
                say(QStringLiteral("no device"));
            } else if (command == "modes" && words.size() == 2) {
                device->setConfigurationParameter(SocketCan::ControllerModesKey, words.at(1).toInt());
                say(QStringLiteral("ok"));
            } else if (command == "connect") {
                say(device->connectDevice() ? QStringLiteral("connected") : QStringLiteral("unconnected"));
            } else if (command == "disconnect") {
                device->disconnectDevice();
                say(QStringLiteral("unconnected"));
            } else if (command == "write") {
                say(device->writeFrame(QCanBusFrame(0x321, QByteArray("x"))) ? QStringLiteral("written")
                                                                             : QStringLiteral("refused"));
            } else if (command == "read") {
                const QVariant modes = device->configurationParameter(SocketCan::ControllerModesKey);
                say(QStringLiteral("modes ") + (modes.isValid() ? modes.toString() : QStringLiteral("none")));
            } else if (command == "settle") {
                // What the kernel announced before this command came is on the device's
                // sockets already: the device has followed it once no event is left.
                QAbstractEventDispatcher *dispatcher = QCoreApplication::eventDispatcher();
                for (int turn = 0; turn < 100 && dispatcher->processEvents(QEventLoop::AllEvents); ++turn) {
                }
                say(QStringLiteral("settled"));
            } else if (command == "delete") {
                delete device;
                device = nullptr;
                say(QStringLiteral("deleted"));
            } else {
                say(QStringLiteral("unknown command: ") + QString::fromLatin1(line));
            }
        }
    });
    say(QStringLiteral("ready"));
    return app.exec();
}
