#pragma once

#include "models/GroupManagementScreenState.h"

#include <QWidget>

class AppBar;
class BottomSheet;
class ModalDialog;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

// The group management screen, pushed from the selected group's settings mark: the
// group card (name, description, creation date, rename) and the members with their
// options (rename this device, remove a device). The refresh button and F5 reload.
class GroupManagementScreen : public QWidget
{
    Q_OBJECT
public:
    explicit GroupManagementScreen(GroupRecord group, QWidget *parent = nullptr);
    GroupManagementScreen(GroupManagementScreenState *state, QWidget *parent = nullptr);

    GroupManagementScreenState *state() const { return m_state; }
    AppBar *appBar() const { return m_appBar; }
    QToolButton *refreshButton() const { return m_refresh; }
    QWidget *content() const { return m_content; }

    ModalDialog *showRenameGroupDialog();
    ModalDialog *showRenameDeviceDialog();
    BottomSheet *showMemberOptions(const GroupMemberEntry &member);
    ModalDialog *showRemoveDeviceDialog(const GroupMemberEntry &member);

private:
    void build();
    void rebuild();
    QWidget *buildGroupCard();
    QWidget *buildMembersSection();
    QWidget *buildMemberCard(const GroupMemberEntry &member, int index);

    GroupManagementScreenState *m_state = nullptr;
    AppBar *m_appBar = nullptr;
    QToolButton *m_refresh = nullptr;
    QStackedLayout *m_body = nullptr;
    QWidget *m_spinnerPage = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    bool m_fadedIn = false;
};
