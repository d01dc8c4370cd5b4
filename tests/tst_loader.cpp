// SPDX-License-Identifier: MIT
// Which "socketcan" plugin an application gets when two answer to the key: the framework
// keeps the last one its loader finds, and the loader looks in the canbus/ folder of each
// folder of QT_PLUGIN_PATH, in their order, then of Qt's own plugin folder, then of the
// application's folder (within a folder, in the directory's order, and every file of it,
// whatever its name). Shown on the
// framework's own canbusutil, with the decoy plugin (tests/decoy) for the other plugin; Qt's
// plugin folder is a fresh tmpfs in a mount namespace of the test's own, so that nothing
// outside sees the decoy there.

#include "mountnamespace.h"
#include "testbus.h"

#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qprocess.h>
#include <QtCore/qtemporarydir.h>
#include <QtTest/qtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace {

const QString canbusutil = QStringLiteral(SOCKETCAN_CANBUSUTIL);
const QString qtPluginFolder = QStringLiteral(SOCKETCAN_QT_PLUGINS);
// The decoy's folder: its canbus/ holds libqtsocketcanbus.so, the framework's file name.
const QString decoyFolder = QStringLiteral(SOCKETCAN_DECOY_DIR);
const QString decoyText = QStringLiteral("decoy socketcan plugin");

// The build folder, whose canbus/ holds this plugin.
QString ourFolder() { return QString::fromLocal8Bit(qgetenv("QT_PLUGIN_PATH")); }
QString ourPlugin() { return ourFolder() + QStringLiteral("/canbus/libsocketcanbus.so"); }
QString decoyPlugin() { return decoyFolder + QStringLiteral("/canbus/libqtsocketcanbus.so"); }

} // namespace

class tst_Loader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void whichPluginAnswers_data();
    void whichPluginAnswers();

private:
    bool qtFolderMounted = false;
};

void tst_Loader::initTestCase()
{
    TestBus::initTier();
    const QString problem = MountNamespace::enter(QStringLiteral("a folder over Qt's plugin folder"));
    if (!problem.isEmpty())
        TestBus::skipWholeTest(qPrintable(problem));
    QVERIFY2(QFile::exists(canbusutil), qPrintable(canbusutil + QStringLiteral(" missing: run tools/install-deps")));
    QVERIFY2(QDir(qtPluginFolder).exists(), qPrintable(qtPluginFolder));
    QVERIFY(QFile::exists(ourPlugin()));
    QVERIFY(QFile::exists(decoyPlugin()));
}

void tst_Loader::cleanup()
{
    if (qtFolderMounted && ::umount2(QFile::encodeName(qtPluginFolder).constData(), MNT_DETACH) == 0)
        qtFolderMounted = false;
}

