/*
 * Carries out the menu commands on one chat message: copy, delete, share and show in its folder.
 * menuEntries derives the offered commands from the record's fields, and handleMessageAction
 * passes the chosen one to its coroutine. Clipboard, dialogs, sharing, folder opening and the
 * server's deletion are functions in m_backend, while the list and its downloads belong to
 * m_state. The screen can close during a wait, so coroutines that go on to use this object
 * afterwards test a QPointer to it first, and isShown() before they touch m_state.
 */
#include "models/ChatMessageActions.h"

#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "services/ConversationRemovals.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QFileInfo>

namespace {

// A key's value in its text form; an absent (or null) key is the empty text.
QString textOf(const ChatMessageRecord &message, QAnyStringView key)
{
    const QJsonValue value = message.value(key);
    if (value.isUndefined() || value.isNull())
        return {};
    return idText(value);
}

bool isExistingFile(const QString &path)
{
    // A folder at the path does not count, nor does a path whose file has been removed since.
    // Callers therefore put the paths that caches and downloads return through this test too.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

// The name appears only in the general text: "a.pdf" gives "文件 a.pdf 已分享". shareFile does not ask
// for a text when the share was dismissed.
QString ChatMessageActions::sharedFileText(ShareOutcome outcome, const QString &name)
{
    switch (outcome) {
    case ShareOutcome::copied:
        return AppLocalizations::current().filePathCopied();
    case ShareOutcome::folderOpened:
        return QStringLiteral("已打开文件位置");
    case ShareOutcome::mailed:
    case ShareOutcome::dismissed:
        break;
    }
    return QStringLiteral("文件 ") + name + QStringLiteral(" 已分享");
}

QString messageActionText(MessageAction action)
{
    switch (action) {
    case MessageAction::copy:
        return QStringLiteral("MessageAction.copy");
    // The text has no trailing underscore; the enumerator needs one because delete is a C++
    // keyword.
    case MessageAction::delete_:
        return QStringLiteral("MessageAction.delete");
    case MessageAction::shareToSystem:
        return QStringLiteral("MessageAction.shareToSystem");
    case MessageAction::openFileLocation:
        return QStringLiteral("MessageAction.openFileLocation");
    }
    return {};
}

ChatMessageActions::ChatMessageActions(ChatScreenState *state, Backend backend, QObject *parent)
    : ChatScreenPart(state, parent), m_backend(std::move(backend))
{
}

// Both a file type and a name are required. Path and address are not looked at, so a file that is
// not on this device counts as well, and the actions have to find it themselves.
bool ChatMessageActions::hasFile(const ChatMessageRecord &message)
{
    return hasValue(message, MessageKeys::fileType) && !textOf(message, MessageKeys::fileName).isEmpty();
}

bool ChatMessageActions::hasText(const ChatMessageRecord &message)
{
    return !textOf(message, MessageKeys::text).isEmpty();
}

// Deletion is offered for any record, the rest by content: a file without text gives share, open
// location, delete; text alone gives copy, share, delete; a record with neither gives delete only.
QList<MessageAction> ChatMessageActions::menuEntries(const ChatMessageRecord &message)
{
    QList<MessageAction> entries;
    const bool file = hasFile(message);
    const bool text = hasText(message);
    if (text)
        entries.append(MessageAction::copy);
    if (file || text)
        entries.append(MessageAction::shareToSystem);
    if (file)
        entries.append(MessageAction::openFileLocation);
    entries.append(MessageAction::delete_);
    return entries;
}

// Tells by prefix whether an id was made on this side: "local_17" is local, "17" is not.
// deleteMessage relies on this to skip the server.
bool ChatMessageActions::isLocalId(const QString &messageId)
{
    return messageId.startsWith(QLatin1String("local_")) || messageId.startsWith(QLatin1String("temp_file_"))
           || messageId.startsWith(QLatin1String("shared_"));
}

void ChatMessageActions::showErrorMessage(const QString &text)
{
    showNotice({text, ScreenNotice::Tone::error, 2000});
}

// The record is taken by value, so it lives in the coroutine's frame and stays valid while an
// action waits, whatever happens to the caller's copy.
QCoro::Task<> ChatMessageActions::handleMessageAction(MessageAction action, ChatMessageRecord message)
{
    switch (action) {
    case MessageAction::copy: {
        auto copying = copyMessage(message);
        co_await copying;
        break;
    }
    case MessageAction::delete_: {
        auto deleting = deleteMessage(textOf(message, MessageKeys::id));
        co_await deleting;
        break;
    }
    case MessageAction::shareToSystem: {
        auto sharing = shareMessageToSystem(message);
        co_await sharing;
        break;
    }
    case MessageAction::openFileLocation: {
        auto opening = openFileLocationFromMessage(message);
        co_await opening;
        break;
    }
    }
}

QCoro::Task<> ChatMessageActions::copyMessage(ChatMessageRecord message)
{
    QPointer<ChatMessageActions> self(this);
    const QString text = textOf(message, MessageKeys::text);
    if (text.isEmpty() || !m_backend.copyText)
        co_return;
    auto copying = m_backend.copyText(text);
    const bool copied = co_await copying;
    // A copy that reports failure shows no notice.
    if (self && copied)
        showNotice({AppLocalizations::current().copiedToClipboard(), ScreenNotice::Tone::plain, 4000});
}

QCoro::Task<> ChatMessageActions::deleteMessage(QString messageId)
{
    QPointer<ChatMessageActions> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    // Without a way to ask, nothing is deleted: the confirmation is a condition, not an extra.
    if (!m_backend.confirm)
        co_return;
    auto asking = m_backend.confirm(
        {l10n.delete_(), l10n.confirmDeleteSingleMessage(), l10n.deleteMessageTitle(), /*isDestructive*/ true});
    const bool confirmed = co_await asking;
    if (!self || !confirmed || !isShown())
        co_return;

    // A message the server never had is deleted here only: asking the server would
    // fail ("not found") and leave the message on screen for good.
    if (isLocalId(messageId)) {
        Log::print(QStringLiteral("🗑️ 本地消息直接删除: ") + messageId);
        showNotice({l10n.messageDeleted(), ScreenNotice::Tone::plain, 4000});
        removeMessageFromLocal(messageId);
        co_return;
    }

    // Taken before the wait: once the screen has closed only these are left.
    const QString conversationId = m_state->conversationId();
    auto deleting = m_backend.deleteOnServer(messageId);
    const ActionResult result = co_await deleting;
    if (!self || !isShown()) {
        // The server has deleted it; a screen that closed meanwhile must not leave it in
        // the stored conversation, or it would come back on the next open. It is kept
        // with the conversation's removals too, as the screen keeps its own: a screen of
        // this conversation opened since holds the message, and neither shows it on nor
        // writes it back with its next save.
        if (result.success && !conversationId.isEmpty()) {
            // Noted before the storage update is awaited, so the removal is already on record
            // while that write is pending.
            ConversationRemovals::add(conversationId, messageId);
            auto updating = LocalStorageService::instance().updateChatMessages(
                conversationId,
                [messageId](const ChatMessageList &stored) {
                    // Works only on the captured id and the list handed in, because this object
                    // may be gone when it runs. Each record with the id is dropped, duplicates
                    // included.
                    ChatMessageList kept = stored;
                    kept.removeIf([&messageId](const ChatMessageRecord &record) {
                        return idText(record.value(MessageKeys::id)) == messageId;
                    });
                    return kept;
                },
                ConversationWriter::chatScreen);
            co_await updating;
        }
        co_return;
    }
    if (result.success) {
        showNotice({l10n.messageDeleted(), ScreenNotice::Tone::plain, 4000});
        removeMessageFromLocal(messageId);
    } else {
        // The message stays in the list when the server refuses, so the deletion can be tried
        // again.
        showNotice({l10n.deleteFailedWithError(result.error), ScreenNotice::Tone::plain, 4000});
    }
}

void ChatMessageActions::removeMessageFromLocal(const QString &messageId)
{
    if (!isShown())
        return;
    // Every record with the id goes, duplicates included; the save runs on its own.
    m_state->removeMessageLocally(messageId);
}

// Removes the message from this screen's conversation without a request to the server, unlike
// deleteMessage. The removal is awaited here, so the notice comes only after it has finished.
QCoro::Task<> ChatMessageActions::deleteSingleMessage(ChatMessageRecord message)
{
    QPointer<ChatMessageActions> self(this);
    if (!m_backend.confirmLocalDelete)
        co_return;
    auto asking = m_backend.confirmLocalDelete();
    const bool confirmed = co_await asking;
    if (!self || !confirmed || !isShown())
        co_return;
    auto removing = m_state->removeMessageLocally(textOf(message, MessageKeys::id));
    co_await removing;
    if (self)
        showNotice({AppLocalizations::current().messageDeleted(), ScreenNotice::Tone::plain, 2000});
}

// A file goes before text: a record with both is shared through shareFile, which takes the text
// along. A record with neither ends without a notice. Errors thrown here or in shareFile meet in
// the one catch below, so the helpers throw instead of showing their own failures.
QCoro::Task<> ChatMessageActions::shareMessageToSystem(ChatMessageRecord message)
{
    QPointer<ChatMessageActions> self(this);
    try {
        if (hasFile(message)) {
            auto sharing = shareFile(message);
            co_await sharing;
        } else if (hasText(message)) {
            if (!m_backend.shareText)
                throw AppError(QStringLiteral("分享不可用"));
            auto sharing =
                m_backend.shareText(textOf(message, MessageKeys::text), AppLocalizations::current().messageShare());
            const ShareOutcome outcome = co_await sharing;
            if (self && outcome != ShareOutcome::dismissed)
                showNotice({outcome == ShareOutcome::copied ? AppLocalizations::current().copiedToClipboard()
                                                            : AppLocalizations::current().textShared(),
                            ScreenNotice::Tone::success, 2000, QStringLiteral("check_circle")});
        }
    } catch (...) {
        // The failure is logged even when this object is gone; only the notice needs it.
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 分享失败: ") + error);
        if (self)
            showNotice(
                {QStringLiteral("分享失败: ") + error, ScreenNotice::Tone::error, 3000, QStringLiteral("error")});
    }
}

// Looks for a usable file in the order of cost: the record's own path, the cache, then a download.
// Only when all of them fail is the text shared in its place, and with no text either it throws
// for shareMessageToSystem to report.
QCoro::Task<> ChatMessageActions::shareFile(ChatMessageRecord message)
{
    QPointer<ChatMessageActions> self(this);
    const QString name = textOf(message, MessageKeys::fileName);
    const QString text = textOf(message, MessageKeys::text);
    const QString path = textOf(message, MessageKeys::filePath);
    // The caches know a file by its complete address; the record may hold "/api/...".
    const QString fileUrl = textOf(message, MessageKeys::fileUrl);
    const QString address = fileUrl.isEmpty() ? QString() : AppSettings::instance().completeFileUrl(fileUrl);

    std::optional<QString> file;
    if (isExistingFile(path)) {
        file = path;
    } else if (!address.isEmpty()) {
        if (m_backend.getFileFromCache) {
            auto looking = m_backend.getFileFromCache(address);
            file = co_await looking;
            if (!self)
                co_return;
        }
        if (!file || !isExistingFile(*file)) {
            // Drops the path of a cached file that no longer exists, so without a download
            // function there is no file left and the text is tried.
            file.reset();
            showNotice({QStringLiteral("正在准备文件..."), ScreenNotice::Tone::info, 3000, QStringLiteral("sync")});
            if (m_backend.downloadFileForSaving) {
                auto downloading = m_backend.downloadFileForSaving(address, name);
                file = co_await downloading;
                if (!self)
                    co_return;
            }
        }
    }

    if (file && isExistingFile(*file)) {
        // Sharing the text instead is meant for a missing file. With the file at hand and no
        // function to share it, this is an error.
        if (!m_backend.shareFiles)
            throw AppError(QStringLiteral("分享不可用"));
        auto sharing = m_backend.shareFiles({*file}, QStringLiteral("Velmora - ") + name, text);
        const ShareOutcome outcome = co_await sharing;
        if (self && outcome != ShareOutcome::dismissed)
            showNotice(
                {sharedFileText(outcome, name), ScreenNotice::Tone::success, 2000, QStringLiteral("check_circle")});
        co_return;
    }
    if (text.isEmpty())
        throw AppError(QStringLiteral("文件不可用且无文字内容可分享"));
    if (!m_backend.shareText)
        throw AppError(QStringLiteral("分享不可用"));
    // The file's name is added so the receiver learns of the attachment: text "Hi" with "a.pdf"
    // becomes "Hi", an empty line, then "[文件] a.pdf".
    auto sharing =
        m_backend.shareText(text + QStringLiteral("\n\n[文件] ") + name, QStringLiteral("Velmora - 消息分享"));
    const ShareOutcome outcome = co_await sharing;
    if (self && outcome != ShareOutcome::dismissed)
        showNotice(
            {QStringLiteral("文件不可用，已分享文字内容"), ScreenNotice::Tone::warning, 3000, QStringLiteral("info")});
}

// Tries the record's path, then the screen's own download cache, then the backend's cache, and
// opens the first file that exists. It does not download: when all three fail, the user is told to
// do so first.
QCoro::Task<> ChatMessageActions::openFileLocationFromMessage(ChatMessageRecord message)
{
    QPointer<ChatMessageActions> self(this);
    const QString name = textOf(message, MessageKeys::fileName);
    if (name.isEmpty()) {
        showErrorMessage(QStringLiteral("文件信息不完整"));
        co_return;
    }
    const QString filePath = textOf(message, MessageKeys::filePath);
    if (isExistingFile(filePath)) {
        auto opening = openFileLocation(filePath);
        co_await opening;
        co_return;
    }
    const QString fileUrl = textOf(message, MessageKeys::fileUrl);
    if (fileUrl.isEmpty()) {
        showErrorMessage(QStringLiteral("文件URL不存在"));
        co_return;
    }
    const QString address = AppSettings::instance().completeFileUrl(fileUrl);
    // This cache belongs to the screen's state, so it is asked only while the screen is shown; the
    // backend's lookup below does not depend on that.
    if (isShown()) {
        if (const std::optional<QString> cached = m_state->downloads().getFromCache(address);
            cached && isExistingFile(*cached)) {
            auto opening = openFileLocation(*cached);
            co_await opening;
            co_return;
        }
    }
    std::optional<QString> stored;
    if (m_backend.getFileFromCache) {
        auto looking = m_backend.getFileFromCache(address);
        stored = co_await looking;
        if (!self)
            co_return;
    }
    if (stored && isExistingFile(*stored)) {
        // Handing the path to the screen's cache lets the next request be answered there without a
        // wait. The screen may have closed during the lookup, hence the second test.
        if (isShown())
            m_state->downloads().addToCache(address, *stored);
        auto opening = openFileLocation(*stored);
        co_await opening;
        co_return;
    }
    showErrorMessage(QStringLiteral("文件不存在本地，请先下载文件"));
}

// A missing openFolder function ends like a failed opening, with the same error notice. If this
// object goes away during the wait, neither notice is shown.
QCoro::Task<> ChatMessageActions::openFileLocation(QString path)
{
    QPointer<ChatMessageActions> self(this);
    bool opened = false;
    if (m_backend.openFolder) {
        auto opening = m_backend.openFolder(path);
        opened = co_await opening;
    }
    if (!self)
        co_return;
    if (opened)
        showNotice({QStringLiteral("已打开文件位置"), ScreenNotice::Tone::plain, 4000});
    else
        showErrorMessage(QStringLiteral("无法打开文件位置"));
}
