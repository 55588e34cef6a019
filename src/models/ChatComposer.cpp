/*
 * Holds the text and files being composed and carries them through to the server. Input arrives by
 * typing, dropping or pasting; sendMessageWithFiles() empties the composer and sends the text
 * first, then the files one by one. Each send adds a record with a local id to the open
 * conversation and saves it, posts through the state's backend, then marks the record and gives it
 * the server's id. Texts are posted strictly in the order of their sends, through a chain of
 * promises. The object can be destroyed at a co_await, so the coroutines test a QPointer to it
 * before using members again.
 */
#include "models/ChatComposer.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "l10n/AppLocalizations.h"
#include "models/ChatMessageIds.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "services/ReplyKeys.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace {

// The sizes in MiB as the notices give them.
QString mebibytes(qint64 bytes)
{
    // For example 52428800 bytes gives "50.0".
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

LocalStorageService *localStorage()
{
    return &LocalStorageService::instance();
}

// A text's turn in the line of posts: over once its post has been answered, and on
// every other way out of the send, so the texts behind it always go.
class PostTurn
{
public:
    explicit PostTurn(std::shared_ptr<QPromise<void>> turn) : m_turn(std::move(turn)) { m_turn->start(); }
    ~PostTurn() { end(); }
    PostTurn(const PostTurn &) = delete;
    PostTurn &operator=(const PostTurn &) = delete;

    void end()
    {
        // Makes a second call harmless: a send ends its turn explicitly, and the destructor calls
        // this again.
        if (!m_turn)
            return;
        m_turn->finish();
        m_turn.reset();
    }

private:
    std::shared_ptr<QPromise<void>> m_turn;
};

} // namespace

ChatComposer::ChatComposer(ChatScreenState *state, QObject *parent) : ChatScreenPart(state, parent) { }

ChatMessageIds &ChatComposer::ids() const
{
    return m_state->openConversation().ids();
}

void ChatComposer::setMessageText(const QString &text)
{
    // Does not emit messageTextChanged; the paste methods, which change the text from this side,
    // emit it themselves afterwards.
    m_messageText = text;
    recomputeHasText();
}

void ChatComposer::recomputeHasText()
{
    // Text of spaces alone does not count, while a pending file is enough without any text.
    setHasText(!m_messageText.trimmed().isEmpty() || !m_pendingFiles.isEmpty());
}

void ChatComposer::setHasText(bool hasText)
{
    if (m_hasText == hasText)
        return;
    m_hasText = hasText;
    Q_EMIT hasTextChanged(hasText);
}

QCoro::Task<> ChatComposer::addFileToPreview(QString path, QString name, qint64 size)
{
    const QString type = ChatScreenState::getFileType(name);
    PendingFileEntry entry{
        {QStringLiteral("file"), path},
        {QStringLiteral("name"), name},
        {QStringLiteral("size"), size},
        {QStringLiteral("type"), type},
        {QStringLiteral("path"), path},
        // Unique within the process, so two files added in one millisecond are removed apart.
        {QStringLiteral("id"), LocalMessageIds::uniqueMillisText()},
    };
    // The thumbnail is the whole image as base64, a third larger than the file: 3 MiB takes 4 MiB
    // of text. An image that cannot be opened is still added, just without this key.
    if (type == QLatin1String("image")) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            entry.insert(QStringLiteral("thumbnail"), QString::fromLatin1(file.readAll().toBase64()));
    }
    m_pendingFiles.append(entry);
    m_showFilePreview = true;
    recomputeHasText();
    Q_EMIT pendingFilesChanged();
    co_return;
}

void ChatComposer::removeFileFromPreview(const QString &id)
{
    // An unknown id removes nothing, but the signals and flags below are brought up to date all
    // the same.
    m_pendingFiles.removeIf(
        [&id](const PendingFileEntry &entry) { return entry.value(QLatin1String("id")).toString() == id; });
    m_showFilePreview = !m_pendingFiles.isEmpty();
    recomputeHasText();
    Q_EMIT pendingFilesChanged();
}

