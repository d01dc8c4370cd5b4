// SPDX-License-Identifier: MIT
// The plugin as the framework's loader sees it: its metadata block, its entry points,
// its casts and its factory.

#include "frameworkdevice.h"
#include "testbus.h"

#include <QtCore/qcoreapplication.h>
#include <QtCore/qfile.h>
#include <QtCore/qlibrary.h>
#include <QtCore/qpluginloader.h>
#include <QtCore/qjsonobject.h>
#include <QtSerialBus/qcanbus.h>
#include <QtSerialBus/qcanbusfactory.h>
#include <QtTest/qtest.h>

#include <elf.h>

#include <cstring>

namespace {

// Takes QT_PLUGIN_PATH as a single directory and reads it on each call, so it must be set before
// the test starts and must hold the plugin under canbus.
QString pluginPath()
{
    return QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")) + QStringLiteral("/canbus/libsocketcanbus.so");
}

// The header and section table of an ELF64 file, after checking that both lie within it and
// that its section names do too.
bool elfSections(const QByteArray &file, Elf64_Ehdr *header, const Elf64_Shdr **sections)
{
    // The copy below reads a whole header, so a shorter file has to be turned away first.
    if (file.size() < qint64(sizeof(Elf64_Ehdr)))
        return false;
    std::memcpy(header, file.constData(), sizeof(*header));
    const qint64 tableEnd = qint64(header->e_shoff) + qint64(header->e_shnum) * header->e_shentsize;
    // The table is indexed as an array of Elf64_Shdr, which is right only if the file's own entry
    // size equals the struct's. The index check also turns away a file with no sections, as no
    // index is below 0.
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_shentsize != sizeof(Elf64_Shdr)
            || tableEnd > file.size() || header->e_shstrndx >= header->e_shnum)
        return false;
    *sections = reinterpret_cast<const Elf64_Shdr *>(file.constData() + header->e_shoff);
    return qint64((*sections)[header->e_shstrndx].sh_offset) < file.size();
}

// The size of a named section in an ELF64 file, or -1.
qint64 elfSectionSize(const QByteArray &file, const char *name)
{
    Elf64_Ehdr header;
    // Will point into the bytes of file, not to a copy, so file must stay alive and unchanged
    // while the table is in use.
    const Elf64_Shdr *sections = nullptr;
    if (!elfSections(file, &header, &sections))
        return -1;
    // Section names are offsets into one string table, which is itself a section: e_shstrndx says
    // which.
    const char *names = file.constData() + sections[header.e_shstrndx].sh_offset;
    for (int i = 0; i < header.e_shnum; ++i) {
        if (std::strcmp(names + sections[i].sh_name, name) == 0)
            return qint64(sections[i].sh_size);
    }
    // -1 keeps a missing section apart from an empty one; metaDataBlock() relies on it to show
    // that a Qt 6 plugin has no .qtmetadata.
    return -1;
}

#ifdef QT_NO_DEBUG
const bool debugBuild = false;
#else
// Taken from the build of this test, so the flags compared later match only if the plugin was
// built in the same mode.
const bool debugBuild = true;
#endif

// The metadata map in CBOR, after the header: IID, class name and plugin.json.
QByteArray expectedMetaDataMap()
{
    QByteArray map;
    // 0xBF opens a CBOR map of indefinite length, which the 0xFF at the end closes.
    map.append(char(0xBF));
    // A text of up to 23 bytes has its length in its type byte, 0x60 plus the length; this one has
    // 32, so 0x78 comes first and the length follows in a byte of its own.
    map.append(char(0x02)).append(char(0x78)).append(char(32)).append("org.qt-project.Qt.QCanBusFactory");
    map.append(char(0x03)).append(char(0x60 + 18)).append("SocketCanBusPlugin");
    // 0xA1 is a map of exactly one pair and so needs no closing byte. The texts in it are of 3 and
    // 9 bytes, hence 0x63 and 0x69.
    map.append(char(0x04)).append(char(0xA1));
    map.append(char(0x63)).append("Key").append(char(0x69)).append("socketcan");
    map.append(char(0xFF));
    return map;
}

