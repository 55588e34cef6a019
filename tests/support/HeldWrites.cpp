/*
 * Replaces a backend's conversation write with one that counts the call and, while holding is set,
 * makes it wait at a gate of its own. Finishing a gate lets its coroutine go on to the real store.
 */
#include "support/HeldWrites.h"

#include "services/LocalStorageService.h"

#include <qcoro/qcorofuture.h>

namespace {

// A null gate means no waiting. The arguments are held by value because they must last through the
// wait.
QCoro::Task<bool> writeOnceReleased(std::shared_ptr<QPromise<void>> gate, QString conversationId,
                                    LocalStorageService::ConversationChange change, QString writer)
{
    if (gate) {
        const QFuture<void> released = gate->future();
        co_await released;
    }
    auto updating = LocalStorageService::instance().updateChatMessages(conversationId, std::move(change), writer);
    co_return co_await updating;
}

} // namespace

void HeldWrites::install(ChatScreenState::Backend &backend)
{
    backend.updateConversation = [this](QString conversationId, LocalStorageService::ConversationChange change,
                                        QString writer) {
        ++m_writes;
        std::shared_ptr<QPromise<void>> gate;
        if (m_holding) {
            // The gate is shared with the coroutine, since releaseOne() drops the list's share as
            // soon as it has finished the promise.
            gate = std::make_shared<QPromise<void>>();
            gate->start();
            m_held.append(gate);
        }
        return writeOnceReleased(std::move(gate), std::move(conversationId), std::move(change), std::move(writer));
    };
}

bool HeldWrites::releaseOne()
{
    if (m_held.isEmpty())
        return false;
    m_held.takeFirst()->finish();
    return true;
}

void HeldWrites::releaseAll()
{
    // Holding ends before the loop, so a write that follows from a released one passes straight
    // through and does not join the queue.
    m_holding = false;
    while (releaseOne()) {
    }
}
