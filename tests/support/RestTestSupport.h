#pragma once

#include "utils/AppError.h"

#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <optional>

// QCoro::waitFor never returns when the task ends with an exception (its helper
// swallows it and the nested loop keeps running), so tests wait through these.
namespace RestTest {

template<typename T>
QCoro::Task<std::optional<QString>> captureFailure(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (const AppError &error) {
        co_return error.message();
    } catch (const std::exception &error) {
        co_return QString::fromUtf8(error.what());
    }
    co_return std::nullopt;
}

// The message of the failure a task ends with; none when it completes.
template<typename T>
std::optional<QString> failureOf(QCoro::Task<T> task)
{
    return QCoro::waitFor(captureFailure(std::move(task)));
}

template<typename T>
QCoro::Task<T> valueOrDefault(QCoro::Task<T> task)
{
    try {
        co_return co_await std::move(task);
    } catch (const std::exception &error) {
        qWarning("task failed: %s", error.what());
    }
    co_return T{};
}

// The task's result; on a failure a warning and the default value, so the test's own
// comparisons report it.
template<typename T>
T await(QCoro::Task<T> task)
{
    return QCoro::waitFor(valueOrDefault(std::move(task)));
}

} // namespace RestTest
