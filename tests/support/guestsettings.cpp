// SPDX-License-Identifier: MIT
#include "guestsettings.h"

#include <QtCore/qdir.h>
#include <QtCore/qeventloop.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qjsonarray.h>
#include <QtCore/qjsondocument.h>
#include <QtCore/qjsonobject.h>
#include <QtCore/qmap.h>
#include <QtCore/qtimer.h>

#include <cstdio>
#include <cstdlib>

namespace TestBus {

namespace {

// Ends the whole process with status 1 instead of failing one test, so the readers below need no
// error return: whatever follows a call to this runs only when the check before it passed.
[[noreturn]] void descriptionFailed(const QString &why)
{
    std::fprintf(stderr, "FAIL: %s: %s\n", SOCKETCAN_GUEST_CONTROLLERS, qPrintable(why));
    std::exit(1);
}

// A missing key gives an undefined value, which is no object either, so one check covers both an
// absent entry and one of the wrong type.
QJsonObject member(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isObject())
        descriptionFailed(QStringLiteral("no object \"%1\"").arg(QLatin1String(key)));
    return value.toObject();
}

// Takes only whole numbers from 1 up to the range of int. toInt() gives 0 for a number it can't
// hold exactly, so 1.5 is compared with 0 and refused, while 500000 equals its own conversion and
// passes.
int number(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble() || value.toDouble() <= 0 || value.toDouble() != double(value.toInt()))
        descriptionFailed(QStringLiteral("\"%1\" is not a positive whole number").arg(QLatin1String(key)));
    return value.toInt();
}

QByteArray text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString() || value.toString().isEmpty())
        descriptionFailed(QStringLiteral("\"%1\" is not a text").arg(QLatin1String(key)));
    return value.toString().toLatin1();
}

// Has no default: a missing key ends the run rather than reading as false.
bool flag(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isBool())
        descriptionFailed(QStringLiteral("\"%1\" is not true or false").arg(QLatin1String(key)));
    return value.toBool();
}

// Fills the description in one pass and returns it only if each check held, so callers never see a
// half-read one.
GuestDescription readDescription()
{
    QFile file(QStringLiteral(SOCKETCAN_GUEST_CONTROLLERS));
    if (!file.open(QIODevice::ReadOnly))
        descriptionFailed(file.errorString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (!document.isObject())
        descriptionFailed(error.errorString());
    GuestDescription d;
    const QJsonObject virtualLinks = member(document.object(), "virtual");
    // Each row points into d, so the loop below writes the description's own fields; a further
    // virtual link needs only a row here.
    const struct {
        const char *role;
        QByteArray *name;
        int *mtu;
        bool *up;
    } links[] = { { "fd", &d.fdBus, &d.fdMtu, &d.fdUp },
                  { "classic", &d.classicBus, &d.classicMtu, &d.classicUp },
                  { "down", &d.downBus, &d.downMtu, &d.downUp } };
    for (const auto &link : links) {
        const QJsonObject entry = member(virtualLinks, link.role);
        *link.name = text(entry, "name");
        *link.mtu = number(entry, "mtu");
        *link.up = flag(entry, "up");
    }
    const QJsonObject controllers = member(document.object(), "controllers");
    const QJsonObject sja1000 = member(controllers, "sja1000");
    // A missing or mistyped "names" turns into an empty array, which the size check after the loop
    // catches.
    for (const QJsonValue &name : sja1000.value(QLatin1String("names")).toArray())
        d.sja1000.append(name.toString().toLatin1());
    if (d.sja1000.size() < 2)
        descriptionFailed(QStringLiteral("controllers.sja1000.names: fewer than two"));
    d.sja1000BitRate = number(sja1000, "bitrate");
    const QJsonObject slcan = member(controllers, "slcan");
    d.slcanControl = text(slcan, "control");
    d.slcanBitRate = number(slcan, "bitrate");
    const QJsonObject usb = member(controllers, "gs_usb");
    d.usbControl = text(usb, "control");
    d.usbChannels = number(usb, "channels");
    d.usbBitRate = number(usb, "bitrate");
    d.usbDataBitRate = number(usb, "dbitrate");
    d.usbFd = flag(usb, "fd");
    // The tests of link settings put every controller back at one rate.
    if (d.slcanBitRate != d.sja1000BitRate || d.usbBitRate != d.sja1000BitRate)
        descriptionFailed(QStringLiteral("the controllers' bit rates differ; the tests take one for all"));
    return d;
}

} // namespace

// Reads the file on the first call and keeps the result for the life of the process. Being a local
// static, it is ready even for GuestControllers' static rates, which are set during static
// initialization; a bad file can therefore end the program before main() starts.
const GuestDescription &guestDescription()
{
    static const GuestDescription description = readDescription();
    return description;
}

// Returns processor time, not elapsed time: the difference of two readings around an event loop
// that runs for about ms. Events that arrive meanwhile are still handled, and their cost counts.
qint64 cpuWhileIdle(int ms)
{
    const qint64 before = processCpuMs();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return processCpuMs() - before;
}

QStringList usbAdapterChannels()
{
    // Keyed by interface index so that the result comes out in numeric order: index 9 precedes 10,
    // whereas a listing sorted by name puts can10 before can9.
    QMap<int, QString> byIndex;
    const QString net = QStringLiteral("/sys/class/net/");
    for (const QString &name : QDir(net).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)) {
        // The driver entry is a symbolic link, resolved here to the driver's own directory. An
        // interface with no device behind it resolves to an empty path and doesn't match.
        if (QFileInfo(net + name + QStringLiteral("/device/driver")).canonicalFilePath().endsWith(QLatin1String("/gs_usb"))) {
            QFile index(net + name + QStringLiteral("/ifindex"));
            // An interface that disappears after the listing can't be opened here and is left out.
            if (index.open(QIODevice::ReadOnly))
                byIndex.insert(index.readAll().trimmed().toInt(), name);
        }
    }
    return byIndex.values();
}

} // namespace TestBus
