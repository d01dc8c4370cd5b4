// SPDX-License-Identifier: MIT
#ifndef GUESTSETTINGS_H
#define GUESTSETTINGS_H

#include <QtCore/qbytearray.h>
#include <QtCore/qfile.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>

#include <time.h>
#include <unistd.h>

namespace TestBus {

// The guest's CAN interfaces as tests/support/guestcontrollers.json describes them, the file
// that tools/run-in-guest sets the guest up from: read once; a file that cannot be read or
// lacks an entry ends the test with "FAIL: ..." and status 1.
struct GuestDescription
{
    // The virtual interfaces, which the stand-in declares too: CAN FD capable, classic only,
    // down.
    QByteArray fdBus, classicBus, downBus;
    int fdMtu = 0, classicMtu = 0, downMtu = 0;
    bool fdUp = false, classicUp = false, downUp = false;
    // The SJA1000 controllers on one emulated bus (two), at one bit rate.
    QList<QByteArray> sja1000;
    int sja1000BitRate = 0;
    // The SLCAN adapter emulator: its control socket and the rate it attaches at.
    QByteArray slcanControl;
    int slcanBitRate = 0;
    // The USB adapter emulator (gs_usb): its control socket, channels and rates.
    QByteArray usbControl;
    int usbChannels = 0, usbBitRate = 0, usbDataBitRate = 0;
    bool usbFd = false;
};
const GuestDescription &guestDescription();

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

// The effective user of the process is another than root while this lives: no
// CAP_NET_ADMIN for what is done meanwhile.
class NotRoot
{
public:
    NotRoot() : dropped(::seteuid(65534) == 0) {}
    ~NotRoot()
    {
        if (dropped)
            (void)::seteuid(0);
    }
    NotRoot(const NotRoot &) = delete;
    NotRoot &operator=(const NotRoot &) = delete;
    const bool dropped;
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

// The channels of the guest's USB CAN FD adapter (tools/run-in-guest: the kernel's gs_usb
// driver on an emulated adapter, tests/support/gsusbadapter.h): the interfaces whose
// device's driver is gs_usb, in the order the driver made them (can3 and can4 today; the
// kernel names them). Empty where there is none, and while it is unplugged.
QStringList usbAdapterChannels();

} // namespace TestBus

#endif