void tst_Loader::whichPluginAnswers_data()
{
    QTest::addColumn<QStringList>("pluginPath");  // "ours", "decoy": QT_PLUGIN_PATH's folders
    QTest::addColumn<QString>("inQtFolder");      // the plugin in Qt's plugin folder, if any
    QTest::addColumn<QString>("fileName");        // its file name there; empty: its own
    QTest::addColumn<bool>("inAppFolder");        // this plugin in the application's canbus/
    QTest::addColumn<QString>("answers");

    const QStringList none;
    const QStringList ours { QStringLiteral("ours") };
    const QStringList decoy { QStringLiteral("decoy") };
    QTest::newRow("ours in QT_PLUGIN_PATH alone") << ours << QString() << QString() << false << QStringLiteral("ours");
    // What an installed framework plugin does to an application that names ours.
    QTest::newRow("decoy in Qt's folder, ours in QT_PLUGIN_PATH")
            << ours << QStringLiteral("decoy") << QString() << false << QStringLiteral("decoy");
    QTest::newRow("ours in Qt's folder, decoy in QT_PLUGIN_PATH")
            << decoy << QStringLiteral("ours") << QString() << false << QStringLiteral("ours");
    QTest::newRow("QT_PLUGIN_PATH decoy:ours")
            << QStringList { QStringLiteral("decoy"), QStringLiteral("ours") } << QString() << QString() << false
            << QStringLiteral("ours");
    QTest::newRow("QT_PLUGIN_PATH ours:decoy")
            << QStringList { QStringLiteral("ours"), QStringLiteral("decoy") } << QString() << QString() << false
            << QStringLiteral("decoy");
    QTest::newRow("decoy in Qt's folder and QT_PLUGIN_PATH, ours in the application's folder")
            << decoy << QStringLiteral("decoy") << QString() << true << QStringLiteral("ours");
    QTest::newRow("decoy in Qt's folder, nothing else")
            << none << QStringLiteral("decoy") << QString() << false << QStringLiteral("decoy");
    // A file renamed in canbus/ (as a diversion there would) is still loaded.
    QTest::newRow("decoy renamed .so.distrib in Qt's folder, ours in QT_PLUGIN_PATH")
            << ours << QStringLiteral("decoy") << QStringLiteral("libqtsocketcanbus.so.distrib") << false
            << QStringLiteral("decoy");
}

// canbusutil sends on "decoy0": the decoy refuses with its own text, this plugin with the
// system's (there is no such interface).
void tst_Loader::whichPluginAnswers()
{
    QFETCH(QStringList, pluginPath);
    QFETCH(QString, inQtFolder);
    QFETCH(QString, fileName);
    QFETCH(bool, inAppFolder);
    QFETCH(QString, answers);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString qtFolderContent = scratch.filePath(QStringLiteral("qt"));
    QVERIFY(QDir().mkpath(qtFolderContent + QStringLiteral("/canbus")));
    if (!inQtFolder.isEmpty()) {
        const QString plugin = inQtFolder == QLatin1String("ours") ? ourPlugin() : decoyPlugin();
        QVERIFY(QFile::copy(plugin, qtFolderContent + QStringLiteral("/canbus/")
                                    + (fileName.isEmpty() ? QFileInfo(plugin).fileName() : fileName)));
    }
    QVERIFY2(::mount(QFile::encodeName(qtFolderContent).constData(), QFile::encodeName(qtPluginFolder).constData(),
                     nullptr, MS_BIND, nullptr) == 0,
             std::strerror(errno));
    qtFolderMounted = true;

    QString program = canbusutil;
    if (inAppFolder) {
        const QString appFolder = scratch.filePath(QStringLiteral("app"));
        QVERIFY(QDir().mkpath(appFolder + QStringLiteral("/canbus")));
        program = appFolder + QStringLiteral("/canbusutil");
        QVERIFY(QFile::copy(canbusutil, program));
        QVERIFY(QFile::copy(ourPlugin(), appFolder + QStringLiteral("/canbus/libsocketcanbus.so")));
    }

    QStringList folders;
    for (const QString &which : pluginPath)
        folders.append(which == QLatin1String("ours") ? ourFolder() : decoyFolder);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The rest as the test has it: in the sanitizer build the plugins need its runtime
    // preloaded, and on the stand-in this plugin's device fails to connect all the same.
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), folders.join(QLatin1Char(':')));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, { QStringLiteral("socketcan"), QStringLiteral("decoy0"), QStringLiteral("123#00") });
    QVERIFY(process.waitForFinished(20000));
    const QString output = QString::fromLocal8Bit(process.readAll());

    const bool decoyAnswered = output.contains(decoyText);
    const bool oursAnswered = !decoyAnswered && output.contains(QLatin1String("Read error: '"));
    QVERIFY2(decoyAnswered || oursAnswered, qPrintable(output));
    QCOMPARE(decoyAnswered ? QStringLiteral("decoy") : QStringLiteral("ours"), answers);
}

QTEST_GUILESS_MAIN(tst_Loader)
#include "tst_loader.moc"
