#pragma once

#include "services/GroupService.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

class GroupListModel;
class StatusRefreshManager;
enum class AppLifecycleState;

// What the home screen does, without pixels: it starts the device-status refresh
// worker when it opens and ends its own use of it when it closes, sends a
// group-changed trigger on every group notification, switches the current group, and
// runs the return-to-foreground sequence.
class HomeScreenState : public QObject
{
    Q_OBJECT
public:
    static constexpr int resumeRefreshDelayMs = 2000;

    explicit HomeScreenState(GroupListModel *groups, QObject *parent = nullptr);
    ~HomeScreenState() override;

    // The steps after the first frame: group listener, refresh worker, app-start trigger.
    void start();
    bool isStarted() const { return m_started; }

    // A tap on a group row: makes another group current; the selected one changes nothing.
    void selectGroup(const GroupRecord &group);

    void didChangeAppLifecycleState(AppLifecycleState state);
    QCoro::Task<> handleAppResumed();
    void forceRefreshAllStates();
    void onUserInteraction();

    GroupListModel *groups() const { return m_groups.data(); }

Q_SIGNALS:
    // Any change of the group notifier; the view rebuilds its list.
    void groupsChanged();

private:
    void onGroupChanged();

    QPointer<GroupListModel> m_groups;
    StatusRefreshManager *m_statusRefreshManager = nullptr;
    QMetaObject::Connection m_groupListener;
    QMetaObject::Connection m_lifecycleSubscription;
    bool m_started = false;
};
