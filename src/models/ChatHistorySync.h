#pragma once

#include "models/ChatScreenPart.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ChatMessageIds;
class ClockTimer;
enum class ConnectionState;

// The history synchronisation of one open chat screen and what keeps it up to date across
// the connection's ups and downs: the sync 500 ms after opening, the merge of the socket's
// sync replies, the connection listener with its reconnect sequence (reload, history sync,
// offline request, forced refresh, missed-message request), and the 120 s health check with
// its resync once the conversation has been silent for five minutes.
//
// Every record it brings in goes through the screen's ChatScreenState (the list, its
// saves, the downloads); whether a record is new is asked of the screen's ChatMessageIds.
class ChatHistorySync : public ChatScreenPart
{
    Q_OBJECT
public:
    explicit ChatHistorySync(ChatScreenState *state, QObject *parent = nullptr);

    // The ServerMessages of a reply's "messages" (the objects among them).
    static QList<QJsonObject> serverMessagesOf(const QJsonValue &value);

    // Ends the connection listener and the health check.
    void dispose();

    QCoro::Task<> syncLatestMessages();
    void setupWebSocketConnectionStateListener();
    QCoro::Task<> handleWebSocketReconnected();
    QCoro::Task<> performReconnectMessageSync();
    void requestOfflineMessageSync();
    QCoro::Task<> forceRefreshCurrentConversation();
    QCoro::Task<> processServerMessages(QList<QJsonObject> messages);
    void requestMissedMessages();
    void startConnectionHealthCheck();
    void checkWebSocketHealth();
    void attemptWebSocketRecovery();
    QCoro::Task<> performWebSocketReconnectSync();
    void requestWebSocketCompleteSync();
    QCoro::Task<> forceRefreshChatMessages();
    QCoro::Task<> refreshMessagesFromStorage();
    // A sync reply of the socket ("recent_messages", "offline_messages", ...).
    QCoro::Task<> processSyncedMessages(QList<QJsonObject> messages, QString syncType);

    bool connectionStale() const { return m_connectionStale; }
    bool wasConnected() const { return m_wasConnected; }
    std::optional<QDateTime> disconnectedAt() const { return m_disconnectedAt; }
    // The "since" of the offline request: the recorded disconnection, else now minus an hour.
    QString sinceText() const;

private:
    void onConnectionStateChanged(ConnectionState connection);
    ChatScreenState &state() const { return *m_state; }
    ChatMessageIds &ids() const;

    QPointer<ClockTimer> m_connectionHealthTimer;
    bool m_connectionStale = false;
    QMetaObject::Connection m_connectionStateSubscription;
    bool m_wasConnected = false;
    std::optional<QDateTime> m_disconnectedAt;
};
