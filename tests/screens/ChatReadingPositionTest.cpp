#include "models/ChatHistorySync.h"
#include "models/ChatScreenState.h"
#include "models/MessageListModel.h"
#include "screens/ChatScreen.h"
#include "services/LocalStorageService.h"
#include "platform/Preferences.h"
#include "support/ChatStateSetUp.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "widgets/MessageListView.h"

#include <QJsonArray>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include <memory>

namespace {

QString timeOf(int second)
{
    return QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC).addSecs(second).toString(Qt::ISODateWithMs);
}

ChatMessageRecord stored(int i)
{
    // Rows of different heights, so a position off by a row shows.
    return {{"id", QStringLiteral("s%1").arg(i)}, {"text", QStringLiteral("第 %1 条 ").arg(i) + QString(i % 5 * 30, u'字')},
            {"timestamp", timeOf(i * 10)}, {"isMe", i % 3 == 0}, {"status", "sent"}};
}

// A message of the other device as the relay's history answers it.
QJsonObject serverMessage(const QString &id, int second)
{
    return {{"id", id}, {"content", QStringLiteral("服务器消息 ") + id}, {"createdAt", timeOf(second)},
            {"sourceDeviceId", "dev-other"}, {"status", "sent"}};
}

// Where the list stands: the row under its top edge and how far into it the edge lies,
// or the end.
struct Position
{
    QString topKey;
    int within = 0;
    bool atEnd = false;
    bool operator==(const Position &other) const
    {
        return atEnd == other.atEnd && (atEnd || (topKey == other.topKey && within == other.within));
    }
};

char *toString(const Position &position)
{
    return qstrdup(position.atEnd ? "at the end"
                                  : qPrintable(QStringLiteral("%1 +%2").arg(position.topKey).arg(position.within)));
}

} // namespace

