// SPDX-License-Identifier: MIT
#ifndef WARNINGLOG_H
#define WARNINGLOG_H

#include <QtCore/qstringlist.h>

namespace TestBus {

// The warnings logged while it lives, each as "category: message", in order: the test
// framework neither fails on a warning it did not expect nor looks at the category of one it
// ignores. Each warning still goes on to the handler installed before (the test framework's,
// so that QTest::ignoreMessage keeps working). One at a time.
class WarningLog
{
public:
    WarningLog();
    ~WarningLog();
    WarningLog(const WarningLog &) = delete;
    WarningLog &operator=(const WarningLog &) = delete;

    QStringList entries;
};

} // namespace TestBus

#endif
