#ifndef GUESTSETTINGS_H
#define GUESTSETTINGS_H

#include <QtCore/qbytearray.h>
#include <QtCore/qfile.h>
#include <QtCore/qstring.h>

#include <time.h>

namespace TestBus {

// A sysctl of the guest (a file under /proc/sys), set for the life of this object.
class SysctlOverride
{
public:
    SysctlOverride(const QString &path, const QByteArray &value) : file(path)
    {
        if (file.open(QIODevice::ReadWrite)) {
            saved = file.readAll();
            file.seek(0);
            ok = file.write(value + '\n') == value.size() + 1 && file.flush();
        }
    }
    ~SysctlOverride()
    {
        if (!saved.isEmpty()) {
            file.seek(0);
            file.write(saved);
        }
    }
    SysctlOverride(const SysctlOverride &) = delete;
    SysctlOverride &operator=(const SysctlOverride &) = delete;
    bool ok = false;

private:
    QFile file;
    QByteArray saved;
};

// CPU time of this process, user and system, in milliseconds.
inline qint64 processCpuMs()
{
    timespec time = {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// CPU time of the calling thread, user and system, in milliseconds: its event loop's and
// its devices' work, without that of the process's other threads.
inline qint64 threadCpuMs()
{
    timespec time = {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return qint64(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// The CPU time the process takes while its event loop runs for that long with nothing to
// do but the devices' own work: an application waiting in poll().
qint64 cpuWhileIdle(int ms);

} // namespace TestBus

#endif
