/*
 * Serves the home screen's view of the groups by forwarding to the group notifier and turning its
 * news into the model's own signals. The adapter holds the notifier through a guarded pointer, so
 * without one, or after it has been deleted, reads answer none or empty, commands do nothing and a
 * creation answers false. The base class's look-ups by id work on what groups() and
 * currentGroupId() return, and so need no notifier of their own.
 */
#include "models/GroupListModel.h"

#include "models/AppRoot.h"
#include "providers/GroupProvider.h"
#include "utils/IdText.h"

#include <QJsonArray>
#include <QPointer>

namespace {

// The group notifier of the shared state, as the home screen reads it.
class SharedGroupListModel : public GroupListModel
{
public:
    SharedGroupListModel(GroupProvider *provider, QObject *parent) : GroupListModel(parent), m_provider(provider)
    {
        if (m_provider) {
            m_listener = m_provider->addListener(this, [this]() { Q_EMIT changed(); });
            connect(m_provider, &GroupProvider::removedFromGroup, this,
                    [this](const QString &, const QString &name) { Q_EMIT removedFromGroup(name); });
        }
    }
    // The listener is dropped by its connection handle alone, so the notifier need not be alive
    // any more.
    ~SharedGroupListModel() override { GroupProvider::removeListener(m_listener); }

    std::optional<QList<GroupRecord>> groups() const override
    {
        return m_provider ? m_provider->groups() : std::nullopt;
    }
    QString currentGroupId() const override { return m_provider ? m_provider->currentGroupId() : QString(); }
    std::optional<GroupRecord> currentGroup() const override
    {
        return m_provider ? m_provider->currentGroup() : std::nullopt;
    }
    void setCurrentGroup(const GroupRecord &group) override
    {
        if (m_provider)
            m_provider->setCurrentGroup(group);
    }
    void refreshCurrentGroup() override
    {
        if (m_provider)
            m_provider->refreshCurrentGroup();
    }
    QCoro::Task<bool> createGroup(QString name, QString description) override
    {
        // Only this local guard is used from here on, so the request does not depend on the model
        // outliving the wait.
        QPointer<GroupProvider> provider = m_provider;
        if (!provider)
            co_return false;
        QCoro::Task<bool> creating = provider->createGroup(name, description);
        co_return co_await creating;
    }
    std::optional<QString> errorMessage() const override
    {
        return m_provider ? m_provider->errorMessage() : std::nullopt;
    }
    std::optional<QString> loadError() const override { return m_provider ? m_provider->loadError() : std::nullopt; }
    QCoro::Task<> loadGroups() override
    {
        QPointer<GroupProvider> provider = m_provider;
        if (!provider)
            co_return;
        QCoro::Task<> loading = provider->loadGroups();
        co_await loading;
    }

private:
    QPointer<GroupProvider> m_provider;
    QMetaObject::Connection m_listener;
};

} // namespace

std::optional<GroupRecord> GroupListModel::currentGroup() const
{
    const QString id = currentGroupId();
    if (id.isEmpty())
        return std::nullopt;
    // A list not loaded yet counts as empty and gives none, like an id that no record has.
    for (const GroupRecord &group : groups().value_or(QList<GroupRecord>())) {
        if (idText(group.value(QStringLiteral("id"))) == id)
            return group;
    }
    return std::nullopt;
}

GroupListModel *GroupListModel::forSharedState(QObject *parent)
{
    AppRoot *root = AppRoot::instance();
    return forProvider(root ? root->find<GroupProvider>() : nullptr, parent);
}

GroupListModel *GroupListModel::forProvider(GroupProvider *provider, QObject *parent)
{
    return new SharedGroupListModel(provider, parent);
}

std::optional<int> GroupListModel::deviceCount(const QString &groupId) const
{
    const std::optional<QList<GroupRecord>> all = groups();
    if (groupId.isEmpty() || !all)
        return std::nullopt;
    for (const GroupRecord &group : *all) {
        // A record without a device array counts as 0, because toArray() of anything else is
        // empty; none is left for an unloaded list, an empty id or an unknown one.
        if (idText(group.value(QStringLiteral("id"))) == groupId)
            return int(group.value(QStringLiteral("devices")).toArray().size());
    }
    return std::nullopt;
}