// Qt 5: "QTMETADATA !", format 0, the version, a debug flag, then the map.
QByteArray expectedQt5MetaData()
{
    QByteArray block("QTMETADATA !");
    block.append(char(0));
    block.append(char(QT_VERSION_MAJOR));
    block.append(char(QT_VERSION_MINOR));
    block.append(char(debugBuild ? 1 : 0));
    return block + expectedMetaDataMap();
}

// Qt 6: the payload of an ELF note: format 1, the version, the architecture level the
// plugin needs (0 to 4, 0x80 for a debug build; checked apart), then the map.
QByteArray expectedQt6MetaData()
{
    QByteArray block;
    block.append(char(1));
    block.append(char(QT_VERSION_MAJOR));
    block.append(char(QT_VERSION_MINOR));
    // Stands in for the architecture level, which depends on how the plugin was compiled.
    // metaDataBlock() checks that byte by itself and then sets it to 0 in what it read, so that
    // the rest can be compared whole.
    block.append(char(0));
    return block + expectedMetaDataMap();
}

// The first ELF note of a section: name, type and payload.
struct ElfNote
{
    QByteArray name;
    quint32 type = 0;
    QByteArray payload;
};

// Looks the section up by name, checks that the note lies within it and copies the parts out. The
// first section of that name decides; on false, note is left as it was.
bool readElfNote(const QByteArray &file, const char *sectionName, ElfNote *note)
{
    Elf64_Ehdr header;
    const Elf64_Shdr *sections = nullptr;
    if (!elfSections(file, &header, &sections))
        return false;
    const char *names = file.constData() + sections[header.e_shstrndx].sh_offset;
    for (int i = 0; i < header.e_shnum; ++i) {
        if (std::strcmp(names + sections[i].sh_name, sectionName) != 0)
            continue;
        const qint64 start = qint64(sections[i].sh_offset);
        // Checked before the note's header is read through a pointer into the file.
        if (sections[i].sh_size < sizeof(Elf64_Nhdr) || start + qint64(sections[i].sh_size) > file.size())
            return false;
        const auto *nhdr = reinterpret_cast<const Elf64_Nhdr *>(file.constData() + start);
        const qint64 nameStart = start + qint64(sizeof(Elf64_Nhdr));
        // The name is padded to a multiple of 4 before the payload starts: 12 bytes stay 12, 13
        // would take 16. With a name of 12 bytes the payload starts 24 bytes into the section,
        // after 12 of header and 12 of name.
        const qint64 descStart = nameStart + ((qint64(nhdr->n_namesz) + 3) & ~3);
        if (descStart + nhdr->n_descsz > start + qint64(sections[i].sh_size))
            return false;
        // mid() copies, so the note does not depend on file afterwards.
        note->name = file.mid(nameStart, nhdr->n_namesz);
        note->type = nhdr->n_type;
        note->payload = file.mid(descStart, nhdr->n_descsz);
        return true;
    }
    return false;
}

} // namespace

// Qt Test runs the slots in the order of their declaration, each test once per row of its _data
// function. They share the library that initTestCase() loads and the entry point it resolves
// there.
class tst_Plugin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void frameworkListsThePlugin();
    void createDeviceForAnyName_data();
    void createDeviceForAnyName();
    void createDeviceGivesDistinctDevices();
    void availableDevicesWithoutErrorPointer();
    void metaDataBlock_data();
    void metaDataBlock();
    void metaDataAsTheLoaderReadsIt();
    void metaCast_data();
    void metaCast();
    // Deletes the plugin object behind the framework's back: keep it last.
    void instanceHolder();

