#pragma once

#include "services/ChatMessageRecord.h"
#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <QPromise>

#include <functional>
#include <memory>
#include <optional>

class ClockTimer;
class LocalStorageService;
class OfflineSyncService;
class WebSocketManager;
enum class ConnectionState;

// The outcome of a synchronisation run.
struct EnhancedSyncResult
{
    bool succeeded = false;
    std::optional<QString> errorMessage; // the failure's text form; the skip text for a refused run
    int fetchedCount = 0;                // messages received in the offline-sync and group-history phases
    int processedCount = 0;              // messages the de-duplication accepted into a saved conversation
    QStringList phases;

    static EnhancedSyncResult success(QStringList phases, int fetchedCount, int processedCount);
    static EnhancedSyncResult error(QString text);
    // succeeded, with the text "同步已在进行中".
    static EnhancedSyncResult skip();
};

// An event on the manager's update stream.
struct SyncUIUpdateEvent
{
    QString type;
    std::optional<QString> conversationId;
    int messageCount = 0;
    QString syncType;

    // "SyncUIUpdateEvent(type: …, conversationId: …, messageCount: …, syncType: …)"
    QString toString() const;
};

// Brings the messages this device missed into its stored conversations, whether or
// not a chat screen is open: a multi-phase run at start-up (REST offline sync from a
// computed start time, the history of the active groups, a socket request for the
// rest), a restore run whenever the socket connects, a quick-sync request every
// 600 s, and the message lists the server sends back over the socket. Every message
// passes one de-duplication by id against the ids processed in this run, is assigned
// to its conversation, converted and merged by id into the stored conversation.
//
// A malformed message (no usable id, a group message without group id, a private
// message without sender or recipient) is skipped alone. An id counts as processed
// only once its conversation was saved. Logs through the debug channel.
class EnhancedSyncManager : public QObject
{
    Q_OBJECT
    friend class SharedInstance<EnhancedSyncManager>;

public:
    static EnhancedSyncManager &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();
    // socketManager: the manager to listen to and send through (tests give their own);
    // without one, the process-wide manager, asked for on each use so a replaced one is
    // followed.
    explicit EnhancedSyncManager(WebSocketManager *socketManager = nullptr, QObject *parent = nullptr);
    ~EnhancedSyncManager() override;

    static constexpr int maxCacheSize = 1000;    // processed ids above which the set is trimmed
    static constexpr int trimmedCacheSize = 800; // ids kept by a trim
    static constexpr int quickSyncIntervalMs = 600000;
    static constexpr int restoreDelayMs = 2000;
    static constexpr int forceRefreshDelayMs = 500;
    static constexpr int restoreGroupLimit = 3;
    // Pages of one source asked for in one start-up run; the next start goes on from
    // what was stored. At 200 messages a page (less the boundary repeats) this takes a
    // backlog of about 60,000 messages in one start.
    static constexpr int maxSyncPages = 300;
    // Messages waiting for a merge of their conversation to begin, above which a paged
    // sync asks for its next page only once one has begun.
    static constexpr qsizetype maxWaitingMergeMessages = 2000;

    // Loads the processed ids and the device id, listens to the socket manager and
    // starts the quick-sync timer. Never fails.
    QCoro::Task<> initialize();
    // The start-up run; a second call while one runs answers skip() at once.
    QCoro::Task<EnhancedSyncResult> performAppStartupSync();

    // Which groups count as active: by default the current group ("current_group_id")
    // when one is stored; the group notifier can offer the whole list it holds.
    using ActiveGroupIdsProvider = std::function<QStringList()>;
    void setActiveGroupIdsProvider(ActiveGroupIdsProvider provider);

    // The start time of the start-up run from the stored times; a stored time that
    // does not parse counts as absent (logged).
    QDateTime startupSyncStart();

    // The de-duplication of a list of server messages; answers how many passed it into
    // a saved conversation.
    QCoro::Task<int> processMessagesWithEnhancedDeduplication(QList<QJsonObject> messages);
    // The conversation of a server message, or none for a message that names none.
    static std::optional<QString> conversationIdOf(const QJsonObject &message);

