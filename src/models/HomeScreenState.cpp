/*
 * Connects the home screen to the application's services: lifecycle changes, group changes and
 * shared content come in, and refresh triggers, filter resets, short messages and sends go out.
 * start() makes the subscriptions once and the destructor ends them. A shared item passes a login
 * check, the search for a current group with up to two loads, the send and a local record of what
 * was sent, after which its temporary copies are removed. The long operations are coroutines that
 * may outlive the screen, so they test a guarded pointer after a wait before they use members.
 * Most failures end in a log line or a message, not in an exception to the caller.
 */
#include "models/HomeScreenState.h"

#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "models/GroupListModel.h"
#include "platform/AppLifecycle.h"
#include "services/BackgroundShareService.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "services/RestSupport.h"
#include "services/StatusRefreshManager.h"
#include "services/SystemShareService.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"

namespace {

// The switch has no default branch, so a compiler can warn when a state is added; the last return
// serves values outside the enumeration.
QString lifecycleName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::Resumed:
        return QStringLiteral("resumed");
    case AppLifecycleState::Inactive:
        return QStringLiteral("inactive");
    case AppLifecycleState::Hidden:
        return QStringLiteral("hidden");
    case AppLifecycleState::Paused:
        return QStringLiteral("paused");
    case AppLifecycleState::Detached:
        return QStringLiteral("detached");
    }
    return QStringLiteral("unknown");
}

// Home screens that have started the refresher. An old screen may go only after its
// successor has started (a new router builds a new page before the old one is
// deleted), so the refresher's worker ends with the last of them, not with each.
int startedScreens = 0;

} // namespace

HomeScreenState::HomeScreenState(GroupListModel *groups, QObject *parent) : QObject(parent), m_groups(groups) { }

// A screen that was deleted without having been started was not counted, so it must not lower the
// count either.
HomeScreenState::~HomeScreenState()
{
    // A later home screen's receiver stays: only this screen's own is cleared.
    if (m_shareListenerSet && m_shareService)
        m_shareService->clearOnSharedContent(this);
    QObject::disconnect(m_lifecycleSubscription);
    QObject::disconnect(m_groupListener);
    // Only this screen's use of the refresher ends; its single instance and trigger
    // stream stay for the rest of the run, and the next home screen starts it again.
    if (m_started && --startedScreens == 0)
        StatusRefreshManager::instance().dispose();
}

// May be called again without effect: a second pass would double the connections and count this
// screen twice.
void HomeScreenState::start()
{
    if (m_started)
        return;
    m_started = true;
    // With an old page started the count is 1, its successor makes it 2, and deleting the old page
    // leaves 1, so the refresher keeps working; it is disposed of at 0.
    ++startedScreens;
    // Queued, so the handler runs from the event loop after the code that reported the state has
    // finished.
    m_lifecycleSubscription = connect(&AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
                                      &HomeScreenState::didChangeAppLifecycleState, Qt::QueuedConnection);
    if (m_groups) {
        // Queued as well: onGroupChanged() reads the current group when it runs, not when the
        // change was signalled, so after several quick changes it sees the latest one.
        m_groupListener =
            connect(m_groups, &GroupListModel::changed, this, &HomeScreenState::onGroupChanged, Qt::QueuedConnection);
        // The group is already gone from the list and no longer current; the user learns why.
        connect(m_groups, &GroupListModel::removedFromGroup, this, [this](const QString &name) {
            showMessage(QStringLiteral("本设备已被移出群组: ")
                        + (name.isEmpty() ? QStringLiteral("未命名群组") : name));
        });
    }
    StatusRefreshManager::instance().initialize();
    StatusRefreshManager::instance().onAppStart();
    setupSystemShareListener();
}

