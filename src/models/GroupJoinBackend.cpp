/*
 * Wraps a GroupProvider in callbacks that hold it weakly, and lets GroupJoinState run one join at
 * a time through them. runJoin() raises the running flag but does not lower it, so a further join
 * needs a setJoinRunning(false) call first.
 */
#include "models/GroupJoinBackend.h"

#include "models/AppRoot.h"
#include "providers/GroupProvider.h"
#include "utils/WhileAlive.h"

#include <QPointer>

GroupJoinBackend GroupJoinBackend::sharedState()
{
    AppRoot *root = AppRoot::instance();
    return forNotifier(root ? root->find<GroupProvider>() : nullptr);
}

GroupJoinBackend GroupJoinBackend::forNotifier(GroupProvider *notifier)
{
    QPointer<GroupProvider> provider(notifier);
    GroupJoinBackend backend;
    backend.joinGroup = whileAlive(provider, &GroupProvider::joinGroup, false);
    // Once the provider is gone, or when there was none, no error text is reported.
    backend.errorMessage = [provider]() -> std::optional<QString> {
        return provider ? provider->errorMessage() : std::nullopt;
    };
    return backend;
}

GroupJoinState::GroupJoinState(GroupJoinBackend backend, QObject *parent)
    : QObject(parent), m_backend(std::move(backend))
{
}

void GroupJoinState::setJoinRunning(bool running)
{
    if (m_joinRunning == running)
        return;
    m_joinRunning = running;
    joinRunningChanged(running);
}

QCoro::Task<std::optional<bool>> GroupJoinState::runJoin(QString code)
{
    // An empty result means that no join was started or that the state went meanwhile; false means
    // that the join failed.
    if (m_joinRunning)
        co_return std::nullopt;
    // Becomes null if the state is destroyed during the await, so no member may be touched before
    // the check.
    QPointer<GroupJoinState> self(this);
    setJoinRunning(true);
    // The backend is copied into this frame: the state may go during the join.
    const GroupJoinBackend backend = m_backend;
    auto task = backend.join(code);
    const bool joined = co_await task;
    if (!self)
        co_return std::nullopt;
    co_return joined;
}

QString GroupJoinBackend::failureText(const QString &fallback) const
{
    const std::optional<QString> error = errorMessage ? errorMessage() : std::nullopt;
    // An empty error text counts as none and gives the fallback.
    return error && !error->isEmpty() ? *error : fallback;
}

QCoro::Task<bool> GroupJoinBackend::join(QString code) const
{
    if (!joinGroup)
        co_return false;
    auto task = joinGroup(code);
    co_return co_await task;
}
