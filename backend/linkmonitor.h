// SPDX-License-Identifier: MIT
#ifndef LINKMONITOR_H
#define LINKMONITOR_H

#include "linknetlink.h"

#include <functional>

class LinkMonitor;

// Follows the changes of network links that the kernel announces to the rtnetlink group of
// links (RTNLGRP_LINK): up and down, carrier, bit timing, control mode, termination, restart
// time, whoever made them (this device, another device of the process, `ip link` in another
// process). One listener per thread (a non-blocking NETLINK_ROUTE socket with a
// QSocketNotifier) serves every subscription made on that thread; it is made with the first
// subscription and goes with the last.
//
// Use, on the thread whose event loop is to run the callback:
//
//     // subscribe first, then read the link's present state, so that no change between
//     // the two goes unseen
//     linkSubscription.reset(new LinkSubscription(ifindex, [this](const LinkInfo &link) {
//         // the link as the kernel reports it after a change: link.bitRate,
//         // link.controlMode, link.up, link.canState, ...
//     }));
//     LinkInfo now;
//     route.queryLink(ifindex, &now);
//     ...
//     linkSubscription.reset(); // unsubscribes
//
// The callback runs from the event loop, never from inside the call that made the change:
// a change this thread made itself arrives at the next turn. It may get the same state more
// than once (the kernel announces every change of a link, statistics included, and the
// listener asks the kernel again for every subscribed link when announcements were lost to
// a full receive buffer). It may delete any subscription, its own included, and make new ones.
// A subscription belongs to the thread that made it and must be deleted there.
class LinkSubscription
{
public:
    using Callback = std::function<void(const LinkInfo &)>;

    LinkSubscription(int ifindex, Callback callback);
    ~LinkSubscription();
    LinkSubscription(const LinkSubscription &) = delete;
    LinkSubscription &operator=(const LinkSubscription &) = delete;

    int ifindex() const { return index; }
    // False when the thread's listener could not open its socket (logged once): no change
    // is announced then.
    bool isListening() const;

private:
    friend class LinkMonitor;
    const int index;
    const Callback callback;
    // The listener that serves it, which lives as long as it has subscriptions.
    LinkMonitor *monitor = nullptr;
};

#endif
