// The chat screen's files as the bubbles show them and as the user opens them: the
// preview a record's file part shows, with its after-frame steps and the storage
// look-up; opening a file (images and videos in the media viewer, other files with the
// desktop's default application); the file menu's copy and open-location actions.

#include "models/ChatScreenState.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "l10n/AppLocalizations.h"
#include "platform/FileOpener.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTimer>

namespace {

// Asks the disk on each call, while previews ask m_fileStates; an empty path and a folder both
// count as no file.
bool isFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// A missing key and a value that is not a string both read as empty, so callers only test for
// empty.
QString textValue(const ChatMessageRecord &record, QAnyStringView key)
{
    const QJsonValue value = record.value(key);
    return value.isString() ? value.toString() : QString();
}

ChatNotice errorNotice(const QString &text)
{
    return ChatNotice(text, ScreenNotice::Tone::error, 2000);
}

ChatNotice plainNotice(const QString &text)
{
    return ChatNotice(text, ScreenNotice::Tone::plain, ScreenNotice::defaultDurationMs);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Previews

void ChatScreenState::watchFileStates()
{
    // A record that changes may name a file that has just arrived (a download's end) or
    // changed its marks (the reset): its files are read again at its next paint.
    connect(this, &ChatScreenState::messageChanged, this, [this](const QString &, const ChatMessageRecord &record) {
        // A record may name its file under either key, so the remembered state of both paths is
        // dropped.
        for (QLatin1StringView key : {MessageKeys::localFilePath, MessageKeys::filePath}) {
            const QString path = textValue(record, key);
            if (!path.isEmpty())
                m_fileStates.invalidate(path);
        }
    });
    // The signal carries an id but not the paths the record named, so every remembered state goes.
    connect(this, &ChatScreenState::messageRemoved, this, [this]() { m_fileStates.clear(); });
    connect(this, &ChatScreenState::messagesReset, this, [this]() { m_fileStates.clear(); });
}

// Wraps the download, cache and look-up state in callbacks, lets chooseFilePreview decide, then
// carries out what the choice asks for. The look-up and the cache entry happen at once; changes to
// a record or to the downloads wait for a zero timer, so that they do not run inside the paint
// that asked. m_previewStepsDue keeps repeated paints from queueing the same step again while one
// is waiting.
FilePreviewChoice ChatScreenState::filePreviewFor(const ChatMessageRecord &record)
{
    FilePreviewInputs inputs;
    inputs.fileExists = [this](const QString &path) { return m_fileStates.isFile(path); };
    inputs.completeUrl = [](const QString &fileUrl) { return AppSettings::instance().completeFileUrl(fileUrl); };
    // These point at the live download collections and the callbacks capture this, so inputs must
    // not be kept beyond this call.
    inputs.downloadingUrls = &m_downloads->downloadingUrls();
    inputs.downloadQueue = &m_downloads->downloadQueue();
    inputs.queuePosition = [this](const QString &address) { return m_downloads->queuePosition(address); };
    inputs.getFromCache = [this](const QString &address) { return m_downloads->getFromCache(address); };
    inputs.lookupState = [this](const QString &address) {
        // One table gives three states: no entry is notStarted, the empty entry made by
        // startPreviewLookup is pending, and an entry with its flag set is answered, even when no
        // file was found.
        const auto found = m_previewLookups.constFind(address);
        if (found == m_previewLookups.cend())
            return FilePreviewInputs::Lookup::notStarted;
        return found->answered ? FilePreviewInputs::Lookup::answered : FilePreviewInputs::Lookup::pending;
    };
    inputs.lookupAnswer = [this](const QString &address) { return m_previewLookups.value(address).path; };

    const FilePreviewChoice choice = chooseFilePreview(record, inputs);
    // A hidden screen still gets its choice, but starts no look-up, download or record change.
    if (!isShown())
        return choice;
    const QString id = idText(record.value(MessageKeys::id));
    if (choice.startLookup)
        startPreviewLookup(choice.address);
    if (choice.cacheLookupResult)
        m_downloads->addToCache(choice.address, choice.path);
    QPointer<ChatScreenState> self(this);
    // Keyed by record id because the mark is written to one record, while the two steps below are
    // keyed by address. The prefix keeps the three kinds apart in one set: id "m1" gives
    // "mark|m1".
    if (choice.markDownloaded && !m_previewStepsDue.contains(QStringLiteral("mark|") + id)) {
        // After the frame: the record keeps the file it was found with.
        const QString key = QStringLiteral("mark|") + id;
        m_previewStepsDue.insert(key);
        const QString path = choice.path;
        QTimer::singleShot(0, this, [self, key, id, path]() {
            if (!self)
                return;
            // Taken out before the isShown test, so a step skipped on a hidden screen can be
            // queued again by a later paint.
            self->m_previewStepsDue.remove(key);
            if (!self->isShown())
                return;
            self->m_chat->updateRecord(id, [&path](ChatMessageRecord &shown) {
                shown.insert(MessageKeys::downloadCompleted, true);
                shown.insert(MessageKeys::localFilePath, path);
            });
        });
    }
    // Keyed by address, so several records that show the same file share one clearing step.
    if (choice.clearDownloadingMark && !m_previewStepsDue.contains(QStringLiteral("clear|") + choice.address)) {
        const QString key = QStringLiteral("clear|") + choice.address;
        m_previewStepsDue.insert(key);
        const QString address = choice.address;
        QTimer::singleShot(0, this, [self, key, address]() {
            if (!self)
                return;
            self->m_previewStepsDue.remove(key);
            if (self->isShown())
                self->forgetDownloadMark(address);
        });
    }
    if (choice.kind == FilePreviewKind::prepareDownload && !choice.address.isEmpty()
        && !m_previewStepsDue.contains(QStringLiteral("start|") + choice.address)) {
        const QString key = QStringLiteral("start|") + choice.address;
        m_previewStepsDue.insert(key);
        const QString address = choice.address;
        // The record is captured as a copy, since the caller's reference may be gone when the
        // timer fires.
        QTimer::singleShot(0, this, [self, key, address, record]() {
            if (!self)
                return;
            self->m_previewStepsDue.remove(key);
            // The same address may have begun downloading between the paint and the timer, so the
            // running downloads are asked once more.
            if (self->isShown() && !self->m_downloads->downloadingUrls().contains(address))
                self->m_downloads->autoDownloadFile(record);
        });
    }
    return choice;
}

void ChatScreenState::startPreviewLookup(const QString &fileAddress)
{
    // The pending entry must go in before the coroutine starts: a QCoro task runs at once up to
    // its first suspension, and an answer that came straight away would otherwise be overwritten
    // by the empty entry.
    m_previewLookups.insert(fileAddress, PreviewLookup{});
    // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame,
    // whereas captures would vanish with the temporary lambda at the end of the statement.
    [](QPointer<ChatScreenState> self, LocalStorageService *storage, QString address) -> QCoro::Task<> {
        std::optional<QString> path;
        try {
            auto lookup = storage->getFileFromCache(address);
            path = co_await lookup;
        } catch (...) {
            // A failed look-up counts as not found.
        }
        if (!self || !self->isShown())
            co_return;
        // Stored even when path is empty, so a file that was not found counts as answered and not
        // as never looked up.
        self->m_previewLookups.insert(address, PreviewLookup{true, path});
        Q_EMIT self->filePreviewChanged(address);
    }(this, &LocalStorageService::instance(), fileAddress);
}

// Runs on each messageChanged, so that a file stored since the last answer can be found. The
// record's own url is completed first because the table is keyed by full address.
void ChatScreenState::forgetPreviewLookups(const ChatMessageRecord &record)
{
    const QString fileUrl = textValue(record, MessageKeys::fileUrl);
    if (!fileUrl.isEmpty())
        m_previewLookups.remove(AppSettings::instance().completeFileUrl(fileUrl));
}

void ChatScreenState::forgetDownloadMark(const QString &address)
{
    m_downloads->removeDownloadingFile(address);
    // Sent after the removal, so a view that asks again at once no longer finds the address among
    // the downloads.
    Q_EMIT filePreviewChanged(address);
}

// ---------------------------------------------------------------------------------------
// Opening files

ChatMessageList ChatScreenState::mediaRecords() const
{
    ChatMessageList media;
    // Goes through the whole conversation and not the filtered list, so the viewer also holds
    // media that an active filter hides.
    for (const ChatMessageRecord &record : m_chat->messages()) {
        const QString type = textValue(record, MessageKeys::fileType);
        if (type == QLatin1String("image") || type == QLatin1String("video"))
            media.append(record);
    }
    return media;
}

// Finds the first record whose file has the same path or just the same name: "/b/cat.png" also
// matches a record holding "/a/cat.png". The cached copy being opened may lie in another folder
// than the one the record names.
int ChatScreenState::mediaViewerStart(const ChatMessageList &media, const QString &path)
{
    const QString name = path.section(QLatin1Char('/'), -1);
    for (qsizetype i = 0; i < media.size(); ++i) {
        const ChatMessageRecord &record = media.at(i);
        const QString local = textValue(record, MessageKeys::localFilePath);
        // localFilePath wins and filePath is read only when it is empty.
        const QString own = local.isEmpty() ? textValue(record, MessageKeys::filePath) : local;
        if (own.isEmpty())
            continue;
        if (own == path || own.section(QLatin1Char('/'), -1) == name)
            return int(i);
    }
    // Without a match the viewer opens at the first record, which exists because openMediaViewer
    // has turned away an empty list.
    return 0;
}

// A miss is -1 and not 0, so that openMediaViewer can tell it from the first record and go on to
// search by path.
int ChatScreenState::mediaViewerStartById(const ChatMessageList &media, const QString &id)
{
    for (qsizetype i = 0; i < media.size(); ++i) {
        if (idText(media.at(i).value(MessageKeys::id)) == id)
            return int(i);
    }
    return -1;
}

void ChatScreenState::openMediaViewer(const QString &path, const QString &messageId)
{
    const ChatMessageList media = mediaRecords();
    if (media.isEmpty()) {
        showNotice(errorNotice(AppLocalizations::current().noMediaFilesFound()));
        return;
    }
    // The tapped record itself when it is known; a name shared by two files in different
    // folders would otherwise open the viewer at the earlier one.
    int start = messageId.isEmpty() ? -1 : mediaViewerStartById(media, messageId);
    // Reached with -1 both when no id was given and when no media record has it.
    if (start < 0)
        start = mediaViewerStart(media, path);
    Q_EMIT mediaViewerRequested(media, start);
}

// Tries the given path, then the cached path of the completed url. Each is checked on disk, so a
// cached file deleted since is not returned, and nothing is fetched here.
std::optional<QString> ChatScreenState::fileToOpen(const QString &path, const QString &fileUrl) const
{
    if (isFile(path))
        return path;
    if (fileUrl.isEmpty())
        return std::nullopt;
    // Read without changing the cache's order of use.
    const QString cached = m_downloads->filePathCache().value(AppSettings::instance().completeFileUrl(fileUrl));
    if (isFile(cached))
        return cached;
    return std::nullopt;
}

// The strings are taken by value because the coroutine may outlive the caller's own. Images and
// videos leave through mediaViewerRequested; other types wait for the FileOpener, and failures end
// in a notice.
QCoro::Task<> ChatScreenState::openFile(QString path, QString fileUrl, QString fileType, QString messageId)
{
    QPointer<ChatScreenState> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    try {
        const std::optional<QString> file = fileToOpen(path, fileUrl);
        if (!file) {
            showNotice(errorNotice(l10n.fileNotExistsOrDownloading()));
            co_return;
        }
        if (fileType == QLatin1String("image") || fileType == QLatin1String("video")) {
            openMediaViewer(*file, messageId);
            co_return;
        }
        auto opening = FileOpener::instance().openFile(*file);
        const FileOpenResult result = co_await opening;
        // The screen may have been deleted during the wait, so self is tested before isShown
        // touches this.
        if (!self || !isShown())
            co_return;
        if (!result.isDone())
            showNotice(errorNotice(l10n.cannotOpenFile() + QStringLiteral(": ") + result.message));
    } catch (...) {
        if (self && isShown())
            showNotice(
                errorNotice(l10n.openFileFailed() + QStringLiteral(": ") + currentErrorText(std::current_exception())));
    }
}

QStringList ChatScreenState::fileContextMenuEntries(const QString &path)
{
    QStringList entries;
    // The first two entries need a file on disk; the last is offered either way, so the menu is
    // never empty.
    if (isFile(path))
        entries << QStringLiteral("复制文件") << QStringLiteral("打开文件位置");
    entries << QStringLiteral("删除");
    return entries;
}

QCoro::Task<> ChatScreenState::openFileLocation(QString path)
{
    QPointer<ChatScreenState> self(this);
    bool opened = false;
    try {
        auto opening = FileOpener::instance().openFileLocation(path);
        opened = co_await opening;
    } catch (...) {
        // An exception is treated like a false answer, and both end in the red notice below.
        opened = false;
    }
    if (!self || !isShown())
        co_return;
    if (opened)
        showNotice(plainNotice(QStringLiteral("已打开文件位置")));
    else
        showNotice(errorNotice(QStringLiteral("无法打开文件位置")));
}

// Checks that the file exists and leaves the rest to copyFilePath, so what reaches the clipboard
// is the path as text, not the file's content.
QCoro::Task<> ChatScreenState::copyFileToClipboard(QString path)
{
    QPointer<ChatScreenState> self(this);
    try {
        DebugConfig::copyPasteDebug(QStringLiteral("复制文件到剪贴板: ") + path);
        if (!isFile(path)) {
            Log::print(QStringLiteral("❌ 文件不存在: ") + path);
            if (isShown())
                showNotice(plainNotice(QStringLiteral("文件不存在，无法复制")));
            co_return;
        }
        auto copying = copyFilePath(path);
        co_await copying;
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 复制文件到剪贴板失败: ") + error);
        if (self && isShown())
            showNotice(plainNotice(QStringLiteral("复制文件失败: ") + error));
    }
}

QCoro::Task<> ChatScreenState::copyFilePath(QString path)
{
    try {
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Thrown to reach the catch below, which shows the notice itself; the caller's catch
        // therefore does not report it a second time.
        if (!clipboard)
            throw AppError(QStringLiteral("剪贴板不可用"));
        clipboard->setText(path);
        if (isShown())
            showNotice(plainNotice(AppLocalizations::current().filePathCopied()));
    } catch (...) {
        DebugConfig::copyPasteDebug(QStringLiteral("复制文件路径失败: ") + currentErrorText(std::current_exception()));
        if (isShown())
            showNotice(errorNotice(AppLocalizations::current().copyFilePathFailed()));
    }
    // Nothing is awaited here, so this co_return is what makes the function a coroutine; it runs
    // to its end without suspending.
    co_return;
}
