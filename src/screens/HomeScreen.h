#pragma once

#include "services/GroupService.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class AuthProvider;
class ConnectionStatusWidget;
class ElidedLabel;
class GroupListModel;
class GroupListView;
class GroupSidebarModel;
class HomeScreenState;
class Navigator;
class QScrollArea;
class QVBoxLayout;
class QToolButton;

// The main screen of a logged-in device: a 280-pixel sidebar (title, connection
// indicator and device name; the groups with buttons to create and join one;
// settings and logout at the bottom) and the conversation pane filling the rest.
class HomeScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int sidebarWidth = 280;
    // One frame: group notifications closer together than this give one rebuild.
    static constexpr int rebuildIntervalMs = 16;

    // The login notifier and the groups come from the shared state when not given (the
    // screen then owns its group model). The shell's own navigator is held, not shown.
    explicit HomeScreen(Navigator *shellNavigator = nullptr, AuthProvider *auth = nullptr,
                        GroupListModel *groups = nullptr, QWidget *parent = nullptr);
    ~HomeScreen() override;

    HomeScreenState *state() const { return m_state; }
    // The groups' rows.
    GroupListView *groupListView() const { return m_groupView; }
    // What shows instead of rows: "no groups yet", or the load's failure with a retry.
    QWidget *groupList() const { return m_groupList; }
    QScrollArea *groupScrollArea() const { return m_groupScroll; }
    ConnectionStatusWidget *connectionIndicator() const { return m_indicator; }

    void showCreateGroupDialog();
    void openSettings();
    void openJoinGroup();
    void openGroupManagement(const GroupRecord &group);

    // True while the shell's navigator shows a routed screen ("scan", a device group).
    bool showsRoutedScreen() const;

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QWidget *buildSidebar();
    QWidget *buildHeader();
    QWidget *buildGroupSection();
    QWidget *buildFooter();
    enum class ListMode { None, Empty, LoadFailed, Rows };

    // Group notifications can come thousands of times a second (presence floods): the
    // list is rebuilt at most once per frame.
    void scheduleGroupListRebuild();
    void rebuildGroupList();
    void chooseGroupRow(int row);
    void chainTabOrder(const QList<QWidget *> &listStops);
    void showListPlaceholder(ListMode mode, const QString &failure);
    void clearGroupList();
    void openGroupManagementById(const QString &groupId);
    void fitGroupList();
    int panelInset() const;
    void updateDeviceName();
    void updateShellNavigator();

    QPointer<AuthProvider> m_auth;
    QPointer<GroupListModel> m_groups;
    QPointer<Navigator> m_shellNavigator;
    HomeScreenState *m_state = nullptr;
    ConnectionStatusWidget *m_indicator = nullptr;
    ElidedLabel *m_deviceName = nullptr;
    QScrollArea *m_groupScroll = nullptr;
    QWidget *m_groupPanel = nullptr;
    QWidget *m_groupList = nullptr;
    QVBoxLayout *m_groupLayout = nullptr;
    QWidget *m_lastHeadingControl = nullptr;
    QWidget *m_firstFooterControl = nullptr;
    bool m_firstShow = true;
    bool m_refitPending = false;
    bool m_rebuildPending = false;
    ListMode m_listMode = ListMode::None;
    QString m_listFailure;
    // The list the rows show, for a chosen row whose group the notifier no longer holds.
    QList<GroupRecord> m_shownGroups;
    GroupSidebarModel *m_rowModel = nullptr;
    GroupListView *m_groupView = nullptr;
};
