#pragma once

#include <QObject>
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

// What the join screens' states share: one join at a time through the backend. While a
// join runs, another code starts nothing (a camera reads the same code many times a
// second, and a second join of it would fail as "already in the group").
class GroupJoinState : public QObject
{
public:
    bool isJoinRunning() const { return m_joinRunning; }

protected:
    GroupJoinState(GroupJoinBackend backend, QObject *parent);

    // Whether the server let this device in; none when a join runs already (nothing
    // starts) or when this object went away during the join. The join still counts
    // as running afterwards, until the caller ends it with setJoinRunning(false).
    QCoro::Task<std::optional<bool>> runJoin(QString code);
    void setJoinRunning(bool running);
    // Each state tells its screen through its own signal.
    virtual void joinRunningChanged(bool running) = 0;

    GroupJoinBackend m_backend;

private:
    bool m_joinRunning = false;
};
