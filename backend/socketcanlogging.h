// SPDX-License-Identifier: MIT
#ifndef SOCKETCANLOGGING_H
#define SOCKETCANLOGGING_H

#include <QtCore/qloggingcategory.h>

// "qt.canbus.plugins.socketcan"; the framework's logging rules decide what is enabled.
Q_DECLARE_LOGGING_CATEGORY(socketCanCategory)

#endif
