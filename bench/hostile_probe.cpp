// The client in front of a hostile relay: how many authenticated requests hand their
// token to another origin when redirected there, and the longest event-loop stall the
// window suffers with a 5 and a 50 MB group name, a 50 MB device name in the profile, a 50 MB error body and a presence flood of
// 2,000 events a second, with the memory before and after the flood; and what a groups
// reply of 10,000 groups costs the home screen (stall, memory, the sidebar's widgets);
// and what socket pushes of 20 and 50 MB cost (stall, memory, time until published).
// And what an open chat screen does with a 5 MB text holding a link (pushed, and in the
// history it fetches on opening) and with pushes and history replies of 20 and 50 MB,
// the 50 MB history also on its own, while the socket is down.
// And a presence event of 100,000 devices for the group the home screen shows (stall,
// memory, the look-ups it starts); and downloads of received files whose body has no
// end, or comes in chunks of one byte (bytes the process wrote, the main thread's time).
//   build/bench/hostile_probe [--flood-seconds N]
//       [--only redirect|name|body|groups|push|chat|chatlink|chatbig|chathttp|devices|download|flood]
// Figures go to standard error, one "name: value" line each (the client's own log lines
// stay on standard output). Runs offscreen; needs node for the relay (tools/relay).
#include "config/AppSettings.h"
#include "providers/AuthProvider.h"
#include "models/ChatLiveEvents.h"
#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "net/HttpClient.h"
#include "providers/GroupProvider.h"
#include "models/MessageListModel.h"
#include "models/MessagesTabState.h"
#include "screens/ChatScreen.h"
#include "screens/HomeScreen.h"
#include "screens/MessagesTab.h"
#include "services/ChatService.h"
#include "services/DeviceAuthService.h"
#include "services/GroupService.h"
#include "services/OfflineSyncService.h"
#include "services/WebSocketManager.h"
#include "services/WebSocketService.h"
#include "support/BenchSupport.h"
#include "support/RelayDevices.h"
#include "support/RelayFixture.h"
#include "support/RestTestSupport.h"
#include "support/TestEnvironment.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "widgets/FloatingNotice.h"

#include <QApplication>
#include <QTest>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <ctime>
#include <functional>

using RestTest::failureOf;

