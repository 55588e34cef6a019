#pragma once

#include "models/ScreenNotice.h"
#include "services/GroupService.h"

#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AuthProvider;
class GroupProvider;

// What the group management screen needs of the group notifier.
struct GroupManagementBackend
{
    std::function<QCoro::Task<std::optional<GroupRecord>>(QString groupId)> getGroupDetails;
    std::function<QCoro::Task<std::optional<QList<GroupMemberEntry>>>(QString groupId)> getGroupMembers;
    std::function<QCoro::Task<bool>(QString groupId, QString newName)> renameGroup;
    std::function<QCoro::Task<bool>(QString newName)> renameDevice;
    std::function<QCoro::Task<bool>(QString groupId, QString targetDeviceId)> removeDevice;
    std::function<std::optional<QString>()> errorMessage;
    // After a successful rename of this device: the places that show its name follow;
    // optional.
    std::function<void(QString newName)> deviceRenamed;

    static GroupManagementBackend sharedState();
    // auth, when given, learns of this device's new name.
    static GroupManagementBackend forNotifier(GroupProvider *provider, AuthProvider *auth = nullptr);
};

// What the group management screen does, without pixels: its own copy of the group,
// the loaded details and members, renaming the group and this device, removing a
// device, and the notices of each outcome.
//
// A waiting dialog is opened through the progress opener, which answers the closer of
// exactly that dialog; each operation closes its own dialog when its request ends,
// however early, and never anything else.
class GroupManagementScreenState : public QObject
{
    Q_OBJECT
public:
    using ProgressOpener = std::function<std::function<void()>(const QString &text)>;

    explicit GroupManagementScreenState(GroupRecord group,
                                        GroupManagementBackend backend = GroupManagementBackend::sharedState(),
                                        QObject *parent = nullptr);

    void setProgressOpener(ProgressOpener opener) { m_openProgress = std::move(opener); }

    const GroupRecord &currentGroupData() const { return m_currentGroupData; }
    QString groupId() const;
    bool isLoading() const { return m_isLoading; }
    const std::optional<GroupRecord> &groupDetails() const { return m_groupDetails; }
    const std::optional<QList<GroupMemberEntry>> &members() const { return m_members; }

    // What the screen shows.
    QString title() const;
    QString cardName() const;
    QString cardDescription() const;
    QString createdOnText() const;
    static QString memberName(const GroupMemberEntry &member);
    static QString memberDetails(const GroupMemberEntry &member);
    static QString joinedText(const GroupMemberEntry &member);
    static bool isMe(const GroupMemberEntry &member);
    static bool isOnline(const GroupMemberEntry &member);
    // The member's server device id: "deviceId", else "id".
    static QString memberDeviceId(const GroupMemberEntry &member);
    // By the lower-cased "type": mobile, desktop, tablet, web; a phone otherwise.
    static QString deviceEmoji(const QString &type);
    // Milliseconds until member number index has finished entering.
    static int memberEntranceMs(int index) { return 200 + 50 * index; }

    QCoro::Task<> loadGroupDetails();

    // The rename dialogs' OK: the trimmed name, or none (with its notice) when the
    // dialog stays open.
    std::optional<QString> checkGroupName(const QString &fieldText);
    std::optional<QString> checkDeviceName(const QString &fieldText);
    QCoro::Task<> renameGroup(QString newName);
    QCoro::Task<> renameDevice(QString newName);
    QCoro::Task<> performRemoveDevice(GroupMemberEntry member);

Q_SIGNALS:
    // Loading began or ended, or the data changed.
    void changed();
    void notice(const ScreenNotice &notice);
    // This device left the group shown (it removed itself): there is nothing left to show.
    void closeRequested();

private:
    void setLoading(bool loading);
    std::function<void()> openProgress(const QString &text) const;

    GroupManagementBackend m_backend;
    ProgressOpener m_openProgress;
    GroupRecord m_currentGroupData;
    bool m_isLoading = true;
    std::optional<GroupRecord> m_groupDetails;
    std::optional<QList<GroupMemberEntry>> m_members;
};
