// SPDX-License-Identifier: MIT
#ifndef SOCKETCANBUSPLUGIN_H
#define SOCKETCANBUSPLUGIN_H

#include "frameworkdevice.h"

#include <QtCore/qobject.h>
#include <QtSerialBus/qcanbusfactory.h>

// The plugin object the framework's loader finds under the key "socketcan".
// The metadata names the first factory interface, which is what both frameworks' loaders
// search for; the object answers as the framework's factory (SocketCanQt::Factory).
class SocketCanBusPlugin : public QObject, public SOCKETCAN_FACTORY_INTERFACE
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "plugin.json")
    Q_INTERFACES(SOCKETCAN_FACTORY_INTERFACE)

public:
    QList<QCanBusDeviceInfo> availableDevices(QString *errorMessage) const override;
    QCanBusDevice *createDevice(const QString &interfaceName, QString *errorMessage) const override;
};

#endif