private:
    // Destroying a QLibrary does not unload it, and nothing here calls unload(), so functions
    // resolved from it stay callable throughout.
    QLibrary library;
    using Instance = QObject *(*)();
    // The plugin's own entry point, set once in initTestCase(). The object it returns is shared by
    // the tests that call it, so they must not delete it before instanceHolder().
    Instance instance = nullptr;
};

void tst_Plugin::initTestCase()
{
    TestBus::initTier();
    library.setFileName(pluginPath());
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    instance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
    // When initTestCase() fails, Qt Test runs none of the tests, which is why they call instance
    // without checking it.
    QVERIFY(instance);
}

void tst_Plugin::frameworkListsThePlugin()
{
    // Goes through the framework's own search for plugins, not through the library loaded above.
    QVERIFY(QCanBus::instance()->plugins().contains(QStringLiteral("socketcan")));
}

void tst_Plugin::createDeviceForAnyName_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("existing") << QString::fromLatin1(TestBus::fdBus);
    QTest::newRow("unknown") << QStringLiteral("nosuchcan7");
    QTest::newRow("empty") << QString();
    // This has 22 characters, while a Linux interface name holds at most 15.
    QTest::newRow("too long") << QStringLiteral("a_name_of_twenty_bytes");
}

// Creating a device does not judge the interface name: each row, even the empty one, must give an
// unconnected device without an error.
void tst_Plugin::createDeviceForAnyName()
{
    QFETCH(QString, name);
    // A marker text: if it is still there afterwards, the call wrote no message, not even an empty
    // one.
    QString message = QStringLiteral("untouched");
    std::unique_ptr<QCanBusDevice> device(
            QCanBus::instance()->createDevice(QStringLiteral("socketcan"), name, &message));
    QVERIFY(device);
    QCOMPARE(message, QStringLiteral("untouched"));
    QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    // Without a parent, the unique_ptr is the only owner and nothing deletes the device twice.
    QVERIFY(!device->parent());
    // inherits() compares class names as text, so the test needs no declaration of the backend
    // class.
    QVERIFY(device->inherits("SocketCanBackend"));
}

void tst_Plugin::createDeviceGivesDistinctDevices()
{
    auto first = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    auto second = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(first && second);
    // Both devices are alive here, so different addresses do mean different objects.
    QVERIFY(first.get() != second.get());
}

void tst_Plugin::availableDevicesWithoutErrorPointer()
{
    // The factory is a part of the plugin object and is not owned here.
    auto *factory = qobject_cast<SocketCanQt::Factory *>(instance());
    QVERIFY(factory);
    // Calls the plugin directly, since through the framework it would not be certain which pointer
    // reaches it.
    const QList<QCanBusDeviceInfo> direct = factory->availableDevices(nullptr);
    QString message = QStringLiteral("untouched");
    const QList<QCanBusDeviceInfo> framework =
            QCanBus::instance()->availableDevices(QStringLiteral("socketcan"), &message);
    QCOMPARE(message, QString());  // the framework clears it; the plugin sets nothing
    QCOMPARE(direct.size(), framework.size());
    std::unique_ptr<QCanBusDevice> device(factory->createDevice(QStringLiteral("vcan0"), nullptr));
    QVERIFY(device);
}

// Each framework's loader reads the block its own way: Qt 5 from the section .qtmetadata
// (and qt_plugin_query_metadata), Qt 6 from the ELF note in .note.qt.metadata (and
// qt_plugin_query_metadata_v2, which returns where its payload is and its size).
void tst_Plugin::metaDataBlock_data()
{
    QTest::addColumn<int>("framework");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("Qt 5: section .qtmetadata") << 5 << expectedQt5MetaData();
    QTest::newRow("Qt 6: ELF note .note.qt.metadata") << 6 << expectedQt6MetaData();
}

