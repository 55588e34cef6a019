#include "support/TestKinds.h"
#include "support/TestRegistry.h"
#include "models/RecordIdTable.h"

#include <QHash>
#include <QTest>

namespace {

// Ids from a small pool, so they repeat and collide in the table; some records have a
// number id (the same text form as the text id), some none.
ChatMessageRecord recordWith(quint32 pick)
{
    if (pick % 17 == 0)
        return ChatMessageRecord{{"text", "no id"}};
    const int id = int(pick % 60);
    if (pick % 5 == 0)
        return ChatMessageRecord{{"id", id}};
    return ChatMessageRecord{{"id", QString::number(id)}};
}

// The positions a search of the list gives, for every id at once: the first or the last
// record with the id. Records without an id are never found.
QHash<QString, int> searched(const ChatMessageList &records, RecordIdTable::Holder holder)
{
    QHash<QString, int> found;
    for (int position = 0; position < records.size(); ++position) {
        const QString id = records.at(position).idText();
        if (id.isEmpty())
            continue;
        if (holder == RecordIdTable::Holder::last || !found.contains(id))
            found.insert(id, position);
    }
    return found;
}

} // namespace

class RecordIdTableTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answersAsASearchWould_data()
    {
        QTest::addColumn<bool>("lastHolder");
        QTest::newRow("first holder") << false;
        QTest::newRow("last holder") << true;
    }

    // Appends (through the table's growth), inserts, removals, id changes and rebuilds
    // in any mix: after every step each id answers the position a search would, and an
    // id no record holds answers none.
    void answersAsASearchWould()
    {
        QFETCH(bool, lastHolder);
        const RecordIdTable::Holder holder = lastHolder ? RecordIdTable::Holder::last : RecordIdTable::Holder::first;
        RecordIdTable table(holder);
        ChatMessageList records;
        quint32 seed = 11;
        const auto next = [&seed](quint32 below) {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 8) % below;
        };
        for (int step = 0; step < 4000; ++step) {
            const int size = int(records.size());
            switch (next(step < 200 ? 2 : 6)) {
            case 0:
                records.append(recordWith(next(1000)));
                table.add(records, size);
                break;
            case 1: {
                const int at = int(next(quint32(size + 1)));
                records.insert(at, recordWith(next(1000)));
                table.shiftFrom(at, 1);
                table.add(records, at);
                break;
            }
            case 2:
            case 3:
                if (size > 0) {
                    const int at = int(next(quint32(size)));
                    table.remove(records, at, records.at(at).idText());
                    records.removeAt(at);
                    table.shiftFrom(at + 1, -1);
                }
                break;
            case 4:
                if (size > 0) {
                    const int at = int(next(quint32(size)));
                    table.remove(records, at, records.at(at).idText());
                    records[at] = recordWith(next(1000));
                    table.add(records, at);
                }
                break;
            default:
                if (next(50) == 0)
                    table.rebuild(records);
                break;
            }
            const QHash<QString, int> positions = searched(records, holder);
            for (int probe = 0; probe < 62; ++probe) {
                const QString id = QString::number(probe);
                const int expected = positions.value(id, -1);
                if (table.find(records, id) != expected)
                    QFAIL(qPrintable(QStringLiteral("step %1: %2 answers %3, not %4")
                                         .arg(step).arg(id).arg(table.find(records, id)).arg(expected)));
            }
            QCOMPARE(table.find(records, QString()), -1);
        }
        QVERIFY(records.size() > 100);
    }

    // A table stands in for one of the other holder only while no two of its records
    // share an id; a shared id, even one whose holder went since, keeps it from that.
    void passesForTheOtherHolderOnlyWithUniqueIds()
    {
        ChatMessageList records;
        for (int i = 0; i < 300; ++i)
            records.append(i % 7 == 0 ? ChatMessageRecord{{"text", "no id"}} : ChatMessageRecord{{"id", QString::number(i)}});
        RecordIdTable last(RecordIdTable::Holder::last);
        last.rebuild(records);
        std::optional<RecordIdTable> first = last.withHolder(RecordIdTable::Holder::first);
        QVERIFY(first);
        records.append(ChatMessageRecord{{"id", QStringLiteral("new")}});
        first->add(records, int(records.size()) - 1);
        const QHash<QString, int> positions = searched(records, RecordIdTable::Holder::first);
        for (int probe = 0; probe < 300; ++probe)
            QCOMPARE(first->find(records, QString::number(probe)), positions.value(QString::number(probe), -1));
        QCOMPARE(first->find(records, QStringLiteral("new")), int(records.size()) - 1);

        // A second record with id "1": the holders differ, and stay apart once it goes.
        records.append(ChatMessageRecord{{"id", QStringLiteral("1")}});
        last.add(records, int(records.size()) - 1);
        QVERIFY(!last.withHolder(RecordIdTable::Holder::first));
        last.remove(records, int(records.size()) - 1, QStringLiteral("1"));
        records.removeLast();
        QVERIFY(!last.withHolder(RecordIdTable::Holder::first));
        last.rebuild(records);
        QVERIFY(last.withHolder(RecordIdTable::Holder::first));
        records.append(ChatMessageRecord{{"id", QStringLiteral("2")}});
        last.rebuild(records);
        QVERIFY(!last.withHolder(RecordIdTable::Holder::first));
    }
};

VELMORA_SLOW_TEST(RecordIdTableTest)
#include "RecordIdTableTest.moc"
