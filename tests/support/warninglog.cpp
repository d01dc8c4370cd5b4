// SPDX-License-Identifier: MIT
#include "warninglog.h"

#include <QtCore/qlogging.h>

namespace {

// Copies Qt's warnings into the living log and passes messages on; the handler is a plain function
// without an object, so it finds the log here.
TestBus::WarningLog *current = nullptr;
QtMessageHandler previous = nullptr;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (current && type == QtWarningMsg) {
        current->entries.append(QStringLiteral("%1: %2").arg(
                QLatin1String(context.category ? context.category : ""), message));
    }
    // Messages of other types, not kept above, are passed on too.
    if (previous)
        previous(type, context, message);
}

} // namespace

namespace TestBus {

WarningLog::WarningLog()
{
    Q_ASSERT(!current);
    current = this;
    previous = qInstallMessageHandler(record);
}

WarningLog::~WarningLog()
{
    // Reinstalls what the constructor replaced, so a handler installed meanwhile is dropped as
    // well.
    qInstallMessageHandler(previous);
    current = nullptr;
}

} // namespace TestBus
