/*
 * Turns failures into displayable text: an AppError gives its prefixed text(), other standard
 * exceptions their what(), and a null or foreign one "unknown error".
 */
#include "utils/AppError.h"

QString errorText(const std::exception &error)
{
    if (const auto *appError = dynamic_cast<const AppError *>(&error))
        return appError->text();
    return QString::fromUtf8(error.what());
}

QString currentErrorText(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return errorText(e);
    } catch (...) {
    }
    return QStringLiteral("unknown error");
}
