// SPDX-License-Identifier: MIT
// The device of the benchmark programs that use the framework: made by the framework for the
// plugin "socketcan" and connected.
#ifndef BENCHDEVICE_H
#define BENCHDEVICE_H

#include "benchcommon.h"

#include <QtCore/qvariant.h>
#include <QtCore/qvector.h>
#include <QtSerialBus/qcanbusframe.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusdevice.h>

#include <memory>

namespace bench {

// The benchmark's frames, numbered 0 to N - 1: classic frames of 8 bytes, or CAN FD frames of
// 64 with the bit rate switched.
inline QVector<QCanBusFrame> sequenceFrames(uint32_t n, bool fd)
{
    QVector<QCanBusFrame> frames;
    frames.reserve(int(n));
    for (uint32_t seq = 0; seq < n; ++seq) {
        QByteArray payload(fd ? 64 : 8, Qt::Uninitialized);
        encode(reinterpret_cast<uint8_t *>(payload.data()), payload.size(), seq);
        QCanBusFrame frame(frameId, payload);
        if (fd) {
            frame.setFlexibleDataRateFormat(true);
            frame.setBitrateSwitch(true);
        }
        frames.append(frame);
    }
    return frames;
}

// Ends the program with the reason.
[[noreturn]] inline void fail(const char *program, const QString &what)
{
    std::fprintf(stderr, "%s: %s\n", program, qPrintable(what));
    std::exit(1);
}

// CAN FD as asked, and filters {id, mask 0x7FF} (0: none set), of which the first passes the
// benchmark's frames.
inline std::unique_ptr<QCanBusDevice> openDevice(const char *program, const QString &iface, bool fd,
                                                 int filters = 0)
{
    QString error;
    std::unique_ptr<QCanBusDevice> device(
            QCanBus::instance()->createDevice(QStringLiteral("socketcan"), iface, &error));
    if (!device)
        fail(program, QStringLiteral("no socketcan device (QT_PLUGIN_PATH set to the build folder?): ") + error);
    device->setConfigurationParameter(QCanBusDevice::CanFdKey, fd);
    if (filters > 0) {
        QList<QCanBusDevice::Filter> list;
        for (int i = 0; i < filters; ++i) {
            QCanBusDevice::Filter filter;
            filter.frameId = i == 0 ? frameId : quint32(0x200 + i);
            filter.frameIdMask = 0x7FF;
            list.append(filter);
        }
        device->setConfigurationParameter(QCanBusDevice::RawFilterKey, QVariant::fromValue(list));
    }
    if (!device->connectDevice())
        fail(program, QStringLiteral("connectDevice: ") + device->errorString());
    return device;
}

} // namespace bench

#endif
