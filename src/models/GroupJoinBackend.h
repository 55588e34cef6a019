#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class GroupProvider;

// What the join screens need of the group notifier: the join itself (true when the
// server let this device in) and the reason of the last failure.
struct GroupJoinBackend
{
    std::function<QCoro::Task<bool>(QString code)> joinGroup;
    std::function<std::optional<QString>()> errorMessage;

    // The join, or false at once without a notifier.
    QCoro::Task<bool> join(QString code) const;
    // The reason of the last failure, or the fallback when the notifier has none.
    QString failureText(const QString &fallback) const;

    // The group notifier of the shared state, or the given one.
    static GroupJoinBackend sharedState();
    static GroupJoinBackend forNotifier(GroupProvider *provider);
};
