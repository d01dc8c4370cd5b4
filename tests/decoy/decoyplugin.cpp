// SPDX-License-Identifier: MIT
#include "decoyplugin.h"

// Refuses to connect or write and names itself in the text of each error, so a caller can tell
// from the message alone which plugin answered. The plugin's two methods ignore their arguments: a
// listing yields the one fixed interface, and any interface name gets a device, whose failure
// shows only when it is opened.
bool DecoyCanBusDevice::open()
{
    setError(QStringLiteral(DECOY_CONNECT_ERROR), QCanBusDevice::ConnectionError);
    return false;
}

void DecoyCanBusDevice::close()
{
    setState(QCanBusDevice::UnconnectedState);
}

bool DecoyCanBusDevice::writeFrame(const QCanBusFrame &frame)
{
    Q_UNUSED(frame)
    setError(QStringLiteral(DECOY_CONNECT_ERROR), QCanBusDevice::WriteError);
    return false;
}

QString DecoyCanBusDevice::interpretErrorFrame(const QCanBusFrame &errorFrame)
{
    Q_UNUSED(errorFrame)
    return QStringLiteral("decoy socketcan plugin");
}

QList<QCanBusDeviceInfo> DecoyCanBusDevice::interfaces()
{
    const QString name = QStringLiteral(DECOY_DEVICE_NAME);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 takes the plugin key first, which the Qt 5 overload lacks; true marks the interface
    // virtual, false denies CAN FD.
    return {createDeviceInfo(QStringLiteral("socketcan"), name, true, false)};
#else
    return {createDeviceInfo(name, true, false)};
#endif
}

QList<QCanBusDeviceInfo> DecoyCanBusPlugin::availableDevices(QString *errorMessage) const
{
    Q_UNUSED(errorMessage)
    return DecoyCanBusDevice::interfaces();
}

QCanBusDevice *DecoyCanBusPlugin::createDevice(const QString &interfaceName, QString *errorMessage) const
{
    Q_UNUSED(interfaceName)
    Q_UNUSED(errorMessage)
    return new DecoyCanBusDevice;
}
