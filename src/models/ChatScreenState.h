#pragma once

#include "models/ChatDiagnostics.h"
#include "models/ChatDownloadSupervision.h"
#include "models/ChatDownloads.h"
#include "models/ChatConversation.h"
#include "models/ConversationRepair.h"
#include "models/FilePreviewOrder.h"
#include "models/MessageFilter.h"
#include "models/RecordIdTable.h"
#include "models/ScreenNotice.h"
#include "net/HttpCancel.h"
#include "services/ChatMessageRecord.h"
#include "services/ChatService.h"
#include "services/ConversationFile.h"
#include "utils/FileStateCache.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMetaType>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ChatComposer;
class ChatHistorySync;
class ChatLiveEvents;
class ClockTimer;
enum class ConnectionState;

// The description of the conversation a chat screen shows: "id" ("group_" + the group
// id, also the key of the stored conversation), "type" ("group"), "title", "subtitle",
// "avatar", "lastMessage", "lastTime", "unreadCount", "isOnline" and "groupData" (the
// GroupRecord, whose "id" is the group id).
using ConversationRecord = QJsonObject;

// One file waiting in the strip above the input: "file" and "path" (its location),
// "name", "size", "type" (its file-type word), "id" (epoch milliseconds as text, unique
// within the process) and, for images, "thumbnail" (the file's bytes, base64 in JSON).
using PendingFileEntry = QJsonObject;

// A notice of the chat screen: a screen notice that may carry an action button (the
// Retry of a failed upload).
struct ChatNotice : ScreenNotice
{
    using ScreenNotice::ScreenNotice;
    QString actionLabel;
    std::function<void()> action;
};

Q_DECLARE_METATYPE(ChatNotice)

// Where the message list stands: its offset and the largest offset it can take.
struct ChatScrollMetrics
{
    double offset = 0;
    double maxExtent = 0;
};

// Everything the chat screen keeps while one group conversation is open, without
// pixels: the conversation as shown, its load from storage with the repair of file
// paths, the live events of the chat stream with their 50 ms batch (its part
// ChatLiveEvents), the history synchronisation after opening, after a reconnection and
// after five silent minutes (its part ChatHistorySync), the input (text, pending files,
// drops and pastes) and the sends with their optimistic records (its part ChatComposer),
// and the ids seen, asked by every road that brings records (ChatMessageIds). The widget
// (ChatScreen) draws what this reports and forwards input to it.
//
// Every delay and repeating timer goes through the clock seam. Every awaited step
// checks afterwards that the state is still open; once close() has run, nothing fires,
// nothing is shown and nothing more is saved.
//
// Several writers store this conversation (this screen, the synchronisation manager,
// the launch-share road). The state folds in what another writer saved, its own saves
// keep what others stored meanwhile, and a message removed here stays removed.
class ChatScreenState : public QObject
{
    Q_OBJECT
public:
    // What the state asks of the server. The default talks to the relay through its own
    // ChatService on the REST base; tests give their own.
    struct Backend
    {
        std::function<QCoro::Task<QJsonObject>(QString groupId, int limit)> getGroupMessages;
        std::function<QCoro::Task<QJsonObject>(QString groupId, QString text)> sendGroupMessage;
        std::function<QCoro::Task<QJsonObject>(OutgoingFile file, QString groupId,
                                               std::function<void(qint64, qint64)> onProgress)>
            sendGroupFile;
        // The files named by the clipboard's "text/uri-list", and its plain text.
        std::function<QCoro::Task<QStringList>()> clipboardFiles;
        std::function<std::optional<QString>()> clipboardText;
        // The data types the clipboard offers (MIME types); nullopt without a clipboard.
        std::function<std::optional<QStringList>()> clipboardFormats;
        // The stored conversation; the conversation store's load when not given. besideRead
        // is the state's own work on the records read, for the store's load to run on the
        // thread that reads them (LocalStorageService::loadChatMessages); a loader that
        // does not run it leaves that work to the state, after the load.
        std::function<QCoro::Task<ChatMessageList>(QString conversationId, ConversationFile::ReadWork besideRead)>
            loadConversation;
        // The save of the conversation as one load, change and write (answers whether the
        // file was written); the conversation store's update when not given.
        std::function<QCoro::Task<bool>(QString conversationId,
                                        std::function<ChatMessageList(const ChatMessageList &stored)> change,
                                        QString writer)>
            updateConversation;
        // The transfers of received files; without startTransfer they only queue.
        ChatDownloads::Backend downloads;
        static Backend live();
    };