    bool isSyncing() const { return m_isSyncing; }
    std::optional<QDateTime> lastFullSyncTime() const { return m_lastFullSyncTime; }
    std::optional<QString> cachedDeviceId() const { return m_cachedDeviceId; }
    const QSet<QString> &processedMessageIds() const { return m_processedMessageIds; }
    bool isProcessed(const QString &id) const { return m_processedMessageIds.contains(id); }

Q_SIGNALS:
    // The update stream ("sync_completed", then "force_refresh_all" 500 ms later).
    void uiUpdate(const SyncUIUpdateEvent &event);

private:
    void loadProcessedMessageIds();
    void loadCachedDeviceId();
    void startPeriodicSync();
    QCoro::Task<EnhancedSyncResult> performMultiPhaseSync(QDateTime since);
    // What one paged source (the offline sync, or a group's history) brought.
    struct PagedFetch
    {
        int fetched = 0;                 // distinct messages received
        int processed = 0;               // of those, the ones the de-duplication stored
        std::optional<QDateTime> newest; // newest "createdAt" received
        bool complete = true;            // false: pages were left for the next start
    };
    // The offline sync (empty group id) or a group's history, page after page.
    QCoro::Task<PagedFetch> fetchAllPages(QDateTime since, QString groupId);
    void noteIncomplete(const PagedFetch &fetch, const QDateTime &since);
    QStringList getActiveGroupIds() const;
    // Merges server messages into their stored conversation. Merges for a conversation
    // that arrive while one of its merges is under way wait and then go out together, as
    // one merge (one write of the conversation); each caller learns whether its part was
    // stored.
    QCoro::Task<bool> mergeIntoConversation(QString conversationId, QList<QJsonObject> messages);
    QCoro::Task<> runMerges(QString conversationId);
    // Messages waiting for a merge to begin, in every conversation.
    qsizetype waitingMergeMessages() const;
    void cleanupMessageIdCache();
    void notifyUIUpdate(const SyncUIUpdateEvent &event);

    void onMessageReceived(const QJsonObject &event);
    QCoro::Task<> handleMessageList(QJsonValue data);
    void onConnectionStateChanged(ConnectionState state);
    QCoro::Task<> performConnectionRestoreSync();
    QCoro::Task<QList<QJsonObject>> fetchGroupMessagesWithNewAPI(QString groupId);

    void requestWebSocketSync(const QDateTime &since);
    void requestQuickSync();
    void requestGlobalStateSync();
    void sendWebSocketMessage(const QString &event, const QJsonObject &payload);
    bool socketConnected() const;
    QJsonValue deviceIdValue() const;

    WebSocketManager *socketManager() const;
    void listenToSocketManager();

    // Set when a manager was given; otherwise the process-wide one is used.
    QPointer<WebSocketManager> m_givenSocketManager;
    bool m_followsSharedManager = true;
    bool m_isSyncing = false;
    std::optional<QDateTime> m_lastFullSyncTime;
    ClockTimer *m_periodicSyncTimer = nullptr;
    std::optional<QString> m_cachedDeviceId;
    QSet<QString> m_processedMessageIds;
    // When each id accepted in this run passed, with its order for equal times.
    struct Accepted
    {
        qint64 atMs = 0;
        quint64 order = 0;
    };
    QHash<QString, Accepted> m_messageIdTimestamps;
    quint64 m_acceptedCount = 0;
    ActiveGroupIdsProvider m_activeGroupIds;
    bool m_listening = false;
    // Server messages waiting to be merged, by conversation, with the outcome their
    // callers await.
    struct PendingMerge
    {
        QList<QJsonObject> messages;
        std::optional<QString> ownDeviceId;
        std::shared_ptr<QPromise<bool>> outcome;
    };
    QHash<QString, QList<PendingMerge>> m_pendingMerges;
    QSet<QString> m_mergesUnderWay;
    QCoro::Task<> mergePass(QString conversationId, QList<PendingMerge> parts);
    // How far a start-up run got when it left pages for the next start.
    std::optional<QDateTime> m_resumeFrom;
};
