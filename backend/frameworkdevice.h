// SPDX-License-Identifier: MIT
#ifndef FRAMEWORKDEVICE_H
#define FRAMEWORKDEVICE_H

// The one place where the SerialBus frameworks of Qt 5.15 and Qt 6.4 differ for this
// backend; every other file builds for both through these names.

#include "messages.h"
#include "socketcanlogging.h"

#include <QtCore/qglobal.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusdevice.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>
#include <QtSerialBus/qcanbusfactory.h>

#include <cstring>

namespace SocketCanQt {

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
// Qt 6: keys are the enumeration, and the factory has one interface, QCanBusFactory.
using ConfigurationKey = QCanBusDevice::ConfigurationKey;
using Factory = QCanBusFactory;
#define SOCKETCAN_FACTORY_INTERFACE QCanBusFactory
#else
// Qt 5: keys are int; the loader searches for the first factory interface's IID, and the
// object answers as QCanBusFactoryV2.
using ConfigurationKey = int;
using Factory = QCanBusFactoryV2;
#define SOCKETCAN_FACTORY_INTERFACE QCanBusFactoryV2
#endif

// A key's number, the one way the plugin reads a key. Qt 6 holds keys in the enumeration
// ConfigurationKey, whose values run 0 to 31, and hands the plugin its own keys above them in
// it too: their bytes are read as the number, never loaded as the enumeration (the standard
// leaves such a load undefined, and UBSan reports it).
inline int keyNumber(const ConfigurationKey &key)
{
    int number;
    static_assert(sizeof(number) == sizeof(key), "ConfigurationKey is held in an int's bytes");
    std::memcpy(&number, &key, sizeof(number));
    return number;
}

// A number as the key the framework's functions take.
inline ConfigurationKey frameworkKey(int number)
{
    return ConfigurationKey(number);
}

// The plugin's key, which Qt 6 also keeps in each listing entry.
inline QString pluginName() { return QStringLiteral("socketcan"); }

// A device that serves its controller's bus status and reset while serveController(true)
// holds, and its interface's listing entry. Qt 5 takes status and reset as functions set on
// the device, Qt 6 as virtuals (and asks for deviceInfo()); both give the same answers.
class FrameworkDevice : public QCanBusDevice
{
protected:
    // The bus status now, from the kernel.
    virtual QCanBusDevice::CanBusStatus readBusStatus() const = 0;
    // Restarts the controller; a failure goes through setError.
    virtual void restartController() = 0;
    // The listing's entry for the device's interface.
    virtual QCanBusDeviceInfo interfaceInfo() const = 0;

    void serveController(bool on)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        servingController = on;
#else
        setCanBusStatusGetter(on ? std::function<CanBusStatus()>([this] { return readBusStatus(); })
                                 : std::function<CanBusStatus()>());
        setResetControllerFunction(on ? std::function<void()>([this] { restartController(); })
                                      : std::function<void()>());
#endif
    }

    // Qt 5's device info has no alias.
    static QCanBusDeviceInfo makeDeviceInfo(const QString &name, const QString &serialNumber,
                                            const QString &description, const QString &alias, int channel,
                                            bool isVirtual, bool isFlexibleDataRateCapable)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        return createDeviceInfo(pluginName(), name, serialNumber, description, alias, channel,
                                isVirtual, isFlexibleDataRateCapable);
#else
        Q_UNUSED(alias);
        return createDeviceInfo(name, serialNumber, description, channel, isVirtual,
                                isFlexibleDataRateCapable);
#endif
    }

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
public:
    bool hasBusStatus() const override { return servingController; }
    CanBusStatus busStatus() override
    {
        return servingController ? readBusStatus() : CanBusStatus::Unknown;
    }
    // Without a controller, the text and error that Qt 5's framework gives.
    void resetController() override
    {
        if (servingController) {
            restartController();
            return;
        }
        const QString text = Messages::noControllerReset();
        qCWarning(socketCanCategory, "%ls", qUtf16Printable(text));
        setError(text, QCanBusDevice::ConfigurationError);
    }
    QCanBusDeviceInfo deviceInfo() const override { return interfaceInfo(); }

private:
    bool servingController = false;
#endif
};

} // namespace SocketCanQt

#endif