    static constexpr qint64 maxFileBytes = 26214400;
    // A long conversation's last records, read before the rest: the first load shows them
    // at once, and its answer then puts the whole list in their place.
    static constexpr qsizetype shownTailRecords = 100;
    static constexpr int startupDelayMs = 500;
    static constexpr int sharePollIntervalMs = 2000;
    static constexpr int healthCheckIntervalMs = 120000;
    static constexpr int downloadCheckIntervalMs = 30000;
    static constexpr int batchDelayMs = 50;
    static constexpr int reconnectDelayMs = 1000;
    static constexpr int fileSendGapMs = 100;

    explicit ChatScreenState(ConversationRecord conversation, QObject *parent = nullptr);
    ChatScreenState(ConversationRecord conversation, Backend backend, QObject *parent = nullptr);
    ~ChatScreenState() override;

    // Starts storage reading the conversation before initState, so that a screen builds
    // its widgets while the file is read; initState's load takes the read over. Nothing
    // of the state changes and nothing is emitted before initState.
    void startReadingConversation();
    // The start-up sequence: connection listener, local load, share poll; subscription,
    // history sync and health check 500 ms later; the 30 s download checks.
    void initState();
    // The release on close: every subscription and timer ends here.
    void dispose();
    bool isShown() const { return m_started && !m_closed; }

    const ConversationRecord &conversation() const { return m_conversation; }
    // A rebuild of the pane for the same group hands over a new record.
    void setConversation(ConversationRecord conversation);
    QString conversationId() const;
    QString groupId() const;

    // What the message list shows: the records that pass the filter while one is active,
    // otherwise the whole conversation, oldest first.
    const ChatMessageList &displayMessages() const;
    // A table by id of displayMessages() that the state keeps (while no filter is
    // active), for the list to take its index from; null otherwise.
    const RecordIdTable *displayIds() const;
    const ChatMessageList &messages() const { return m_chat->messages(); }
    // The index of the message with that id text in messages() (the whole conversation), or -1.
    int indexOfMessage(const QString &id) const;
    // The open conversation itself: its list, the ids seen and removed, its saves and the
    // way every path adds records; the parts of the screen work on it.
    ChatConversation &openConversation() { return *m_chat; }
    const ChatConversation &openConversation() const { return *m_chat; }
    // What the state asks of the server and the clipboard.
    const Backend &backend() const { return m_backend; }
    bool isConnected() const;

    // The input, the pending files and the sends. What the screen forwards and draws
    // is answered here too.
    ChatComposer &composer() { return *m_composer; }
    const ChatComposer &composer() const { return *m_composer; }
    void setMessageText(const QString &text); // every edit of the field
    const QList<PendingFileEntry> &pendingFiles() const;
    bool showFilePreview() const;
    bool isStripShown() const;

    void removeFileFromPreview(const QString &id);
    void clearFilePreview();
    QCoro::Task<> handleDroppedFiles(QStringList paths);
    QCoro::Task<> handlePasteFiles();
    QCoro::Task<> handleClipboardPaste();

    // Sending (the composer's).
    QCoro::Task<> sendMessageWithFiles();
    // Completes when the upload has ended; true only when the file was sent.
    QCoro::Task<bool> sendFileMessage(QString path, QString fileName, QString fileType);
    // The cancel action of a transfer. An upload is aborted first, then its record
    // becomes "cancelled" and stays so; a download ends (ChatDownloads::cancelDownload)
    // and its record loses its progress. Either way the conversation is stored and the
    // cancellation notice shown.
    QCoro::Task<> performCancelTransfer(QString messageId, bool isUpload = true);
    // Removes a message from the conversation for good (a later load or another
    // writer's save does not bring it back).
    QCoro::Task<> removeMessageLocally(QString messageId);

    // Loading and saving.
    QCoro::Task<> loadLocalMessages();
    // Whether the screen's first load of the stored conversation has answered (records
    // taken in, nothing stored, or failed); until then an empty list says nothing.
    bool firstLoadDone() const { return m_firstLoadDone; }
    QCoro::Task<> saveMessages();
    QCoro::Task<> checkForNewSharedFiles();
    // Jumps the list to its end, again after short waits until it stays there (rows still
    // growing move the end): up to six attempts, 50 to 1200 ms apart.
    void scrollToBottomWithRetry();

    // The history synchronisation, the reconnect sequence and the health check.
    ChatHistorySync &historySync() { return *m_sync; }
    const ChatHistorySync &historySync() const { return *m_sync; }
    // The live events of the chat stream: its batch, acknowledgements and status changes.
    ChatLiveEvents &liveEvents() { return *m_live; }
    const ChatLiveEvents &liveEvents() const { return *m_live; }

    // The figures of the storage and diagnostics dialog; throws AppError when the data
    // directory cannot be named.
    QCoro::Task<StorageDiagnostics> collectStorageDiagnostics();
    // The details of a failed download: its name, reason and the address's retry marks.
    DownloadErrorDetails downloadErrorDetails(const ChatMessageRecord &record) const;

