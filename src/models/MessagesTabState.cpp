/*
 * Refreshes the latest-message summaries of the current group's devices in the background. A
 * socket event reaches loadConversations, which drops calls that come too soon; runLoad then asks
 * for the group's message, collects the devices that are due and hands them to runLookups, which
 * works through them in small groups. Each look-up writes its request time and its answer into two
 * hashes, and isDue reads both to decide when a device may be asked again. The coroutines can
 * resume after the object has gone, so they hold a QPointer to it and test that before touching
 * members.
 */
#include "models/MessagesTabState.h"

#include "config/AppSettings.h"
#include "config/DebugConfig.h"
#include "models/AppRoot.h"
#include "models/GroupListModel.h"
#include "providers/AuthProvider.h"
#include "services/ChatService.h"
#include "services/ReplyKeys.h"
#include "services/WebSocketService.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/Log.h"

#include <QJsonArray>
#include <QPointer>
#include <QSet>

namespace {

// The service is a local of the coroutine, so it lives in its frame until the answer has come. The
// id is taken by value for the same reason: a reference could dangle across the await.
QCoro::Task<QJsonObject> liveGroupMessages(QString groupId, int limit)
{
    ChatService service(AppSettings::instance().restBase());
    auto asking = service.getGroupMessages(groupId, limit);
    co_return co_await asking;
}

// Keeps its service and id in the coroutine frame as liveGroupMessages does, here for the history
// with one device.
QCoro::Task<QJsonObject> livePrivateMessages(QString deviceId, int limit)
{
    ChatService service(AppSettings::instance().restBase());
    auto asking = service.getPrivateMessages(deviceId, limit);
    co_return co_await asking;
}

// A time never set counts as old enough, so a first request is not held back. The limit itself
// counts too: with 10000 ms, a time 9999 ms ago is too recent and one 10000 ms ago is not.
bool olderThan(const std::optional<QDateTime> &time, qint64 ms)
{
    return !time || time->msecsTo(Clock::currentDateTime()) >= ms;
}

} // namespace

MessagesTabState::Backend MessagesTabState::Backend::live(GroupListModel *groups)
{
    Backend backend;
    // The callback can outlive the model; through the QPointer a deleted model reads as no current
    // group.
    QPointer<GroupListModel> model(groups);
    backend.currentGroup = [model]() -> std::optional<GroupRecord> {
        return model ? model->currentGroup() : std::nullopt;
    };
    // The provider is looked up at each call rather than captured, so a login or a provider that
    // appears later is noticed.
    backend.hasOwnDevice = []() {
        AppRoot *root = AppRoot::instance();
        AuthProvider *auth = root ? root->find<AuthProvider>() : nullptr;
        return auth && (auth->deviceInfo() || auth->serverDevice());
    };
    backend.getGroupMessages = [](QString groupId, int limit) { return liveGroupMessages(groupId, limit); };
    backend.getPrivateMessages = [](QString deviceId, int limit) { return livePrivateMessages(deviceId, limit); };
    return backend;
}

MessagesTabState::MessagesTabState(Backend backend, QObject *parent)
    : QObject(parent), m_backend(std::move(backend)) { }

MessagesTabState::~MessagesTabState()
{
    dispose();
}

// Repeated calls do nothing, so the signals are not connected twice.
void MessagesTabState::initState()
{
    if (m_started)
        return;
    // Must be set before the first load, because loadConversations goes no further unless isShown
    // is true.
    m_started = true;
    // The returned task is dropped on purpose: a QCoro task starts at once, runs to its first wait
    // and then carries on by itself.
    loadConversations();
    WebSocketService *socket = &WebSocketService::instance();
    if (!socket)
        return;
    m_deviceStatusSubscription =
        connect(socket, &WebSocketService::onDeviceStatusChange, this, [this](const QJsonObject &) {
            if (isShown())
                loadConversations();
        });
    m_chatEventSubscription = connect(socket, &WebSocketService::onChatMessage, this, [this](const QJsonObject &event) {
        if (!isShown())
            return;
        Log::print(QStringLiteral("收到聊天消息更新: ") + event.value(QStringLiteral("type")).toString());
        loadConversations();
    });
}

// Nothing resets m_closed, so a disposed state stays closed and isShown remains false. Requests
// already sent are not cancelled.
void MessagesTabState::dispose()
{
    m_closed = true;
    disconnect(m_deviceStatusSubscription);
    disconnect(m_chatEventSubscription);
}

QCoro::Task<> MessagesTabState::loadConversations()
{
    // Calls within the window are dropped, not queued: after a load at 0 s, an event at 4 s does
    // nothing and one at 10 s starts the next load.
    if (!olderThan(m_lastLoadTime, loadThrottleMs))
        co_return;
    // Stamped before any waiting, so events that arrive while this load is open are measured
    // against its start.
    m_lastLoadTime = Clock::currentDateTime();
    if (!isShown())
        co_return;
    QPointer<MessagesTabState> self(this);
    Q_EMIT loadStarted();
    auto loading = runLoad();
    co_await loading;
    // runLoad catches its own errors, so a failed load is also reported as finished. After dispose
    // or destruction the signal is left out.
    if (self && isShown())
        Q_EMIT loadFinished();
}