void ChatComposer::clearFilePreview()
{
    m_pendingFiles.clear();
    m_showFilePreview = false;
    recomputeHasText();
    Q_EMIT pendingFilesChanged();
}

// Adds what fits to the preview and collects the reasons for the rest, so that a caller can show
// them all in one notice instead of one per file.
QCoro::Task<ChatComposer::Refusals> ChatComposer::takeFiles(QStringList paths)
{
    QPointer<ChatComposer> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    Refusals refusals;
    try {
        for (const QString &path : std::as_const(paths)) {
            const QFileInfo info(path);
            // Folders and paths that do not exist are passed over without a refusal.
            if (!info.isFile())
                continue;
            const qint64 size = info.size();
            // The name is what follows the last slash: "/tmp/a.png" gives "a.png". Without a slash
            // lastIndexOf() gives -1, so the whole path is taken.
            const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            if (size <= ChatScreenState::maxFileBytes) {
                auto adding = addFileToPreview(path, name, size);
                co_await adding;
                if (!self)
                    co_return refusals;
            } else {
                refusals.texts.append(l10n.fileTooLarge(name, mebibytes(size)));
            }
        }
    } catch (...) {
        // An exception ends the loop: files added before it stay in the preview, and the paths
        // after it are not looked at.
        refusals.texts.append(l10n.fileProcessingFailed(currentErrorText(std::current_exception())));
        refusals.failed = true;
    }
    co_return refusals;
}

// Joins the refusals and the closing line into one notice. One refusal plus a closing line gives
// two lines in the warning tone; the closing line alone is plain; nothing at all shows no notice.
void ChatComposer::showRefusals(const Refusals &refusals, const QString &then)
{
    QStringList lines = refusals.texts;
    if (!then.isEmpty())
        lines.append(then);
    if (lines.isEmpty())
        return;
    const ScreenNotice::Tone tone = refusals.failed         ? ScreenNotice::Tone::error
                                    : refusals.texts.isEmpty() ? ScreenNotice::Tone::plain
                                                               : ScreenNotice::Tone::warning;
    showNotice({lines.join(QLatin1Char('\n')), tone});
}

QCoro::Task<> ChatComposer::handleDroppedFiles(QStringList paths)
{
    QPointer<ChatComposer> self(this);
    auto taking = takeFiles(std::move(paths));
    const Refusals refusals = co_await taking;
    if (self)
        showRefusals(refusals);
}

bool ChatComposer::isValidFilePath(const QString &path)
{
    try {
        return !path.isEmpty() && QFileInfo(path).isFile();
    } catch (...) {
        return false;
    }
}

// Tries the clipboard in order: files first, then text that is the path of an existing file, then
// plain text for the input field. The first that yields something ends the paste.
QCoro::Task<> ChatComposer::handlePasteFiles()
{
    QPointer<ChatComposer> self(this);
    try {
        DebugConfig::copyPasteDebug(QStringLiteral("开始处理粘贴功能..."));
        QStringList files;
        // An unset clipboardFiles counts as a clipboard without files, and the text is tried next.
        if (state().backend().clipboardFiles) {
            auto reading = state().backend().clipboardFiles();
            files = co_await reading;
            if (!self)
                co_return;
        }
        if (!files.isEmpty()) {
            DebugConfig::copyPasteDebug(QStringLiteral("从剪贴板获取到 ") + QString::number(files.size())
                                        + QStringLiteral(" 个文件"));
            auto taking = takeFiles(files);
            const Refusals refusals = co_await taking;
            if (self)
                showRefusals(refusals, QStringLiteral("已从剪贴板添加 ") + QString::number(files.size())
                                           + QStringLiteral(" 个文件"));
            co_return;
        }
        // Errors while reading the clipboard's text are swallowed here, so the paste ends in the
        // "nothing to paste" notice below and not in the error notice of the outer handler.
        try {
            const std::optional<QString> clipboard =
                state().backend().clipboardText ? state().backend().clipboardText() : std::nullopt;
            if (clipboard && !clipboard->isEmpty()) {
                // Trimmed so that a path copied with a trailing line break is still recognised.
                // Plain text goes into the field trimmed as well, unlike in
                // handleClipboardPaste().
                const QString text = clipboard->trimmed();
                if (isValidFilePath(text)) {
                    auto taking = takeFiles({text});
                    const Refusals refusals = co_await taking;
                    if (self)
                        showRefusals(refusals, QStringLiteral("已从剪贴板添加文件: ")
                                                   + text.mid(text.lastIndexOf(QLatin1Char('/')) + 1));
                    co_return;
                }
                // Pasted text goes to the end of what is already in the field, wherever the cursor
                // stands.
                setMessageText(m_messageText + text);
                Q_EMIT messageTextChanged(m_messageText);
                showNotice({QStringLiteral("文本已粘贴到输入框"), ScreenNotice::Tone::plain, 4000});
                co_return;
            }
        } catch (...) {
        }
        if (!self)
            co_return;
        debugClipboardContent();
        DebugConfig::copyPasteDebug(QStringLiteral("❌ 剪贴板中没有找到可用内容"));
        showNotice({QStringLiteral("剪贴板中没有可粘贴的内容"), ScreenNotice::Tone::plain, 4000});
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        DebugConfig::copyPasteDebug(QStringLiteral("粘贴文件失败: ") + error);
        if (self)
            showNotice({QStringLiteral("粘贴失败: ") + error});
    }
}