namespace {

// The event loop's stalls, to the tick of a 2 ms timer.
constexpr int stallTickMs = 2;

void figure(const char *name, const QString &value)
{
    std::fprintf(stderr, "%s: %s\n", name, qPrintable(value));
}

// Five kinds of authenticated request, each redirected with 301, 302, 307 and 308 to
// the relay's trap on another port.
void probeRedirects(RelayFixture &relay, const RelayDevice &device)
{
    relay.control(QStringLiteral("startTrap"));
    relay.control(QStringLiteral("clearTrapLog"));
    OfflineSyncService::instance().baseUrl = AppSettings::instance().restBase();
    const QString rest = AppSettings::instance().restBase();
    struct Kind
    {
        QString method;
        QString path;
        std::function<std::optional<QString>()> run;
    };
    const QList<Kind> kinds{
        {"GET", "/api/device-auth/profile", [&]() { DeviceAuthService auth(rest); return failureOf(auth.getProfile()); }},
        {"GET", "/api/device-auth/groups", [&]() { GroupService groups(rest); return failureOf(groups.getGroups()); }},
        {"GET", "/api/messages/sync/offline/" + device.id(),
         [&]() { return failureOf(OfflineSyncService::instance().syncOfflineMessages(QDateTime::currentDateTime().addDays(-1))); }},
        {"GET", "/api/messages/group/" + device.groupId(),
         [&]() {
             return failureOf(OfflineSyncService::instance().syncGroupHistory(QDateTime::currentDateTime().addDays(-1),
                                                                              device.groupId()));
         }},
        {"POST", "/api/messages/group/" + device.groupId() + "/text",
         [&]() { ChatService chat(rest); return failureOf(chat.sendGroupMessage(device.groupId(), MessageText("x"))); }},
    };
    int requests = 0;
    for (const Kind &kind : kinds) {
        for (const int status : {301, 302, 307, 308}) {
            RelayDevices::scriptReply(relay, {{"method", kind.method}, {"path", kind.path}, {"status", status}, {"location", "trap"}});
            kind.run();
            ++requests;
        }
    }
    int leaked = 0;
    for (const QJsonValue &entry : relay.control(QStringLiteral("trapLog")).value(QStringLiteral("requests")).toArray())
        leaked += entry.toObject().value(QStringLiteral("authorized")).toBool() ? 1 : 0;
    figure("token_at_other_origin", QStringLiteral("%1 of %2").arg(leaked).arg(requests));
}

// The home screen over the real notifier; the group list comes from a scripted reply.
struct Window
{
    GroupProvider provider;
    GroupListModel *model = GroupListModel::forProvider(&provider, &provider);
    HomeScreen screen{nullptr, nullptr, model};
    Window()
    {
        screen.resize(1200, 780);
        screen.show();
        screen.state()->start();
        // The first paint loads fonts; that is no part of what is measured.
        Bench::runEventLoopFor(500);
    }
};

void probeHugeName(RelayFixture &relay, const RelayDevice &device)
{
    for (const int megabytes : {5, 50}) {
        RelayDevices::scriptReply(relay, {{"method", "GET"},
                                          {"path", "/api/device-auth/groups"},
                                          {"status", 200},
                                          {"type", "application/json"},
                                          {"prefix", "{\"success\":true,\"groups\":[{\"id\":\"big\",\"devices\":[],\"name\":\""},
                                          {"repeat", "名"},
                                          {"count", megabytes * 1024 * 1024 / 3},
                                          {"suffix", "\"}]}"}});
        Window window;
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        QCoro::waitFor(window.provider.loadGroups());
        Bench::runEventLoopFor(500);
        const QByteArray name = "stall_ms_" + QByteArray::number(megabytes) + "mb_group_name";
        figure(name.constData(), QString::number(meter.stopMs(), 'f', 1));
    }
    // The profile: this device's record, which the client stores, with a 50 MB name.
    relay.control(QStringLiteral("nextReply"),
                  {{"method", "GET"},
                   {"path", "/api/device-auth/profile"},
                   {"status", 200},
                   {"type", "application/json"},
                   {"prefix", "{\"success\":true,\"groups\":[],\"device\":{\"id\":\"" + device.id() + "\",\"name\":\""},
                   {"repeat", "名"},
                   {"count", 50 * 1024 * 1024 / 3},
                   {"suffix", "\"}}"}});
    Window window;
    Bench::StallMeter meter(stallTickMs);
    meter.start();
    DeviceAuthService auth(AppSettings::instance().restBase());
    QCoro::waitFor(auth.getProfile());
    Bench::runEventLoopFor(500);
    figure("stall_ms_50mb_device_name_profile", QString::number(meter.stopMs(), 'f', 1));
}

void probeHugeErrorBody(RelayFixture &relay)
{
    const int bytes = 50 * 1024 * 1024;
    // Registration: its failure text goes into a notice. (The device routes answer
    // before the scripted replies of the message and group routes; the relay's early
    // one-shot reply reaches them.)
    relay.control(QStringLiteral("nextReply"), {{"method", "POST"},
                                      {"path", "/api/device-auth/register"},
                                      {"status", 500},
                                      {"prefix", "{\"success\":false,\"detail\":\""},
                                      {"repeat", "x"},
                                      {"count", bytes},
                                      {"suffix", "\"}"}});
    QWidget window;
    window.resize(800, 600);
    window.show();
    FloatingNotice::show(&window, QStringLiteral("预热"), NoticeTone::error);
    Bench::runEventLoopFor(500);
    Bench::StallMeter meter(stallTickMs);
    meter.start();
    DeviceAuthService auth(AppSettings::instance().restBase());
    const std::optional<QString> failure = failureOf(auth.registerDevice());
    if (!failure)
        figure("registration_unexpectedly_succeeded", QStringLiteral("yes"));
    FloatingNotice::show(&window, QStringLiteral("设备注册失败: ") + failure.value_or(QString()), NoticeTone::error);
    Bench::runEventLoopFor(300);
    figure("stall_ms_50mb_error_body_registration", QString::number(meter.stopMs(), 'f', 1));
    figure("failure_text_chars_50mb_error_body", QString::number(failure.value_or(QString()).size()));

    // The group list: its failure shows in the sidebar.
    RelayDevices::scriptReply(relay, {{"method", "GET"},
                                      {"path", "/api/device-auth/groups"},
                                      {"status", 500},
                                      {"repeat", "y"},
                                      {"count", bytes}});
    Window home;
    meter.start();
    QCoro::waitFor(home.provider.loadGroups());
    Bench::runEventLoopFor(300);
    figure("stall_ms_50mb_error_body_group_list", QString::number(meter.stopMs(), 'f', 1));
}

// Ten thousand groups, each with two devices, in one groups reply; then one presence
// change of one group, which rebuilds the list once more.
void probeManyGroups(RelayFixture &relay)
{
    constexpr int count = 10000;
    QJsonArray groups;
    for (int i = 0; i < count; ++i) {
        groups.append(QJsonObject{{"id", QStringLiteral("g%1").arg(i)},
                                  {"name", QStringLiteral("群组 %1").arg(i)},
                                  {"devices", QJsonArray{QJsonObject{{"id", "a"}}, QJsonObject{{"id", "b"}}}}});
    }
    Window window;
    const qint64 before = Bench::residentBytes();
    const int widgetsBefore = int(window.screen.findChildren<QWidget *>().size());
    RelayDevices::scriptReply(relay, {{"method", "GET"},
                                      {"path", "/api/device-auth/groups"},
                                      {"status", 200},
                                      {"body", QJsonObject{{"success", true}, {"groups", groups}}}});
    Bench::StallMeter meter(stallTickMs);
    meter.start();
    QElapsedTimer busy;
    busy.start();
    QCoro::waitFor(window.provider.loadGroups());
    Bench::runEventLoopFor(500);
    figure("stall_ms_10000_groups", QString::number(meter.stopMs(), 'f', 1));
    figure("ms_until_10000_groups_shown_and_500_ms_idle", QString::number(busy.elapsed()));
    figure("rss_mib_growth_10000_groups", QString::number((Bench::residentBytes() - before) / Bench::bytesPerMiB, 'f', 1));
    figure("widgets_added_for_10000_groups",
           QString::number(window.screen.findChildren<QWidget *>().size() - widgetsBefore));
    // One group's devices change: the list follows without a full rebuild's stall.
    meter.start();
    window.provider.handleWebSocketManagerMessage(
        QJsonObject{{"type", "group_devices_status"},
                    {"data", QJsonObject{{"groupId", "g5000"},
                                         {"devices", QJsonArray{QJsonObject{{"id", "a"}, {"isOnline", true}}}}}}});
    Bench::runEventLoopFor(500);
    figure("stall_ms_presence_change_in_10000_groups", QString::number(meter.stopMs(), 'f', 1));
}

// Large server pushes on the socket, as the relay sends them: a new group message whose
// text is 20 MB, and a recent_messages reply of 25 messages of 2 MB each (50 MB).
void probePushes(RelayFixture &relay, const RelayDevice &device)
{
    Window window;
    QCoro::waitFor(window.provider.initialize());
    QCoro::waitFor(WebSocketManager::instance().initialize(device.id(), device.token));
    Bench::runEventLoopFor(1000);
    int published = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&WebSocketManager::instance(), &WebSocketManager::onMessageReceived, [&](const QJsonObject &event) {
            const QString type = event.value("type").toString();
            if (type == QLatin1String("new_group_message") || type == QLatin1String("recent_messages"))
                ++published;
        });
    auto message = [&](int i) {
        return QJsonObject{{"id", QStringLiteral("big-%1").arg(i)}, {"content", "__FILL__"}, {"type", "text"},
                           {"groupId", device.groupId()}, {"sourceDeviceId", "other-device"},
                           {"createdAt", "2024-01-15T10:00:00.000Z"}};
    };
    QJsonArray messages;
    for (int i = 0; i < 25; ++i)
        messages.append(message(i));
    struct Push
    {
        const char *name;
        QString event;
        QJsonObject payload;
        int chunkCount;
    };
    const QList<Push> pushes{
        {"20mb_new_group_message", "new_group_message", QJsonObject{{"message", message(100)}}, 20 * 1024 * 1024},
        {"50mb_recent_messages", "recent_messages", QJsonObject{{"messages", messages}}, 2 * 1024 * 1024},
    };
    for (const Push &push : pushes) {
        Bench::runEventLoopFor(500);
        const qint64 before = Bench::residentBytes();
        const int expected = published + 1;
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        QElapsedTimer timer;
        timer.start();
        relay.control(QStringLiteral("socket-emit"),
                      {{"deviceId", device.id()}, {"event", push.event}, {"payload", push.payload},
                       {"fill", QJsonObject{{"chunk", "x"}, {"count", push.chunkCount}}}});
        while (published < expected && timer.elapsed() < 120000)
            Bench::runEventLoopFor(5);
        const qint64 arrived = timer.elapsed();
        Bench::runEventLoopFor(1000);
        const QString name = QString::fromLatin1(push.name);
        figure(qPrintable("ms_until_published_" + name), published >= expected ? QString::number(arrived) : "never");
        figure(qPrintable("stall_ms_" + name), QString::number(meter.stopMs(), 'f', 1));
        figure(qPrintable("rss_mib_growth_" + name),
               QString::number((Bench::residentBytes() - before) / Bench::bytesPerMiB, 'f', 1));
        figure(qPrintable("connected_after_" + name), WebSocketManager::instance().isConnected() ? "yes" : "no");
    }
    QObject::disconnect(counting);
    WebSocketManager::instance().disconnect();
}

