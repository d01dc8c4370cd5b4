// SPDX-License-Identifier: MIT
#include "integervalue.h"

#include <QtCore/qbytearray.h>
#include <QtCore/qstring.h>
#include <QtCore/qvariant.h>

#include <cmath>

namespace {

// The letters a to f count only when hex is set, in either case: "1f" passes as hexadecimal and
// fails as decimal at the 'f'.
bool isDigit(char c, bool hex)
{
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

} // namespace

bool integerValue(const QVariant &value, qint64 min, qint64 max, int forms, qint64 *number, int maxDigits)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short: {
        const qint64 signedNumber = value.toLongLong();
        if (!(forms & AnyIntegerType) && (signedNumber < min || signedNumber > max))
            return false;
        *number = signedNumber;
        return true;
    }
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort: {
        const qulonglong unsignedNumber = value.toULongLong();
        // The bounds are cast to unsigned only once their sign is known. A max of -1 would
        // otherwise become 2^64 - 1 and let every value through; a min of 0 or below excludes no
        // unsigned value.
        if (!(forms & AnyIntegerType)
            && ((min > 0 && unsignedNumber < qulonglong(min)) || (max < 0 || unsignedNumber > qulonglong(max)))) {
            return false;
        }
        *number = qint64(unsignedNumber);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double real = value.toDouble();
        // The range is tested before the conversion to qint64. NaN and the infinities fail
        // isfinite(); 3.0 passes, while 3.5 fails because its floor is 3.0.
        if (!(std::isfinite(real) && real >= double(min) && real <= double(max) && std::floor(real) == real))
            return false;
        *number = qint64(real);
        return true;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        // Blanks are those of Unicode, as a QString trims them; without them the bytes as
        // given: a NUL or any other byte that is no digit refuses the text.
        const QByteArray text = (forms & BlanksAroundText) ? value.toString().trimmed().toLatin1()
                : value.userType() == QMetaType::QString ? value.toString().toLatin1()
                                                          : value.toByteArray();
        // Without HexText a "0x" prefix is nothing special: "0x1f" is then read as decimal, if
        // that form is allowed, and refused at the 'x'.
        const bool hex = (forms & HexText) && (text.startsWith("0x") || text.startsWith("0X"));
        if (!hex && !(forms & DecimalText))
            return false;
        // The prefix goes before the digits are counted: "0x1FFFFFFF" has 8 of them, and "0x"
        // alone is refused as empty.
        const QByteArray digits = hex ? text.mid(2) : text;
        // Digits only: toULongLong() would also take a sign and surrounding blanks.
        if (digits.isEmpty() || (maxDigits > 0 && digits.size() > maxDigits))
            return false;
        for (const char c : digits) {
            if (!isDigit(c, hex))
                return false;
        }
        bool ok = false;
        const qulonglong parsed = digits.toULongLong(&ok, hex ? 16 : 10);
        // After the digit check, ok is false only for a number beyond 64 bits, such as
        // 18446744073709551616.
        if (!ok || (min > 0 && parsed < qulonglong(min)) || max < 0 || parsed > qulonglong(max))
            return false;
        *number = qint64(parsed);
        return true;
    }
    default:
        return false;
    }
}