void ChatComposer::debugClipboardContent()
{
    // Its own failures are caught and written to the debug print, so that this diagnosis cannot
    // turn a paste into an error.
    try {
        DebugConfig::copyPasteDebug(QStringLiteral("🔍 开始调试剪贴板内容..."));
        const ChatScreenState::Backend &backend = state().backend();
        const std::optional<QString> text = backend.clipboardText ? backend.clipboardText() : std::nullopt;
        if (!text)
            throw AppError(QStringLiteral("剪贴板不可用"));
        const AppLocalizations &texts = AppLocalizations::current();
        DebugConfig::copyPasteDebug(texts.clipboardContent(text->isEmpty() ? texts.empty() : *text));
        DebugConfig::copyPasteDebug(QStringLiteral("文本长度: ") + QString::number(text->size()));
        const std::optional<QStringList> formats = backend.clipboardFormats ? backend.clipboardFormats() : std::nullopt;
        if (!formats)
            throw AppError(QStringLiteral("剪贴板不可用"));
        DebugConfig::copyPasteDebug(QStringLiteral("剪贴板数据类型: \"") + formats->join(QStringLiteral(", "))
                                    + QStringLiteral("\""));
    } catch (...) {
        DebugConfig::copyPasteDebug(QStringLiteral("调试剪贴板内容失败: ")
                                    + currentErrorText(std::current_exception()));
    }
}

QCoro::Task<> ChatComposer::handleClipboardPaste()
{
    // Handles text only and keeps its surrounding spaces. An empty or unreadable clipboard leaves
    // the field as it was, without a notice.
    try {
        const std::optional<QString> clipboard =
            state().backend().clipboardText ? state().backend().clipboardText() : std::nullopt;
        if (clipboard && !clipboard->isEmpty()) {
            setMessageText(m_messageText + *clipboard);
            Q_EMIT messageTextChanged(m_messageText);
            DebugConfig::copyPasteDebug(QStringLiteral("粘贴文本到输入框: ") + QString::number(clipboard->size())
                                        + QStringLiteral(" 个字符"));
        }
    } catch (...) {
    }
    co_return;
}

// ---------------------------------------------------------------------------------------
// Sending

