#pragma once

#include "screens/ChatScreen.h"
#include "models/ChatScreenState.h"
#include "models/MessagesTabState.h"
#include "services/GroupService.h"

#include <QJsonArray>
#include <QPointer>
#include <QString>
#include <QWidget>

class GroupListModel;
class QStackedLayout;

// The home screen's conversation pane: the current group's chat screen, or a
// placeholder asking the user to pick a group. The chat screen is keyed "chat_" + the
// group id: another current group closes the open screen and opens a fresh one, while
// a change that keeps the group only hands the open screen a new ConversationRecord.
// Behind it runs the summary refresh of MessagesTabState; the content fades in once.
class MessagesTab : public QWidget
{
    Q_OBJECT
public:
    // groups: the shared group notifier's model when not given (the pane then owns it).
    explicit MessagesTab(GroupListModel *groups = nullptr, QWidget *parent = nullptr);
    // The same with the summary refresh's backend given (tests).
    MessagesTab(GroupListModel *groups, MessagesTabState::Backend backend, QWidget *parent = nullptr);
    ~MessagesTab() override;

    ChatScreen *chatScreen() const { return m_chatScreen; }
    // "chat_" + the group id of the open chat screen; empty while the placeholder shows.
    QString chatKey() const { return m_chatKey; }
    QWidget *placeholder() const { return m_placeholder; }
    MessagesTabState *state() const { return m_state; }

    // The home screen's filter state, handed to the open chat screen and to the next one.
    void setFilterState(std::optional<MessageFilterParams> params, bool showPanel);

Q_SIGNALS:
    void filterChanged(const MessageFilterParams &params);
    void filterPanelCloseRequested();
    void filterPanelToggleRequested();

private:
    // What the conversation record says of a group's devices, kept with the list it was
    // read from: a presence event repeats the list far more often than it changes it,
    // and a group may hold a hundred thousand devices.
    struct DevicesSummary
    {
        QJsonArray devices;
        QString avatar;
        bool online = false;
    };
    static DevicesSummary summarize(const QJsonArray &devices);
    static ConversationRecord conversationFor(const GroupRecord &group, std::optional<DevicesSummary> &known);

    void resizeEvent(QResizeEvent *event) override;
    void applyFilterState();
    void rebuild();
    QWidget *buildPlaceholder();

    QPointer<GroupListModel> m_groups;
    MessagesTabState *m_state = nullptr;
    // The fade-in's veil over the content while it runs.
    QPointer<QWidget> m_fade;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_placeholder = nullptr;
    QPointer<ChatScreen> m_chatScreen;
    QString m_chatKey;
    std::optional<MessageFilterParams> m_filterParams;
    bool m_showFilterPanel = false;
    std::optional<DevicesSummary> m_devicesSummary;
};
