// SPDX-License-Identifier: MIT
#include "linkmonitor.h"
#include "messages.h"
#include "socketcanlogging.h"

#include <QtCore/qobject.h>
#include <QtCore/qsocketnotifier.h>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

// The listener of one thread: a socket in the kernel's group of link announcements, read
// from the thread's event loop, and the subscriptions it serves.
class LinkMonitor : public QObject
{
public:
    // The thread's listener, made when there is none.
    static LinkMonitor *ofThisThread();

    void add(LinkSubscription *subscription);
    void remove(LinkSubscription *subscription);
    bool isListening() const { return fd >= 0; }

private:
    LinkMonitor();
    ~LinkMonitor() override;
    void readAnnouncements();
    void announce(const LinkInfo &link);
    void askAgain();

    int fd = -1;
    QSocketNotifier *notifier = nullptr;
    std::vector<LinkSubscription *> subscriptions;
    // Calls of the callbacks in progress (a callback may run a nested event loop): the
    // listener that loses its last subscription meanwhile goes once they are done, with
    // deleteLater() (it is inside its notifier's signal then).
    int announcing = 0;
    bool unused = false;
};

namespace {

thread_local LinkMonitor *threadMonitor = nullptr;

// Large enough for an announcement of a link, statistics included.
constexpr int announcementSize = 32768;

} // namespace

LinkMonitor *LinkMonitor::ofThisThread()
{
    if (!threadMonitor)
        threadMonitor = new LinkMonitor;
    return threadMonitor;
}

LinkMonitor::LinkMonitor()
{
    fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address = {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) < 0) {
        // Taken first: the category's first use reads the logging configuration.
        const QString reason = qt_error_string(errno);
        qCWarning(socketCanCategory, Messages::linkChangesNotFollowed, qUtf16Printable(reason));
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { readAnnouncements(); });
}

LinkMonitor::~LinkMonitor()
{
    delete notifier;
    if (fd >= 0)
        ::close(fd);
}

void LinkMonitor::add(LinkSubscription *subscription)
{
    subscriptions.push_back(subscription);
}

void LinkMonitor::remove(LinkSubscription *subscription)
{
    subscriptions.erase(std::remove(subscriptions.begin(), subscriptions.end(), subscription), subscriptions.end());
    if (!subscriptions.empty())
        return;
    // The next subscription of the thread makes a new listener.
    if (threadMonitor == this)
        threadMonitor = nullptr;
    if (announcing > 0)
        unused = true;
    else
        delete this;
}

void LinkMonitor::readAnnouncements()
{
    // A buffer of this call's own: a callback's nested event loop may read the next ones.
    QByteArray buffer(announcementSize, Qt::Uninitialized);
    bool lost = false;
    ++announcing;
    while (!unused) {
        sockaddr_nl sender = {};
        socklen_t senderLength = sizeof(sender);
        const ssize_t received = ::recvfrom(fd, buffer.data(), size_t(buffer.size()), MSG_TRUNC,
                                            reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            // ENOBUFS: the receive buffer was full and announcements are lost.
            lost = lost || errno == ENOBUFS;
            if (errno == ENOBUFS)
                continue;
            break;
        }
        // Only the kernel speaks for the kernel; an announcement cut short is lost.
        if (sender.nl_pid != 0)
            continue;
        if (received > buffer.size()) {
            lost = true;
            continue;
        }
        int length = int(received);
        for (auto *message = reinterpret_cast<const nlmsghdr *>(buffer.constData());
             messageFits(message, length) && !unused; message = NLMSG_NEXT(message, length)) {
            LinkInfo link;
            if (message->nlmsg_type == RTM_NEWLINK
                    && parseLink(static_cast<const char *>(NLMSG_DATA(message)),
                                 int(message->nlmsg_len - NLMSG_HDRLEN), &link)) {
                announce(link);
            }
        }
    }
    if (lost && !unused)
        askAgain();
    // Left by its last subscription from a callback: it goes once the notifier that called
    // this has returned.
    if (--announcing == 0 && unused) {
        notifier->setEnabled(false);
        deleteLater();
    }
}

// To every subscription of the link that is still there when its turn comes.
void LinkMonitor::announce(const LinkInfo &link)
{
    const std::vector<LinkSubscription *> now = subscriptions;
    for (LinkSubscription *subscription : now) {
        if (unused)
            return;
        if (subscription->ifindex() != link.ifindex
                || std::find(subscriptions.cbegin(), subscriptions.cend(), subscription) == subscriptions.cend()) {
            continue;
        }
        // Copied: the callback may delete its subscription.
        const LinkSubscription::Callback callback = subscription->callback;
        callback(link);
    }
}

// After lost announcements, the state of every subscribed link, from the kernel.
void LinkMonitor::askAgain()
{
    std::vector<int> links;
    for (const LinkSubscription *subscription : subscriptions) {
        if (std::find(links.cbegin(), links.cend(), subscription->ifindex()) == links.cend())
            links.push_back(subscription->ifindex());
    }
    RouteSocket route;
    for (int ifindex : links) {
        LinkInfo link;
        if (!unused && route.queryLink(ifindex, &link) == 0)
            announce(link);
    }
}

LinkSubscription::LinkSubscription(int ifindex, Callback callback)
    : index(ifindex)
    , callback(std::move(callback))
    , monitor(LinkMonitor::ofThisThread())
{
    monitor->add(this);
}

LinkSubscription::~LinkSubscription()
{
    monitor->remove(this);
}

bool LinkSubscription::isListening() const
{
    return monitor->isListening();
}
