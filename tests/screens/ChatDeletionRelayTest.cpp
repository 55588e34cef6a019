#include "models/ChatScreenState.h"

#include "models/ChatHistorySync.h"
#include "models/ChatLiveEvents.h"
#include "config/PreferenceKeys.h"
#include "platform/Preferences.h"
#include "services/EnhancedSyncManager.h"
#include "services/LocalStorageService.h"
#include "services/WebSocketService.h"
#include "support/RelayChatFixture.h"
#include "support/TestRegistry.h"
#include "utils/Clock.h"

#include <QTest>

#include <memory>
#include <optional>

namespace {

QCoro::Task<> connectSocket()
{
    auto connecting = WebSocketService::instance().connect();
    co_await connecting;
}

} // namespace

// A message deleted on this device stays deleted: the relay still holds it (a local
// delete does not tell the server), yet neither the reconnect sequence, nor the health
// resync, nor a restart of the program (with or without its start-up sync before the
// screen opens) brings it back, shown or stored.
class ChatDeletionRelayTest : public QObject, protected RelayChatFixture
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        const QString failure = setUpDevices(QStringLiteral("c25d"));
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    void cleanupTestCase()
    {
        m_state.reset();
        WebSocketService::instance().disconnect();
        QTest::qWait(200);
    }

    void deletedMessageStaysDeleted_data()
    {
        QTest::addColumn<QString>("road");
        QTest::newRow("reconnect") << QStringLiteral("reconnect");
        QTest::newRow("health resync") << QStringLiteral("health");
        QTest::newRow("restart") << QStringLiteral("restart");
        QTest::newRow("start-up sync") << QStringLiteral("startup");
    }

    void deletedMessageStaysDeleted()
    {
        QFETCH(QString, road);
        const QString text = QStringLiteral("删掉的消息 🗑️ ") + road;
        QVERIFY(sendTextAsB(text));
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QTRY_VERIFY_WITH_TIMEOUT(idOf(text).has_value(), 10000);
        const QString id = *idOf(text);
        QTRY_VERIFY_WITH_TIMEOUT(storedIds().contains(id), 5000);
        // Opened again, the screen has the message from storage, as after any restart.
        QVERIFY(QCoro::waitFor(connectAndOpen()));
        QTRY_VERIFY_WITH_TIMEOUT(idOf(text).has_value(), 5000);

        QCoro::waitFor(m_state->removeMessageLocally(id));
        QVERIFY(!idOf(text));
        QVERIFY(!storedIds().contains(id));
        QVERIFY(historyIds(m_a.token).contains(id));

        if (road == QLatin1String("reconnect")) {
            QCoro::waitFor(m_state->historySync().performReconnectMessageSync());
        } else if (road == QLatin1String("health")) {
            QCoro::waitFor(m_state->historySync().performWebSocketReconnectSync());
        } else if (road == QLatin1String("startup")) {
            // A restart whose start-up sync merges the history before any screen of the
            // conversation opens: the relay still has the deleted message, and not one
            // write of the conversation may hold it again.
            m_state.reset();
            WebSocketService::instance().disconnect();
            QTest::qWait(200);
            const QString later = QStringLiteral("重启期间 ") + road;
            QVERIFY(sendTextAsB(later));
            QStringList writtenBack;
            QObject watching;
            connect(&LocalStorageService::instance(), &LocalStorageService::conversationSaved, &watching,
                    [&](const QString &, const QString &writer, const ChatMessageList &messages) {
                        if (idsOf(messages).contains(id))
                            writtenBack.append(writer);
                    });
            const QString groupId = m_conversation.value("groupData").toObject().value("id").toVariant().toString();
            QVERIFY(Preferences::instance().setString(PreferenceKeys::currentGroupId, groupId));
            {
                // Gone before the screen connects again: its restore sync is not this test's.
                EnhancedSyncManager manager;
                QCoro::waitFor(manager.initialize());
                const EnhancedSyncResult result = QCoro::waitFor(manager.performAppStartupSync());
                QVERIFY2(result.succeeded, qPrintable(result.errorMessage.value_or(QString())));
                QVERIFY(result.processedCount > 0);
            }
            QVERIFY(storedTexts().contains(later));
            QVERIFY2(writtenBack.isEmpty(), qPrintable(writtenBack.join(u',')));
            QVERIFY(!storedIds().contains(id));
            QVERIFY(QCoro::waitFor(connectAndOpen()));
            QTRY_VERIFY_WITH_TIMEOUT(idOf(later).has_value(), 10000);
            QVERIFY2(writtenBack.isEmpty(), qPrintable(writtenBack.join(u',')));
        } else {
            // A restart: the screen and the connection end; B writes meanwhile. That
            // message comes in the same history reply as the deleted one.
            m_state.reset();
            WebSocketService::instance().disconnect();
            QTest::qWait(200);
            const QString later = QStringLiteral("重启期间 ") + road;
            QVERIFY(sendTextAsB(later));
            QVERIFY(QCoro::waitFor(connectAndOpen()));
            QTRY_VERIFY_WITH_TIMEOUT(idOf(later).has_value(), 10000);
        }
        QVERIFY(!idOf(text));
        QVERIFY(!storedIds().contains(id));
    }

private:
    QCoro::Task<bool> connectAndOpen()
    {
        m_state.reset();
        RelayDevices::actAs(m_a);
        if (!WebSocketService::instance().isConnected()) {
            auto connecting = connectSocket();
            co_await connecting;
        }
        m_state = std::make_unique<ChatScreenState>(m_conversation);
        m_state->initState();
        // The history sync starts 500 ms after opening.
        auto waiting = Clock::sleep(ChatScreenState::startupDelayMs + 200);
        co_await waiting;
        co_return WebSocketService::instance().isConnected() && m_state->liveEvents().isSubscribed();
    }

    std::optional<QString> idOf(const QString &text) const
    {
        for (const ChatMessageRecord &record : m_state->messages()) {
            if (record.value("text").toString() == text)
                return record.idText();
        }
        return std::nullopt;
    }

    QStringList storedTexts() const
    {
        QStringList texts;
        for (const ChatMessageRecord &record : stored())
            texts.append(record.value("text").toString());
        return texts;
    }

    std::unique_ptr<ChatScreenState> m_state;
};

VELMORA_TEST(ChatDeletionRelayTest)
#include "ChatDeletionRelayTest.moc"