    // Received files: the download queue with its retries and watchdogs, and the checks
    // that watch over it.
    ChatDownloads &downloads() { return *m_downloads; }
    const ChatDownloads &downloads() const { return *m_downloads; }
    ChatDownloadSupervision &downloadSupervision() { return *m_downloadSupervision; }

    // The message filter. The home screen keeps it and hands it back (none: no filter);
    // the list shown follows every change of the conversation while one is active.
    void setFilterParams(std::optional<MessageFilterParams> params);
    const std::optional<MessageFilterParams> &filterParams() const { return m_filterParams; }
    MessageFilter currentFilter() const;
    const ChatMessageList &filteredMessages() const { return m_filteredMessages; }
    // Rebuilds the filtered list with the given filter, or with the current one.
    void applyMessageFilter(std::optional<MessageFilter> filter = std::nullopt);
    // The panel's confirm: the filter goes to the home screen and narrows the list.
    void onFilterChanged(const MessageFilter &filter);
    // The panel's close: the home screen keeps the filter it held and hides the panel.
    void onFilterPanelClose();

    // The preview a record's file part shows now, chosen afresh at every paint. Its
    // after-frame steps (a found file marked as downloaded, a waiting download started)
    // and the storage look-up start from here; filePreviewChanged tells when a look-up
    // answered.
    FilePreviewChoice filePreviewFor(const ChatMessageRecord &record);
    // What the previews know of the files the records name, read once instead of at every
    // paint; a record that changes (a download ending, the download reset) forgets its
    // files, a removal or a new list forgets all.
    FileStateCache &fileStates() { return m_fileStates; }

    // Opening files: a picture or a video in the media viewer at the tapped record (by
    // id, else by path), any other file with the desktop's default application.
    QCoro::Task<> openFile(QString path, QString fileUrl, QString fileType, QString messageId = {});
    void openMediaViewer(const QString &path, const QString &messageId = {});
    // The conversation's pictures and videos, in order.
    ChatMessageList mediaRecords() const;
    // The first media record whose own path, or its last part, matches the path; 0 for none.
    static int mediaViewerStart(const ChatMessageList &media, const QString &path);
    static int mediaViewerStartById(const ChatMessageList &media, const QString &id);
    // The file menu of a shown file: "复制文件" and "打开文件位置" while the file exists, and "删除".
    static QStringList fileContextMenuEntries(const QString &path);
    // Shows the folder holding the file in the file manager, with its notice.
    QCoro::Task<> openFileLocation(QString path);
    QCoro::Task<> copyFileToClipboard(QString path);
    QCoro::Task<> copyFilePath(QString path);

    // The view tells where the list stands (none while it has no scroll position).
    void setScrollMetricsSource(std::function<std::optional<ChatScrollMetrics>()> source);
    // The view runs a step once the list has drawn its next frame; without a view the
    // step runs at once.
    void setAfterNextFrame(std::function<void(std::function<void()> step)> hook);
    // The same right after the list's next paint.
    void setAfterNextPaint(std::function<void(std::function<void()> step)> hook);

    // Helpers with the screen's own rules.
    static QString normalizeTimestamp(const QString &text);
    static QString getFileType(const QString &fileName);
    // The failure notice of a file upload for the error's text form.
    static QString uploadFailureNotice(const QString &errorText);
    // A ServerMessage as the history sync (forcedRefresh false) or the forced refresh
    // converts it: ten keys, "isMe" false.
    // nowMicros stands for "now" (a message without a readable time), so it can run off
    // the clock's thread.
    static ChatMessageRecord recordFromHistory(const QJsonObject &message, bool forcedRefresh,
                                               std::optional<qint64> nowMicros = std::nullopt);
    // This device's server id from "server_device_data"; none when it cannot be read.
    static std::optional<QString> ownServerDeviceId();

    // Read-only views of the state for tests and the diagnostics dialog.
    const ChatMessageIds &messageIds() const { return m_chat->ids(); }
    const QSet<QString> &processedMessageIds() const { return m_chat->ids().processed(); }
    const QSet<QString> &knownMessageIds() const { return m_chat->ids().known(); }
    const QHash<QString, QDateTime> &messageProcessedAt() const { return m_chat->ids().processedAt(); }
    bool initialScrollDone() const { return m_initialScrollDone; }

Q_SIGNALS:
    // The list changed as a whole (load, merge, sort).
    void messagesReset();
    // Records appended at the end, in order, with nothing else changed.
    void messagesAppended(const ChatMessageList &records);
    // One record changed; id is the one it had before (a send may give it the server's).
    void messageChanged(const QString &id, const ChatMessageRecord &record);
    void messageRemoved(const QString &id);
    void pendingFilesChanged();
    void hasTextChanged(bool hasText);
    // The state changed the field's text (cleared by a send, a paste appended to it).
    void messageTextChanged(const QString &text);
    void notice(const ChatNotice &notice);
    // Jump the list to its end without animation.
    void scrollToEndRequested();
    void connectionChanged(bool connected);
    // The first load answered (firstLoadDone); emitted once, after its records are shown.
    void firstLoadFinished();
    // The list shown changed: the same four kinds as the conversation's own signals
    // above, narrowed to the records that pass the filter.
    void displayReset();
    void displayAppended(const ChatMessageList &records);
    void displayChanged(const QString &id, const ChatMessageRecord &record);
    void displayRemoved(const QString &id);
    // For the home screen: the filter to keep, and the panel to hide.
    void filterChanged(const MessageFilterParams &params);
    void filterPanelCloseRequested();
    // The media viewer is to open over these records at that index.
    void mediaViewerRequested(const ChatMessageList &media, int initialIndex);
    // A preview's storage look-up for the address answered, or its download mark went.
    void filePreviewChanged(const QString &address);

private:
    void listenForSharedFiles();

