// SPDX-License-Identifier: MIT
#ifndef EMULATORSOCKET_H
#define EMULATORSOCKET_H

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>

// The control socket of an adapter emulator of the guest (tests/support/slcanemulator.c,
// gsusbemulator.c): one command a line, one answer a line, "ok [VALUE]" or "error TEXT",
// a listing's lines after its "ok N". Every call waits for the answer (at most 10 s); a
// failed call returns false and sets errorString().
class EmulatorSocket
{
public:
    // Connects to the socket at path; `emulator` names it in errors ("the SLCAN adapter emulator").
    EmulatorSocket(const char *path, const QString &emulator);
    ~EmulatorSocket();
    EmulatorSocket(const EmulatorSocket &) = delete;
    EmulatorSocket &operator=(const EmulatorSocket &) = delete;

    bool isAvailable() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }

    // Sends one command; on "ok VALUE" stores VALUE and, for a listing, its lines.
    bool request(const QByteArray &command, QByteArray *value = nullptr, QList<QByteArray> *lines = nullptr);

private:
    bool readLine(QByteArray *line);

    int m_fd = -1;
    QString m_emulator;
    QByteArray m_buffer;
    QString m_error;
};

#endif
