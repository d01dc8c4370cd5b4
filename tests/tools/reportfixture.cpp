// SPDX-License-Identifier: MIT
// A Qt Test program whose runs the tests of tools/lib read back: each function below is one
// outcome that a report must show (a row that fails, a skip as a whole, a crash), chosen on
// the command line as Qt Test takes function names.
#include <QtCore/qthread.h>
#include <QtTest/qtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

class ReportFixture : public QObject
{
    Q_OBJECT

private slots:
    void passes() { QVERIFY(true); }
    // 30 ms, so that it is the slowest of its program.
    void slow() { QThread::msleep(30); }
    void rows_data()
    {
        QTest::addColumn<int>("value");
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
    }
    void rows()
    {
        QFETCH(int, value);
        QCOMPARE(value, 1);
    }
    // What tests/support/testbus.cpp's skipWholeTest does: at once, so that no exit handler
    // (LeakSanitizer's) takes Qt Test's loggers, still held, for leaks.
    void skipsWhole()
    {
        std::fprintf(stderr, "SKIP: the fixture has no bus\n");
        std::fflush(nullptr);
        std::_Exit(77);
    }
    void crashes() { std::raise(SIGSEGV); }
    // Killed outright (the kernel's OOM killer, a time-out): no handler writes anything.
    void killed() { std::raise(SIGKILL); }
};

QTEST_GUILESS_MAIN(ReportFixture)
#include "reportfixture.moc"
