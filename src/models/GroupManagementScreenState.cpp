/*
 * Runs the group management screen's requests through a set of backend functions and reports their
 * outcomes as signals, while the text helpers read the records with a fallback for missing fields.
 * Every request is a coroutine that copies the backend and holds a guarded pointer to this object,
 * because the screen may be closed while the server answers; after a wait the pointer is tested
 * before members are touched. Results are stored first and announced with changed() afterwards, so
 * that a listener reading the getters finds the new state. A removal of another device ends in a
 * fresh load, a removal of this one in a request to close.
 */
#include "models/GroupManagementScreenState.h"

#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "providers/AuthProvider.h"
#include "providers/GroupProvider.h"
#include "utils/AppError.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/TimeUtils.h"
#include "utils/WhileAlive.h"

#include <QPointer>

namespace {

// A missing key, a null, a number and an object all read as empty text, so callers have one
// condition to test before they fall back.
QString textOf(const QJsonObject &record, const QString &key)
{
    const QJsonValue value = record.value(key);
    return value.isString() ? value.toString() : QString();
}

void uiLog(const QString &line)
{
    Log::print(QStringLiteral("🔥 UI: ") + line);
}

} // namespace

GroupManagementBackend GroupManagementBackend::sharedState()
{
    AppRoot *root = AppRoot::instance();
    return forNotifier(root ? root->find<GroupProvider>() : nullptr, root ? root->find<AuthProvider>() : nullptr);
}

GroupManagementBackend GroupManagementBackend::forNotifier(GroupProvider *notifier, AuthProvider *authNotifier)
{
    QPointer<GroupProvider> provider(notifier);
    GroupManagementBackend backend;
    backend.getGroupDetails = whileAlive(provider, &GroupProvider::getGroupDetails, std::nullopt);
    backend.getGroupMembers = whileAlive(provider, &GroupProvider::getGroupMembers, std::nullopt);
    backend.renameGroup = whileAlive(provider, &GroupProvider::renameGroup, false);
    backend.renameDevice = whileAlive(provider, &GroupProvider::renameDevice, false);
    backend.removeDevice = whileAlive(provider, &GroupProvider::removeDevice, false);
    backend.errorMessage = [provider]() -> std::optional<QString> {
        return provider ? provider->errorMessage() : std::nullopt;
    };
    // Without a login notifier deviceRenamed stays an empty function, which is why renameDevice()
    // tests it before the call.
    if (authNotifier) {
        // The header and the settings show the login notifier's description of this device.
        QPointer<AuthProvider> auth(authNotifier);
        backend.deviceRenamed = [auth](QString newName) {
            if (auth)
                auth->adoptDeviceName(newName);
        };
    }
    return backend;
}

GroupManagementScreenState::GroupManagementScreenState(GroupRecord group, GroupManagementBackend backend,
                                                       QObject *parent)
    : QObject(parent), m_backend(std::move(backend)), m_currentGroupData(std::move(group))
{
}

QString GroupManagementScreenState::groupId() const
{
    return idText(m_currentGroupData.value(QStringLiteral("id")));
}

// Emits changed() even when the flag keeps its value. loadGroupDetails() relies on that: it stores
// its results first, and this one signal then announces both the data and the end of loading.
void GroupManagementScreenState::setLoading(bool loading)
{
    m_isLoading = loading;
    Q_EMIT changed();
}

// Callers always get something they can call: without an opener, or when the opener answers an
// empty function, the closer does nothing.
std::function<void()> GroupManagementScreenState::openProgress(const QString &text) const
{
    if (!m_openProgress)
        return [] {};
    std::function<void()> close = m_openProgress(text);
    return close ? close : [] {};
}

QString GroupManagementScreenState::title() const
{
    const QString name = textOf(m_currentGroupData, QStringLiteral("name"));
    return name.isEmpty() ? AppLocalizations::current().groupManagement() : name;
}

QString GroupManagementScreenState::cardName() const
{
    // The loaded details win over the screen's own copy. Details with an empty name and a copy
    // named "Home" give "Home"; with both empty the placeholder is shown.
    QString name = m_groupDetails ? textOf(*m_groupDetails, QStringLiteral("name")) : QString();
    if (name.isEmpty())
        name = textOf(m_currentGroupData, QStringLiteral("name"));
    return name.isEmpty() ? AppLocalizations::current().unnamedGroup() : name;
}

// Name and description are taken from one record, not mixed: details that have a description but
// no name are passed over as a whole, just as cardName() passes over them.
QString GroupManagementScreenState::cardDescription() const
{
    // The description of the record the name came from.
    const bool fromDetails = m_groupDetails && !textOf(*m_groupDetails, QStringLiteral("name")).isEmpty();
    return textOf(fromDetails ? *m_groupDetails : m_currentGroupData, QStringLiteral("description"));
}