    // The scroll to the end once the conversation has records, at most once per screen.
    void scheduleInitialScroll();
    // The attempt of scrollToBottomWithRetry with that index (from 0), after its wait.
    void scrollToBottomAttempt(int attempt);
    void finishFirstLoad();
    void followConversationInFilteredView();
    void startPreviewLookup(const QString &address);
    void forgetPreviewLookups(const ChatMessageRecord &record);
    void forgetDownloadMark(const QString &address);
    std::optional<QString> fileToOpen(const QString &path, const QString &fileUrl) const;
    void showNotice(ChatNotice notice);
    // New records, or the files an opened conversation names without a local copy (whose
    // failures are told once for all of them).
    enum class DownloadRequest { added, missingOnOpen };
    void requestDownloadsFor(const ChatMessageList &records, DownloadRequest kind = DownloadRequest::added);
    void requestDownloadsFrom(std::shared_ptr<const ChatMessageList> records, qsizetype first, DownloadRequest kind);

    ConversationRecord m_conversation;
    Backend m_backend;

    // The open conversation: its list, ids, removals and saves.
    ChatConversation *m_chat = nullptr;
    bool m_initialScrollDone = false;
    // The path cache and every download field live here.
    ChatDownloads *m_downloads = nullptr;
    ChatDownloadSupervision *m_downloadSupervision = nullptr;
    // The chat stream's events and the batch of live messages.
    ChatLiveEvents *m_live = nullptr;
    // The input, the pending files and the sends.
    ChatComposer *m_composer = nullptr;
    // The history sync, the reconnect sequence and the health check.
    ChatHistorySync *m_sync = nullptr;

    QMetaObject::Connection m_storageSubscription;
    QPointer<ClockTimer> m_sharePollTimer;
    QPointer<ClockTimer> m_downloadCheckTimer;
    std::function<std::optional<ChatScrollMetrics>()> m_scrollMetrics;
    std::function<void(std::function<void()>)> m_afterNextFrame;
    std::function<void(std::function<void()>)> m_afterNextPaint;
    // A read of the stored conversation, with the repair that the store's own load does
    // beside it when the screen holds nothing yet.
    struct StoredRead
    {
        QCoro::Task<ChatMessageList> records;
        std::optional<ConversationRepair::BesideRead> repair;
    };
    StoredRead readStoredConversation();
    // How long the reading thread waits for the tail's frame before it decodes the rest.
    static constexpr int tailFrameWaitMs = 25;
    // How long a new screen waits for the reading thread's tail before its first frame,
    // which then shows the conversation's end in place of an empty list and a second
    // frame. The thread answers at once when there is no tail.
    static constexpr int tailBeforeFirstFrameMs = 5;
    // drawn runs once the tail's frame is drawn (at once when the tail is not shown).
    void showStoredTail(const ChatMessageList &tail, const std::function<void()> &drawn);
    // What the reading thread hands the window's thread: the repaired tail, if any.
    struct StoredTail;
    void takeStoredTail(const std::shared_ptr<StoredTail> &handoff);
    // The first load's tail until initState has waited for it.
    std::shared_ptr<StoredTail> m_storedTail;
    ChatMessageList m_shownTail;
    // The read begun by startReadingConversation, until the first load takes it.
    std::optional<StoredRead> m_earlyRead;
    bool m_started = false;
    bool m_firstLoadDone = false;
    bool m_closed = false;

    // The filter handed over by the home screen, and the records that pass it.
    std::optional<MessageFilterParams> m_filterParams;
    ChatMessageList m_filteredMessages;

    // The previews' storage look-ups by complete address, and their after-frame steps due.
    struct PreviewLookup
    {
        bool answered = false;
        std::optional<QString> path;
    };
    QHash<QString, PreviewLookup> m_previewLookups;
    QSet<QString> m_previewStepsDue;
    FileStateCache m_fileStates;
    void watchFileStates();
};
