// The plugin as the framework's loader sees it: its metadata block, its entry points,
// its casts and its factory.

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

QString pluginPath()
{
    return QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")) + QStringLiteral("/canbus/libsocketcanbus.so");
}

// The size of a named section in an ELF64 file, or -1.
qint64 elfSectionSize(const QByteArray &file, const char *name)
{
    if (file.size() < qint64(sizeof(Elf64_Ehdr)))
        return -1;
    const auto *header = reinterpret_cast<const Elf64_Ehdr *>(file.constData());
    const qint64 tableEnd = qint64(header->e_shoff) + qint64(header->e_shnum) * header->e_shentsize;
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || tableEnd > file.size()
            || header->e_shstrndx >= header->e_shnum)
        return -1;
    const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file.constData() + header->e_shoff);
    const char *names = file.constData() + sections[header->e_shstrndx].sh_offset;
    for (int i = 0; i < header->e_shnum; ++i) {
        if (std::strcmp(names + sections[i].sh_name, name) == 0)
            return qint64(sections[i].sh_size);
    }
    return -1;
}

QByteArray expectedMetaData()
{
    QByteArray block("QTMETADATA !");
    block.append(char(0));
    block.append(char(QT_VERSION_MAJOR));
    block.append(char(QT_VERSION_MINOR));
#ifdef QT_NO_DEBUG
    block.append(char(0));
#else
    block.append(char(1));
#endif
    block.append(char(0xBF));
    block.append(char(0x02)).append(char(0x78)).append(char(32)).append("org.qt-project.Qt.QCanBusFactory");
    block.append(char(0x03)).append(char(0x60 + 18)).append("SocketCanBusPlugin");
    block.append(char(0x04)).append(char(0xA1));
    block.append(char(0x63)).append("Key").append(char(0x69)).append("socketcan");
    block.append(char(0xFF));
    return block;
}

} // namespace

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
    void metaDataBlock();
    void metaDataAsTheLoaderReadsIt();
    void metaCast_data();
    void metaCast();
    // Deletes the plugin object behind the framework's back: keep it last.
    void instanceHolder();

private:
    QLibrary library;
    using Instance = QObject *(*)();
    using QueryMetaData = const char *(*)();
    Instance instance = nullptr;
    QueryMetaData queryMetaData = nullptr;
};

void tst_Plugin::initTestCase()
{
    TestBus::initTier();
    library.setFileName(pluginPath());
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    instance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
    queryMetaData = reinterpret_cast<QueryMetaData>(library.resolve("qt_plugin_query_metadata"));
    QVERIFY(instance);
    QVERIFY(queryMetaData);
}

void tst_Plugin::frameworkListsThePlugin()
{
    QVERIFY(QCanBus::instance()->plugins().contains(QStringLiteral("socketcan")));
}

void tst_Plugin::createDeviceForAnyName_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("existing") << QString::fromLatin1(TestBus::fdBus);
    QTest::newRow("unknown") << QStringLiteral("nosuchcan7");
    QTest::newRow("empty") << QString();
    QTest::newRow("too long") << QStringLiteral("a_name_of_twenty_bytes");
}

void tst_Plugin::createDeviceForAnyName()
{
    QFETCH(QString, name);
    QString message = QStringLiteral("untouched");
    std::unique_ptr<QCanBusDevice> device(
            QCanBus::instance()->createDevice(QStringLiteral("socketcan"), name, &message));
    QVERIFY(device);
    QCOMPARE(message, QStringLiteral("untouched"));
    QCOMPARE(device->state(), QCanBusDevice::UnconnectedState);
    QCOMPARE(device->error(), QCanBusDevice::NoError);
    QVERIFY(!device->parent());
    QVERIFY(device->inherits("SocketCanBackend"));
}

void tst_Plugin::createDeviceGivesDistinctDevices()
{
    auto first = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    auto second = TestBus::createDevice(QString::fromLatin1(TestBus::fdBus));
    QVERIFY(first && second);
    QVERIFY(first.get() != second.get());
}

