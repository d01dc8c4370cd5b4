// SPDX-License-Identifier: MIT
#ifndef GSUSBADAPTER_H
#define GSUSBADAPTER_H

#include "emulatorsocket.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qlist.h>
#include <QtCore/qstring.h>
#include <QtCore/qstringlist.h>

#include <memory>

// The guest's USB CAN FD adapter: the kernel's gs_usb driver on a USB gadget of dummy_hcd
// whose firmware is the emulator tests/support/gsusbemulator.c, which tools/run-in-guest
// starts with two channels bridged (a frame sent on one arrives on the other), at 500 kbit/s,
// data phase 2 Mbit/s, CAN FD on and up. Frames are in cansend's syntax: "123#AABB",
// "12345678#", "123#R", "123##1AABB" (CAN FD with BRS). Every call waits for the answer
// (at most 10 s); a failed call returns false or an empty result and sets errorString().
class GsUsbAdapter
{
public:
    static const char *const controlSocket;

    GsUsbAdapter();
    // The adapter of the guest that tools/run-in-guest boots, connected; null where there is none.
    static std::unique_ptr<GsUsbAdapter> ofGuest();

    bool isAvailable() const { return m_socket.isAvailable(); }
    QString errorString() const { return m_error; }

    // The channels' interfaces, channel 0 first (TestBus::usbAdapterChannels()).
    static QStringList channels();

    // The adapter receives the frame on that channel and hands it to the driver; with
    // overflow, marked as the first after frames it lost (the driver adds an error frame).
    bool send(int channel, const QByteArray &frame, bool overflow = false);
    // Reports a bus state on that channel ('a', 'w', 'p', 'b') with its error counts, which
    // the channel takes; bus-off drops the frames in its transmit buffers, never echoed.
    bool reportState(int channel, char state, int rxErrors, int txErrors);
    // The channel's state as the adapter has it: 'a', 'w', 'p', 'b', or 's' while stopped; 0 on failure.
    char state(int channel);
    // The channel's mode as its last start request set it: the request's flags (0x1 listen-only,
    // 0x2 loopback, 0x8 one-shot, 0x100 CAN FD, ...), the frames it did not send in listen-only
    // mode, those nobody acknowledged in one-shot mode (dropped after one attempt, never
    // echoed), and its termination; flags -1 on failure.
    struct ChannelMode {
        qint64 flags = -1;
        qint64 silenced = 0;
        qint64 unacknowledged = 0;
        bool termination = false;
    };
    ChannelMode mode(int channel);
    // Stops the bus: nothing the driver sends is taken or echoed, its ten transmit slots fill.
    bool pause();
    bool resume();

    // Transmit confirmation: the adapter echoes a frame once the channel's controller has sent
    // it and another node acknowledged it, and never echoes one it did not send.
    //
    // Whether other nodes acknowledge what the channel sends (by default they do). Without,
    // the controller attempts the first frame again and again, one attempt each retryUs (0:
    // the emulator's 1000), each an error frame with CAN_ERR_ACK and the counters (CAN_ERR_CNT,
    // transmit in data[6], receive in data[7]) and 8 more on the transmit error counter until
    // error-passive (the state in the same frame at 96 and 128), and drops the frame after its
    // one attempt in one-shot mode; frames behind it wait.
    bool setAcknowledged(int channel, bool acknowledged, int retryUs = 0);
    // Holds the frames the driver sends on the channel from now on in the controller's
    // transmit buffers: not sent, not echoed, until released; with priority they leave lowest
    // identifier first, as by arbitration among several transmit buffers, else in the order
    // taken. stopHolding() lets what is held go and goes back to that order.
    bool hold(int channel, bool priority = false);
    bool stopHolding(int channel);
    // Frames held on the channel now, -1 on failure.
    int heldFrames(int channel);
    // Lets count held frames go (-1: all of them); how many went, -1 on failure.
    int release(int channel, int count = -1);
    // The channel's error counters as its controller has them, and how often the driver asked
    // for them (6.12's gs_usb does at every read of the link); transmit -1 on failure. Set,
    // the state they reach is reported as the controller reports it (transmit 256: bus-off).
    struct Counters {
        int transmit = -1;
        int receive = 0;
        qint64 queries = 0;
    };
    Counters counters(int channel);
    bool setCounters(int channel, int transmit, int receive);
    // Since the adapter started: frames the driver sent, echoes, other frames to the driver.
    struct Stats {
        qint64 out = -1;
        qint64 echoed = 0;
        qint64 in = 0;
    };
    Stats stats();
    // The frames the driver sent, "CHANNEL FRAME", oldest first; they are gone then.
    QList<QByteArray> takeFrames();
    // The driver's control requests since the last call: "mode 0 start 0x110", ...
    QList<QByteArray> takeRequests();
    // The adapter's time stamp counter (microseconds, 32 bits), which stamps every frame it
    // sends the driver: its value now (0 on failure); held at a value, so that every frame
    // carries that; running again as if it had never been held.
    quint32 clock();
    bool holdClock(quint32 counter);
    bool runClock();
    // Unbinds the gadget, as an adapter pulled out: returns once the driver's interfaces are gone.
    bool unplug();
    // Binds it again: returns once both channels are back, at the guest's bit rates and up.
    bool plug();

    // The adapter as the guest starts it: plugged in, the bus moving, frames acknowledged and
    // none held, both channels error-active, in CAN FD mode and up (down and up where a state
    // was reported: 6.1's gs_usb has no restart), nothing waiting to be taken.
    bool reset();

private:
    bool request(const QByteArray &command, QByteArray *value = nullptr, QList<QByteArray> *lines = nullptr);
    bool waitForChannels(int count);
    bool configure(const QString &name, bool bringDown);

    EmulatorSocket m_socket;
    QString m_error;
};

#endif
