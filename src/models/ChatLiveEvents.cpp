/*
 * Turns the events of the socket's chat stream into changes to one screen's message list.
 * handleChatEvent picks a path by the event's type: new messages go towards a batch, sync replies
 * to the history sync, confirmations and status changes straight to the listed record. A new
 * message is checked for repeats on arrival, before packing, and when the batch is taken in.
 * Packing runs here or, for a very long text, on the pool; both ways end in m_incomingBatch, which
 * a timer empties into the open conversation.
 */
#include "models/ChatLiveEvents.h"

#include "models/ChatHistorySync.h"
#include "models/ChatMessageIds.h"
#include "services/MessageKeys.h"
#include "services/ReplyKeys.h"
#include "services/WebSocketService.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/OffThread.h"

#include <QJsonArray>
#include <QSet>

#include <utility>

namespace {

// The socket service is asked for on each use, so a replaced one is followed.
WebSocketService *webSocketService()
{
    return &WebSocketService::instance();
}

// Packing a text reads it as UTF-16 and writes it back as UTF-8: for a pushed text of
// megabytes that would hold the window for tens of milliseconds, so from this length
// on the record is made on the pool.
constexpr qsizetype packAsideChars = 256 * 1024;

} // namespace

ChatLiveEvents::ChatLiveEvents(ChatScreenState *state, QObject *parent) : ChatScreenPart(state, parent) { }

ChatMessageIds &ChatLiveEvents::ids() const
{
    return m_state->openConversation().ids();
}

void ChatLiveEvents::dispose()
{
    disconnect(m_chatMessageSubscription);
    if (m_incomingBatchTimer) {
        m_incomingBatchTimer->stop();
        m_incomingBatchTimer->deleteLater();
    }
    // Cleared at once, because deleteLater removes the timer only when the event loop gets to it;
    // until then scheduleBatchUpdate could restart the dying timer.
    m_incomingBatchTimer = nullptr;
    m_incomingBatch.clear();
}

void ChatLiveEvents::subscribeToChatMessages()
{
    m_chatMessageSubscription =
        connect(webSocketService(), &WebSocketService::onChatMessage, this, &ChatLiveEvents::handleChatEvent);
}

void ChatLiveEvents::resubscribe()
{
    // The old connection has to go first: subscribing on top of it would deliver each event twice,
    // and its handle would be overwritten.
    disconnect(m_chatMessageSubscription);
    subscribeToChatMessages();
}

void ChatLiveEvents::handleChatEvent(const QJsonObject &event)
{
    if (!isShown())
        return;
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("new_private_message")) {
        handleIncomingMessage(event, false);
    } else if (type == QLatin1String("new_group_message")) {
        handleIncomingMessage(event, true);
    } else if (type == QLatin1String("recent_messages") || type == QLatin1String("offline_messages")
               || type == QLatin1String("group_messages_synced") || type == QLatin1String("private_messages_synced")) {
        const QJsonValue list = event.value(ReplyKeys::data).toObject().value(ReplyKeys::messages);
        if (list.isArray() && !list.toArray().isEmpty())
            state().historySync().processSyncedMessages(ChatHistorySync::serverMessagesOf(list), type);
    } else if (type == QLatin1String("message_sent_confirmation")
               || type == QLatin1String("group_message_sent_confirmation")) {
        handleMessageSentConfirmation(event);
    } else if (type == QLatin1String("message_status_updated")) {
        handleMessageStatusUpdate(event);
    }
}

void ChatLiveEvents::handleIncomingMessage(const QJsonObject &event, bool isGroup)
{
    const QJsonValue messageValue = event.value(QStringLiteral("message"));
    if (!messageValue.isObject())
        return;
    const QJsonObject message = messageValue.toObject();
    // Set before the id is looked at, so a message without an id or a repeated one still counts as
    // an arrival.
    m_lastMessageReceivedAt = Clock::currentDateTime();
    if (!hasValue(message, MessageKeys::id))
        return;
    const QString id = idText(message.value(MessageKeys::id));
    if (ids().isProcessed(id))
        return;
    // Noted before the conversation is checked, so a message for another conversation is marked as
    // well, and a repeat of it ends at the test above.
    ids().noteProcessed(id, Clock::currentDateTime());
    if (!isMessageForCurrentConversation(message, isGroup))
        return;
    addMessageToChat(message);
    webSocketService()->sendMessageReceived(id);
}

bool ChatLiveEvents::isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const
{
    if (!isGroup || state().conversation().value(QStringLiteral("type")).toString() != QLatin1String("group"))
        return false;
    const QString group = state().groupId();
    return !group.isEmpty() && idText(message.value(MessageKeys::groupId)) == group;
}