void tst_Plugin::availableDevicesWithoutErrorPointer()
{
    auto *factory = qobject_cast<QCanBusFactoryV2 *>(instance());
    QVERIFY(factory);
    const QList<QCanBusDeviceInfo> direct = factory->availableDevices(nullptr);
    QString message = QStringLiteral("untouched");
    const QList<QCanBusDeviceInfo> framework =
            QCanBus::instance()->availableDevices(QStringLiteral("socketcan"), &message);
    QCOMPARE(message, QString());  // the framework clears it; the plugin sets nothing
    QCOMPARE(direct.size(), framework.size());
    std::unique_ptr<QCanBusDevice> device(factory->createDevice(QStringLiteral("vcan0"), nullptr));
    QVERIFY(device);
}

void tst_Plugin::metaDataBlock()
{
    const QByteArray expected = expectedMetaData();
    QCOMPARE(expected.size(), 89);
    const char *block = queryMetaData();
    QVERIFY(block);
    QCOMPARE(QByteArray(block, expected.size()).toHex(' '), expected.toHex(' '));
    QCOMPARE(queryMetaData(), block);

    QFile file(pluginPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(elfSectionSize(file.readAll(), ".qtmetadata"), qint64(expected.size()));
}

void tst_Plugin::metaDataAsTheLoaderReadsIt()
{
    const QJsonObject metaData = QPluginLoader(pluginPath()).metaData();
    QCOMPARE(metaData.value(QStringLiteral("IID")).toString(), QStringLiteral("org.qt-project.Qt.QCanBusFactory"));
    QCOMPARE(metaData.value(QStringLiteral("className")).toString(), QStringLiteral("SocketCanBusPlugin"));
    QCOMPARE(metaData.value(QStringLiteral("version")).toInt(), (QT_VERSION_MAJOR << 16) | (QT_VERSION_MINOR << 8));
    const QJsonObject pluginData = metaData.value(QStringLiteral("MetaData")).toObject();
    QCOMPARE(pluginData.keys(), QStringList{ QStringLiteral("Key") });
    QCOMPARE(pluginData.value(QStringLiteral("Key")).toString(), QStringLiteral("socketcan"));
}

enum class CastResult { Null, Object, FactoryV2 };
Q_DECLARE_METATYPE(CastResult)

void tst_Plugin::metaCast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<CastResult>("result");
    QTest::newRow("null") << QByteArray() << true << CastResult::Null;
    QTest::newRow("class name") << QByteArray("SocketCanBusPlugin") << false << CastResult::Object;
    QTest::newRow("factory v2") << QByteArray("QCanBusFactoryV2") << false << CastResult::FactoryV2;
    QTest::newRow("factory v2 identifier") << QByteArray("org.qt-project.Qt.QCanBusFactoryV2") << false << CastResult::FactoryV2;
    QTest::newRow("first factory") << QByteArray("QCanBusFactory") << false << CastResult::Null;
    QTest::newRow("first factory identifier") << QByteArray("org.qt-project.Qt.QCanBusFactory") << false << CastResult::Null;
    QTest::newRow("QObject") << QByteArray("QObject") << false << CastResult::Object;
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
    else if (result == CastResult::FactoryV2)
        expected = static_cast<QCanBusFactoryV2 *>(qobject_cast<QCanBusFactoryV2 *>(plugin));
    QCOMPARE(plugin->qt_metacast(isNull ? nullptr : name.constData()), expected);
    if (result == CastResult::FactoryV2)
        QVERIFY(expected && expected != static_cast<void *>(plugin));
    QCOMPARE(plugin->metaObject()->className(), "SocketCanBusPlugin");
    QCOMPARE(plugin->metaObject()->superClass(), &QObject::staticMetaObject);
}

void tst_Plugin::instanceHolder()
{
    QObject *first = instance();
    QVERIFY(first);
    QCOMPARE(instance(), first);
    QVERIFY(!first->parent());

    delete first;
    QObject *second = instance();
    QVERIFY(second);
    QCOMPARE(instance(), second);
    QCOMPARE(second->metaObject()->className(), "SocketCanBusPlugin");
}

QTEST_GUILESS_MAIN(tst_Plugin)
#include "tst_plugin.moc"
