// SPDX-License-Identifier: MIT
// The sysfs listing on any attribute contents. At start the process takes a mount namespace
// of its own and mounts a fixture tree over /sys (the listing reads only /sys/class/net/);
// each input rewrites the tree and lists it.
//
// Input: 1 byte, the number of entries (0 to 4); per entry 1 byte name length, the name's
// bytes (mapped onto the characters of interface names), 1 byte kind, 1 byte saying which
// attributes exist, and for each of those 1 byte length and its content.
// Check: exactly the entries of CAN type that are up are listed, sorted by name, each with
// the channel, format, kind and description that its attributes give.

#include "fuzzsupport.h"
#include "sysfslayout.h"
#include "socketcanbackend.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qmap.h>
#include <QtSerialBus/qcanbusdeviceinfo.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

namespace {

QString fixture;

enum Kind { VirtualInterface, PhysicalInterface, PlainFile, DanglingLink, FolderInClass, KindCount };

const char *const attributeNames[] = { "type", "flags", "mtu", "dev_id", "interface" };
constexpr int attributeCount = 5;

struct Entry
{
    QString name;
    Kind kind;
    bool present[attributeCount] = {};
    QByteArray content[attributeCount];
};

// Lays one entry out as the kernel does (SysfsLayout), or as it never would.
void build(const Entry &entry)
{
    using namespace SysfsLayout;
    const QString classPath = classEntry(entry.name);
    QString folder;
    QString interfaceFile;
    switch (entry.kind) {
    case VirtualInterface:
        folder = interfaceFolder(entry.name, QString());
        interfaceFile = interfaceAttribute(folder, QString());
        break;
    case PhysicalInterface: {
        const QString device = QStringLiteral("platform/soc/") + entry.name + QStringLiteral(".can");
        folder = interfaceFolder(entry.name, device);
        interfaceFile = interfaceAttribute(folder, device);
        FUZZ_CHECK(link(fixture, deviceLinkTarget(device), deviceLink(folder)), "device link");
        break;
    }
    case PlainFile:
        FUZZ_CHECK(write(fixture, classPath, entry.content[0]), "plain file");
        return;
    case DanglingLink:
        FUZZ_CHECK(link(fixture, classLinkTarget(interfaceFolder(QStringLiteral("gone-") + entry.name, QString())),
                        classPath), "link");
        return;
    case FolderInClass:
        folder = classPath;
        interfaceFile = interfaceAttribute(folder, QString());
        break;
    case KindCount:
        return;
    }
    for (int i = 0; i < attributeCount; ++i) {
        if (!entry.present[i])
            continue;
        const QString file = i == 4 ? interfaceFile : folder + QLatin1Char('/') + QLatin1String(attributeNames[i]);
        FUZZ_CHECK(write(fixture, file, entry.content[i]), "attribute %s", attributeNames[i]);
    }
    QDir().mkpath(fixture + QLatin1Char('/') + folder);
    if (entry.kind != FolderInClass)
        FUZZ_CHECK(link(fixture, classLinkTarget(folder), classPath), "class link");
}

QString takeName(Fuzz::Input &input)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_-.";
    const int length = 1 + input.take<uint8_t>() % 15;
    QString name;
    for (const char c : input.takeBytes(size_t(length)))
        name += QLatin1Char(alphabet[quint8(c) % (sizeof(alphabet) - 1)]);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name.prepend(QLatin1Char('x'));
    return name;
}

QByteArray attribute(const Entry &entry, int index)
{
    return entry.present[index] ? entry.content[index].trimmed() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    Fuzz::startApplication();
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "fuzz_listing: needs a mount namespace of its own to bind a fixture over /sys "
                             "(%s): run it as root\n", std::strerror(errno));
        std::exit(1);
    }
    // A tmpfs of its own over /sys: it goes with the namespace, and nothing is left behind.
    if (::mount("fuzz-sysfs", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0) {
        std::fprintf(stderr, "fuzz_listing: cannot mount a tmpfs over /sys: %s\n", std::strerror(errno));
        std::exit(1);
    }
    fixture = QStringLiteral("/sys");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QDir(fixture + QStringLiteral("/class")).removeRecursively();
    QDir(fixture + QStringLiteral("/devices")).removeRecursively();
    QDir().mkpath(fixture + QStringLiteral("/class/net"));

    Fuzz::Input input(data, size);
    QMap<QString, Entry> entries;
    const int count = input.take<uint8_t>() % 5;
    for (int i = 0; i < count; ++i) {
        Entry entry;
        entry.name = takeName(input);
        entry.kind = Kind(input.take<uint8_t>() % KindCount);
        const uint8_t present = input.take<uint8_t>();
        for (int a = 0; a < attributeCount; ++a) {
            entry.present[a] = present & (1 << a);
            if (entry.present[a])
                entry.content[a] = input.takeBytes(input.take<uint8_t>() % 24);
        }
        if (entries.contains(entry.name))
            continue;
        entries.insert(entry.name, entry);
        build(entry);
    }

    const QList<QCanBusDeviceInfo> listed = SocketCanBackend::enumerateCanInterfaces();

    QStringList expected;   // sorted, as QMap keeps its keys
    for (const Entry &entry : qAsConst(entries)) {
        const bool folder = entry.kind == VirtualInterface || entry.kind == PhysicalInterface
                || entry.kind == FolderInClass;
        if (folder && attribute(entry, 0).toInt(nullptr, 10) == 280 && (attribute(entry, 1).toUInt(nullptr, 0) & 1))
            expected.append(entry.name);
    }
    QStringList names;
    for (const QCanBusDeviceInfo &info : listed)
        names.append(info.name());
    FUZZ_CHECK(names == expected, "listed [%s], expected [%s]", qPrintable(names.join(QLatin1Char(' '))),
               qPrintable(expected.join(QLatin1Char(' '))));

    for (const QCanBusDeviceInfo &info : listed) {
        const Entry &entry = entries[info.name()];
        const bool isVirtual = entry.kind == VirtualInterface;
        FUZZ_CHECK(info.isVirtual() == isVirtual, "%s: virtual %d", qPrintable(info.name()), int(info.isVirtual()));
        FUZZ_CHECK(info.hasFlexibleDataRate() == (attribute(entry, 2).toInt(nullptr, 10) == CANFD_MTU),
                   "%s: CAN FD %d", qPrintable(info.name()), int(info.hasFlexibleDataRate()));
        FUZZ_CHECK(info.channel() == attribute(entry, 3).toInt(nullptr, 0), "%s: channel %d",
                   qPrintable(info.name()), info.channel());
        FUZZ_CHECK(info.serialNumber().isEmpty(), "%s: serial number", qPrintable(info.name()));
        const QByteArray text = attribute(entry, 4);
        // The description ends at the first NUL (the C string of the attribute).
        if (!text.isEmpty())
            FUZZ_CHECK(info.description() == QString::fromUtf8(text.constData()), "%s: description \"%s\"",
                       qPrintable(info.name()), qPrintable(info.description()));
        else if (!entry.present[4])
            FUZZ_CHECK(isVirtual ? info.description() == QLatin1String("Virtual CAN") : info.description().isNull(),
                       "%s: description \"%s\"", qPrintable(info.name()), qPrintable(info.description()));
    }
    return 0;
}
