// SPDX-License-Identifier: MIT
#ifndef KERNELRECORDS_H
#define KERNELRECORDS_H

// The records and constants of Linux CAN raw sockets, as the kernel headers publish them.
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

static_assert(sizeof(can_frame) == CAN_MTU && CAN_MTU == 16, "classic CAN record is 16 bytes");
static_assert(sizeof(canfd_frame) == CANFD_MTU && CANFD_MTU == 72, "CAN FD record is 72 bytes");
static_assert(sizeof(can_filter) == 8, "a receive filter is 8 bytes");
static_assert(sizeof(sockaddr_can) == 16 || sizeof(sockaddr_can) == 24,
              "sockaddr_can: family and interface index, then the protocol addresses");
static_assert(offsetof(canfd_frame, len) == offsetof(can_frame, can_dlc),
              "a classic record's length byte lands where the CAN FD length is");
static_assert(offsetof(canfd_frame, flags) == 5, "the flags follow the length byte");
static_assert(offsetof(canfd_frame, data) == 8, "payload starts at byte 8");
static_assert(AF_CAN == 29 && CAN_RAW == 1 && SOL_CAN_RAW == 101, "socket family and level");
static_assert(SIOCGIFINDEX == 0x8933 && SIOCGSTAMP == 0x8906, "ioctl requests");
static_assert(CAN_RAW_FILTER == 1 && CAN_RAW_ERR_FILTER == 2 && CAN_RAW_LOOPBACK == 3
              && CAN_RAW_RECV_OWN_MSGS == 4 && CAN_RAW_FD_FRAMES == 5, "raw socket options");

// The address the socket is bound with: family and interface index. The kernel accepts
// this length for a raw socket; the rest of sockaddr_can is for other protocols.
constexpr socklen_t boundAddressLength = 16;

#endif
