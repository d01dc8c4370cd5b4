// SPDX-License-Identifier: MIT
#ifndef GUESTCONTROLLERS_H
#define GUESTCONTROLLERS_H

#include "guestadapters.h"
#include "guestsettings.h"
#include "linkstate.h"
#include "testbus.h"

#include <QtCore/qstringlist.h>
#include <QtTest/qtest.h>

#include <memory>

namespace TestBus {

// The guest's CAN controllers that the tests of link settings change: the SJA1000 can0, the
// SLCAN adapter's interface and the USB adapter's first channel.
enum Controller { Sja1000, Slcan, UsbAdapter };

// Each controller, by the name a data table's rows give it.
constexpr struct {
    Controller kind;
    const char *name;
} controllerRows[] = { { Sja1000, "can0" }, { Slcan, "slcan" }, { UsbAdapter, "usb" } };

// A data table's column "kind", a row for each controller.
inline void addControllerRows()
{
    QTest::addColumn<int>("kind");
    for (const auto &row : controllerRows)
        QTest::newRow(row.name) << int(row.kind);
}

class GuestControllers
{
public:
    // The rate the guest gives its controllers, and the data phase of its USB adapter's
    // (tests/support/guestcontrollers.json; the tests take one rate for all three).
    static inline const int bitRate = guestDescription().sja1000BitRate;
    static inline const int dataBitRate = guestDescription().usbDataBitRate;

    // Empty, or what went wrong; on a machine without the adapters, empty and none here.
    QString open() { return openGuestAdapters(&slcan, &usb); }
    bool have(int kind) const { return slcan && (kind != UsbAdapter || usb); }
    QString name(int kind) const
    {
        return kind == Slcan        ? slcan->interfaceName()
             : kind == UsbAdapter   ? QString::fromLatin1(usbAdapterPair().near)
                                    : QString::fromLatin1(controllerBus);
    }
    // Every controller whose settings a test may change, the USB adapter's two channels both.
    QStringList names() const
    {
        QStringList all = { name(Sja1000), name(Slcan) };
        if (usb)
            all << GsUsbAdapter::channels();
        return all;
    }

    // Every controller at the guest's rates again, and up, and the adapters as the guest
    // starts them; a link down and up only where a rate differs (on the USB adapter that
    // takes most of a second). A failure fails the test that calls it.
    void restore()
    {
        if (!slcan)
            return;
        QStringList classic;
        for (const QString &link : { name(Sja1000), name(Slcan) }) {
            const BitTiming timing = bitTiming(link);
            if (timing.bitRate != bitRate || !timing.up)
                classic << link;
        }
        if (!classic.isEmpty())
            QVERIFY(setBitRate(classic, bitRate));
        QVERIFY2(slcan->reset(), qPrintable(slcan->errorString()));
        if (!usb)
            return;
        QStringList fd;
        for (const QString &link : GsUsbAdapter::channels()) {
            const BitTiming timing = bitTiming(link);
            if (timing.bitRate != bitRate || timing.dataBitRate != dataBitRate || !timing.fdMode || !timing.up)
                fd << link;
        }
        if (!fd.isEmpty())
            QVERIFY(setBitRate(fd, bitRate, dataBitRate));
        QVERIFY2(usb->reset(), qPrintable(usb->errorString()));
    }

    std::unique_ptr<SlcanAdapter> slcan;
    std::unique_ptr<GsUsbAdapter> usb;
};

} // namespace TestBus

// Skips a row whose controller is not here; in the guest, which has them all, a missing USB
// adapter fails it.
#define REQUIRE_CONTROLLER(controllers, kind)                                              \
    do {                                                                                   \
        if ((kind) == TestBus::UsbAdapter)                                                 \
            REQUIRE_BUS(TestBus::usbAdapterPair());                                        \
        if (!(controllers).have(kind))                                                     \
            QSKIP("needs CAN controllers, which the guest of tools/run-in-guest has");     \
    } while (false)

#endif
