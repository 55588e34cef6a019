/*
 * Turns lifecycle changes, group notifications and user actions into triggers for the shared
 * status refresher and the two WebSocket services. The signals are connected only in start() and
 * delivered queued, so their handlers run from the event loop and not inside the emitter. A return
 * to the foreground starts a coroutine that tries both reconnects in turn and then refreshes,
 * first at once and again after a delay. The group model is held weakly, and calls on it are
 * skipped once it is gone.
 */
#include "screens/HomeScreenState.h"

#include "platform/AppLifecycle.h"
#include "screens/GroupListModel.h"
#include "services/StatusRefreshManager.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"

namespace {

QString lifecycleName(AppLifecycleState state)
{
    switch (state) {
    case AppLifecycleState::Resumed: return QStringLiteral("resumed");
    case AppLifecycleState::Inactive: return QStringLiteral("inactive");
    case AppLifecycleState::Hidden: return QStringLiteral("hidden");
    case AppLifecycleState::Paused: return QStringLiteral("paused");
    case AppLifecycleState::Detached: return QStringLiteral("detached");
    }
    // Reached only by a value that has no case above; leaving out a default label lets compilers
    // warn when a new state is not handled.
    return QStringLiteral("unknown");
}

} // namespace

HomeScreenState::HomeScreenState(GroupListModel *groups, QObject *parent)
    : QObject(parent), m_groups(groups), m_statusRefreshManager(StatusRefreshManager::instance())
{
}

HomeScreenState::~HomeScreenState()
{
    // Disconnecting an empty connection does nothing, so this also holds when start() was not
    // called or there was no group model.
    QObject::disconnect(m_lifecycleSubscription);
    QObject::disconnect(m_groupListener);
    // Only this screen's use of the refresher ends; its single instance and trigger
    // stream stay for the rest of the run, and the next home screen starts it again.
    if (m_started)
        m_statusRefreshManager->dispose();
}

void HomeScreenState::start()
{
    if (m_started)
        return;
    m_started = true;
    m_lifecycleSubscription = connect(AppLifecycle::instance(), &AppLifecycle::stateChanged, this,
                                      &HomeScreenState::didChangeAppLifecycleState, Qt::QueuedConnection);
    if (m_groups)
        m_groupListener = connect(m_groups, &GroupListModel::changed, this, &HomeScreenState::onGroupChanged,
                                  Qt::QueuedConnection);
    m_statusRefreshManager->initialize();
    m_statusRefreshManager->onAppStart();
}

void HomeScreenState::onGroupChanged()
{
    if (!m_groups)
        return;
    // The id is read on delivery, not when the signal was sent: if two changes are queued
    // together, both triggers carry the later id.
    m_statusRefreshManager->onGroupChanged(m_groups->currentGroupId());
    Q_EMIT groupsChanged();
}

void HomeScreenState::selectGroup(const GroupRecord &group)
{
    if (!m_groups)
        return;
    const QString id = idText(group.value(QStringLiteral("id")));
    if (id == m_groups->currentGroupId())
        return;
    m_groups->setCurrentGroup(group);
}

void HomeScreenState::didChangeAppLifecycleState(AppLifecycleState state)
{
    Log::print(QStringLiteral("📱 主页应用生命周期变化: ") + lifecycleName(state));
    if (state != AppLifecycleState::Resumed)
        return;
    m_statusRefreshManager->onAppResume();
    handleAppResumed();
}

QCoro::Task<> HomeScreenState::handleAppResumed()
{
    // The object may be destroyed while the coroutine is suspended, so members must not be touched
    // after a co_await until this pointer has been checked. Up to that check the code uses only
    // locals and singletons.
    QPointer<HomeScreenState> self(this);
    Log::print(QStringLiteral("🔄 应用恢复，检查连接状态..."));
    WebSocketService *service = WebSocketService::instance();
    try {
        if (!service->isConnected()) {
            Log::print(QStringLiteral("🔌 WebSocket未连接，尝试重连..."));
            co_await service->reconnect();
        }
    } catch (...) {
        // The failure ends here, so the second service still gets its own attempt and the refresh
        // below still runs.
        Log::print(QStringLiteral("❌ WebSocket重连失败: ") + currentErrorText(std::current_exception()));
    }
    try {
        if (WebSocketManager::instance()->connectionState() != ConnectionState::Connected) {
            Log::print(QStringLiteral("🔌 WebSocket管理器未连接，尝试重连..."));
            co_await WebSocketManager::instance()->reconnect();
        }
    } catch (...) {
        Log::print(QStringLiteral("❌ WebSocket管理器重连失败: ") + currentErrorText(std::current_exception()));
    }
    if (!self)
        co_return;
    Clock::singleShot(resumeRefreshDelayMs, this, [this]() { forceRefreshAllStates(); });
    onUserInteraction();
}

void HomeScreenState::forceRefreshAllStates()
{
    Log::print(QStringLiteral("🔄 应用恢复后强制刷新所有状态"));
    if (m_groups)
        m_groups->refreshCurrentGroup();
    m_statusRefreshManager->manualRefresh(QStringLiteral("应用恢复后强制刷新"));
}

void HomeScreenState::onUserInteraction()
{
    m_statusRefreshManager->manualRefresh(QStringLiteral("用户交互"));
    if (WebSocketManager::instance()->connectionState() == ConnectionState::Connected)
        WebSocketService::instance()->notifyDeviceActivityChange();
}
