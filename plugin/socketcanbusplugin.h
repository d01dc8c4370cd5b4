#ifndef SOCKETCANBUSPLUGIN_H
#define SOCKETCANBUSPLUGIN_H

#include <QtCore/qobject.h>
#include <QtSerialBus/qcanbusfactory.h>

// The plugin object the framework's loader finds under the key "socketcan".
// The metadata names the first factory interface, which is what the loader searches
// for; the object itself answers as QCanBusFactoryV2.
class SocketCanBusPlugin : public QObject, public QCanBusFactoryV2
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "plugin.json")
    Q_INTERFACES(QCanBusFactoryV2)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString *errorMessage) const override;
    QCanBusDevice *createDevice(const QString &interfaceName, QString *errorMessage) const override;
};

#endif
