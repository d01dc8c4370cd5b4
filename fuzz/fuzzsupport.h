// SPDX-License-Identifier: MIT
#ifndef FUZZSUPPORT_H
#define FUZZSUPPORT_H

// What the fuzz targets share: the application object, a reader of the input bytes, and a
// check that turns a broken invariant into a crash that libFuzzer records.

#include <QtCore/qbytearray.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdir.h>
#include <QtCore/qset.h>
#include <QtCore/qstringlist.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition, ...)                                                    \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "invariant broken at %s:%d: %s\n  ", __FILE__,       \
                         __LINE__, #condition);                                       \
            std::fprintf(stderr, __VA_ARGS__);                                        \
            std::fprintf(stderr, "\n");                                               \
            std::abort();                                                             \
        }                                                                             \
    } while (false)

namespace Fuzz {

// One application object for the whole run; libFuzzer's arguments are not Qt's.
inline void startApplication()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = { name, nullptr };
    static QCoreApplication *const application = new QCoreApplication(argc, argv);
    Q_UNUSED(application)
    // The backend's warnings would flood the run.
    qputenv("QT_LOGGING_RULES", "qt.canbus.plugins.socketcan.warning=false");
}

// Takes values from the front of the input; once it is used up every value is 0.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : data(data), size(size) {}

    bool atEnd() const { return offset >= size; }
    size_t remaining() const { return size - offset; }

    template<typename T>
    T take()
    {
        T value {};
        const size_t n = std::min(sizeof(T), remaining());
        std::memcpy(&value, data + offset, n);
        offset += n;
        return value;
    }

    QByteArray takeBytes(size_t count)
    {
        const size_t n = std::min(count, remaining());
        const QByteArray bytes(reinterpret_cast<const char *>(data + offset), int(n));
        offset += n;
        return bytes;
    }

private:
    const uint8_t *data;
    size_t size;
    size_t offset = 0;
};

} // namespace Fuzz

#endif
