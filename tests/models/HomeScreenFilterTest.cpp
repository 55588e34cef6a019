#include "models/GroupListModel.h"
#include "models/HomeScreenState.h"
#include "support/TestRegistry.h"
#include "utils/IdText.h"

#include <QSignalSpy>
#include <QTest>

namespace {

class FilterGroups : public GroupListModel
{
public:
    QString current = QStringLiteral("1");
    std::optional<QList<GroupRecord>> groups() const override { return QList<GroupRecord>{}; }
    QString currentGroupId() const override { return current; }
    void setCurrentGroup(const GroupRecord &group) override { current = idText(group.value("id")); }
    void refreshCurrentGroup() override {}
    QCoro::Task<bool> createGroup(QString, QString) override { co_return true; }
    std::optional<QString> errorMessage() const override { return std::nullopt; }
};

} // namespace

// The home screen keeps the chat screen's filter: stored and the panel hidden on a change,
// hidden on close, and cleared when another group becomes current, not by the presence
// notifications that rebuild the group list every few seconds.
class HomeScreenFilterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void filterBelongsToTheCurrentGroup()
    {
        FilterGroups groups;
        HomeScreenState state(&groups);
        state.setLoginCheck([]() { return false; });
        state.start();
        QSignalSpy changes(&state, &HomeScreenState::filterStateChanged);

        state.toggleFilterPanel();
        QVERIFY(state.showFilterPanel());
        state.updateFilterParams(QJsonObject{{"type", 2}, {"searchKeyword", "猫"}});
        QVERIFY(!state.showFilterPanel());
        QCOMPARE(state.filterParams().value_or(QJsonObject()).value("type").toInt(), 2);
        state.toggleFilterPanel();
        state.closeFilterPanel();
        QVERIFY(!state.showFilterPanel());
        QCOMPARE(changes.size(), 4);

        // A presence update of the same group keeps the filter.
        Q_EMIT groups.changed();
        QCoreApplication::processEvents();
        QVERIFY(state.filterParams());

        groups.current = QStringLiteral("2");
        Q_EMIT groups.changed();
        QCoreApplication::processEvents();
        QVERIFY(!state.filterParams());
        QVERIFY(!state.showFilterPanel());

        state.updateFilterParams(QJsonObject());
        QVERIFY(!state.filterParams()); // an empty map clears it
    }
};

VELMORA_TEST(HomeScreenFilterTest)
#include "HomeScreenFilterTest.moc"
