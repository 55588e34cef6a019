#pragma once

#include <QPointer>

#include <qcoro/qcorotask.h>

#include <type_traits>
#include <utility>

// A backend entry that forwards to a notifier's awaited call while the notifier lives and
// answers `gone` once it has been deleted: a screen state may outlive the notifier at
// shut-down. The arguments are taken by value, so they live in the coroutine's frame.
template <typename Notifier, typename Result, typename... Params>
auto whileAlive(QPointer<Notifier> notifier, QCoro::Task<Result> (Notifier::*call)(Params...),
                std::type_identity_t<Result> gone)
{
    return [notifier, call, gone](std::decay_t<Params>... arguments) -> QCoro::Task<Result> {
        if (!notifier)
            co_return gone;
        auto task = (notifier.data()->*call)(std::move(arguments)...);
        co_return co_await task;
    };
}
