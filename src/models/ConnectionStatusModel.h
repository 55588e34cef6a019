#pragma once

#include "services/WebSocketManager.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppLocalizations;

// What the connection indicator does, without pixels: the state it shows, the tap
// (refresh the connection), and the five maintenance actions of its debug menu with
// the device-status request's gates (busy for 1 s, 30 s apart, 12 per life).
//
// Requests go through the socket manager's emit, which sends only while connected;
// every action still checks the state first, so nothing is tried while disconnected.
class ConnectionStatusModel : public QObject
{
    Q_OBJECT
public:
    // The socket manager as far as the indicator uses it; tests give their own.
    struct Backend
    {
        std::function<ConnectionState()> connectionState;
        std::function<void(const QString &event, const QJsonObject &payload)> emitEvent;
        std::function<QCoro::Task<bool>()> reconnect;
        std::function<void()> disconnect;
        std::function<QJsonObject()> connectionInfo;
    };
    static Backend managerBackend(WebSocketManager *manager);

    static constexpr qint64 refreshSpacingMs = 30000;
    static constexpr int maxRefreshAttempts = 12;
    static constexpr int refreshBusyMs = 1000;
    static constexpr int fallbackDelayMs = 500;
    static constexpr int connectionTestWaitMs = 2000;

    // Follows the single manager instance.
    explicit ConnectionStatusModel(QObject *parent = nullptr);
    ConnectionStatusModel(Backend backend, QObject *parent = nullptr);
    ~ConnectionStatusModel() override;

    ConnectionState currentState() const { return m_currentState; }
    // Stores a new state (the manager's stream feeds it) and tells the view.
    void setCurrentState(ConnectionState state);

    static QString stateText(ConnectionState state, const AppLocalizations &l10n);
    // Connecting and reconnecting pulse; the others stand still.
    static bool isPulsing(ConnectionState state);
    // The still dot's place in the pulse's range: 1.0 when connected, 0.8 otherwise.
    static double restingControllerValue(ConnectionState state);

    // A tap: a local ping while connected (nothing reaches the server), otherwise a
    // reconnection.
    QCoro::Task<> refreshConnection();
    // Debug menu entry 1: disconnect, 1 s, reconnect.
    QCoro::Task<> forceReconnect();
    // Debug menu entry 2. True when the batch request was sent.
    bool forceRefreshDeviceStatus();
    // Debug menu entry 3. True when the request was sent.
    bool forceSyncMessages();
    // The connection test's refresh: skips the 30 s spacing without moving the last
    // refresh time. True when the batch request was sent.
    bool manualRefreshDeviceStatus();
    // The connection test: the result lines, in order.
    QCoro::Task<QStringList> runConnectionTest();
    // The connection summary shown in place of a network diagnostics page.
    QStringList connectionSummaryLines() const;

    int refreshCount() const { return m_refreshCount; }
    bool isRefreshing() const { return m_isRefreshing; }
    std::optional<QDateTime> lastRefreshTime() const { return m_lastRefreshTime; }

Q_SIGNALS:
    void stateChanged(ConnectionState state);

private:
    bool isConnected() const;

    Backend m_backend;
    ConnectionState m_currentState = ConnectionState::Disconnected;
    std::optional<QDateTime> m_lastRefreshTime;
    bool m_isRefreshing = false;
    int m_refreshCount = 0;
    QMetaObject::Connection m_stateSubscription;
};
