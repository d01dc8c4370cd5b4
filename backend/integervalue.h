// SPDX-License-Identifier: MIT
#ifndef INTEGERVALUE_H
#define INTEGERVALUE_H

#include <QtCore/qglobal.h>

QT_BEGIN_NAMESPACE
class QVariant;
QT_END_NAMESPACE

// The forms in which an integer key takes its number besides an integer or a double that
// holds one (as JSON numbers come): the texts of settings files.
enum IntegerForm {
    DecimalText = 0x1, // "250000"
    HexText = 0x2, // "0x1f", "0X1F"
    BlanksAroundText = 0x4, // " 0x1f ": blanks before and after the text are dropped
    // Integer types taken as they are, whatever their size, as their 64 bits; the caller
    // keeps the bits it holds. The range then bounds doubles and text alone.
    AnyIntegerType = 0x8,
};

// The integer a value plainly states, in [min, max]: one of the integer types (an unsigned
// one above max refused, not wrapped), a finite double or float with no fraction, or text
// of digits alone (no sign) in the given forms, of at most maxDigits digits when that is
// above 0. False for anything else, a bool included; *number is then untouched.
bool integerValue(const QVariant &value, qint64 min, qint64 max, int forms, qint64 *number, int maxDigits = 0);

#endif