QCoro::Task<> ChatComposer::sendMessageWithFiles()
{
    QPointer<ChatComposer> self(this);
    // Text and files are copied before the fields are cleared, so what the user adds during the
    // sends belongs to the next message.
    const QString text = m_messageText.trimmed();
    const QList<PendingFileEntry> files = m_pendingFiles;
    if (text.isEmpty() && files.isEmpty())
        co_return;
    try {
        // Cleared before the first wait: a second trigger while this send is running finds an
        // empty composer and returns, so nothing is sent twice.
        m_messageText.clear();
        Q_EMIT messageTextChanged(m_messageText);
        m_pendingFiles.clear();
        m_showFilePreview = false;
        setHasText(false);
        Q_EMIT pendingFilesChanged();
        if (!text.isEmpty()) {
            auto sending = sendTextMessage(text);
            co_await sending;
            if (!self)
                co_return;
        }
        // Files go one after another, with a pause after each. An upload that fails returns false
        // and the loop goes on; a file that no longer exists throws, which ends the loop and
        // leaves the remaining files unsent.
        for (const PendingFileEntry &entry : files) {
            auto sending = sendFileMessage(entry.value(QStringLiteral("file")).toString(),
                                           entry.value(QStringLiteral("name")).toString(),
                                           entry.value(QStringLiteral("type")).toString());
            co_await sending;
            if (!self)
                co_return;
            auto gap = Clock::sleep(ChatScreenState::fileSendGapMs);
            co_await gap;
            if (!self)
                co_return;
        }
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        if (self)
            showNotice({AppLocalizations::current().sendFailed(error), ScreenNotice::Tone::error});
    }
}

// Must run before the record itself takes the server's id. Afterwards the look-up by serverId
// could find that very record and remove it as the duplicate.
void ChatComposer::adoptServerId(const QString &localId, const QString &serverId)
{
    // Without a new id from the server the record keeps its local one, and there is no copy to
    // look for.
    if (serverId.isEmpty() || serverId == localId)
        return;
    // The relay may have pushed or synced this device's own copy before its reply came:
    // that copy gives way to the record made here, so one record holds the id.
    const int copy = state().indexOfMessage(serverId);
    if (copy >= 0) {
        state().openConversation().removeAt(copy);
    }
    ids().noteServerIdAdopted(localId, serverId, Clock::currentDateTime());
}