// Registers this screen as the receiver of shared content. A failure is logged and goes no
// further, so the home screen works on without shares.
void HomeScreenState::setupSystemShareListener()
{
    try {
        // A service that is already set is kept; the application root is asked only when there is
        // none.
        if (!m_shareService) {
            AppRoot *root = AppRoot::instance();
            m_shareService = root ? root->find<SystemShareService>() : nullptr;
        }
        if (!m_shareService)
            throw AppError(QStringLiteral("SystemShareService not found"));
        QPointer<HomeScreenState> self(this);
        // The receiver has to dispose of the copies. handleSharedContent() normally does so, and
        // when the screen is gone the callback does it instead. The last argument marks the
        // registration as this screen's, and the destructor passes the same pointer to clear it.
        m_shareService->setOnSharedContent(
            [self](const SharedContent &content) {
                if (self)
                    self->handleSharedContent(content);
                else
                    SystemShareService::removeCopies(content);
            },
            this);
        // A share dropped before it reached us (its file could not be copied) is told
        // like one that failed here.
        connect(m_shareService, &SystemShareService::shareFailed, this,
                [this](const QString &error) { showMessage(QStringLiteral("处理分享内容失败: ") + error); });
        // Set last, so that after a throw above the destructor does not try to clear a
        // registration.
        m_shareListenerSet = true;
        Log::print(QStringLiteral("✅ 系统分享监听器设置完成"));
    } catch (...) {
        Log::print(QStringLiteral("❌ 设置系统分享监听器失败: ") + currentErrorText(std::current_exception()));
    }
}

void HomeScreenState::onGroupChanged()
{
    if (!m_groups)
        return;
    // Reported on every change, also when the current group is still the same one.
    StatusRefreshManager::instance().onGroupChanged(m_groups->currentGroupId());
    // A filter belongs to the conversation it was set in.
    const QString current = m_groups->currentGroupId();
    // A filter set in group "7" survives a presence update while "7" stays current, and is dropped
    // when the current id becomes "9".
    if (current != m_filterGroupId) {
        m_filterGroupId = current;
        // The filter signal goes out only when there was a filter or an open panel to drop;
        // groupsChanged() below goes out in any case.
        if (m_filterParams || m_showFilterPanel) {
            m_filterParams.reset();
            m_showFilterPanel = false;
            Q_EMIT filterStateChanged();
        }
    }
    Q_EMIT groupsChanged();
}

void HomeScreenState::updateFilterParams(std::optional<MessageFilterParams> params)
{
    // A filter without conditions is stored as none, so a set m_filterParams means that something
    // is being filtered.
    if (params && params->isEmpty())
        params.reset();
    m_filterParams = std::move(params);
    m_showFilterPanel = false;
    // Group changes arrive queued, so the group may have switched while onGroupChanged() is still
    // waiting. Noting the id now makes that call find no difference and keep the filter just set
    // for the new group.
    if (m_groups)
        m_filterGroupId = m_groups->currentGroupId();
    Q_EMIT filterStateChanged();
}

void HomeScreenState::closeFilterPanel()
{
    m_showFilterPanel = false;
    Q_EMIT filterStateChanged();
}

void HomeScreenState::toggleFilterPanel()
{
    m_showFilterPanel = !m_showFilterPanel;
    // As in updateFilterParams(): without the note, a queued group change would close the panel
    // that was just opened in the new group.
    if (m_groups)
        m_filterGroupId = m_groups->currentGroupId();
    Q_EMIT filterStateChanged();
}

void HomeScreenState::selectGroup(const GroupRecord &group)
{
    if (!m_groups)
        return;
    const QString id = idText(group.value(QStringLiteral("id")));
    // Choosing the current group again does not reach the notifier.
    if (id == m_groups->currentGroupId())
        return;
    m_groups->setCurrentGroup(group);
}

void HomeScreenState::didChangeAppLifecycleState(AppLifecycleState state)
{
    Log::print(QStringLiteral("📱 主页应用生命周期变化: ") + lifecycleName(state));
    if (state != AppLifecycleState::Resumed)
        return;
    StatusRefreshManager::instance().onAppResume();
    // The task is not awaited: a QCoro task starts at once and runs on without a holder. Nobody
    // receives its exceptions, so handleAppResumed() catches those of its steps itself.
    handleAppResumed();
}