QString GroupManagementScreenState::createdOnText() const
{
    const QJsonValue createdAt = m_currentGroupData.value(QStringLiteral("createdAt"));
    // Only a missing or null date is settled here; any other value goes to the formatter, with its
    // own word for an unknown time.
    if (createdAt.isUndefined() || createdAt.isNull())
        return AppLocalizations::current().unknownDate();
    return TimeUtils::formatDateTime(createdAt, AppLocalizations::current().unknown());
}

QString GroupManagementScreenState::memberName(const GroupMemberEntry &member)
{
    const QString name = textOf(member, QStringLiteral("name"));
    return name.isEmpty() ? AppLocalizations::current().unknownDevice() : name;
}

QString GroupManagementScreenState::memberDetails(const GroupMemberEntry &member)
{
    // Whichever of the two is known; nothing at all leaves the line empty.
    QStringList parts;
    // Platform comes before model, and empty parts are left out before joining: "linux" and "X1"
    // give "linux X1", the model alone gives "X1" without a leading space.
    for (const QString &key : {QStringLiteral("platform"), QStringLiteral("model")}) {
        const QString part = textOf(member, key);
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.join(QLatin1Char(' '));
}

QString GroupManagementScreenState::joinedText(const GroupMemberEntry &member)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    return l10n.deviceConnected() + QLatin1Char(' ')
           + TimeUtils::formatDateTime(member.value(QStringLiteral("joinedAt")), l10n.unknown());
}

bool GroupManagementScreenState::isMe(const GroupMemberEntry &member)
{
    // Only a JSON true counts; the text "true" or the number 1 gives false. performRemoveDevice()
    // decides by this whether the screen closes.
    return member.value(QStringLiteral("isMe")).toBool(false) && member.value(QStringLiteral("isMe")).isBool();
}

bool GroupManagementScreenState::isOnline(const GroupMemberEntry &member)
{
    // The comparison is exact: a missing status or "Online" with a capital counts as offline.
    return member.value(QStringLiteral("status")).toString() == QLatin1String("online");
}

QString GroupManagementScreenState::memberDeviceId(const GroupMemberEntry &member)
{
    // This is the id performRemoveDevice() sends as its target, so the order of the two keys
    // decides which device the server is asked to remove.
    const QString deviceId = idText(member.value(QStringLiteral("deviceId")));
    return deviceId.isEmpty() ? idText(member.value(QStringLiteral("id"))) : deviceId;
}

QString GroupManagementScreenState::deviceEmoji(const QString &type)
{
    const QString kind = type.toLower();
    if (kind == QLatin1String("desktop"))
        return QStringLiteral("💻");
    if (kind == QLatin1String("tablet"))
        return QStringLiteral("📟");
    if (kind == QLatin1String("web"))
        return QStringLiteral("🌐");
    // "mobile" has no branch of its own: it shares the phone with empty and unknown types.
    return QStringLiteral("📱");
}

// Fetches the details and then the members, and stores the pair only when both have been answered.
// A throw from either leaves the earlier pair in place, whereas an answer of none replaces it.
QCoro::Task<> GroupManagementScreenState::loadGroupDetails()
{
    QPointer<GroupManagementScreenState> self(this);
    setLoading(true);
    // This copy lives in the coroutine's frame. The members request is started after a wait, when
    // this object may already be gone, so it must not go through m_backend.
    const GroupManagementBackend backend = m_backend;
    const QString id = groupId();
    try {
        auto detailsTask = backend.getGroupDetails(id);
        std::optional<GroupRecord> details = co_await detailsTask;
        auto membersTask = backend.getGroupMembers(id);
        std::optional<QList<GroupMemberEntry>> members = co_await membersTask;
        // Up to here only locals were used after the waits; from here members are written, so the
        // object has to be alive.
        if (!self)
            co_return;
        m_groupDetails = std::move(details);
        m_members = std::move(members);
        setLoading(false);
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        if (!self)
            co_return;
        // Loading ends before the notice goes out, so a listener of the notice already finds
        // isLoading() false.
        setLoading(false);
        Q_EMIT notice(ScreenNotice{AppLocalizations::current().loadGroupInfoFailed() + QStringLiteral(": ") + error});
    }
}

std::optional<QString> GroupManagementScreenState::checkGroupName(const QString &fieldText)
{
    // "  Home " becomes "Home", and a field of nothing but spaces counts as empty.
    const QString name = fieldText.trimmed();
    if (name.isEmpty()) {
        Q_EMIT notice(ScreenNotice{AppLocalizations::current().groupNameHint()});
        return std::nullopt;
    }
    return name;
}

std::optional<QString> GroupManagementScreenState::checkDeviceName(const QString &fieldText)
{
    const QString name = fieldText.trimmed();
    if (name.isEmpty()) {
        Q_EMIT notice(ScreenNotice{AppLocalizations::current().deviceName()});
        return std::nullopt;
    }
    return name;
}