void tst_Plugin::metaDataBlock()
{
    QFETCH(int, framework);
    QFETCH(QByteArray, expected);
    if (framework != QT_VERSION_MAJOR)
        QSKIP(qPrintable(QStringLiteral("the plugin is built for Qt %1").arg(QT_VERSION_MAJOR)));
    QFile file(pluginPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray image = file.readAll();

    if (framework == 5) {
        // 12 bytes of marker, 4 of header and 73 of map.
        QCOMPARE(expected.size(), 89);
        using QueryMetaData = const char *(*)();
        const auto queryMetaData = reinterpret_cast<QueryMetaData>(library.resolve("qt_plugin_query_metadata"));
        QVERIFY(queryMetaData);
        const char *block = queryMetaData();
        QVERIFY(block);
        // Compared as hex so that a mismatch prints readable bytes. The function gives no size, so
        // the expected one sets how much is read.
        QCOMPARE(QByteArray(block, expected.size()).toHex(' '), expected.toHex(' '));
        // A second call must return the same address: the block is fixed data, not built for each
        // call.
        QCOMPARE(queryMetaData(), block);
        QCOMPARE(elfSectionSize(image, ".qtmetadata"), qint64(expected.size()));
        return;
    }

    QCOMPARE(expected.size(), 77);
    // Returned by value across the library boundary, so its members must keep the order and types
    // that the plugin's function uses.
    struct MetaData { const void *data; size_t size; };
    using QueryMetaData = MetaData (*)();
    const auto queryMetaData = reinterpret_cast<QueryMetaData>(library.resolve("qt_plugin_query_metadata_v2"));
    QVERIFY(queryMetaData);
    // A Qt 6 plugin must not offer the Qt 5 entry point as well.
    QVERIFY(!library.resolve("qt_plugin_query_metadata"));
    const MetaData metaData = queryMetaData();
    QVERIFY(metaData.data);
    // The size that the function returns is the payload's, padded to the note's alignment.
    QCOMPARE(metaData.size, size_t((expected.size() + 7) & ~7));
    // A copy, as the byte checked next is overwritten before the comparison; 4 bytes of header and
    // 73 of map make the 77.
    QByteArray payload(static_cast<const char *>(metaData.data), expected.size());
    const quint8 arch = quint8(payload.at(3));
    // The top bit is the debug flag and the lower seven are the level: 0x83 would be a debug build
    // that needs level 3.
    QCOMPARE(bool(arch & 0x80), debugBuild);
    QVERIFY2((arch & 0x7F) <= 4, qPrintable(QString::number(arch, 16)));
    payload[3] = 0;
    QCOMPARE(payload.toHex(' '), expected.toHex(' '));

    ElfNote note;
    QVERIFY(readElfNote(image, ".note.qt.metadata", &note));
    // The length of 12 takes in the terminating null, which an ELF note counts as part of its
    // name.
    QCOMPARE(note.name, QByteArray("qt-project!", 12));
    QCOMPARE(note.type, quint32(0x74510001));
    // The note records the payload without padding, 77 bytes, where the function above returns 80.
    // Checked before byte 3 is written to.
    QCOMPARE(note.payload.size(), expected.size());
    note.payload[3] = 0;
    QCOMPARE(note.payload.toHex(' '), expected.toHex(' '));
    QCOMPARE(elfSectionSize(image, ".qtmetadata"), qint64(-1));
}

void tst_Plugin::metaDataAsTheLoaderReadsIt()
{
    // Reads the metadata through Qt's own parser, so this also covers what the byte comparison
    // takes for granted: that Qt finds the block and understands it.
    const QJsonObject metaData = QPluginLoader(pluginPath()).metaData();
    QCOMPARE(metaData.value(QStringLiteral("IID")).toString(), QStringLiteral("org.qt-project.Qt.QCanBusFactory"));
    QCOMPARE(metaData.value(QStringLiteral("className")).toString(), QStringLiteral("SocketCanBusPlugin"));
    // One byte each for major, minor and patch, the last left at 0: Qt 6.2 gives 0x060200.
    QCOMPARE(metaData.value(QStringLiteral("version")).toInt(), (QT_VERSION_MAJOR << 16) | (QT_VERSION_MINOR << 8));
    const QJsonObject pluginData = metaData.value(QStringLiteral("MetaData")).toObject();
    QCOMPARE(pluginData.keys(), QStringList{ QStringLiteral("Key") });
    QCOMPARE(pluginData.value(QStringLiteral("Key")).toString(), QStringLiteral("socketcan"));
}

// What a cast should return: nothing, the address of the QObject, or that of the factory part.
// Rows name the kind, and metaCast() turns it into a pointer once it has the object.
enum class CastResult { Null, Object, Factory };
// Lets the enum be a column of test data; it has to stand at namespace scope, before its first use
// as one.
Q_DECLARE_METATYPE(CastResult)

void tst_Plugin::metaCast_data()
{
    QTest::addColumn<QByteArray>("name");
    // A column of its own, because constData() of a null QByteArray is a valid pointer to an empty
    // string and never a null pointer.
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<CastResult>("result");
    QTest::newRow("null") << QByteArray() << true << CastResult::Null;
    QTest::newRow("class name") << QByteArray("SocketCanBusPlugin") << false << CastResult::Object;
    // Qt 5's plugin answers as QCanBusFactoryV2, Qt 6's (which has no V2) as QCanBusFactory.
    const CastResult v2 = QT_VERSION_MAJOR == 5 ? CastResult::Factory : CastResult::Null;
    // The opposite of v2, so that each framework's plugin must also refuse the other's interface,
    // by class name and by identifier.
    const CastResult first = QT_VERSION_MAJOR == 5 ? CastResult::Null : CastResult::Factory;
    QTest::newRow("factory v2") << QByteArray("QCanBusFactoryV2") << false << v2;
    QTest::newRow("factory v2 identifier") << QByteArray("org.qt-project.Qt.QCanBusFactoryV2") << false << v2;
    QTest::newRow("first factory") << QByteArray("QCanBusFactory") << false << first;
    QTest::newRow("first factory identifier") << QByteArray("org.qt-project.Qt.QCanBusFactory") << false << first;
    QTest::newRow("QObject") << QByteArray("QObject") << false << CastResult::Object;
    // The names are matched with regard to case.
    QTest::newRow("other case") << QByteArray("socketcanbusplugin") << false << CastResult::Null;
    QTest::newRow("other") << QByteArray("QCanBusDevice") << false << CastResult::Null;
}

void tst_Plugin::metaCast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isNull);
    QFETCH(CastResult, result);
    QObject *plugin = instance();
    void *expected = nullptr;
    if (result == CastResult::Object)
        expected = plugin;
    else if (result == CastResult::Factory)
        expected = static_cast<SocketCanQt::Factory *>(qobject_cast<SocketCanQt::Factory *>(plugin));
    // Compares addresses, not just whether the cast worked: a caller treats the result as the type
    // it asked for, so the right object at the wrong base would break it.
    QCOMPARE(plugin->qt_metacast(isNull ? nullptr : name.constData()), expected);
    // The factory is a second base class at another address than the QObject; were the two equal,
    // the rows could not tell a right cast from a wrong one.
    if (result == CastResult::Factory)
        QVERIFY(expected && expected != static_cast<void *>(plugin));
    QCOMPARE(plugin->metaObject()->className(), "SocketCanBusPlugin");
    QCOMPARE(plugin->metaObject()->superClass(), &QObject::staticMetaObject);
}

// The plugin keeps one object and returns it on each call, but must notice when that object has
// been deleted and make a new one instead of returning a dangling pointer.
void tst_Plugin::instanceHolder()
{
    QObject *first = instance();
    QVERIFY(first);
    QCOMPARE(instance(), first);
    QVERIFY(!first->parent());

    delete first;
    // Not compared with first, since the allocator may place the new object at the same address.
    QObject *second = instance();
    QVERIFY(second);
    QCOMPARE(instance(), second);
    QCOMPARE(second->metaObject()->className(), "SocketCanBusPlugin");
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Plugin)
#include "tst_plugin.moc"
