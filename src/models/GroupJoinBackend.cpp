#include "models/GroupJoinBackend.h"

#include "models/AppRoot.h"
#include "providers/GroupProvider.h"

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
    backend.joinGroup = [provider](QString code) -> QCoro::Task<bool> {
        if (!provider)
            co_return false;
        auto task = provider->joinGroup(code);
        co_return co_await task;
    };
    backend.errorMessage = [provider]() -> std::optional<QString> {
        return provider ? provider->errorMessage() : std::nullopt;
    };
    return backend;
}

QString GroupJoinBackend::failureText(const QString &fallback) const
{
    const std::optional<QString> error = errorMessage ? errorMessage() : std::nullopt;
    return error && !error->isEmpty() ? *error : fallback;
}

QCoro::Task<bool> GroupJoinBackend::join(QString code) const
{
    if (!joinGroup)
        co_return false;
    auto task = joinGroup(code);
    co_return co_await task;
}
