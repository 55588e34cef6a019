#pragma once

#include "services/GroupService.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The groups as the home screen sees them: the list, the current group, and the
// operations its sidebar starts. The application's model follows the group notifier of
// the shared state (forSharedState()); tests give their own.
class GroupProvider;

class GroupListModel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // None until the first successful load.
    virtual std::optional<QList<GroupRecord>> groups() const = 0;
    // The current group's id in its text form; empty without a current group.
    virtual QString currentGroupId() const = 0;
    // The current group's record; the default finds it in groups() by its id.
    virtual std::optional<GroupRecord> currentGroup() const;
    virtual void setCurrentGroup(const GroupRecord &group) = 0;
    virtual void refreshCurrentGroup() = 0;
    // True when the server created the group; false leaves the reason in errorMessage().
    virtual QCoro::Task<bool> createGroup(QString name, QString description) = 0;
    virtual std::optional<QString> errorMessage() const = 0;
    // Loads the groups again; a load chooses a current group when there are groups.
    virtual QCoro::Task<> loadGroups() { co_return; }
    // Why the group list could not be loaded; none when it could (or has not been tried).
    virtual std::optional<QString> loadError() const { return std::nullopt; }

    // How many devices the loaded list gives the group with this id; none when the list
    // is not loaded or does not hold the group.
    std::optional<int> deviceCount(const QString &groupId) const;

    // A model over the shared group notifier, owned by the caller.
    static GroupListModel *forSharedState(QObject *parent);
    // The same over a given notifier.
    static GroupListModel *forProvider(GroupProvider *provider, QObject *parent);

Q_SIGNALS:
    // Any change of the groups: loads, selections, creations, presence updates.
    void changed();
    // Another device removed this one from the group named; the list no longer holds it.
    void removedFromGroup(const QString &name);
};
