// SPDX-License-Identifier: MIT
#include "socketcanlogging.h"

// The single definition behind the header's declaration; a second one would fail to link.
Q_LOGGING_CATEGORY(socketCanCategory, "qt.canbus.plugins.socketcan")