// Checks for shared content, then both connections, then refreshes. The first three steps have a
// try block each, so the failure of one does not keep the next from running.
QCoro::Task<> HomeScreenState::handleAppResumed()
{
    QPointer<HomeScreenState> self(this);
    Log::print(QStringLiteral("🔄 应用恢复，检查分享内容..."));
    try {
        // Falls back to the application root, since setupSystemShareListener() may have found no
        // service when the screen started.
        SystemShareService *shares = m_shareService;
        if (!shares) {
            AppRoot *root = AppRoot::instance();
            shares = root ? root->find<SystemShareService>() : nullptr;
        }
        if (!shares)
            throw AppError(QStringLiteral("SystemShareService not found"));
        QCoro::Task<> handling = shares->handleAndroidIntent();
        co_await handling;
    } catch (...) {
        Log::print(QStringLiteral("❌ 应用恢复时检查分享内容失败: ") + currentErrorText(std::current_exception()));
    }
    if (!self)
        co_return;
    Log::print(QStringLiteral("🔄 应用恢复，检查连接状态..."));
    // Both reconnects go through singletons and touch no member, so the guard is tested again only
    // after them.
    WebSocketService *service = &WebSocketService::instance();
    try {
        if (!service->isConnected()) {
            Log::print(QStringLiteral("🔌 WebSocket未连接，尝试重连..."));
            QCoro::Task<bool> reconnecting = service->reconnect();
            co_await reconnecting;
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ WebSocket重连失败: ") + currentErrorText(std::current_exception()));
    }
    try {
        if (WebSocketManager::instance().connectionState() != ConnectionState::Connected) {
            Log::print(QStringLiteral("🔌 WebSocket管理器未连接，尝试重连..."));
            QCoro::Task<bool> reconnecting = WebSocketManager::instance().reconnect();
            co_await reconnecting;
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ WebSocket管理器重连失败: ") + currentErrorText(std::current_exception()));
    }
    if (!self)
        co_return;
    // Two refreshes follow a resume: onUserInteraction() asks for one at once, and this timer asks
    // for another, which includes the current group, after resumeRefreshDelayMs.
    Clock::singleShot(resumeRefreshDelayMs, this, [this]() { forceRefreshAllStates(); });
    onUserInteraction();
}

void HomeScreenState::forceRefreshAllStates()
{
    Log::print(QStringLiteral("🔄 应用恢复后强制刷新所有状态"));
    if (m_groups)
        m_groups->refreshCurrentGroup();
    StatusRefreshManager::instance().manualRefresh(QStringLiteral("应用恢复后强制刷新"));
}

void HomeScreenState::onUserInteraction()
{
    StatusRefreshManager::instance().manualRefresh(QStringLiteral("用户交互"));
    // The refresh above is asked for in any state, but device activity is announced only while the
    // manager reports a connection.
    if (WebSocketManager::instance().connectionState() == ConnectionState::Connected)
        WebSocketService::instance().notifyDeviceActivityChange();
}

QString HomeScreenState::getFileTypeFromPath(const QString &path)
{
    const qsizetype dot = path.lastIndexOf(u'.');
    // "/a/Photo.JPG" gives "jpg" and so an image, "a.tar.gz" gives "gz" and so a plain file.
    // Without a dot the whole path is compared, which for "/a/README" also ends in a plain file.
    const QString extension = (dot >= 0 ? path.mid(dot + 1) : path).toLower();
    static const QStringList images{"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    static const QStringList videos{"mp4", "avi", "mov", "wmv", "flv", "webm"};
    static const QStringList audios{"mp3", "wav", "flac", "aac", "m4a"};
    static const QStringList documents{"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "rtf"};
    if (images.contains(extension))
        return QStringLiteral("image");
    if (videos.contains(extension))
        return QStringLiteral("video");
    if (audios.contains(extension))
        return QStringLiteral("audio");
    if (documents.contains(extension))
        return QStringLiteral("document");
    return QStringLiteral("file");
}

void HomeScreenState::showMessage(const QString &text)
{
    Q_EMIT messageRequested(text, noticeMs);
}

// Takes the content by value: the coroutine goes on after its caller has returned, when a
// reference to the caller's object could dangle.
QCoro::Task<> HomeScreenState::handleSharedContent(SharedContent content)
{
    QPointer<HomeScreenState> self(this);
    Log::print(QStringLiteral("📥 收到分享内容: ") + toString(content.type));
    try {
        // A login check that has been set decides alone; otherwise a stored token counts as being
        // logged in.
        const bool loggedIn = m_isLoggedIn ? m_isLoggedIn() : RestSupport::storedToken().has_value();
        if (!loggedIn) {
            showMessage(QStringLiteral("请先登录应用"));
        } else {
            QPointer<GroupListModel> groups = m_groups;
            std::optional<GroupRecord> group = groups ? groups->currentGroup() : std::nullopt;
            // A share can arrive before the groups are loaded. One load is tried at once and, if
            // it brings no current group, a second one after groupReloadDelayMs. The model is
            // tested after each wait, separately from this object, because it may go away on its
            // own.
            if (!group && groups) {
                auto loading = groups->loadGroups();
                co_await loading;
                group = groups ? groups->currentGroup() : std::nullopt;
                if (!group && groups) {
                    QCoro::Task<> pausing = Clock::sleep(groupReloadDelayMs);
                    co_await pausing;
                    if (groups) {
                        auto again = groups->loadGroups();
                        co_await again;
                    }
                    group = groups ? groups->currentGroup() : std::nullopt;
                }
            }
            if (!self) {
                // This return skips the clean-up at the end of the function, so the copies are
                // removed here.
                SystemShareService::removeCopies(content);
                co_return;
            }
            if (!group) {
                showMessage(QStringLiteral("请先创建或加入一个群组"));
            } else {
                Log::print(QStringLiteral("📤 发送分享内容到群组: ") + group->value(QStringLiteral("name")).toString());
                // The wait is needed for the clean-up below: the files must stay until the send
                // has read them. sendSharedContent() reports its own failures, so a failed send
                // does not bring a second message from here.
                auto sending = sendSharedContent(content, *group);
                co_await sending;
            }
        }
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 处理分享内容失败: ") + error);
        if (self)
            showMessage(QStringLiteral("处理分享内容失败: ") + error);
    }
    // The copies served this one share; nothing refers to them once it has been sent
    // or refused.
    SystemShareService::removeCopies(content);
}

QCoro::Task<> HomeScreenState::sendSharedContent(SharedContent content, GroupRecord group)
{
    QPointer<HomeScreenState> self(this);
    const QString groupId = idText(group.value(QStringLiteral("id")));
    // The client lives with the screen; a send under way keeps its own copy.
    ChatService chat = m_chatService;
    showMessage(QStringLiteral("正在发送..."));
    try {
        switch (content.type) {
        case SharedContentType::text:
            if (content.text && !content.text->isEmpty()) {
                auto sending = chat.sendGroupMessage(groupId, MessageText(*content.text));
                const MessageSendResponse reply = co_await sending;
                // The record is built from the server's reply, so it can only follow the send.
                // recordSentText() catches its own errors, so trouble with the local store is not
                // shown as a failed send.
                auto recording = recordSentText(groupId, *content.text, reply);
                co_await recording;
                if (self)
                    showMessage(AppLocalizations::current().textSent());
            }
            break;
        case SharedContentType::image:
        case SharedContentType::video:
        case SharedContentType::audio:
        case SharedContentType::file:
            if (content.filePath) {
                // The type sent comes from the path's extension, not from the kind of share: an
                // image share whose path ends in "heic" goes out as a plain file. A share without
                // a name is sent as "shared_file".
                const OutgoingFile file{*content.filePath, content.fileName.value_or(QStringLiteral("shared_file")),
                                        getFileTypeFromPath(*content.filePath)};
                auto sending = sendSharedFile(chat, file, groupId);
                const MessageSendResponse reply = co_await sending;
                auto recording = recordSentFile(groupId, file, reply);
                co_await recording;
                if (self)
                    showMessage(QStringLiteral("文件已发送"));
            }
            break;
        case SharedContentType::files:
            if (content.files && !content.files->isEmpty()) {
                // Files go one after another, and the first failure leaves the loop. If the second
                // of three fails, the first stays sent and recorded, the third is not tried, and
                // the message names the second.
                for (const SharedFile &shared : *content.files) {
                    const OutgoingFile file{shared.path, shared.name, getFileTypeFromPath(shared.path)};
                    auto sending = sendSharedFile(chat, file, groupId);
                    const MessageSendResponse reply = co_await sending;
                    auto recording = recordSentFile(groupId, file, reply);
                    co_await recording;
                }
                if (self)
                    showMessage(AppLocalizations::current().filesSentSuccessfully(int(content.files->size())));
            }
            break;
        }
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 发送分享内容失败: ") + error);
        if (self)
            showMessage(QStringLiteral("发送失败: ") + error);
    }
}

// Sends one file and puts its name in front of the reason when that fails, as in "a.pdf: timeout",
// so the user can tell which file of several it was.
QCoro::Task<MessageSendResponse> HomeScreenState::sendSharedFile(ChatService chat, OutgoingFile file, QString groupId)
{
    QString reason;
    try {
        auto sending = chat.sendGroupFile(file, groupId);
        MessageSendResponse reply = co_await sending;
        co_return reply;
    } catch (const AppError &error) {
        reason = error.message();
    } catch (...) {
        reason = currentErrorText(std::current_exception());
    }
    // Reached only after a failure, since success has returned above; both handlers fill in the
    // reason, so every kind of error leaves in the same form.
    throw AppError(file.fileName + QStringLiteral(": ") + reason);
}

// The sender's own conversation shows what a share sent, as the launch road keeps it: the
// chat screen's syncs leave this device's messages out, since it holds those it sent
// itself. Stored once, by the reply's id; the open conversation folds the save in.
QCoro::Task<> HomeScreenState::recordSentText(QString groupId, QString text, MessageSendResponse reply)
{
    // The message is already with the server, so an error here is logged and the send still counts
    // as done.
    try {
        const ChatMessageRecord record = BackgroundShareService::sharedTextRecord(text, reply);
        QCoro::Task<bool> appending = BackgroundShareService::appendSharedRecord(groupId, record);
        co_await appending;
    } catch (...) {
        Log::print(QStringLiteral("⚠️ 保存分享文本为本地消息失败: ")
                   + currentErrorText(std::current_exception()));
    }
}

QCoro::Task<> HomeScreenState::recordSentFile(QString groupId, OutgoingFile file, MessageSendResponse reply)
{
    try {
        // The share's copy goes once the share has been dealt with: the record names a
        // copy in the file cache, which the reply's address also maps to.
        const QJsonValue url = reply.value(MessageKeys::fileUrl);
        // Stays none unless the reply holds a non-empty text as the file's address; the copy is
        // then made without one.
        std::optional<QString> address;
        if (url.isString() && !url.toString().isEmpty())
            address = AppSettings::instance().completeFileUrl(url.toString());
        QCoro::Task<std::optional<QString>> keeping =
            LocalStorageService::instance().copyFileToPermanentStorage(file.path, file.fileName, address);
        // The copy must be finished before this function returns, because handleSharedContent()
        // removes the source once the send is over. When no copy was kept, the record names the
        // source path.
        const std::optional<QString> kept = co_await keeping;
        const ChatMessageRecord record =
            BackgroundShareService::sharedFileRecord(file.fileName, kept.value_or(file.path), file.fileType, reply);
        QCoro::Task<bool> appending = BackgroundShareService::appendSharedRecord(groupId, record);
        co_await appending;
    } catch (...) {
        Log::print(QStringLiteral("⚠️ 保存分享文件为本地消息失败: ")
                   + currentErrorText(std::current_exception()));
    }
}
