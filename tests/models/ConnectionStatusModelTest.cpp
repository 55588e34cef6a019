/*
 * Checks ConnectionStatusModel against a fake connection that records what is sent: when a device
 * status request goes out or is refused, what a tap does, what the connection test reports, and
 * how the badge and the summary dialog show the state. The model reaches the fake only through the
 * functions of its Backend, and the tests read the outcome from the fake's counters and its list
 * of sent events. Where a limit or a wait matters, a ManualClock is put in scope before the model
 * is made and moved to just before and then onto the limit.
 */
#include "support/ManualClock.h"
#include "l10n/AppLocalizations.h"
#include "models/ConnectionStatusModel.h"
#include "support/TestRegistry.h"
#include "utils/IsoTime.h"
#include "widgets/ConnectionStatusWidget.h"
#include "widgets/ModalDialog.h"

#include <QLabel>
#include <QPushButton>

#include <QTest>

#include <qcoro/qcorotask.h>

namespace {

// The functions given out by backend() hold a pointer to this object, so it must stay where it is
// and outlive the model. The tests declare it before the model for that reason.
struct FakeManager
{
    // Read anew at each call, so a test can change it while the model lives.
    ConnectionState state = ConnectionState::Connected;
    // In sending order, which lets the tests pick out the first or the latest event.
    QList<QPair<QString, QJsonObject>> sent;
    // Empty unless a test fills it, which the connection test reports as no message received.
    QJsonObject info;
    int reconnects = 0;
    int disconnects = 0;

    ConnectionStatusModel::Backend backend()
    {
        ConnectionStatusModel::Backend b;
        b.connectionState = [this]() { return state; };
        b.emitEvent = [this](const QString &event, const QJsonObject &payload) {
            // Like the manager: only while connected does anything leave.
            if (state == ConnectionState::Connected)
                sent.append({event, payload});
        };
        // Has no point of suspension, so the counter has gone up by the time the call returns.
        b.reconnect = [this]() -> QCoro::Task<bool> {
            ++reconnects;
            co_return true;
        };
        b.disconnect = [this]() { ++disconnects; };
        b.connectionInfo = [this]() { return info; };
        return b;
    }

    int count(const QString &event) const
    {
        int n = 0;
        for (const auto &item : sent)
            n += item.first == event ? 1 : 0;
        return n;
    }
};

const QString batch = QStringLiteral("batch_device_status_request");

} // namespace

class ConnectionStatusModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sentRequestCarriesItsFieldsAndFallback()
    {
        ManualClock clock;
        // Opened before the model is made, so that the model's waits and times go by this clock.
        ManualClock::Scope scope(clock);
        FakeManager manager;
        ConnectionStatusModel model(manager.backend());
        QVERIFY(model.forceRefreshDeviceStatus());
        QCOMPARE(manager.count(batch), 1);
        const QJsonObject payload = manager.sent.first().second;
        QCOMPARE(payload.value(QStringLiteral("reason")).toString(), QStringLiteral("optimized_refresh"));
        QCOMPARE(payload.value(QStringLiteral("throttled")).toBool(), true);
        QCOMPARE(payload.value(QStringLiteral("requests")).toArray().size(), 4);
        // The manual clock stands still between advances, so the time stamp can be compared
        // exactly.
        QCOMPARE(payload.value(QStringLiteral("timestamp")).toString(), IsoTime::toLocalIso(clock.now()));
        // The fallback request follows the batch request after 500 ms: none at 499, one at 500.
        clock.advance(499);
        QCOMPARE(manager.count(QStringLiteral("request_group_devices_status")), 0);
        clock.advance(1);
        QCOMPARE(manager.count(QStringLiteral("request_group_devices_status")), 1);
        QCOMPARE(manager.sent.last().second.value(QStringLiteral("reason")).toString(), QStringLiteral("fallback_refresh"));
    }

    void busyForOneSecond()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        ConnectionStatusModel model(manager.backend());
        // The connection test's refresh leaves the last time unset, so only the busy
        // flag holds the next request back.
        QVERIFY(model.manualRefreshDeviceStatus());
        // With no last time the thirty-second spacing has nothing to count from. That is why a
        // forced request can pass after only one second below.
        QVERIFY(!model.lastRefreshTime());
        QVERIFY(model.isRefreshing());
        clock.advance(999);
        QVERIFY(!model.forceRefreshDeviceStatus());
        QCOMPARE(model.refreshCount(), 1); // a busy refusal uses no attempt
        clock.advance(1);
        QVERIFY(!model.isRefreshing());
        QVERIFY(model.forceRefreshDeviceStatus());
        QCOMPARE(manager.count(batch), 2);
    }

    void thirtySecondsApart()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        ConnectionStatusModel model(manager.backend());
        QVERIFY(model.forceRefreshDeviceStatus());
        // The busy second is long over, so the spacing alone refuses here. It binds the manual
        // refresh too, although that one does not set the last time itself.
        clock.advance(29999);
        QVERIFY(!model.forceRefreshDeviceStatus());
        QVERIFY(!model.manualRefreshDeviceStatus());
        // Requests refused for the spacing use no attempt, like those refused while busy.
        QCOMPARE(model.refreshCount(), 1);
        clock.advance(1);
        QVERIFY(model.forceRefreshDeviceStatus());
        QCOMPARE(manager.count(batch), 2);
    }

    void twelveAttemptsPerLife()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        manager.state = ConnectionState::Disconnected;
        ConnectionStatusModel model(manager.backend());
        // Attempts while disconnected send nothing but count.
        for (int i = 0; i < 11; ++i)
            QVERIFY(!model.forceRefreshDeviceStatus());
        // Failed attempts set neither the busy flag nor the last time, so eleven can follow each
        // other without the clock moving, and the twelfth can still be sent.
        QCOMPARE(model.refreshCount(), 11);
        QCOMPARE(manager.count(batch), 0);
        manager.state = ConnectionState::Connected;
        QVERIFY(model.forceRefreshDeviceStatus()); // the twelfth
        for (int i = 0; i < 3; ++i) {
            // 31 seconds clear both the busy second and the spacing, which leaves the limit of
            // twelve as the only ground for refusal.
            clock.advance(31000);
            QVERIFY(!model.forceRefreshDeviceStatus());
        }
        QCOMPARE(manager.count(batch), 1);
        // 12 attempts and 3 refused ones make 15: beyond the limit the count still goes up, unlike
        // for busy or spacing refusals.
        QCOMPARE(model.refreshCount(), 15);
    }

    void disconnectedSendsNothing_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("disconnected") << int(ConnectionState::Disconnected);
        QTest::newRow("connecting") << int(ConnectionState::Connecting);
        QTest::newRow("reconnecting") << int(ConnectionState::Reconnecting);
        QTest::newRow("failed") << int(ConnectionState::Failed);
    }
    void disconnectedSendsNothing()
    {
        QFETCH(int, state);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        manager.state = ConnectionState(state);
        ConnectionStatusModel model(manager.backend());
        QVERIFY(!model.forceRefreshDeviceStatus());
        QVERIFY(!model.forceSyncMessages());
        QVERIFY(!model.lastRefreshTime());
        QVERIFY(!model.isRefreshing());
        // The refresh used an attempt although nothing was sent; the message sync did not.
        QCOMPARE(model.refreshCount(), 1);
        // A tap in any state but connected reconnects.
        QCoro::waitFor(model.refreshConnection());
        QCOMPARE(manager.reconnects, 1);
        QVERIFY(manager.sent.isEmpty());
    }

    // While connected, a tap sends a ping marked as a test and leaves the connection as it is.
    void tapWhileConnectedPingsLocally()
    {
        FakeManager manager;
        ConnectionStatusModel model(manager.backend());
        QCoro::waitFor(model.refreshConnection());
        QCOMPARE(manager.reconnects, 0);
        QCOMPARE(manager.count(QStringLiteral("ping")), 1);
        QCOMPARE(manager.sent.first().second.value(QStringLiteral("test")).toBool(), true);
    }

    void connectionTestLastMessage_data()
    {
        QTest::addColumn<qint64>("agoMs");
        QTest::addColumn<QString>("minutesLine");
        QTest::addColumn<QString>("verdict");
        // Whole minutes decide. 359000 ms are 5 full minutes, which is not more than 5 and so
        // still normal; 360000 ms are 6 and bring the warning.
        QTest::newRow("5 min 59 s") << qint64(359000) << QStringLiteral("📬 最后收到消息: 5分钟前")
                                    << QStringLiteral("✅ 消息接收正常");
        QTest::newRow("6 min") << qint64(360000) << QStringLiteral("📬 最后收到消息: 6分钟前")
                               << QStringLiteral("⚠️ 警告：超过5分钟未收到消息");
        QTest::newRow("just now") << qint64(0) << QStringLiteral("📬 最后收到消息: 0分钟前")
                                  << QStringLiteral("✅ 消息接收正常");
    }
    void connectionTestLastMessage()
    {
        // The age wanted at the moment of reading, not at the start. For 359000 the stamp is set
        // 357000 ms back, and the 2000 ms wait adds the rest; for 0 it lies 2 seconds ahead at
        // first.
        QFETCH(qint64, agoMs);
        QFETCH(QString, minutesLine);
        QFETCH(QString, verdict);
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        // The time is read after the test's 2 s wait.
        manager.info.insert(QStringLiteral("lastMessageReceived"),
                            IsoTime::toLocalIso(clock.now().addMSecs(2000 - agoMs)));
        ConnectionStatusModel model(manager.backend());
        QStringList lines;
        bool done = false;
        // The coroutine writes through references to lines and done and uses this lambda's
        // captures, so all three must live until it has finished.
        auto run = [&]() -> QCoro::Task<> {
            lines = co_await model.runConnectionTest();
            done = true;
        };
        // The task starts at once and runs up to its first wait, so the test message is already
        // out on the next line.
        auto task = run();
        QCOMPARE(manager.count(QStringLiteral("connection_test")), 1);
        clock.advance(2000);
        // The advance ends the wait, but the coroutine may need a turn of the event loop to go on,
        // hence the polling.
        QTRY_VERIFY(done);
        QCOMPARE(lines, (QStringList{QStringLiteral("🔌 WebSocket状态: 已连接"), QStringLiteral("📤 发送测试消息..."),
                                     QStringLiteral("✅ 测试消息已发送"), minutesLine, verdict,
                                     QStringLiteral("🔄 触发状态同步..."), QStringLiteral("✅ 状态同步请求已发送")}));
        QCOMPARE(manager.count(batch), 1);
        QCOMPARE(manager.count(QStringLiteral("sync_messages")), 1);
        // The refresh made by the connection test leaves the last time unset, so it does not hold
        // back a later forced one.
        QVERIFY(!model.lastRefreshTime());
    }

    void connectionTestWhileDisconnectedSaysNothingWasSent()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        manager.state = ConnectionState::Disconnected;
        ConnectionStatusModel model(manager.backend());
        // The clock is not moved here, so the report has to be complete without the 2 second wait
        // of the connected case.
        const QStringList lines = QCoro::waitFor(model.runConnectionTest());
        QCOMPARE(lines, (QStringList{QStringLiteral("🔌 WebSocket状态: 未连接"),
                                     QStringLiteral("❌ 无法发送测试消息：连接断开"), QStringLiteral("❌ 未收到任何消息"),
                                     QStringLiteral("🔄 触发状态同步..."),
                                     QStringLiteral("❌ 状态同步请求未发送：连接断开")}));
        QVERIFY(manager.sent.isEmpty());
    }

    void connectionTestWithinSpacingSendsNoBatch()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        ConnectionStatusModel model(manager.backend());
        QVERIFY(model.forceRefreshDeviceStatus());
        const QDateTime first = *model.lastRefreshTime();
        // Ends the busy second. With the 2 seconds of the test itself, the refresh is tried 3
        // seconds after the first one, well inside the thirty, so the spacing refuses it.
        clock.advance(1000);
        bool done = false;
        QStringList lines;
        auto run = [&]() -> QCoro::Task<> {
            lines = co_await model.runConnectionTest();
            done = true;
        };
        auto task = run();
        clock.advance(2000);
        QTRY_VERIFY(done);
        QCOMPARE(manager.count(batch), 1);
        QCOMPARE(lines.last(), QStringLiteral("⚠️ 设备状态请求未发送"));
        // A refused refresh must not push the spacing further out.
        QCOMPARE(*model.lastRefreshTime(), first);
    }

    void unreadableLastMessageTime()
    {
        FakeManager manager;
        manager.state = ConnectionState::Disconnected;
        manager.info.insert(QStringLiteral("lastMessageReceived"), QStringLiteral("yesterday"));
        ConnectionStatusModel model(manager.backend());
        const QStringList lines = QCoro::waitFor(model.runConnectionTest());
        // The third line is the one about the last message, after the state and the failed
        // sending. Only its start is compared, since the rest is the text of the parse error.
        QVERIFY(lines.at(2).startsWith(QStringLiteral("❌ 解析时间失败: Exception: ")));
    }

    // Connecting and reconnecting share one colour and are the two states that pulse; a failed
    // connection has a colour of its own, distinct from a plain disconnected one.
    void badgeColoursAndPulse_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<bool>("pulsing");
        QTest::newRow("disconnected") << int(ConnectionState::Disconnected) << QColor(0xFF9E9E9E) << false;
        QTest::newRow("connecting") << int(ConnectionState::Connecting) << QColor(0xFFFF9800) << true;
        QTest::newRow("connected") << int(ConnectionState::Connected) << QColor(0xFF4CAF50) << false;
        QTest::newRow("reconnecting") << int(ConnectionState::Reconnecting) << QColor(0xFFFF9800) << true;
        QTest::newRow("failed") << int(ConnectionState::Failed) << QColor(0xFFF44336) << false;
    }
    void badgeColoursAndPulse()
    {
        QFETCH(int, state);
        QFETCH(QColor, colour);
        QFETCH(bool, pulsing);
        QCOMPARE(ConnectionStatusWidget::stateColor(ConnectionState(state)), colour);
        QCOMPARE(ConnectionStatusModel::isPulsing(ConnectionState(state)), pulsing);
    }

    void forceReconnectDisconnectsWaitsAndReconnects()
    {
        ManualClock clock;
        ManualClock::Scope scope(clock);
        FakeManager manager;
        ConnectionStatusModel model(manager.backend());
        // Runs up to the wait at once: the disconnect has happened when the call returns, and the
        // reconnect comes a second later.
        auto task = model.forceReconnect();
        QCOMPARE(manager.disconnects, 1);
        QCOMPARE(manager.reconnects, 0);
        clock.advance(1000);
        QTRY_COMPARE(manager.reconnects, 1);
    }

    void debugDialogsListTheirLines()
    {
        FakeManager manager;
        manager.info = {{"connectionState", "connected"}, {"isConnected", true}, {"socketId", "abc"}};
        QWidget window;
        window.resize(480, 640);
        // The window owns the model and the widget and is declared after the manager, so both are
        // gone before the object their functions point to.
        auto *model = new ConnectionStatusModel(manager.backend(), &window);
        auto *widget = new ConnectionStatusWidget(model, &window);
        window.show();
        widget->showConnectionSummary();
        const QList<ModalDialog *> dialogs = window.findChildren<ModalDialog *>();
        QCOMPARE(dialogs.size(), 1);
        ModalDialog *dialog = dialogs.constFirst();
        QVERIFY(dialog->isOpen());
        QCOMPARE(dialog->accessibleName(), AppLocalizations::of(&window).networkDiagnostic());
        QStringList shown;
        for (const QLabel *label : dialog->findChildren<QLabel *>()) {
            // The report lines are the labels whose text can be selected with the mouse, which
            // tells them from the dialog's other labels.
            if (label->textInteractionFlags() & Qt::TextSelectableByMouse)
                shown.append(label->text());
        }
        // The lines are asked for a second time here; they match because the fake's info has not
        // changed in between.
        QCOMPARE(shown, model->connectionSummaryLines());
        QPushButton *close = nullptr;
        for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
            if (button->text() == AppLocalizations::of(&window).close())
                close = button;
        }
        QVERIFY(close);
        close->click();
        // The dialog is read after the click, so closing may not delete it on the spot.
        QVERIFY(!dialog->isOpen());
    }
};

VELMORA_TEST(ConnectionStatusModelTest)
#include "ConnectionStatusModelTest.moc"
