#pragma once

#include "services/GroupService.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class GroupListModel;

// The conversation pane's background summary refresh: on the socket layer's chat and
// device-status events it asks the server for the latest message of the current group
// and of the private history with each device of the group, throttled per load (10 s)
// and per device (5 minutes after an answer, 30 s while a request is open), three
// devices at a time and at most maxLookupsPerLoad in one load. The
// per-device answers stay here, where they decide when a device is asked again; the
// pane shows none of them.
class MessagesTabState : public QObject
{
    Q_OBJECT
public:
    // What the refresh reads and asks; live() follows the shared group and login
    // notifiers and talks to the relay through its own ChatService.
    struct Backend
    {
        std::function<std::optional<GroupRecord>()> currentGroup;
        // This device's own description (deviceInfo, else the server record) is known.
        std::function<bool()> hasOwnDevice;
        std::function<QCoro::Task<QJsonObject>(QString groupId, int limit)> getGroupMessages;
        std::function<QCoro::Task<QJsonObject>(QString deviceId, int limit)> getPrivateMessages;
        static Backend live(GroupListModel *groups);
    };

    static constexpr qint64 loadThrottleMs = 10000;
    static constexpr qint64 summaryFreshMs = 300000;
    static constexpr qint64 requestWindowMs = 30000;
    static constexpr int lookupGroupSize = 3;
    static constexpr int lookupGroupPauseMs = 200;
    // Device look-ups one load may send at most.
    static constexpr int maxLookupsPerLoad = 30;

    explicit MessagesTabState(Backend backend, QObject *parent = nullptr);
    ~MessagesTabState() override;

    // The first load, then a load on every device-status and chat event while shown.
    void initState();
    // Ends both subscriptions; a load under way still records its answers.
    void dispose();
    bool isShown() const { return m_started && !m_closed; }

    QCoro::Task<> loadConversations();
    QCoro::Task<> loadDeviceConversation(QString deviceId, QString deviceName);

    const QHash<QString, QJsonObject> &lastMessageSummaries() const { return m_lastMessageSummaries; }
    const QHash<QString, QDateTime> &lastSummaryRequestTimes() const { return m_lastSummaryRequestTimes; }
    std::optional<QDateTime> lastLoadTime() const { return m_lastLoadTime; }

Q_SIGNALS:
    // An accepted load started or ended: the pane rebuilds its content.
    void loadStarted();
    void loadFinished();

private:
    struct DeviceEntry
    {
        QString id;
        QString name;
    };
    using DueDevices = std::shared_ptr<std::vector<DeviceEntry>>;
    // Runs the look-ups from `first` on, three at a time with a pause in between.
    QCoro::Task<> runLookups(DueDevices due, std::size_t first);
    // Whether a device's summary may be asked for now (per-device windows).
    bool isDue(const QString &deviceId) const;
    QCoro::Task<> runLoad();

    Backend m_backend;
    QHash<QString, QJsonObject> m_lastMessageSummaries;
    QHash<QString, QDateTime> m_lastSummaryRequestTimes;
    std::optional<QDateTime> m_lastLoadTime;
    QMetaObject::Connection m_deviceStatusSubscription;
    QMetaObject::Connection m_chatEventSubscription;
    bool m_started = false;
    bool m_closed = false;
};
