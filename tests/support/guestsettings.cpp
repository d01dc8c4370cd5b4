#include "guestsettings.h"

#include <QtCore/qeventloop.h>
#include <QtCore/qtimer.h>

namespace TestBus {

qint64 cpuWhileIdle(int ms)
{
    const qint64 before = processCpuMs();
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return processCpuMs() - before;
}

} // namespace TestBus
