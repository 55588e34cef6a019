#pragma once

#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaObject>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// One reason to refresh the presence of this device and its groups.
struct StatusRefreshTrigger
{
    QString trigger; // the kind: "app_start", "app_resume", "login", "logout", ...
    QString reason;  // descriptive only; nothing decides on it
    std::optional<QJsonObject> data;
    QDateTime timestamp; // local time of creation

    // "StatusRefreshTrigger(trigger: ..., reason: ..., data: ..., timestamp: ...)"
    QString toString() const;
};
Q_DECLARE_METATYPE(StatusRefreshTrigger)

// Turns the events that can leave presence out of date (start, resume, login, logout,
// a new socket connection, a group change, a user's interaction) into one refresh:
// make sure the socket is up, then ask the server for the devices' status and report
// this device as active. Triggers are published on onRefreshTriggered; the worker,
// subscribed by the home screen through initialize(), performs one refresh per
// trigger. Non-manual triggers within 10 s of the latest refresh's start are dropped.
//
// Process-wide single instance; it writes nothing but its error lines.
class StatusRefreshManager : public QObject
{
    Q_OBJECT
    friend class SharedInstance<StatusRefreshManager>;

public:
    static StatusRefreshManager &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // Publishes a trigger (dropped when it is not manual and the latest refresh began
    // less than 10 s ago).
    void triggerRefresh(const QString &trigger, const QString &reason,
                        const std::optional<QJsonObject> &data = std::nullopt);

    // Subscribes the worker. The home screen calls it whenever it opens; a second call
    // while subscribed keeps the one worker, so each trigger still runs one refresh.
    void initialize();
    // Ends the worker's subscription; the trigger stream and the instance remain.
    void dispose();
    bool isWorkerSubscribed() const { return bool(m_workerSubscription); }

    void onAppStart();
    void onAppResume();
    void onLogin();
    void onLogout();
    void onWebSocketConnected();
    void onGroupChanged(const QString &groupId);
    void manualRefresh(const QString &reason);

    // When the latest refresh began; none until the worker has run once.
    std::optional<QDateTime> lastRefreshTime() const { return m_lastRefreshTime; }

    static constexpr qint64 minRefreshIntervalMs = 10000;

Q_SIGNALS:
    // The trigger stream; subscribe with Qt::QueuedConnection.
    void onRefreshTriggered(const StatusRefreshTrigger &trigger);
    // A refresh run by the worker has finished its steps.
    void refreshFinished(const StatusRefreshTrigger &trigger);

private:
    StatusRefreshManager();

    bool isRefreshTooFrequent() const;
    QCoro::Task<> performStatusRefresh(StatusRefreshTrigger trigger);
    QCoro::Task<> refreshWebSocketStatus();
    void refreshDeviceStatus();

    std::optional<QDateTime> m_lastRefreshTime;
    QMetaObject::Connection m_workerSubscription;
};
