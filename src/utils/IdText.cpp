/*
 * Turns a JSON id into text according to its value type.
 */
#include "utils/IdText.h"

#include <cmath>

QString idText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (!std::isfinite(number))
            return {};
        // Below 2^53 a double holds whole numbers exactly and fits qint64, so 42.0 becomes "42".
        if (number == std::trunc(number) && std::fabs(number) < 9.007199254740992e15)
            return QString::number(qint64(number));
        return QString::number(number, 'g', 17);
    }
    return {};
}
