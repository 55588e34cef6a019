/*
 * Connects a ChatDownloads and its ChatDownloadSupervision to hooks that read and write the
 * fixture's own fields, so a test steers the downloads by changing those fields and then checks
 * what the hooks recorded in them. init() puts the clock in force, resets the fields and only then
 * builds the two objects; cleanup() takes them down in the opposite order. The server address is
 * swapped once for the whole class. request() blocks until the automatic download's task ends,
 * while startSaving() returns at once with a result that is filled in later.
 */
#include "support/ChatDownloadsFixture.h"

#include "config/AppSettings.h"
#include "utils/IdText.h"

#include <QDir>
#include <QFile>

#include <utility>

ChatMessageRecord ChatDownloadsFixture::fileRecord(const QString &id, const QString &name, const QString &url)
{
    // Without a url the address is derived from the id: "f1" gives "/api/files/f1".
    return ChatMessageRecord{{"id", id},
                             {"fileName", name},
                             {"fileUrl", url.isEmpty() ? QStringLiteral("/api/files/") + id : url},
                             {"fileType", "document"},
                             {"isMe", false}};
}

void ChatDownloadsFixture::initTestCase()
{
    // The settings are one instance shared by the process, so the earlier address is kept here for
    // cleanupTestCase() to put back.
    m_previousServer = AppSettings::instance().serverUrl();
    AppSettings::instance().setServerUrl(QStringLiteral("http://relay.test:8787"));
}

void ChatDownloadsFixture::cleanupTestCase()
{
    AppSettings::instance().setServerUrl(m_previousServer);
}

void ChatDownloadsFixture::init()
{
    // The clock has to be in force before the downloads are built, so that a timer asked of
    // Clock::instance() is a manual one from the start.
    m_clock = std::make_unique<ManualClock>(ManualClock::freshStart());
    m_scope = std::make_unique<ManualClock::Scope>(*m_clock);
    m_messages.clear();
    m_notices.clear();
    m_transfers.clear();
    m_aborted.clear();
    m_cached.clear();
    m_adoptedNames.clear();
    m_saves = 0;
    m_shown = true;
    // A new counter instead of a reset one: a transfer that outlived an earlier test still holds
    // the old pointer and cannot change this test's count.
    m_liveRuns = std::make_shared<int>(0);
    m_dir = std::make_unique<QTemporaryDir>();
    ChatDownloads::Host host;
    host.isShown = [this]() { return m_shown; };
    // The written return type matters: without it the lambda would return a copy of the list.
    host.messages = [this]() -> const ChatMessageList & { return m_messages; };
    host.updateRecord = [this](const QString &id, const std::function<void(ChatMessageRecord &)> &change) {
        for (ChatMessageRecord &record : m_messages) {
            if (idText(record.value("id")) == id) {
                change(record);
                return true;
            }
        }
        return false;
    };
    host.saveMessages = [this]() -> QCoro::Task<> {
        ++m_saves;
        co_return;
    };
    host.showNotice = [this](ChatNotice notice) { m_notices.append(notice); };
    ChatDownloads::Backend backend;
    // The caller owns the transfer. The fixture keeps a QPointer, which turns null when the
    // transfer is deleted, and a share of its aborted flag, which stays readable after that.
    backend.startTransfer = [this](QUrl address, QString directory) -> std::unique_ptr<DownloadTransfer> {
        auto transfer = std::make_unique<ScriptedTransfer>();
        transfer->address = address;
        transfer->directory = directory;
        transfer->liveRuns = m_liveRuns;
        m_transfers.append(transfer.get());
        m_aborted.append(transfer->aborted);
        return transfer;
    };
    backend.downloadDirectory = [this]() { return m_dir->path(); };
    backend.cachedFile = [this](QString address) -> QCoro::Task<std::optional<QString>> {
        const auto found = m_cached.constFind(address);
        co_return found == m_cached.cend() ? std::nullopt : std::optional<QString>(*found);
    };
    backend.adoptFile = [this](QString address, QString downloaded,
                               QString fileName) -> QCoro::Task<std::optional<QString>> {
        // The count of files adopted so far keeps equal names apart, because QFile::rename does
        // not overwrite: two files named "a.txt" become "0_a.txt" and "1_a.txt".
        const QString target = QDir(m_dir->path()).filePath(QString::number(m_adoptedNames.size()) + "_" + fileName);
        QFile::rename(downloaded, target);
        m_adoptedNames.append(fileName);
        m_cached.insert(address, target);
        co_return target;
    };
    // The host is copied here because the supervision needs it on the next line, where it can be
    // moved; swapping the lines would need the copy and the move swapped too.
    m_downloads = std::make_unique<ChatDownloads>(host, std::move(backend));
    m_supervision = std::make_unique<ChatDownloadSupervision>(*m_downloads, std::move(host));
}

void ChatDownloadsFixture::cleanup()
{
    // The supervision was built on *m_downloads, so it goes first. The clock goes last, after its
    // scope, and ends the sleeps still waiting on it as it is destroyed.
    m_supervision.reset();
    m_downloads.reset();
    m_scope.reset();
    m_clock.reset();
}

std::shared_ptr<ChatDownloadsFixture::Saving> ChatDownloadsFixture::startSaving(const QString &address,
                                                                                const QString &fileName)
{
    auto saving = std::make_shared<Saving>();
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. The coroutine shares ownership of the result, so either side may let go first.
    runSaving(m_downloads.get(), address, fileName, saving);
    return saving;
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references would dangle after the first suspension. The downloads pointer keeps nothing alive.
QCoro::Task<> ChatDownloadsFixture::runSaving(ChatDownloads *downloads, QString address, QString fileName,
                                              std::shared_ptr<Saving> saving)
{
    auto fetching = downloads->downloadFileForSaving(std::move(address), std::move(fileName));
    // The path is stored before `ended` is set, so a test that sees `ended` can read the final
    // path.
    saving->path = co_await fetching;
    saving->ended = true;
}

void ChatDownloadsFixture::request(const ChatMessageRecord &record)
{
    // A record already shown under this id is left as it is, even if the one passed in differs;
    // the download still gets the one passed in.
    bool known = false;
    for (const ChatMessageRecord &shown : std::as_const(m_messages))
        known = known || shown.value("id") == record.value("id");
    if (!known)
        m_messages.append(record);
    auto requesting = m_downloads->autoDownloadFile(record);
    QCoro::waitFor(std::move(requesting));
}

ChatMessageRecord ChatDownloadsFixture::record(const QString &id) const
{
    for (const ChatMessageRecord &shown : m_messages) {
        if (idText(shown.value("id")) == id)
            return shown;
    }
    return {};
}