QCoro::Task<> MessagesTabState::runLoad()
{
    QPointer<MessagesTabState> self(this);
    try {
        const std::optional<GroupRecord> group = m_backend.currentGroup ? m_backend.currentGroup() : std::nullopt;
        if (!group)
            co_return;
        // Without a known own device nothing is sent, not even the group request.
        if (!m_backend.hasOwnDevice || !m_backend.hasOwnDevice())
            co_return;
        const QJsonArray devices = group->value(QStringLiteral("devices")).toArray();
        if (devices.isEmpty())
            co_return;

        const QString groupId = idText(group->value(QStringLiteral("id")));
        // Has its own try so that a failed group request is logged and the device look-ups still
        // follow.
        try {
            // Only asked so the server sees the group's activity; the answer is not kept.
            auto asking = m_backend.getGroupMessages(groupId, 1);
            co_await asking;
        } catch (...) {
            DebugConfig::errorPrint(QStringLiteral("获取群组最新消息失败: ")
                                    + currentErrorText(std::current_exception()));
        }
        // The state may have been destroyed during the wait, and isDue below reads its members.
        if (!self)
            co_return;

        // Three look-ups at a time, and a bounded number in one load: a group of a
        // hundred thousand devices must not turn one status event into as many open
        // requests. Devices left out are among the first asked by a later load.
        auto due = std::make_shared<std::vector<DeviceEntry>>();
        QSet<QString> met;
        for (const QJsonValue &value : devices) {
            const QJsonObject device = value.toObject();
            const QString deviceId = idText(device.value(QStringLiteral("id")));
            // Devices without an id cannot be asked for, and a repeated id would take up a second
            // place under the limit.
            if (deviceId.isEmpty() || met.contains(deviceId))
                continue;
            met.insert(deviceId);
            if (!isDue(deviceId))
                continue;
            due->push_back({deviceId, device.value(QStringLiteral("name")).toString()});
            // Counted after the isDue test, so devices asked lately use up no places. Of 45 due
            // devices the first 30 are taken; a load 10 s later skips those and reaches the other
            // 15.
            if (due->size() >= std::size_t(maxLookupsPerLoad))
                break;
        }
        auto waiting = runLookups(due, 0);
        co_await waiting;
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("加载对话失败: ") + currentErrorText(std::current_exception()));
    }
}

// Straight-line rather than a loop around the awaits (CONTRIBUTING.md, coroutine rules).
QCoro::Task<> MessagesTabState::runLookups(DueDevices due, std::size_t first)
{
    QPointer<MessagesTabState> self(this);
    // Seven devices are split as 0 to 2, 3 to 5, and 6 alone; end is one past the last index of
    // the group.
    const std::size_t end = std::min(due->size(), first + lookupGroupSize);
    // A group's look-ups start together; the next group only once these have answered.
    std::vector<QCoro::Task<>> group;
    // Each call starts its request as it is made, so the group runs side by side and the awaits
    // below just gather the results.
    for (std::size_t i = first; i < end; ++i)
        group.push_back(loadDeviceConversation((*due)[i].id, (*due)[i].name));
    // One await is written out for each place in a group. A larger lookupGroupSize needs further
    // awaits here, or the next group would start without waiting for the extra tasks.
    if (group.size() > 0)
        co_await group[0];
    if (group.size() > 1)
        co_await group[1];
    if (group.size() > 2)
        co_await group[2];
    // Returns before the pause, so the last group adds no delay.
    if (end >= due->size())
        co_return;
    auto pause = Clock::sleep(lookupGroupPauseMs);
    co_await pause;
    // A state that went meanwhile asks nothing more.
    if (!self)
        co_return;
    auto rest = runLookups(due, end);
    co_await rest;
}

// Both windows count from the request, not from the answer. A device asked at 0 s and answered at
// 2 s is due again at 300 s; with no answer stored it is due at 30 s.
bool MessagesTabState::isDue(const QString &deviceId) const
{
    const auto requested = m_lastSummaryRequestTimes.constFind(deviceId);
    if (requested == m_lastSummaryRequestTimes.constEnd())
        return true;
    // Answered lately, or asked lately and maybe still open: not asked again yet.
    if (m_lastMessageSummaries.contains(deviceId) && !olderThan(*requested, summaryFreshMs))
        return false;
    return olderThan(*requested, requestWindowMs);
}

QCoro::Task<> MessagesTabState::loadDeviceConversation(QString deviceId, QString deviceName)
{
    // Tested again because time has passed since the list was made: earlier groups and pauses lie
    // between, and another load may have asked for this device meanwhile.
    if (!isDue(deviceId))
        co_return;
    // Written before the request goes out, so a second caller finds the device already asked.
    m_lastSummaryRequestTimes.insert(deviceId, Clock::currentDateTime());
    QPointer<MessagesTabState> self(this);
    QJsonObject summary;
    try {
        auto asking = m_backend.getPrivateMessages(deviceId, 1);
        const QJsonObject reply = co_await asking;
        const QJsonArray messages = reply.value(ReplyKeys::messages).toArray();
        if (!messages.isEmpty())
            summary = messages.first().toObject();
    } catch (...) {
        DebugConfig::errorPrint(QStringLiteral("获取与设备") + deviceName + QStringLiteral("的最新消息失败: ")
                                + currentErrorText(std::current_exception()));
    }
    // Stored even when the request failed or the history was empty, then as an empty object. The
    // key's presence is what isDue takes as an answer, so such a device also waits the five
    // minutes.
    if (self)
        m_lastMessageSummaries.insert(deviceId, summary);
}
