// SPDX-License-Identifier: MIT
#ifndef INFLIGHTFRAMES_H
#define INFLIGHTFRAMES_H

#include "kernelrecords.h"

#include <deque>

// The frames a socket handed to a driver that echoes each frame once its controller has sent it
// (IFF_ECHO), until the echo comes back (MSG_CONFIRM) or they are known never to go out. A
// controller with several transmit buffers sends by priority, so an echo is matched with the
// first frame in flight of its content, not with the first frame: frames of the same content
// are alike for what is counted.
class InFlightFrames
{
public:
    enum Echo {
        Confirmed,    // a frame in flight came back
        WrittenOff,   // a frame that was reported as not sent came back after all
        Unknown,      // no frame of the socket's has that content
    };

    void add(const canfd_frame &record, int size);
    Echo takeEcho(const canfd_frame &record, int size);
    // The frames in flight that are not reported yet.
    int count() const { return pending; }
    // Reports every frame in flight as not sent, or the first: how many. A frame reported is
    // kept, so that its echo, should it come after all, is not taken for another's.
    int writeOffAll();
    int writeOffFirst();
    // The frames reported, and any in flight, are gone (the link went down, the socket closed).
    void clear();

private:
    struct Frame
    {
        canfd_frame record;
        int size;
        bool writtenOff;
    };
    std::deque<Frame> frames;
    int pending = 0;
};

#endif
