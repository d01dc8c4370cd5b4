// SPDX-License-Identifier: MIT
#include "socketcanbusplugin.h"
#include "socketcanbackend.h"

QList<QCanBusDeviceInfo> SocketCanBusPlugin::availableDevices(QString *errorMessage) const
{
    Q_UNUSED(errorMessage)
    return SocketCanBackend::enumerateCanInterfaces();
}

QCanBusDevice *SocketCanBusPlugin::createDevice(const QString &interfaceName,
                                                QString *errorMessage) const
{
    Q_UNUSED(errorMessage)
    // The name is checked by the kernel when the device connects.
    return new SocketCanBackend(interfaceName);
}