QCoro::Task<> GroupManagementScreenState::renameGroup(QString newName)
{
    QPointer<GroupManagementScreenState> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    const GroupManagementBackend backend = m_backend;
    const QString id = groupId();
    uiLog(QStringLiteral("开始重命名群组: ") + newName);
    uiLog(QStringLiteral("准备显示进度对话框"));
    // This operation's own dialog: closed through this handle only, even when the
    // request is refused before the dialog has been drawn.
    const std::function<void()> closeProgress = openProgress(l10n.renamingGroup());
    uiLog(QStringLiteral("进度对话框已显示"));
    try {
        uiLog(QStringLiteral("调用 renameGroup"));
        auto task = backend.renameGroup(id, newName);
        const bool renamed = co_await task;
        uiLog(QStringLiteral("renameGroup 结果: ") + (renamed ? QStringLiteral("true") : QStringLiteral("false")));
        // The dialog is closed before the guard is tested: the closer belongs to this frame, not
        // to the object, so the dialog also goes when the screen went away during the request.
        closeProgress();
        uiLog(QStringLiteral("进度对话框已关闭"));
        if (!self)
            co_return;
        if (renamed) {
            // title() reads this copy, so the new name shows without another load. It is written
            // only after the server agreed, so a refusal leaves the old name standing.
            m_currentGroupData.insert(QStringLiteral("name"), newName);
            uiLog(QStringLiteral("本地群组名称已更新: ") + newName);
            Q_EMIT changed();
            uiLog(QStringLiteral("显示成功提示"));
            Q_EMIT notice(ScreenNotice{l10n.groupRenameSuccess(), ScreenNotice::Tone::success, 2000});
        } else {
            uiLog(QStringLiteral("显示失败提示"));
            Q_EMIT notice(ScreenNotice{l10n.groupRenameFailed(), ScreenNotice::Tone::error, 3000});
        }
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        closeProgress();
        uiLog(QStringLiteral("捕获异常: ") + error);
        if (self)
            Q_EMIT notice(
                ScreenNotice{l10n.renameFailed() + QStringLiteral(": ") + error, ScreenNotice::Tone::error, 3000});
    }
}

QCoro::Task<> GroupManagementScreenState::renameDevice(QString newName)
{
    QPointer<GroupManagementScreenState> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    const GroupManagementBackend backend = m_backend;
    const std::function<void()> closeProgress = openProgress(l10n.loading());
    try {
        auto task = backend.renameDevice(newName);
        const bool renamed = co_await task;
        closeProgress();
        if (!self)
            co_return;
        if (renamed) {
            // The other places are told before the success notice goes out, and not at all when
            // the rename was refused.
            if (backend.deviceRenamed)
                backend.deviceRenamed(newName);
            Q_EMIT notice(ScreenNotice{l10n.success(), ScreenNotice::Tone::success, 2000});
        } else
            Q_EMIT notice(ScreenNotice{l10n.error(), ScreenNotice::Tone::error, 3000});
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        closeProgress();
        if (self)
            Q_EMIT notice(ScreenNotice{l10n.error() + QStringLiteral(": ") + error, ScreenNotice::Tone::error, 3000});
    }
}

QCoro::Task<> GroupManagementScreenState::performRemoveDevice(GroupMemberEntry member)
{
    QPointer<GroupManagementScreenState> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    const GroupManagementBackend backend = m_backend;
    setLoading(true);
    try {
        // groupId() reads a member, so it is called here, before the first wait, while the object
        // surely exists.
        auto task = backend.removeDevice(groupId(), memberDeviceId(member));
        const bool removed = co_await task;
        if (!self)
            co_return;
        // Loading ends for all the outcomes below; the reload switches it on again by itself.
        setLoading(false);
        if (removed) {
            Q_EMIT notice(ScreenNotice{l10n.deviceRemoved(), ScreenNotice::Tone::success, 2000});
            // Removing itself, this device left the group: its details and members are no
            // longer this device's to load (a reload showed "No devices"), and the group
            // notifier has already moved on to another group.
            if (isMe(member)) {
                // A listener may delete this object on the signal, so the coroutine ends at once
                // and touches no member afterwards.
                Q_EMIT closeRequested();
                co_return;
            }
            // loadGroupDetails() catches its own request failures, so a failed reload brings its
            // own notice and is not reported below as a failed removal.
            auto reload = loadGroupDetails();
            co_await reload;
        } else {
            // The function may be unset, or answer none or an empty text; all three fall back to
            // the general word, so the notice is not blank.
            const std::optional<QString> error = backend.errorMessage ? backend.errorMessage() : std::nullopt;
            Q_EMIT notice(
                ScreenNotice{error && !error->isEmpty() ? *error : l10n.error(), ScreenNotice::Tone::error, 3000});
        }
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        if (!self)
            co_return;
        setLoading(false);
        Q_EMIT notice(ScreenNotice{l10n.error() + QStringLiteral(": ") + error, ScreenNotice::Tone::error, 3000});
    }
}
