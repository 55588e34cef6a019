#pragma once

#include "models/MessageFilter.h"
#include "services/ChatService.h"
#include "services/GroupService.h"
#include "services/SharedContent.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class GroupListModel;
class SystemShareService;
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
    static constexpr int groupReloadDelayMs = 2000;
    static constexpr int noticeMs = 2000;

    explicit HomeScreenState(GroupListModel *groups, QObject *parent = nullptr);
    ~HomeScreenState() override;

    // Whether the device is logged in; by default whether a token is stored.
    void setLoginCheck(std::function<bool()> isLoggedIn) { m_isLoggedIn = std::move(isLoggedIn); }
    // The share receiver to install; by default the one the program's root offers.
    void setShareService(SystemShareService *service) { m_shareService = service; }

    // The steps after the first frame: group listener, refresh worker, app-start
    // trigger, share receiver.
    void start();
    bool isStarted() const { return m_started; }

    // A tap on a group row: makes another group current; the selected one changes nothing.
    void selectGroup(const GroupRecord &group);

    void didChangeAppLifecycleState(AppLifecycleState state);
    QCoro::Task<> handleAppResumed();
    void forceRefreshAllStates();
    void onUserInteraction();

    GroupListModel *groups() const { return m_groups.data(); }

    // The message filter the chat screen hands over, and whether its panel shows. Both are
    // cleared when another group becomes current (not at every presence notification).
    const std::optional<MessageFilterParams> &filterParams() const { return m_filterParams; }
    bool showFilterPanel() const { return m_showFilterPanel; }
    // Stores the filter (an empty map or none clears it) and hides the panel.
    void updateFilterParams(std::optional<MessageFilterParams> params);
    void closeFilterPanel();
    void toggleFilterPanel();

    // Content shared into the running program: sent at once to the current group.
    // Its copies under shared_files/ are removed once the share has been dealt with.
    QCoro::Task<> handleSharedContent(SharedContent content);
    // The file type word of a path's extension: image, video, audio, document or file.
    static QString getFileTypeFromPath(const QString &path);

Q_SIGNALS:
    // Any change of the group notifier; the view rebuilds its list.
    void groupsChanged();
    // A short plain notice for the screen to show.
    void messageRequested(const QString &text, int durationMs);
    void filterStateChanged();

private:
    void onGroupChanged();
    void setupSystemShareListener();
    QCoro::Task<> sendSharedContent(SharedContent content, GroupRecord group);
    static QCoro::Task<> recordSentText(QString groupId, QString text, MessageSendResponse reply);
    static QCoro::Task<> recordSentFile(QString groupId, OutgoingFile file, MessageSendResponse reply);
    // Sends one file of a share; a refusal's text starts with the file's name, so that
    // the user learns which file the server would not take, and why.
    static QCoro::Task<MessageSendResponse> sendSharedFile(ChatService chat, OutgoingFile file, QString groupId);
    void showMessage(const QString &text);

    QPointer<GroupListModel> m_groups;
    QMetaObject::Connection m_groupListener;
    QMetaObject::Connection m_lifecycleSubscription;
    bool m_started = false;
    std::function<bool()> m_isLoggedIn;
    SystemShareService *m_shareService = nullptr;
    bool m_shareListenerSet = false;
    ChatService m_chatService;
    std::optional<MessageFilterParams> m_filterParams;
    bool m_showFilterPanel = false;
    QString m_filterGroupId;
};
