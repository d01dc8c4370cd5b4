// SPDX-License-Identifier: MIT
#ifndef ERRORFRAMETEXT_H
#define ERRORFRAMETEXT_H

#include <QtCore/qstring.h>
#include <QtSerialBus/qcanbusframe.h>

// The English description of a CAN error frame: a line for each error class the frame carries,
// each followed by the details its data bytes give; a null string for any other frame.
QString errorFrameText(const QCanBusFrame &frame);

#endif
