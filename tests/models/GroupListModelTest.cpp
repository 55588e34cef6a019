/*
 * Checks GroupListModel::deviceCount against a list fixed by the test, through a subclass whose
 * remaining overrides are inert. The cases cover ids stored as number or text, a devices value of
 * the wrong type, and a list that is not loaded yet.
 */
#include "models/GroupListModel.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QTest>

namespace {

class ListedGroups : public GroupListModel
{
public:
    std::optional<QList<GroupRecord>> list;

    std::optional<QList<GroupRecord>> groups() const override { return list; }
    QString currentGroupId() const override { return {}; }
    void setCurrentGroup(const GroupRecord &) override {}
    void refreshCurrentGroup() override {}
    QCoro::Task<bool> createGroup(QString, QString) override { co_return true; }
    std::optional<QString> errorMessage() const override { return std::nullopt; }
};

// Both parameters are QJsonValue so that a test can store a numeric id or a devices value that is
// no array.
GroupRecord group(const QJsonValue &id, const QJsonValue &devices)
{
    return GroupRecord{{QStringLiteral("id"), id}, {QStringLiteral("devices"), devices}};
}

} // namespace

class GroupListModelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deviceCount_data()
    {
        QTest::addColumn<QString>("groupId");
        QTest::addColumn<int>("expected"); // -1: none

        QTest::newRow("numeric id found by its text") << QStringLiteral("7") << 2;
        QTest::newRow("text id") << QStringLiteral("g-1") << 0;
        // The group exists but its devices value is the text "two", so the count is 0; none is
        // kept for ids that match no group.
        QTest::newRow("devices not a list") << QStringLiteral("9") << 0;
        QTest::newRow("not in the list") << QStringLiteral("8") << -1;
        QTest::newRow("empty id") << QString() << -1;
    }

    void deviceCount()
    {
        QFETCH(QString, groupId);
        QFETCH(int, expected);
        ListedGroups model;
        model.list = QList<GroupRecord>{group(7, QJsonArray{QJsonObject{}, QJsonObject{}}),
                                        group(QStringLiteral("g-1"), QJsonArray{}),
                                        group(9, QStringLiteral("two"))};
        // -1 can stand for none because a number of devices is never negative.
        const std::optional<int> count = model.deviceCount(groupId);
        QCOMPARE(count.value_or(-1), expected);
    }

    void deviceCountBeforeTheFirstLoad()
    {
        ListedGroups model;
        QVERIFY(!model.deviceCount(QStringLiteral("7")));
    }
};

VELMORA_TEST(GroupListModelTest)
#include "GroupListModelTest.moc"
