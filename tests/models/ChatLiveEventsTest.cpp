/*
 * Feeds live events to an open ChatScreenState and checks what becomes of them: the message list,
 * the statuses, the acknowledgements and the saves. Each test runs on the fresh harness made by
 * init(), opens the state with openState(), then passes events in through handleChatEvent(),
 * directly or by way of deliver(). Time for the batch is moved by hand on the harness clock, while
 * storage and the pool work in real time, so some checks poll and others compare at once. The
 * state has to be gone before the harness is.
 */
#include "models/ChatLiveEvents.h"

#include "models/ChatScreenState.h"
#include "services/LocalStorageService.h"
#include "support/ChatStateSetUp.h"
#include "support/ManualClock.h"
#include "support/ScriptedSocket.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

using ChatStateSetUp::idsOf;
using ChatStateSetUp::serverMessage;

const QString ConversationId = ChatStateSetUp::conversationId;
// The same id that init() gives the harness. The two must stay equal, or liveRecordConversion()
// would no longer see its message as its own.
const QString OwnId = QStringLiteral("dev-me");

QJsonObject json(const char *text)
{
    // Text that does not parse gives an empty object here and no error, so a typing slip in a
    // literal shows only when a later comparison fails.
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace

// The live events of an open chat state: dispatch by type, the acknowledgement and the
// de-duplication on arrival, the 50 ms batch on the manual clock, the long texts packed
// on the pool, and the conversion of a pushed message.
class ChatLiveEventsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        m_harness = ChatStateSetUp::freshStart({{"id", "dev-me"}, {"name", "me"}});
        // The tests count acknowledgements as totals, so the count has to start from nothing.
        ScriptedSocket::clearSent();
    }

    void cleanup()
    {
        m_state.reset();
        // The closed state's last save goes on by itself: it ends here, in this test.
        TestEnvironment::waitForStoredWrites();
        // Kept until the stored writes are done, because the closing state's last save still runs
        // under this set-up.
        m_harness.reset();
    }

    void eventsAreDispatchedByType_data()
    {
        QTest::addColumn<QJsonObject>("event");
        QTest::addColumn<QStringList>("ids");       // the list afterwards
        QTest::addColumn<QString>("statusOfFirst"); // of record "1"

        const QJsonObject message = serverMessage("m1", "你好 😀");
        QTest::newRow("group message") << QJsonObject{{"type", "new_group_message"}, {"message", message}}
                                       << QStringList{"1", "m1"} << "sending";
        // The message is the one of the row above, so the type alone keeps it out of the list.
        QTest::newRow("private message never joins a group")
            << QJsonObject{{"type", "new_private_message"}, {"message", message}} << QStringList{"1"} << "sending";
        QTest::newRow("message of another group")
            << QJsonObject{{"type", "new_group_message"}, {"message", json(R"({"id":"m9","groupId":"8","content":"x"})")}}
            << QStringList{"1"} << "sending";
        // These replies carry a list under data.messages, where a live event has a single message
        // at its top level.
        for (const char *type : {"recent_messages", "offline_messages", "group_messages_synced", "private_messages_synced"}) {
            QTest::newRow(type) << QJsonObject{{"type", type}, {"data", QJsonObject{{"messages", QJsonArray{message}}}}}
                                << QStringList{"1", "m1"} << "sending";
        }
        // A string stands where the array belongs; the list must stay as it was.
        QTest::newRow("sync reply without a list")
            << QJsonObject{{"type", "recent_messages"}, {"data", QJsonObject{{"messages", "x"}}}} << QStringList{"1"}
            << "sending";
        // The id is the number 1 here and the string "1" in the confirmations below. Both forms
        // must find the stored record, whose id is a number.
        QTest::newRow("status update")
            << QJsonObject{{"type", "message_status_updated"}, {"data", QJsonObject{{"messageId", 1}, {"status", "failed"}}}}
            << QStringList{"1"} << "failed";
        // A missing status keeps the old one and does not blank it.
        QTest::newRow("status update without status")
            << QJsonObject{{"type", "message_status_updated"}, {"data", QJsonObject{{"messageId", 1}}}}
            << QStringList{"1"} << "sending";
        QTest::newRow("send confirmation")
            << QJsonObject{{"type", "message_sent_confirmation"}, {"data", QJsonObject{{"messageId", "1"}}}}
            << QStringList{"1"} << "sent";
        QTest::newRow("group send confirmation")
            << QJsonObject{{"type", "group_message_sent_confirmation"}, {"data", QJsonObject{{"messageId", "1"}}}}
            << QStringList{"1"} << "sent";
        // The payload is shaped like that of the sync replies above, yet "m1" must not come in.
        QTest::newRow("forced history refresh is ignored")
            << QJsonObject{{"type", "force_refresh_history"}, {"data", QJsonObject{{"messages", QJsonArray{message}}}}}
            << QStringList{"1"} << "sending";
    }

    void eventsAreDispatchedByType()
    {
        QFETCH(QJsonObject, event);
        QFETCH(QStringList, ids);
        QFETCH(QString, statusOfFirst);
        QVERIFY(ChatStateSetUp::storeConversation(
            {json(R"({"id":1,"text":"早","timestamp":"2024-05-01T07:00:00.000Z","isMe":true,"status":"sending"})")}));
        openState();
        // The stored record has to be loaded before the event goes in, so that the status rows
        // find something to change.
        QTRY_COMPARE(m_state->messages().size(), 1);
        m_state->liveEvents().handleChatEvent(event);
        // 60 ms is past the 50 ms batch, so a live message has joined by then. Sync replies also
        // need real time, hence the polling comparison that follows.
        m_harness->clock().advance(60);
        QTRY_COMPARE(idsOf(m_state->messages()), ids);
        QCOMPARE(m_state->messages().first().value("status").toString(), statusOfFirst);
    }

    void liveBurstIsAddedTogetherSortedWithOneSave()
    {
        QVERIFY(ChatStateSetUp::connectSocket());
        openState();
        QSignalSpy appended(m_state.get(), &ChatScreenState::messagesAppended);
        QSignalSpy reset(m_state.get(), &ChatScreenState::messagesReset);
        QSignalSpy saves(&LocalStorageService::instance(), &LocalStorageService::conversationSaved);
        // Ids "1", "2" and "3" get the seconds 02, 00 and 01, so order by time is 2, 3, 1 and
        // differs from the order of arrival.
        const QStringList times{"2024-05-01T08:00:02Z", "2024-05-01T08:00:00Z", "2024-05-01T08:00:01Z"};
        for (int i = 0; i < 3; ++i) {
            deliver(serverMessage(QString::number(i + 1), QString::number(i), "dev-b", times.at(i)));
            // Each arrival starts the 50 ms again. The messages come at 0, 20 and 40 ms, so the
            // batch is due at 90: nothing at 60, nothing at 89, all three at 90. Counted from the
            // first arrival it would have been due at 50.
            m_harness->clock().advance(20);
            QCOMPARE(m_state->messages().size(), 0);
        }
        m_harness->clock().advance(29);
        QCOMPARE(m_state->messages().size(), 0);
        m_harness->clock().advance(1);
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"2", "3", "1"}));
        QTRY_COMPARE(saves.size(), 1);
        // One signal for the whole burst, whether the list reports it as an append or as a reset.
        QCOMPARE(appended.size() + reset.size(), 1);
        // Each accepted message is acknowledged once.
        QCOMPARE(ScriptedSocket::sentPayloads("message").size(), 3);
        // Acknowledgements follow arrival, so "1" comes first although it is last in the sorted
        // list.
        QCOMPARE(ScriptedSocket::sentPayloads("message").first(), (QJsonObject{{"type", "message_received"}, {"messageId", "1"}}));
    }

    void duplicateLiveEventGivesOneRecordAndOneAck()
    {
        QVERIFY(ChatStateSetUp::connectSocket());
        openState();
        const QJsonObject message = serverMessage("m1", "一次");
        deliver(message);
        // The second copy comes before the batch has run. The list is still empty then, so looking
        // there could not reveal the duplicate.
        deliver(message);
        m_harness->clock().advance(60);
        QCOMPARE(idsOf(m_state->messages()), QStringList{"m1"});
        QCOMPARE(ScriptedSocket::sentPayloads("message").size(), 1);
        // Another group's message is remembered but neither added nor acknowledged.
        deliver(json(R"({"id":"m2","groupId":"8","content":"别处"})"));
        m_harness->clock().advance(60);
        QCOMPARE(idsOf(m_state->messages()), QStringList{"m1"});
        QCOMPARE(ScriptedSocket::sentPayloads("message").size(), 1);
        QVERIFY(m_state->processedMessageIds().contains("m2"));
    }

    // A message that a sync reply and a live event both bring, the live one while the
    // reply's records are still being packed on the pool, is held once: whichever road
    // comes second finds it held.
    void syncReplyAndLiveEventOfOneMessageGiveOneRecord()
    {
        QVERIFY(ChatStateSetUp::connectSocket());
        openState();
        const QJsonObject message = serverMessage("m1", "同一条");
        m_state->liveEvents().handleChatEvent(
            {{"type", "recent_messages"}, {"data", QJsonObject{{"messages", QJsonArray{message}}}}});
        deliver(message);
        m_harness->clock().advance(60);
        QCOMPARE(idsOf(m_state->messages()), QStringList{"m1"});
        // The reply's packing ends and its records come in.
        QTest::qWait(200);
        QCOMPARE(idsOf(m_state->messages()), QStringList{"m1"});
    }

    // A pushed text of megabytes is packed on the pool: it still joins the list once, in
    // its place among the texts around it, whole, and a screen gone meanwhile takes
    // nothing in.
    void longLiveTextsArePackedAside()
    {
        QVERIFY(ChatStateSetUp::connectSocket());
        openState();
        // 307201 characters, about 900 KB in UTF-8. The different last character makes a cut-off
        // end show in the comparison.
        const QString longText = QString(300 * 1024, QChar(u'长')) + QStringLiteral("末");
        deliver(serverMessage("after", "后", "dev-b", "2024-05-01T08:00:02Z"));
        deliver(serverMessage("long", longText, "dev-b", "2024-05-01T08:00:01Z"));
        // The repeat may come while the first copy is still being packed, and must be recognised
        // all the same.
        deliver(serverMessage("long", longText, "dev-b", "2024-05-01T08:00:01Z"));
        deliver(serverMessage("before", "前", "dev-b", "2024-05-01T08:00:00Z"));
        // Every poll first moves the clock, then looks at the list. Packing ends at a moment the
        // manual clock knows nothing of, so one fixed advance could come before the batch is even
        // waiting. The inner parentheses keep the comma expression one macro argument.
        QTRY_VERIFY((m_harness->clock().advance(60), m_state->messages().size() >= 3));
        // One more batch time, so that a second "long" still waiting would show up in the
        // comparison.
        m_harness->clock().advance(60);
        QCOMPARE(idsOf(m_state->messages()), (QStringList{"before", "long", "after"}));
        QCOMPARE(m_state->messages().at(1).value("text").toString(), longText);
        // Four deliveries, three acknowledgements: the repeat gets none.
        QCOMPARE(ScriptedSocket::sentPayloads("message").size(), 3);
        TestEnvironment::waitForStoredWrites();
        const ChatMessageList stored = QCoro::waitFor(LocalStorageService::instance().loadChatMessages(ConversationId));
        QCOMPARE(idsOf(stored), (QStringList{"before", "long", "after"}));

        // The state goes away right after the delivery, with the text possibly still on the pool.
        // Nothing is compared afterwards; the test passes if the late result does no harm when the
        // events are processed.
        deliver(serverMessage("gone", longText, "dev-b", "2024-05-01T08:00:03Z"));
        m_state.reset();
        TestEnvironment::waitForStoredWrites();
        QCoreApplication::processEvents();
    }

    void liveRecordConversion()
    {
        openState();
        // Ids are numbers here, 10:00 at +02:00 must become 08:00 UTC with milliseconds, and with
        // no file type given the record must say "other". The sender is this device, hence isMe.
        deliver(QJsonObject{{"id", 5}, {"groupId", 7}, {"content", "x"}, {"fileUrl", "/api/files/5"},
                            {"sourceDeviceId", OwnId}, {"createdAt", "2024-05-01T10:00:00+02:00"}});
        m_harness->clock().advance(60);
        QCOMPARE(m_state->messages().size(), 1);
        const ChatMessageRecord record = m_state->messages().first();
        QCOMPARE(record.value("timestamp").toString(), QString("2024-05-01T08:00:00.000Z"));
        QCOMPARE(record.value("status").toString(), QString("sent"));
        QCOMPARE(record.value("fileType").toString(), QString("other"));
        QCOMPARE(record.value("isMe"), QJsonValue(true));
    }

private:
    void openState()
    {
        m_state = std::make_unique<ChatScreenState>(ChatStateSetUp::conversation(), ChatScreenState::Backend{});
        m_state->initState();
        // Gives work queued by initState() one turn. Loading stored messages can take longer, so a
        // test that needs them waits for them itself.
        QCoreApplication::processEvents();
    }

    void deliver(const QJsonObject &message)
    {
        m_state->liveEvents().handleChatEvent(ChatStateSetUp::groupMessageEvent(message));
    }

    // Declared before the state, so that by member order, too, the state is destroyed first.
    std::unique_ptr<SocketManagerHarness> m_harness;
    std::unique_ptr<ChatScreenState> m_state;
};

VELMORA_TEST(ChatLiveEventsTest)
#include "ChatLiveEventsTest.moc"
