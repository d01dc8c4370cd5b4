#include "linkstate.h"

#include <QtCore/qprocess.h>
#include <QtCore/qregularexpression.h>

namespace TestBus {

QString linkDetails(const QString &name)
{
    QStringList arguments = { QStringLiteral("-details"), QStringLiteral("link"), QStringLiteral("show") };
    if (!name.isEmpty())
        arguments << name;
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    ip.waitForFinished(10000);
    return QString::fromLocal8Bit(ip.readAllStandardOutput());
}

QString canState(const QString &name)
{
    const QRegularExpression state(QStringLiteral("\\bcan (?:<[^>]*> )?state ([A-Z-]+)"));
    return state.match(linkDetails(name)).captured(1);
}

} // namespace TestBus
