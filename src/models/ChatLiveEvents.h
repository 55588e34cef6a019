#pragma once

#include "models/ChatScreenPart.h"
#include "services/ChatMessageRecord.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

class ChatMessageIds;
class ClockTimer;

// The live events of one open chat screen, as the chat stream delivers them: new messages
// with their acknowledgement and their 50 ms batch, the sync replies handed to the history
// sync, and the send confirmations and status changes of records already listed.
//
// A message is noted as processed on arrival (in the screen's ChatMessageIds), so a repeat
// is dropped even while the first copy waits in the batch; what the batch takes in goes
// through the screen's ChatScreenState (the list, its saves, the downloads).
class ChatLiveEvents : public ChatScreenPart
{
    Q_OBJECT
public:
    explicit ChatLiveEvents(ChatScreenState *state, QObject *parent = nullptr);

    // Ends the subscription and the batch; what waits in it is dropped.
    void dispose();

    // Listens to the chat stream. An earlier subscription is not ended: see resubscribe().
    void subscribeToChatMessages();
    // Ends the subscription and listens again.
    void resubscribe();
    void handleChatEvent(const QJsonObject &event);
    // Forgets the processed ids and subscribes again; the known ids and the list stay.
    void forceClearDuplicationRecords();

    bool isSubscribed() const { return bool(m_chatMessageSubscription); }
    // When the last new-message event arrived; none before the first.
    std::optional<QDateTime> lastMessageReceivedAt() const { return m_lastMessageReceivedAt; }

private:
    void handleIncomingMessage(const QJsonObject &event, bool isGroup);
    bool isMessageForCurrentConversation(const QJsonObject &message, bool isGroup) const;
    void processPendingMessages();
    void addMessageToChat(const QJsonObject &message);
    QCoro::Task<> packAside(QJsonObject message);
    void scheduleBatchUpdate();
    void handleMessageSentConfirmation(const QJsonObject &event);
    void handleMessageStatusUpdate(const QJsonObject &event);
    ChatScreenState &state() const { return *m_state; }
    ChatMessageIds &ids() const;

    QMetaObject::Connection m_chatMessageSubscription;
    std::optional<QDateTime> m_lastMessageReceivedAt;
    ChatMessageList m_incomingBatch;
    QPointer<ClockTimer> m_incomingBatchTimer;
};