void ChatLiveEvents::addMessageToChat(const QJsonObject &message)
{
    if (!hasValue(message, MessageKeys::id))
        return;
    const QString id = idText(message.value(MessageKeys::id));
    if (state().indexOfMessage(id) >= 0)
        return;
    // The size counts UTF-16 units: a text of 262,143 is still packed here, one of 262,144 goes to
    // the pool.
    if (message.value(QLatin1StringView("content")).toString().size() >= packAsideChars) {
        packAside(message);
        return;
    }
    const ChatMessageRecord record = chatMessageFromServer(message, ChatScreenState::ownServerDeviceId());
    if (!isShown())
        return;
    m_incomingBatch.append(record);
    scheduleBatchUpdate();
}

// The batch is sorted and cleared of ids already listed when it is taken in, so a
// record that comes back from the pool after those behind it still lands in its place.
QCoro::Task<> ChatLiveEvents::packAside(QJsonObject message)
{
    const QPointer<ChatLiveEvents> self(this);
    // The device id and the clock are read here, before the work leaves this thread, and the
    // message is moved into the function, so the pool touches no member of this object.
    // Milliseconds times 1000 give microseconds.
    const QCoro::Task<ChatMessageRecord> packing = offThread(
        [message = std::move(message), ownId = ChatScreenState::ownServerDeviceId(),
         nowMicros = Clock::currentMs() * 1000]() { return chatMessageFromServer(message, ownId, nowMicros); });
    ChatMessageRecord record = co_await packing;
    if (!self || !isShown())
        co_return;
    m_incomingBatch.append(std::move(record));
    scheduleBatchUpdate();
}

void ChatLiveEvents::scheduleBatchUpdate()
{
    if (!m_incomingBatchTimer) {
        m_incomingBatchTimer = Clock::instance()->createTimer(this);
        m_incomingBatchTimer->setSingleShot(true);
        connect(m_incomingBatchTimer, &ClockTimer::timeout, this, &ChatLiveEvents::processPendingMessages);
    }
    // Each new record restarts the delay, so the batch is taken in once arrivals pause: with the
    // 50 ms delay, records at 0, 30 and 60 ms come in together at about 110 ms.
    m_incomingBatchTimer->stop();
    m_incomingBatchTimer->start(ChatScreenState::batchDelayMs);
}

void ChatLiveEvents::processPendingMessages()
{
    if (m_incomingBatch.isEmpty() || !isShown())
        return;
    ChatMessageList taken;
    // The swap empties the member before anything is handed on, so records arriving from here on
    // form the next batch.
    taken.swap(m_incomingBatch);
    // A copy that reached the list meanwhile (a send reply, a sync merge) is not added twice.
    QSet<QString> taking;
    ChatMessageList fresh;
    for (const ChatMessageRecord &record : std::as_const(taken)) {
        const QString id = record.idText();
        // The set catches an id that waits twice in one batch, which the list cannot show yet: ids
        // 7, 7, 9 give 7, 9 if both may join.
        if (!ids().mayJoin(id) || taking.contains(id))
            continue;
        taking.insert(id);
        fresh.append(record);
    }
    if (fresh.isEmpty())
        return;
    state().openConversation().takeIn(std::move(fresh), ChatConversation::AtEnd::follow);
}

void ChatLiveEvents::handleMessageSentConfirmation(const QJsonObject &event)
{
    const QJsonObject data = event.value(ReplyKeys::data).toObject();
    if (!hasValue(data, ReplyKeys::messageId))
        return;
    const QString id = idText(data.value(ReplyKeys::messageId));
    state().openConversation().updateRecord(id,
                         [](ChatMessageRecord &record) { record.insert(MessageKeys::status, QStringLiteral("sent")); });
}

void ChatLiveEvents::handleMessageStatusUpdate(const QJsonObject &event)
{
    const QJsonObject data = event.value(ReplyKeys::data).toObject();
    if (!hasValue(data, ReplyKeys::messageId) || !hasValue(data, MessageKeys::status))
        return;
    // Stored as the JSON value received, without a conversion to text. The lambda below holds it
    // by reference, so updateRecord has to run that lambda before this method returns.
    const QJsonValue status = data.value(MessageKeys::status);
    state().openConversation().updateRecord(idText(data.value(ReplyKeys::messageId)),
                         [&status](ChatMessageRecord &record) { record.insert(MessageKeys::status, status); });
}

void ChatLiveEvents::forceClearDuplicationRecords()
{
    // After this a repeat passes the processed test again, but addMessageToChat still drops it
    // when its id is in the list.
    ids().forgetProcessed();
    resubscribe();
}