// Shows and saves the record at once, then waits for its turn to post. The bubble therefore
// appears immediately even when earlier texts are still on their way.
QCoro::Task<> ChatComposer::sendTextMessage(QString text)
{
    QPointer<ChatComposer> self(this);
    if (text.trimmed().isEmpty())
        co_return;
    // The local id is the handle for every later update, as positions in the list can shift during
    // the waits.
    const QString localId = LocalMessageIds::text();
    const std::optional<QString> ownId = ChatScreenState::ownServerDeviceId();
    const ChatMessageRecord record{
        {MessageKeys::id, localId},
        {MessageKeys::text, text},
        {MessageKeys::timestamp, IsoTime::nowUtcIso()},
        {MessageKeys::isMe, true},
        {MessageKeys::status, QStringLiteral("sending")},
        {MessageKeys::sourceDeviceId, ownId ? QJsonValue(*ownId) : QJsonValue()},
    };
    // The text's place in the line of posts is the order of the sends.
    const std::shared_ptr<QPromise<void>> previousPost =
        std::exchange(m_lastTextPost, std::make_shared<QPromise<void>>());
    // m_lastTextPost now holds this text's promise and previousPost the one before it, null for
    // the first. With texts A, B and C, B waits for A and C waits for B. The guard stands before
    // the first co_await, so every early return below also finishes the turn; otherwise the texts
    // behind it would wait for ever.
    PostTurn turn(m_lastTextPost);
    state().openConversation().appendAndSort({record});
    m_messageText.clear();
    Q_EMIT messageTextChanged(m_messageText);
    recomputeHasText();
    // Saved before posting, so the stored conversation already contains the text while its post is
    // pending.
    auto saving = state().saveMessages();
    co_await saving;
    if (!self)
        co_return;
    Q_EMIT state().scrollToEndRequested();

    // The previous turn finishes on failure as well as on success, so one failed text does not
    // hold up the next.
    if (previousPost) {
        const QFuture<void> posted = previousPost->future();
        co_await posted;
        if (!self)
            co_return;
    }
    const QString group = state().groupId();
    if (group.isEmpty() || !state().backend().sendGroupMessage)
        co_return;
    // The exception is kept for later because C++ allows no co_await inside a catch block, and the
    // failed record has to be saved with one.
    std::exception_ptr failure;
    QJsonObject reply;
    try {
        auto sending = state().backend().sendGroupMessage(group, text);
        reply = co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    // Answered either way: the next text may go.
    turn.end();
    if (!self || !isShown())
        co_return;
    if (failure) {
        state().openConversation().updateRecord(
            localId, [](ChatMessageRecord &shown) { shown.insert(MessageKeys::status, QStringLiteral("failed")); });
        auto storing = state().saveMessages();
        co_await storing;
        if (self)
            showNotice({AppLocalizations::current().sendFailed(currentErrorText(failure)), ScreenNotice::Tone::error});
        co_return;
    }
    // Stays empty when the reply carries no message id; the record is then marked sent under its
    // local id.
    const QString serverId =
        hasValue(reply, ReplyKeys::messageId) ? idText(reply.value(ReplyKeys::messageId)) : QString();
    adoptServerId(localId, serverId);
    // The record is found by its local id and changes its id inside the callback, so look-ups
    // after this must use the server's id.
    state().openConversation().updateRecord(localId, [&serverId](ChatMessageRecord &shown) {
        shown.insert(MessageKeys::status, QStringLiteral("sent"));
        if (!serverId.isEmpty())
            shown.insert(MessageKeys::id, serverId);
    });
    auto storing = state().saveMessages();
    co_await storing;
}

// Returns true only when the upload was answered and the record marked sent. A missing file
// throws; an oversized file, a failed or cancelled upload and a screen that has gone return false.
QCoro::Task<bool> ChatComposer::sendFileMessage(QString path, QString fileName, QString fileType)
{
    QPointer<ChatComposer> self(this);
    const QFileInfo info(path);
    if (!info.isFile())
        throw AppError(QStringLiteral("文件不存在: ") + path);
    // Measured here even if takeFiles() checked before: the file may have grown since then, and a
    // retry comes straight to this method.
    const qint64 size = info.size();
    if (size > ChatScreenState::maxFileBytes) {
        showNotice({AppLocalizations::current().fileTooLargeToSend(mebibytes(size)), ScreenNotice::Tone::error});
        co_return false;
    }
    // One copy in the cache: the record points at it from the start, and the server's
    // address is mapped to that same copy once the upload has answered.
    auto copying = localStorage()->copyFileToPermanentStorage(path, fileName);
    const std::optional<QString> copy = co_await copying;
    if (!self)
        co_return false;
    // If no copy could be made, the record points at the original file.
    const QString filePath = copy.value_or(path);
    // Ties the parts of the upload together: progress, the cancel token and the final update all
    // find the record by this id.
    QString recordId = LocalMessageIds::fileSend();
    const ChatMessageRecord record{
        {MessageKeys::id, recordId},
        {MessageKeys::text, QString()},
        {MessageKeys::fileType, ChatScreenState::getFileType(fileName)},
        {MessageKeys::fileName, fileName},
        {MessageKeys::filePath, filePath},
        {MessageKeys::fileSize, QFileInfo(filePath).exists() ? QFileInfo(filePath).size() : size},
        {MessageKeys::timestamp, IsoTime::nowUtcIso()},
        {MessageKeys::isMe, true},
        {MessageKeys::status, QStringLiteral("uploading")},
        {MessageKeys::uploadProgress, 0.0},
        {MessageKeys::isTemporary, true},
    };
    state().openConversation().appendAndSort({record});
    auto saving = state().saveMessages();
    co_await saving;
    if (!self)
        co_return false;
    Q_EMIT state().scrollToEndRequested();

    const QString group = state().groupId();
    if (group.isEmpty() || !state().backend().sendGroupFile)
        co_return false;

    // Progress from the upload itself: the bytes the transport has handed on.
    const qint64 startedMs = Clock::currentMs();
    // Shared, so that copies of the callback measure against the same last update. Starting at 0
    // lets the first report through at once.
    auto lastUpdateMs = std::make_shared<qint64>(0);
    auto onProgress = [self, recordId, startedMs, lastUpdateMs](qint64 sent, qint64 total) {
        // A total of zero or less means the size is not known, and the progress below divides by
        // it.
        if (!self || !self->isShown() || total <= 0)
            return;
        const qint64 now = Clock::currentMs();
        // A rebuild per step is plenty at ten a second.
        if (sent < total && now - *lastUpdateMs < 100)
            return;
        *lastUpdateMs = now;
        // At least 1 ms, so that a report in the same millisecond as the start does not divide by
        // zero.
        const qint64 elapsed = std::max<qint64>(1, now - startedMs);
        // Speed is in KiB per second: 2097152 bytes sent in 4000 ms gives 512. With a total of
        // 4194304 bytes, 2048 KiB remain, so the eta below is 4 seconds.
        const double speed = double(sent) / double(elapsed) * 1000.0 / 1024.0;
        const QJsonValue eta =
            speed > 0 ? QJsonValue(qint64(std::llround(double(total - sent) / 1024.0 / speed))) : QJsonValue();
        self->state().openConversation().updateRecord(recordId, [&](ChatMessageRecord &shown) {
            // A report that arrives after a cancel must not write progress back into the record.
            if (shown.value(MessageKeys::status).toString() != QLatin1String("uploading"))
                return;
            shown.insert(MessageKeys::uploadProgress, double(sent) / double(total));
            shown.insert(MessageKeys::transferSpeed, speed);
            shown.insert(MessageKeys::eta, eta);
        });
    };

    std::exception_ptr failure;
    QJsonObject reply;
    // Owned by the state, so a screen that closes mid-upload takes its token along.
    QPointer<HttpCancel> cancelToken = new HttpCancel(this);
    // performCancelTransfer() looks the token up here by message id to abort the request.
    m_uploadCancels.insert(recordId, cancelToken);
    try {
        // The upload reads the original path, while the record points at the cached copy.
        OutgoingFile outgoing{path, fileName, fileType, cancelToken};
        auto uploading = state().backend().sendGroupFile(outgoing, group, onProgress);
        reply = co_await uploading;
    } catch (...) {
        failure = std::current_exception();
    }
    // The token is a child of this object and is deleted with it, which turns the QPointer null;
    // hence the test before the call.
    const bool aborted = cancelToken && cancelToken->isCancelled();
    if (!self)
        co_return false;
    // Taken out on success and on failure alike, so a later cancel cannot reach a token that is
    // about to be deleted.
    m_uploadCancels.remove(recordId);
    if (cancelToken)
        cancelToken->deleteLater();
    if (!isShown())
        co_return false;

    // Looked up afresh, as the list may have changed during the upload; a negative index means the
    // record is no longer there.
    const int index = state().indexOfMessage(recordId);
    // A cancel aborts the request, which then answers as failed (or, when the server
    // had already taken it all, as sent): either way the record stays cancelled.
    const bool cancelled =
        aborted
        || (index >= 0
            && state().messages().at(index).value(MessageKeys::status).toString() == QLatin1String("cancelled"));
    if (failure || cancelled) {
        state().openConversation().updateRecord(recordId, [cancelled](ChatMessageRecord &shown) {
            shown.insert(MessageKeys::status, cancelled ? QStringLiteral("cancelled") : QStringLiteral("failed"));
            shown.insert(MessageKeys::isTemporary, false);
        });
        auto storing = state().saveMessages();
        co_await storing;
        // A cancelled upload gets no failure notice: performCancelTransfer() has already told the
        // user.
        if (!self || cancelled)
            co_return false;
        const QString error = currentErrorText(failure);
        ChatNotice failed{ChatScreenState::uploadFailureNotice(error), ScreenNotice::Tone::error, 5000};
        failed.actionLabel = AppLocalizations::current().retry();
        // A retry is a complete new send with its own record and id; the failed record stays in
        // the conversation. It starts from the original path, which must still exist by then.
        failed.action = [self, path, fileName, fileType]() {
            if (self)
                self->sendFileMessage(path, fileName, fileType);
        };
        showNotice(failed);
        co_return false;
    }

    const QString serverId =
        hasValue(reply, ReplyKeys::messageId) ? idText(reply.value(ReplyKeys::messageId)) : QString();
    const QString fileUrl = reply.value(MessageKeys::fileUrl).toString();
    // Mapped only when a cache copy was made, so that the user's original file is never recorded
    // as a cached one.
    if (!fileUrl.isEmpty() && copy) {
        auto mapping =
            localStorage()->recordCachedFile(AppSettings::instance().completeFileUrl(fileUrl), filePath, fileName);
        co_await mapping;
        if (!self || !isShown())
            co_return false;
    }
    // Before the update below for the same reason as with texts: it looks for another record that
    // already carries serverId.
    adoptServerId(recordId, serverId);
    state().openConversation().updateRecord(recordId, [&](ChatMessageRecord &shown) {
        shown.insert(MessageKeys::status, QStringLiteral("sent"));
        shown.insert(MessageKeys::isTemporary, false);
        shown.insert(MessageKeys::uploadProgress, 1.0);
        shown.insert(MessageKeys::transferSpeed, 0.0);
        shown.insert(MessageKeys::eta, QJsonValue());
        if (!serverId.isEmpty())
            shown.insert(MessageKeys::id, serverId);
        if (!fileUrl.isEmpty()) {
            shown.insert(MessageKeys::fileUrl, fileUrl);
            shown.insert(MessageKeys::filePath, filePath);
        }
        // Name and size from the reply replace the local values, but only where the reply contains
        // them.
        if (reply.contains(MessageKeys::fileName))
            shown.insert(MessageKeys::fileName, reply.value(MessageKeys::fileName));
        if (reply.contains(MessageKeys::fileSize))
            shown.insert(MessageKeys::fileSize, reply.value(MessageKeys::fileSize));
        shown.insert(MessageKeys::isLocalSent, true);
    });
    if (!fileUrl.isEmpty())
        state().downloads().addToCache(AppSettings::instance().completeFileUrl(fileUrl), filePath);
    auto storing = state().saveMessages();
    co_await storing;
    // No member is used after the last wait, so the object needs no test here.
    co_return true;
}

// Cancelling the token makes the pending request in sendFileMessage() answer; that method then
// sees the cancelled token, keeps the record as cancelled and returns false.
QCoro::Task<> ChatComposer::performCancelTransfer(QString messageId, bool isUpload)
{
    QPointer<ChatComposer> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    if (isUpload) {
        // The transfer ends before the record is marked: an upload that completes in
        // between must not make the record "sent" after the user gave it up.
        if (const QPointer<HttpCancel> token = m_uploadCancels.value(messageId))
            token->cancel();
        state().openConversation().updateRecord(messageId, [](ChatMessageRecord &shown) {
            // A file the server has already taken stays as sent.
            if (shown.value(MessageKeys::status).toString() == QLatin1String("sent"))
                return;
            shown.insert(MessageKeys::status, QStringLiteral("cancelled"));
            shown.insert(MessageKeys::uploadProgress, 0.0);
        });
    } else {
        // The download ends first (transfer aborted, partial file removed, the queue going
        // on with the next), so no late progress brings the panel back.
        if (const int index = state().indexOfMessage(messageId); index >= 0) {
            // A copy, not a reference, so changes to the message list during the call cannot
            // invalidate it.
            const ChatMessageRecord record = state().messages().at(index);
            state().downloads().cancelDownload(record);
        }
        // Removes the progress even when no record was found to cancel above; only this key goes,
        // the rest of the message stays.
        state().openConversation().updateRecord(messageId, [](ChatMessageRecord &shown) { shown.remove(MessageKeys::downloadProgress); });
    }
    auto saving = state().saveMessages();
    // Shown without waiting for the save to finish, so slow storage does not delay the answer to
    // the user.
    showNotice({isUpload ? l10n.uploadCancelled() : l10n.downloadCancelled(), ScreenNotice::Tone::plain, 2000});
    co_await saving;
    Q_UNUSED(self);
}
