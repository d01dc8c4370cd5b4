// SPDX-License-Identifier: MIT
#ifndef DECOYPLUGIN_H
#define DECOYPLUGIN_H

#include <QtCore/qobject.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusfactory.h>

// A stand-in for another "socketcan" plugin (the framework's own, in the packaging tests):
// it answers to the same key, and everything its devices do says that they are the decoy.
// Qt 5's loader looks for the first factory interface and casts to the second; Qt 6 has one.
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
using DecoyFactoryInterface = QCanBusFactory;
#else
using DecoyFactoryInterface = QCanBusFactoryV2;
#endif

// The text in which a decoy device refuses to connect; the tests look for "decoy".
#define DECOY_CONNECT_ERROR "decoy socketcan plugin: this device never connects"
#define DECOY_DEVICE_NAME "decoy0"

class DecoyCanBusDevice : public QCanBusDevice
{
    Q_OBJECT

public:
    using QCanBusDevice::QCanBusDevice;

    static QList<QCanBusDeviceInfo> interfaces();

    bool writeFrame(const QCanBusFrame &frame) override;
    QString interpretErrorFrame(const QCanBusFrame &errorFrame) override;

protected:
    bool open() override;
    void close() override;
};

class DecoyCanBusPlugin : public QObject, public DecoyFactoryInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QCanBusFactory" FILE "decoy.json")
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    Q_INTERFACES(QCanBusFactory)
#else
    Q_INTERFACES(QCanBusFactoryV2)
#endif

public:
    QList<QCanBusDeviceInfo> availableDevices(QString *errorMessage) const override;
    QCanBusDevice *createDevice(const QString &interfaceName, QString *errorMessage) const override;
};

#endif