// The reading position of the chat screen's list across the changes that replace the
// list as a whole: the reload of the reconnect sequence, the health resync, a merge that
// brings a message older than those shown. The row at the top stays at the top, at the
// same offset; a list at its end stays at its end. And a conversation that only the
// history sync fills opens at its end, like one loaded from storage.
class ChatReadingPositionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The screen's own timers run on the real clock here: the list is real too.
    void init()
    {
        TestEnvironment::wipeAppData();
        Preferences::instance().setString("server_device_data", QStringLiteral(R"({"id":"dev-me"})"));
        m_history = {};
    }
    void cleanup() { m_window.reset(); }

    void wholeListChangesKeepThePosition_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("atEnd");
        for (const bool atEnd : {false, true}) {
            const char *where = atEnd ? "at the end" : "in the middle";
            for (const char *change : {"reconnect reload", "health resync", "older message merged"})
                QTest::addRow("%s, %s", change, where) << QString::fromLatin1(change) << atEnd;
        }
    }

    void wholeListChangesKeepThePosition()
    {
        QFETCH(QString, change);
        QFETCH(bool, atEnd);
        openStored(80);
        if (QTest::currentTestFailed())
            return;
        MessageListView *list = m_screen->messageList();
        QTRY_VERIFY(list->isAtEnd());
        QTest::qWait(1500);
        if (!atEnd) {
            list->scrollTo(m_screen->messageModel()->index(37), QAbstractItemView::PositionAtTop);
            list->verticalScrollBar()->setValue(list->scrollOffset() + 13);
            list->settleVisibleRows();
        }
        const Position before = positionOf(list);
        QCOMPARE(before.atEnd, atEnd);

        ChatScreenState *state = m_screen->state();
        if (change == QLatin1String("reconnect reload")) {
            QCoro::waitFor(state->historySync().performReconnectMessageSync());
        } else if (change == QLatin1String("health resync")) {
            QCoro::waitFor(state->historySync().performWebSocketReconnectSync());
        } else {
            // Older than every message shown: the list is sorted anew.
            m_history = QJsonArray{serverMessage(QStringLiteral("older"), -100)};
            QCoro::waitFor(state->historySync().syncLatestMessages());
            QCOMPARE(state->indexOfMessage(QStringLiteral("older")), 0);
            QTRY_COMPARE(m_screen->messageModel()->rowCount(), 81);
        }
        // The rows above are estimated while the list is idle; the position holds throughout.
        for (int i = 0; i < 5; ++i) {
            QTest::qWait(100);
            QCOMPARE(positionOf(list), before);
        }
    }

    // The reload of a reconnect that finds nothing new leaves the list as it stands: no
    // rows laid out anew, and the keyboard's current row stays where the reader left it.
    void reloadWithNothingNewLeavesTheListAlone()
    {
        openStored(40);
        if (QTest::currentTestFailed())
            return;
        MessageListView *list = m_screen->messageList();
        MessageListModel *model = m_screen->messageModel();
        list->setCurrentIndex(model->index(25));
        QSignalSpy resets(model, &QAbstractItemModel::modelAboutToBeReset);

        QCoro::waitFor(m_screen->state()->historySync().performReconnectMessageSync());
        QTest::qWait(200);
        QCOMPARE(resets.count(), 0);
        QCOMPARE(model->rowCount(), 40);
        QCOMPARE(list->currentIndex().data(MessageListModel::RowKeyRole).toString(), model->rowKey(25));
    }

    // A group opened for the first time (or after a reinstall): storage has nothing, the
    // history sync brings the conversation, and the list opens at its newest message.
    void conversationFilledByTheSyncOpensAtItsEnd()
    {
        for (int i = 0; i < 40; ++i)
            m_history.append(serverMessage(QStringLiteral("h%1").arg(i), i * 10));
        open();
        if (QTest::currentTestFailed())
            return;
        MessageListView *list = m_screen->messageList();
        QTRY_COMPARE_WITH_TIMEOUT(m_screen->messageModel()->rowCount(), 40, 5000);
        QVERIFY(list->maxScrollOffset() > 0);
        QTRY_VERIFY_WITH_TIMEOUT(list->isAtEnd(), 5000);
        QCOMPARE(list->rowKeyAt(QPoint(20, list->viewport()->height() - 12)), QStringLiteral("h39"));
    }

private:
    void open()
    {
        ChatScreenState::Backend backend;
        backend.getGroupMessages = [this](QString, int) -> QCoro::Task<QJsonObject> {
            const QJsonArray history = m_history;
            co_return QJsonObject{{"success", true}, {"messages", history}};
        };
        m_window = std::make_unique<QWidget>();
        m_window->resize(720, 560);
        auto *layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        m_screen = new ChatScreen(new ChatScreenState(ChatStateSetUp::conversation(), backend), m_window.get());
        layout->addWidget(m_screen);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    // A stored conversation of count rows, open, its scroll to the end after opening over
    // (before the reader moves).
    void openStored(int count)
    {
        ChatMessageList records;
        for (int i = 0; i < count; ++i)
            records.append(stored(i));
        QVERIFY(QCoro::waitFor(LocalStorageService::instance().saveChatMessages(ChatStateSetUp::conversationId, records)));
        open();
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE(m_screen->messageModel()->rowCount(), count);
        QTRY_VERIFY(m_screen->state()->initialScrollDone());
    }

    static Position positionOf(MessageListView *list)
    {
        list->layoutNow();
        Position position;
        position.atEnd = list->isAtEnd();
        const QModelIndex top = list->indexAt(QPoint(20, 0));
        position.topKey = top.data(MessageListModel::RowKeyRole).toString();
        position.within = -list->visualRect(top).top();
        return position;
    }

    std::unique_ptr<QWidget> m_window;
    ChatScreen *m_screen = nullptr;
    QJsonArray m_history;
};

VELMORA_TEST(ChatReadingPositionTest)
#include "ChatReadingPositionTest.moc"
