/*
 * Drives the chat message list model through its public calls: a test fills it with setMessages,
 * changes it through upsert, appendMessages, updateRecord, replaceRecord or removeById, and then
 * compares rows, signals and id lookups. One rule runs through the lookups: an id shared by
 * several rows answers the first of them. Most tests hold the model in TestedModel, so that a
 * wrong signal fails the test as well, while a few use the bare model. Each test builds its own
 * model, so the tests do not depend on their order.
 */
#include "l10n/AppLocalizations.h"
#include "support/TestRegistry.h"
#include "models/MessageListModel.h"

#include <QAbstractItemModelTester>
#include <QHash>
#include <QSignalSpy>
#include <QTest>

namespace {

// The id is a QJsonValue so that a test can pass text, a number such as 42, or QJsonValue(), which
// is null.
ChatMessageRecord message(const QJsonValue &id, const QString &timestamp, const QString &text = {})
{
    ChatMessageRecord record{{"timestamp", timestamp}, {"text", text}, {"isMe", false}, {"status", "sent"}};
    // Only an undefined value leaves the field out. A null one is stored, so records made with
    // QJsonValue() do carry an id field.
    if (!id.isUndefined())
        record.insert("id", id);
    return record;
}

QStringList ids(const MessageListModel &model)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.append(model.rowKey(row));
    return out;
}

// Every id answers the row that holds it.
bool indexIsConsistent(const MessageListModel &model)
{
    // Passing for each row proves that the first holder answers. With x on rows 0 and 1, row 0
    // accepts only the answer 0, since found may not exceed row; row 1 then accepts 0 too, because
    // that row holds the same id.
    for (int row = 0; row < model.rowCount(); ++row) {
        const QString id = model.index(row).data(MessageListModel::IdRole).toString();
        if (id.isEmpty())
            continue;
        const int found = model.rowOf(id);
        if (found < 0 || found > row)
            return false;
        if (model.index(found).data(MessageListModel::IdRole).toString() != id)
            return false;
    }
    return true;
}

// The model under Qt's item model tester: every change it signals is checked against what
// views rely on (row counts before and after, indexes, parents, data of every role).
struct TestedModel
{
    MessageListModel model;
    // Declared after the model because it takes its address: it is built second and destroyed
    // first. In QtTest mode a failed check counts as a failure of the running test.
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::QtTest};
};

} // namespace

class MessageListModelTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Own messages are marked by status, and a sent one also by file type and upload progress.
    // Without a file type the progress is ignored, even at 1.0.
    void statusMark_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<int>("mark");
        const auto own = [](QJsonObject fields) {
            fields.insert("isMe", true);
            return fields;
        };
        using M = MessageStatusMark;
        QTest::newRow("uploading") << own({{"status", "uploading"}, {"fileType", "image"}, {"uploadProgress", 0.3}})
                                   << int(M::uploading);
        QTest::newRow("failed") << own({{"status", "failed"}}) << int(M::failed);
        QTest::newRow("read") << own({{"status", "read"}}) << int(M::read);
        QTest::newRow("sent text is white") << own({{"status", "sent"}}) << int(M::sent);
        QTest::newRow("sent text with progress is white")
            << own({{"status", "sent"}, {"uploadProgress", 1.0}}) << int(M::sent);
        // For a file a missing progress counts as complete, while a stored 0.99, two cases further
        // down, holds the mark back at sent.
        QTest::newRow("sent file without progress is green")
            << own({{"status", "sent"}, {"fileType", "document"}}) << int(M::sentComplete);
        QTest::newRow("sent file at 1.0 is green")
            << own({{"status", "sent"}, {"fileType", "video"}, {"uploadProgress", 1.0}}) << int(M::sentComplete);
        QTest::newRow("sent file below 1.0 is white")
            << own({{"status", "sent"}, {"fileType", "video"}, {"uploadProgress", 0.99}}) << int(M::sent);
        QTest::newRow("null file type is no file")
            << own({{"status", "sent"}, {"fileType", QJsonValue::Null}}) << int(M::sent);
        QTest::newRow("sending") << own({{"status", "sending"}}) << int(M::none);
        QTest::newRow("cancelled") << own({{"status", "cancelled"}, {"fileType", "image"}}) << int(M::none);
        QTest::newRow("no status") << own({}) << int(M::none);
        QTest::newRow("unknown status") << own({{"status", "delivered?"}}) << int(M::none);
        QTest::newRow("other device failed") << QJsonObject{{"isMe", false}, {"status", "failed"}} << int(M::none);
        QTest::newRow("other device read") << QJsonObject{{"status", "read"}} << int(M::none);
        // Only the JSON boolean true makes a message one's own; text and numbers are not
        // converted.
        QTest::newRow("isMe as text is not true") << QJsonObject{{"isMe", "true"}, {"status", "sent"}} << int(M::none);
        QTest::newRow("isMe as 1 is not true") << QJsonObject{{"isMe", 1}, {"status", "sent"}} << int(M::none);
    }
    // Asks for the mark twice, from the free function and through the model's role, so that the
    // two cannot drift apart.
    void statusMark()
    {
        QFETCH(QJsonObject, record);
        QFETCH(int, mark);
        QCOMPARE(int(messageStatusMark(record)), mark);
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({record});
        QCOMPARE(model.index(0).data(MessageListModel::StatusMarkRole).toInt(), mark);
    }

    void rowKeysAndLookUp()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("a", "2024-01-01T00:00:01Z"), message(QJsonValue(), "2024-01-01T00:00:02Z"),
                           message(42, "2024-01-01T00:00:03Z"), message(QJsonValue(), "2024-01-01T00:00:04Z")});
        // A null id is replaced by msg_ and the zero-based row, here 1 and 3. Such a key is no id,
        // so rowOf must not find it.
        QCOMPARE(ids(model), (QStringList{"a", "msg_1", "42", "msg_3"}));
        QCOMPARE(model.rowOf("42"), 2);
        QCOMPARE(model.rowOf("msg_1"), -1);
        QCOMPARE(model.rowOf(QString()), -1);
        QCOMPARE(model.index(2).data(MessageListModel::IdRole).toString(), QStringLiteral("42"));
    }

    void duplicateIdsAnswerTheFirst()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("x", "2024-01-01T00:00:01Z", "first"), message("x", "2024-01-01T00:00:02Z", "second")});
        QCOMPARE(model.rowOf("x"), 0);
        // Takes out the first holder. The second moves up to row 0 and must take over the id, so
        // rowOf answers 0 before and after; only the text tells the two apart.
        QVERIFY(model.removeById("x"));
        QCOMPARE(model.rowOf("x"), 0);
        QCOMPARE(model.recordById("x")->value("text").toString(), QStringLiteral("second"));
    }

    // A list handed over with the table its holder keeps (the last of shared ids
    // answering): the rows answer as from their own index, the first of shared ids too.
    void takesTheIndexFromAGivenTable_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::newRow("ids unique") << false;
        QTest::newRow("an id shared") << true;
    }
    void takesTheIndexFromAGivenTable()
    {
        QFETCH(bool, shared);
        ChatMessageList records;
        // Rows 0, 9, 18, 27, 36 and 45 get a null id, the others their row number, so that a row
        // without an id lies among the lookups below.
        for (int i = 0; i < 50; ++i)
            records.append(message(i % 9 == 0 ? QJsonValue() : QJsonValue(QString::number(i)),
                                   QStringLiteral("2024-01-01T00:00:%1Z").arg(i, 2, 10, QLatin1Char('0'))));
        if (shared)
            records.append(message("7", "2024-01-01T00:01:00Z", "again"));
        RecordIdTable held(RecordIdTable::Holder::last);
        held.rebuild(records);
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages(records, &held);
        QVERIFY(indexIsConsistent(model));
        // In the shared case held leads id 7 to row 50, being built for the last holder; the model
        // must still answer row 7.
        QCOMPARE(model.rowOf("7"), 7);
        QCOMPARE(model.rowOf("8"), 8);
        QCOMPARE(model.rowOf("9"), -1);
        // The index goes on from there as its own would.
        model.appendMessages({message("late", "2024-01-01T00:02:00Z")});
        // The caller's list does not grow with the append, so its size, 50 or 51, is the new
        // message's row.
        QCOMPARE(model.rowOf("late"), int(records.size()));
        QVERIFY(model.removeById("8"));
        QCOMPARE(model.rowOf("10"), 9);
        QVERIFY(indexIsConsistent(model));
    }

    void upsertInsertsInTimeOrderAndReplacesById()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("1", "2024-01-01T00:00:01Z"), message("3", "2024-01-01T00:00:03Z")});
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

        // From ids 1 and 3, id 4 goes to the end at row 2, id 2 between them at row 1, and id 0,
        // whose time is the earliest, to row 0.
        QCOMPARE(model.upsert(message("4", "2024-01-01T00:00:04Z")), 2);
        QCOMPARE(model.upsert(message("2", "2024-01-01T00:00:02Z")), 1);
        QCOMPARE(model.upsert(message("0", "2023-12-31T23:59:59Z")), 0);
        // Equal times keep arrival order.
        QCOMPARE(model.upsert(message("3b", "2024-01-01T00:00:03Z")), 4);
        QCOMPARE(ids(model), (QStringList{"0", "1", "2", "3", "3b", "4"}));
        QCOMPARE(inserted.size(), 4);
        QVERIFY(indexIsConsistent(model));

        // Id 2 is on row 2 since id 0 went in before it. A replacement signals dataChanged and no
        // insert, so the count stays at 4.
        QCOMPARE(model.upsert(message("2", "2024-01-01T00:00:02Z", "edited")), 2);
        QCOMPARE(inserted.size(), 4);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).value<QModelIndex>().row(), 2);
        QCOMPARE(model.index(2).data(MessageListModel::TextRole).toString(), QStringLiteral("edited"));
    }

    // A pasted log or note (a hundred thousand characters) shows whole; a text of
    // megabytes shows its first part, "…" and a line saying so marking the cut, and that
    // part follows the row through edits, insertions and removals; the record keeps the
    // text whole.
    void aLongTextShowsItsFirstPart()
    {
        // The first text must show whole, the other two must be cut. Each repeats one letter, so
        // the first character shown tells whose text a row displays.
        const QString note = QString(100'000, u'n');
        const QString first = QString(250'000, u'a');
        const QString second = QString(260'000, u'b');
        const QString cutMark = QString(QChar(0x2026)) + u'\n' + AppLocalizations::current().textShownInPart();
        MessageListModel model;
        model.setMessages({message("1", "2024-01-01T00:00:01Z", "short"), message("2", "2024-01-01T00:00:02Z", first),
                           message("3", "2024-01-01T00:00:03Z", note)});
        const auto shown = [&model](int row) { return model.index(row).data(MessageListModel::TextRole).toString(); };
        QCOMPARE(shown(0), QStringLiteral("short"));
        QCOMPARE(shown(2), note);
        QCOMPARE(model.index(2).data(Qt::DisplayRole).toString(), note);
        QVERIFY(shown(1).size() < first.size() && shown(1).endsWith(cutMark) && shown(1).startsWith(u'a'));
        QVERIFY(model.removeById("3"));
        QCOMPARE(model.recordAt(1).value("text").toString(), first);
        // The long text is now edited and its row moved: id 0 pushes it to row 2, then the removal
        // of ids 0 and 1 brings it to row 0. A shortened text kept for the old content or the old
        // row would show the wrong letter.
        QVERIFY(model.updateRecord("2", {{"text", second}}));
        QVERIFY(shown(1).startsWith(u'b'));
        QCOMPARE(model.upsert(message("0", "2024-01-01T00:00:00Z", "earlier")), 0);
        QVERIFY(shown(2).startsWith(u'b'));
        QVERIFY(model.removeById("0"));
        QVERIFY(model.removeById("1"));
        QVERIFY(shown(0).startsWith(u'b'));

        // Cut between characters, never inside a pair of surrogates, whichever way the
        // record holds the text.
        for (const QString &unit : {QStringLiteral("🌇"), QStringLiteral("x🌇"), QStringLiteral("晚"), QStringLiteral("é")}) {
            // The units put surrogate pairs at different offsets: alone, a pair starts at each
            // even index; after an x, at 1, 4, 7 and so on. A cut after 200 000 code units, for
            // example, would fall between pairs in the first text but inside one in the second, as
            // 200 000 leaves 2 when divided by 3.
            QString text;
            while (text.size() < 210'000)
                text += unit;
            QVERIFY(model.updateRecord("2", {{"text", text}}));
            const QString head = shown(0);
            QVERIFY2(head.endsWith(cutMark) && head.size() > 100'000, qPrintable(unit));
            // The size check above ensures that kept is not empty, which back() requires.
            const QString kept = head.chopped(cutMark.size());
            QVERIFY2(text.startsWith(kept) && !kept.back().isHighSurrogate(), qPrintable(unit));
        }
    }

    void updateRecordChangesOnlyThatRow()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("a", "2024-01-01T00:00:01Z"),
                           ChatMessageRecord{{"id", "b"}, {"isMe", true}, {"status", "uploading"},
                                             {"fileType", "image"}, {"uploadProgress", 0.5}, {"downloadProgress", 0.2}}});
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        // The second argument sets fields, the third names fields to take out; both together must
        // give a single dataChanged.
        QVERIFY(model.updateRecord("b", {{"status", "sent"}, {"uploadProgress", 1.0}}, {"downloadProgress"}));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).value<QModelIndex>().row(), 1);
        const ChatMessageRecord b = *model.recordById("b");
        QCOMPARE(b.value("status").toString(), QStringLiteral("sent"));
        QVERIFY(!b.contains("downloadProgress"));
        QCOMPARE(model.index(1).data(MessageListModel::StatusMarkRole).toInt(), int(MessageStatusMark::sentComplete));
        QVERIFY(!model.updateRecord("missing", {{"status", "sent"}}));
    }

    void serverIdReplacesLocalId()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("1", "2024-01-01T00:00:01Z"), message("local_5", "2024-01-01T00:00:05Z")});
        // Changing the id must also move the index entry: the old id finds nothing, the new one
        // finds the same row.
        QVERIFY(model.updateRecord("local_5", {{"id", "srv_9"}, {"status", "sent"}}));
        QCOMPARE(model.rowOf("local_5"), -1);
        QCOMPARE(model.rowOf("srv_9"), 1);
        QCOMPARE(model.rowCount(), 2);
    }

    void serverIdAlreadyPushedLeavesOneRow()
    {
        // The relay's push of this device's own message can arrive before the send's
        // reply: the reply's id must not leave two rows with it.
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("local_5", "2024-01-01T00:00:05Z", "hi"), message("srv_9", "2024-01-01T00:00:05Z", "hi"),
                           message("7", "2024-01-01T00:00:07Z")});
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        ChatMessageRecord settled = *model.recordById("local_5");
        settled.insert("id", "srv_9");
        settled.insert("status", "sent");
        // Giving the first row the id srv_9 would make two holders of it, so one of the two rows
        // has to go, signalled by a single rowsRemoved. Id 7 then stands on row 1.
        QVERIFY(model.replaceRecord("local_5", settled));
        QCOMPARE(removed.size(), 1);
        QCOMPARE(ids(model), (QStringList{"srv_9", "7"}));
        QCOMPARE(model.recordById("srv_9")->value("status").toString(), QStringLiteral("sent"));
        QVERIFY(indexIsConsistent(model));
    }

    void removeByIdKeepsTheIndex()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        ChatMessageList list;
        for (int i = 0; i < 50; ++i)
            list.append(message(QString::number(i), QStringLiteral("2024-01-01T00:00:%1Z").arg(i, 2, 10, QLatin1Char('0'))));
        model.setMessages(list);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        // Takes a row from the middle, the first and the last. Id 11 loses the rows of 10 and 0
        // before it and goes from row 11 to 9; removing 49 behind it changes nothing for it.
        QVERIFY(model.removeById("10"));
        QVERIFY(model.removeById("0"));
        QVERIFY(model.removeById("49"));
        QVERIFY(!model.removeById("10"));
        QCOMPARE(removed.size(), 3);
        QCOMPARE(model.rowCount(), 47);
        QCOMPARE(model.rowOf("11"), 9);
        QVERIFY(indexIsConsistent(model));
    }

    // A changed id leaves the old one to its other holder.
    void idChangeLeavesTheOldIdToItsOtherHolder()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("x", "2024-01-01T00:00:01Z", "first"), message("x", "2024-01-01T00:00:02Z", "second")});
        // Only the first holder changes. The index must not simply drop x along with it, because
        // row 1 still holds that id and has to answer from now on.
        QVERIFY(model.replaceRecord("x", message("y", "2024-01-01T00:00:01Z", "first")));
        QCOMPARE(model.rowOf("y"), 0);
        QCOMPARE(model.rowOf("x"), 1);
        QVERIFY(indexIsConsistent(model));
    }

    // Inserts, appends, removals and id changes in any mix, with ids that collide in
    // the index and repeat: every id answers its first holder, as a search of the rows
    // would, and an id no row holds answers none.
    void indexFollowsEveryChange()
    {
        // Without the item model tester, whose checks at each of these thousands of changes
        // would take minutes; the functions above run it over each kind of change.
        MessageListModel model;
        ChatMessageList start;
        for (int i = 0; i < 40; ++i)
            start.append(message(QString::number(i * 2), QStringLiteral("2024-01-01T00:%1:00Z").arg(i, 2, 10, QLatin1Char('0'))));
        model.setMessages(start);
        quint32 seed = 7;
        const auto next = [&seed](quint32 below) {
            // The fixed seed gives the same mix in each run, so a failing step can be repeated.
            // Unsigned arithmetic wraps around by rule, and the shift drops the low bits, which
            // repeat in short cycles in such a generator.
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % below;
        };
        const auto timestamp = [&next]() {
            return QStringLiteral("2024-01-01T00:%1:%2Z").arg(next(60), 2, 10, QLatin1Char('0')).arg(next(60), 2, 10, QLatin1Char('0'));
        };
        for (int step = 0; step < 3000; ++step) {
            const QString id = QString::number(next(120));
            switch (next(5)) {
            case 0:
                model.upsert(message(id, timestamp()));
                break;
            case 1:
                // The time lies after the latest that timestamp() can give, 00:59:59, so rows
                // added at the end stay in time order. The two ids may equal each other or ids
                // already held.
                model.appendMessages({message(id, "2024-01-01T01:00:00Z"), message(QString::number(next(120)), "2024-01-01T01:00:00Z")});
                break;
            case 2:
                model.removeById(id);
                break;
            case 3:
                model.replaceRecord(id, message(QString::number(next(120)), timestamp()));
                break;
            default:
                model.updateRecord(id, {{"text", QString::number(step)}});
                break;
            }
            // One pass over the rows gives each id's first holder, as a search would.
            QHash<QString, int> firstRow;
            // Goes from the last row to the first, so an earlier row overwrites a later one with
            // the same id.
            for (int row = model.rowCount() - 1; row >= 0; --row)
                firstRow.insert(model.index(row).data(MessageListModel::IdRole).toString(), row);
            // Probes all 120 possible ids, held or not, so an entry left behind by a removal shows
            // up too.
            for (int probe = 0; probe < 120; ++probe) {
                const QString key = QString::number(probe);
                const int first = firstRow.value(key, -1);
                if (model.rowOf(key) != first)
                    QFAIL(qPrintable(QStringLiteral("step %1: %2 answers %3, not %4").arg(step).arg(key).arg(model.rowOf(key)).arg(first)));
            }
        }
        QVERIFY(model.rowCount() > 0);
    }

    void appendKeepsOrder()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("1", "2024-01-01T00:00:01Z")});
        model.appendMessages({message("2", "2024-01-01T00:00:02Z"), message(QJsonValue(), "2024-01-01T00:00:03Z")});
        QCOMPARE(ids(model), (QStringList{"1", "2", "msg_2"}));
        QCOMPARE(model.rowOf("2"), 1);
    }

    void layoutHintsMoveWithRows()
    {
        TestedModel tested;
        MessageListModel &model = tested.model;
        model.setMessages({message("1", "2024-01-01T00:00:01Z"), message("3", "2024-01-01T00:00:03Z")});
        // The hints differ from each other and from 0, which a new row has. Inserting id 2 on row
        // 1 moves the 33 on to row 2, and removing id 1 brings it back to row 1.
        model.setLayoutHint(0, 11);
        model.setLayoutHint(1, 33);
        model.upsert(message("2", "2024-01-01T00:00:02Z"));
        QCOMPARE(model.layoutHint(0), 11u);
        QCOMPARE(model.layoutHint(1), 0u);
        QCOMPARE(model.layoutHint(2), 33u);
        model.updateRecord("3", {{"text", "changed"}});
        QCOMPARE(model.layoutHint(2), 33u);
        model.removeById("1");
        QCOMPARE(model.layoutHint(1), 33u);
    }

    void resetOfAHundredThousandSharesTheRecords()
    {
        ChatMessageList list;
        list.reserve(100000);
        for (int i = 0; i < 100000; ++i)
            list.append(ChatMessageRecord{{"id", QStringLiteral("m%1").arg(i)}, {"text", QStringLiteral("消息 %1").arg(i)}});
        MessageListModel model; // the tester would read all 100 000 rows at the reset
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        model.setMessages(list);
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.rowCount(), 100000);
        QCOMPARE(model.rowOf("m99999"), 99999);
        QCOMPARE(model.rowOf("m0"), 0);
        // The rows are the caller's records (implicitly shared), not copies.
        QVERIFY(model.messages().constData() == list.constData());
        // Changing the model's list detaches it from the shared one: the model loses a row and
        // m99999 moves up by one, while the caller's list keeps its length.
        QVERIFY(model.removeById("m50000"));
        QCOMPARE(model.rowOf("m99999"), 99998);
        QCOMPARE(list.size(), 100000);
    }
};

VELMORA_TEST(MessageListModelTest)
#include "MessageListModelTest.moc"