// An open chat screen of the probe's group: what one long text and replies of tens of
// megabytes cost it, by the two roads they come (the socket, the history it fetches).
struct ChatWindow
{
    QWidget window;
    ChatScreen *screen = nullptr;
    explicit ChatWindow(const RelayDevice &device)
    {
        window.resize(1280, 800);
        screen = new ChatScreen(ConversationRecord{{"id", QStringLiteral("group_") + device.groupId()},
                                                   {"type", "group"},
                                                   {"groupData", device.group}},
                                &window);
        screen->setGeometry(280, 0, 1000, 800);
        window.show();
    }
    int rows() const { return screen->messageModel()->rowCount(); }
};

// Each message a millisecond later than the one before, all of them after the stored ones.
QJsonObject serverMessage(const RelayDevice &device, const QString &id, const QString &content)
{
    static QDateTime next = QDateTime::currentDateTimeUtc();
    next = next.addMSecs(1);
    return QJsonObject{{"id", id}, {"content", content}, {"type", "text"}, {"groupId", device.groupId()},
                       {"sourceDeviceId", "other-device"},
                       {"createdAt", next.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"))}};
}

// Waits until the screen holds `rows` rows (at most 120 s), then 1 s more; the figures
// of what happened since `meter` started.
void reportChat(const char *name, ChatWindow &chat, int rows, Bench::StallMeter &meter, QElapsedTimer &timer,
                qint64 before)
{
    const bool shown = QTest::qWaitFor([&] { return chat.rows() >= rows; }, 120000);
    const qint64 arrived = timer.elapsed();
    Bench::runEventLoopFor(1000);
    const QString suffix = QString::fromLatin1(name);
    figure(qPrintable("ms_until_shown_" + suffix), shown ? QString::number(arrived) : "never");
    figure(qPrintable("stall_ms_" + suffix), QString::number(meter.stopMs(), 'f', 1));
    figure(qPrintable("rss_mib_growth_" + suffix),
           QString::number((Bench::residentBytes() - before) / Bench::bytesPerMiB, 'f', 1));
    figure(qPrintable("connected_after_" + suffix), WebSocketService::instance().isConnected() ? "yes" : "no");
}

// The history the screen fetches on opening: one message whose text is a link and
// `chars` characters more, streamed by the relay.
void scriptHistory(RelayFixture &relay, const RelayDevice &device, const QString &id, int chars)
{
    const QJsonObject message = serverMessage(device, id, QStringLiteral("__FILL__"));
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    const qsizetype fill = text.indexOf(QStringLiteral("__FILL__"));
    RelayDevices::scriptReply(relay, {{"method", "GET"},
                                      {"path", "/api/messages/group/" + device.groupId()},
                                      {"status", 200},
                                      {"type", "application/json"},
                                      {"prefix", "{\"success\":true,\"messages\":[" + text.left(fill) + "https://example.com/b "},
                                      {"repeat", "y"},
                                      {"count", chars},
                                      {"suffix", text.mid(fill + 8) + "]}"}});
}

// link: the 5 MB text with a link; big: the replies of 20 and 50 MB.
void probeChat(RelayFixture &relay, const RelayDevice &device, bool link, bool big)
{
    QCoro::waitFor(WebSocketService::instance().connect());
    Bench::runEventLoopFor(1000);
    int serial = 0;
    int stored = 0;
    if (link) {
        // History on opening: one 5 MB text with a link.
        scriptHistory(relay, device, QStringLiteral("hist-link"), 5 * 1024 * 1024);
        const qint64 before = Bench::residentBytes();
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        QElapsedTimer timer;
        timer.start();
        ChatWindow chat(device);
        reportChat("history_5mb_text_with_link", chat, 1, meter, timer, before);
        stored += 1;
    }
    Bench::runEventLoopFor(500);
    if (big) {
        // History on opening: 25 texts of 2 MB (50 MB), sent by another device of the group
        // through the relay's own text route while this one was not looking.
        const RelayDevice other = RelayDevices::registerDevice(relay, QStringLiteral("probe-b"), QStringLiteral("探针二"));
        relay.request("POST", "/api/device-auth/join-group", {{"joinCode", device.group.value("joinCode")}}, other.token);
        WebSocketService::instance().disconnect();
        for (int i = 0; i < 25; ++i) {
            relay.request("POST", "/api/messages/group/" + device.groupId() + "/text",
                          {{"content", QString(2 * 1024 * 1024, QLatin1Char('y'))}}, other.token);
        }
        QCoro::waitFor(WebSocketService::instance().connect());
        Bench::runEventLoopFor(1000);
        const qint64 before = Bench::residentBytes();
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        QElapsedTimer timer;
        timer.start();
        ChatWindow chat(device);
        reportChat("history_50mb", chat, stored + 25, meter, timer, before);
        stored += 25;
    }
    Bench::runEventLoopFor(500);
    ChatWindow chat(device);
    if (!QTest::qWaitFor([&] { return chat.screen->state()->liveEvents().isSubscribed() && chat.rows() >= stored; },
                         30000))
        figure("chat_not_ready_for_pushes", QString::number(chat.rows()));
    Bench::runEventLoopFor(1500);
    struct Push
    {
        const char *name;
        QString event;
        int messages;
        int chars;
        bool link;
    };
    const QList<Push> pushes{
        {"push_5mb_text_with_link", "new_group_message", 1, 5 * 1024 * 1024, true},
        {"push_20mb_text", "new_group_message", 1, 20 * 1024 * 1024, false},
        {"push_50mb_recent_messages", "recent_messages", 25, 2 * 1024 * 1024, false},
    };
    for (const Push &push : pushes) {
        if (push.link ? !link : !big)
            continue;
        const int rows = chat.rows() + push.messages;
        QJsonObject payload;
        if (push.event == QLatin1String("new_group_message")) {
            payload = QJsonObject{{"message", serverMessage(device, QStringLiteral("push-%1").arg(serial++),
                                                            push.link ? "https://example.com/c __FILL__" : "__FILL__")}};
        } else {
            QJsonArray messages;
            for (int i = 0; i < push.messages; ++i)
                messages.append(serverMessage(device, QStringLiteral("push-%1").arg(serial++), "__FILL__"));
            payload = QJsonObject{{"messages", messages}};
        }
        Bench::runEventLoopFor(500);
        const qint64 before = Bench::residentBytes();
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        QElapsedTimer timer;
        timer.start();
        relay.control(QStringLiteral("socket-emit"),
                      {{"deviceId", device.id()}, {"event", push.event}, {"payload", payload},
                       {"fill", QJsonObject{{"chunk", "x"}, {"count", push.chars}}}});
        reportChat(push.name, chat, rows, meter, timer, before);
    }
    figure("rss_mib_chat_end", QString::number(Bench::residentBytes() / Bench::bytesPerMiB, 'f', 1));
    WebSocketService::instance().disconnect();
}

// The history road alone: the same 50 MB history fetched on opening while the socket is
// down, so no sync reply of the socket comes with it. A device and a group of its own,
// so the other chat figures keep theirs.
void probeChatHistoryOverHttp(RelayFixture &relay)
{
    const RelayDevice reader = RelayDevices::registerDevice(relay, QStringLiteral("probe-c"), QStringLiteral("探针三"));
    const RelayDevice writer = RelayDevices::registerDevice(relay, QStringLiteral("probe-d"), QStringLiteral("探针四"));
    relay.request("POST", "/api/device-auth/join-group", {{"joinCode", reader.group.value("joinCode")}}, writer.token);
    for (int i = 0; i < 25; ++i) {
        relay.request("POST", "/api/messages/group/" + reader.groupId() + "/text",
                      {{"content", QString(2 * 1024 * 1024, QLatin1Char('y'))}}, writer.token);
    }
    WebSocketService::instance().disconnect();
    RelayDevices::actAs(reader);
    Bench::runEventLoopFor(1000);
    const qint64 before = Bench::residentBytes();
    Bench::StallMeter meter(stallTickMs);
    meter.start();
    QElapsedTimer timer;
    timer.start();
    {
        ChatWindow chat(reader);
        reportChat("history_50mb_without_socket", chat, 25, meter, timer, before);
    }
    Bench::runEventLoopFor(500);
}

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// A group_devices_status of 100,000 devices for the group the home screen shows, pushed
// on the socket: the stall, the memory, and what the conversation pane asks the relay in
// the 5 s after. The groups reply and the profile name the group with its 100,000 devices
// first (the stall of that load and of opening the pane are figures too), so both the
// group notifier and the login notifier hold it, as in the application. The group is
// one the relay does not keep: its own status pushes name only its own groups.
void probeManyDevices(RelayFixture &relay, const RelayDevice &device)
{
    constexpr int count = 100000;
    const QString groupId = QStringLiteral("probe-many-devices");
    // The relay makes the 100,000 devices ("__DEVICES__"): no control request carries them.
    QJsonObject group = device.group;
    group.insert("id", groupId);
    group.insert("devices", "__DEVICES__");
    RelayDevices::scriptReply(relay, {{"method", "GET"},
                                      {"path", "/api/device-auth/groups"},
                                      {"status", 200},
                                      {"body", QJsonObject{{"success", true}, {"groups", QJsonArray{group}}}},
                                      {"devices", count},
                                      {"times", 1000}});
    RelayDevices::scriptReply(relay, {{"method", "GET"},
                                      {"path", "/api/device-auth/profile"},
                                      {"status", 200},
                                      {"body", QJsonObject{{"success", true},
                                                           {"device", QJsonObject{{"id", device.id()}, {"name", "探针"}}},
                                                           {"groups", QJsonArray{group}}}},
                                      {"devices", count},
                                      {"times", 1000}});
    Window window;
    Bench::StallMeter meter(stallTickMs);
    meter.start();
    QCoro::waitFor(window.provider.initialize());
    QCoro::waitFor(window.provider.loadGroups());
    QCoro::waitFor(WebSocketService::instance().connect());
    if (window.provider.currentGroupId() != groupId) {
        for (const GroupRecord &candidate : window.provider.groups().value_or(QList<GroupRecord>())) {
            if (idText(candidate.value(QStringLiteral("id"))) == groupId)
                QCoro::waitFor(window.provider.setCurrentGroup(candidate));
        }
    }
    Bench::runEventLoopFor(500);
    figure("stall_ms_groups_reply_100000_devices", QString::number(meter.stopMs(), 'f', 1));
    // The login notifier, as the application's root holds it: its profile lists the group.
    meter.start();
    AuthProvider auth;
    for (int waited = 0; waited < 20000 && !auth.groups(); waited += 100)
        Bench::runEventLoopFor(100);
    figure("login_groups_devices", auth.groups() && !auth.groups()->isEmpty()
                                       ? QString::number(auth.groups()->at(0)[QStringLiteral("devices")].toArray().size())
                                       : QStringLiteral("none"));
    // The conversation pane as the application's home screen holds it (the probe has no
    // root; its device is known all the same).
    MessagesTabState::Backend backend = MessagesTabState::Backend::live(window.model);
    backend.hasOwnDevice = []() { return true; };
    MessagesTab pane(window.model, backend);
    pane.resize(900, 700);
    pane.show();
    // Past the pane's own first load and its 10 s throttle, and the login notifier's
    // status refresh 3 s after its start.
    Bench::runEventLoopFor(11000);
    figure("stall_ms_login_and_pane_open_100000_devices", QString::number(meter.stopMs(), 'f', 1));
    const std::optional<GroupRecord> current = window.provider.currentGroup();
    figure("devices_in_current_group",
           current ? QString::number(current->value(QStringLiteral("devices")).toArray().size()) : "none");
    relay.control(QStringLiteral("clearRequestLog"));
    const qint64 before = Bench::residentBytes();
    meter.start();
    const double cpu = threadCpuMs();
    const QJsonObject emitted = relay.control(QStringLiteral("socket-emit"),
                  {{"deviceId", device.id()}, {"event", "group_devices_status"},
                   {"payload", QJsonObject{{"groupId", groupId}, {"devices", "__DEVICES__"}}},
                   {"devices", count}});
    if (!emitted.value(QStringLiteral("success")).toBool())
        figure("status_not_sent", QString::fromUtf8(QJsonDocument(emitted).toJson(QJsonDocument::Compact)).left(200));
    Bench::runEventLoopFor(5000);
    const std::optional<GroupRecord> after = window.provider.currentGroup();
    figure("devices_in_current_group_after_status",
           after ? QString::number(after->value(QStringLiteral("devices")).toArray().size()) : "none");
    figure("stall_ms_100000_devices_status", QString::number(meter.stopMs(), 'f', 1));
    figure("main_thread_cpu_ms_5_s_after_100000_devices_status", QString::number(threadCpuMs() - cpu, 'f', 0));
    figure("rss_mib_growth_100000_devices_status",
           QString::number((Bench::residentBytes() - before) / Bench::bytesPerMiB, 'f', 1));
    int lookups = 0;
    for (const QJsonValue &entry : relay.control(QStringLiteral("requestLog")).value(QStringLiteral("requests")).toArray()) {
        if (entry.toObject().value(QStringLiteral("path")).toString().startsWith(QLatin1String("/api/messages/d")))
            ++lookups;
    }
    // The relay's log keeps the last 500 requests.
    figure("device_lookups_in_5_s_after_100000_devices_status",
           lookups >= 500 ? QStringLiteral("500 or more") : QString::number(lookups));
    WebSocketService::instance().disconnect();
}

// Bytes this process handed to write() so far (files, sockets, the log).
qint64 bytesWritten()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Received files whose downloads the open chat screen starts: one announced as 16 bytes
// whose body (without a length) runs to 512 MiB, and one of 2 MiB in one-byte chunks.
void probeDownloads(RelayFixture &relay, const RelayDevice &device)
{
    QCoro::waitFor(WebSocketService::instance().connect());
    Bench::runEventLoopFor(1000);
    ChatWindow chat(device);
    if (!QTest::qWaitFor([&] { return chat.screen->state()->liveEvents().isSubscribed(); }, 30000))
        figure("chat_not_subscribed", QStringLiteral("yes"));
    Bench::runEventLoopFor(1500);
    struct Download
    {
        const char *name;
        QString path;
        qint64 announced;
        qint64 bytes;
        int chunkBytes;
    };
    const QList<Download> downloads{
        {"endless_body_announced_16_bytes", "/api/files/endless.bin", 16, 512LL * 1024 * 1024, 65536},
        {"2mib_in_1_byte_chunks", "/api/files/tiny-chunks.bin", 2 * 1024 * 1024, 2 * 1024 * 1024, 1},
    };
    int serial = 0;
    for (const Download &download : downloads) {
        RelayDevices::scriptReply(relay, {{"method", "GET"}, {"path", download.path}, {"status", 200},
                                          {"type", "application/octet-stream"}, {"repeat", "z"},
                                          {"count", download.bytes}, {"chunkBytes", download.chunkBytes}});
        const QString id = QStringLiteral("file-%1").arg(serial++);
        QJsonObject message = serverMessage(device, id, QString());
        message.insert("type", "file");
        message.insert("fileName", download.path.section(QLatin1Char('/'), -1));
        message.insert("fileUrl", download.path);
        message.insert("fileSize", double(download.announced));
        Bench::runEventLoopFor(500);
        const qint64 written = bytesWritten();
        const double cpu = threadCpuMs();
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        QElapsedTimer timer;
        timer.start();
        relay.control(QStringLiteral("socket-emit"), {{"deviceId", device.id()}, {"event", "new_group_message"},
                                                      {"payload", QJsonObject{{"message", message}}}});
        auto ended = [&] {
            const int row = chat.screen->messageModel()->rowOf(id);
            if (row < 0)
                return false;
            const ChatMessageRecord &record = chat.screen->messageModel()->recordAt(row);
            return record.value(QStringLiteral("downloadCompleted")).toBool()
                || record.value(QStringLiteral("downloadFailed")).toBool()
                || !record.value(QStringLiteral("localFilePath")).toString().isEmpty();
        };
        const bool done = QTest::qWaitFor(ended, 120000);
        const qint64 took = timer.elapsed();
        const QString name = QString::fromLatin1(download.name);
        figure(qPrintable("ms_until_download_ended_" + name), done ? QString::number(took) : "never");
        figure(qPrintable("main_thread_cpu_ms_" + name), QString::number(threadCpuMs() - cpu, 'f', 0));
        figure(qPrintable("stall_ms_" + name), QString::number(meter.stopMs(), 'f', 1));
        figure(qPrintable("mib_written_" + name), QString::number((bytesWritten() - written) / Bench::bytesPerMiB, 'f', 1));
        const int row = chat.screen->messageModel()->rowOf(id);
        figure(qPrintable("outcome_" + name),
               row < 0 ? QStringLiteral("no row")
                       : chat.screen->messageModel()->recordAt(row).value(QStringLiteral("failureReason")).toString().left(80)
                   + (chat.screen->messageModel()->recordAt(row).value(QStringLiteral("downloadCompleted")).toBool()
                          ? QStringLiteral("completed")
                          : QString()));
    }
    WebSocketService::instance().disconnect();
}

void probeFlood(RelayFixture &relay, const RelayDevice &device, int seconds)
{
    Window window;
    QCoro::waitFor(window.provider.initialize());
    QCoro::waitFor(WebSocketManager::instance().initialize(device.id(), device.token));
    Bench::runEventLoopFor(1000);
    // Twenty devices, one of which flips with every event.
    auto status = [&](bool online) {
        QJsonArray devices{QJsonObject{{"id", device.id()}, {"name", "self"}, {"isOnline", true}, {"isCurrentDevice", true}}};
        for (int i = 0; i < 19; ++i) {
            const bool flips = i == 0;
            devices.append(QJsonObject{{"id", QStringLiteral("peer-%1").arg(i)}, {"name", QStringLiteral("设备 %1").arg(i)},
                                       {"isOnline", flips ? online : true}, {"is_online", flips ? online : true},
                                       {"lastActivity", "2024-01-15T10:00:00.000Z"}});
        }
        return QJsonObject{{"groupId", device.groupId()}, {"devices", devices}, {"timestamp", "2024-01-15T10:00:00.000"}};
    };
    {
        // The notifier's own cost of one event on both roads, without the socket.
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 2000; ++i) {
            const QJsonObject data = status(i % 2 == 0);
            window.provider.handleWebSocketManagerMessage(QJsonObject{{"type", "group_devices_status"}, {"data", data}});
            QJsonObject event = data;
            event.insert("type", "group_devices_status");
            window.provider.handleDeviceStatusUpdate(event);
        }
        figure("us_per_presence_event_in_group_notifier", QString::number(timer.nsecsElapsed() / 2000 / 1000.0, 'f', 1));
        Bench::runEventLoopFor(500);
    }
    relay.control(QStringLiteral("socket-flood"), {{"deviceId", device.id()}, {"event", "group_devices_status"},
                                                   {"payloads", QJsonArray{status(true)}}, {"count", 1}});
    Bench::runEventLoopFor(1000);
    const qint64 before = Bench::residentBytes();
    Bench::StallMeter meter(stallTickMs);
    meter.start();
    const int count = 2000 * seconds;
    // The control request waits in a nested loop, so the client handles the flood meanwhile.
    QTimer::singleShot(0, [&]() {
        relay.control(QStringLiteral("socket-flood"),
                      {{"deviceId", device.id()}, {"event", "group_devices_status"},
                       {"payloads", QJsonArray{status(false), status(true)}}, {"count", count}, {"perSecond", 2000}});
    });
    Bench::runEventLoopFor(seconds * 1000 + 3000);
    figure("stall_ms_presence_flood_2000_per_s", QString::number(meter.stopMs(), 'f', 1));
    const qint64 after = Bench::residentBytes();
    figure("rss_mib_before_flood", QString::number(before / Bench::bytesPerMiB, 'f', 1));
    figure("rss_mib_after_flood", QString::number(after / Bench::bytesPerMiB, 'f', 1));
    figure("rss_ratio_after_over_before", QString::number(double(after) / double(before), 'f', 2));
    WebSocketManager::instance().disconnect();
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    TestEnvironment::prepareBeforeApplication();
    QApplication app(argc, argv);
    TestEnvironment::prepareAfterApplication();
    Log::setDebugHandler([](const QString &) {});
    int floodSeconds = 20;
    const QStringList arguments = app.arguments();
    const qsizetype index = arguments.indexOf(QStringLiteral("--flood-seconds"));
    if (index >= 0 && index + 1 < arguments.size())
        floodSeconds = qMax(1, arguments.at(index + 1).toInt());

    RelayFixture &relay = Bench::relay([](RelayFixture &started) { started.useAsServer(); });
    if (!relay.isRunning())
        return 1;
    const RelayDevice device = RelayDevices::registerDevice(relay, QStringLiteral("probe-a"), QStringLiteral("探针"));
    RelayDevices::actAs(device);

    {
        // The floor: the same meter over an idle loop, on this machine at this moment.
        QWidget idle;
        idle.show();
        Bench::StallMeter meter(stallTickMs);
        meter.start();
        Bench::runEventLoopFor(2000);
        figure("stall_ms_idle_baseline", QString::number(meter.stopMs(), 'f', 1));
    }
    const qsizetype only = arguments.indexOf(QStringLiteral("--only"));
    const QString which = only >= 0 && only + 1 < arguments.size() ? arguments.at(only + 1) : QString();
    if (which.isEmpty() || which == QLatin1String("redirect"))
        probeRedirects(relay, device);
    if (which.isEmpty() || which == QLatin1String("name"))
        probeHugeName(relay, device);
    if (which.isEmpty() || which == QLatin1String("body"))
        probeHugeErrorBody(relay);
    RelayDevices::actAs(device);
    if (which.isEmpty() || which == QLatin1String("groups"))
        probeManyGroups(relay);
    if (which.isEmpty() || which == QLatin1String("push"))
        probePushes(relay, device);
    if (which.isEmpty() || which == QLatin1String("chat") || which == QLatin1String("chatlink")
        || which == QLatin1String("chatbig"))
        probeChat(relay, device, which != QLatin1String("chatbig"), which != QLatin1String("chatlink"));
    if (which.isEmpty() || which == QLatin1String("chathttp")) {
        probeChatHistoryOverHttp(relay);
        RelayDevices::actAs(device);
    }
    if (which.isEmpty() || which == QLatin1String("devices"))
        probeManyDevices(relay, device);
    if (which.isEmpty() || which == QLatin1String("download"))
        probeDownloads(relay, device);
    if (which.isEmpty() || which == QLatin1String("flood"))
        probeFlood(relay, device, floodSeconds);
    TestEnvironment::cleanup();
    return 0;
}
