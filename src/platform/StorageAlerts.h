#pragma once

#include "utils/SharedInstance.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

// Storage failures the user must hear of: stored settings that could not be read (and
// where the unreadable file was put), and saves that fail (a read-only data directory,
// a full disk). Without this they show only in the log while the window says
// "Connected" and nothing is kept. Each cause is announced once per run; alerts raised
// before a window exists wait in pending() for the window to show them.
class StorageAlerts : public QObject
{
    Q_OBJECT
    friend class SharedInstance<StorageAlerts>;

public:
    static StorageAlerts &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // The stored settings could not be read; the file was moved to asidePath
    // (empty when it could not be moved).
    void settingsUnreadable(const QString &asidePath);
    // A save failed; what names what was being saved, reason the failure's text (its
    // part after the last ": ", the system's words, names the cause).
    void saveFailed(const QString &what, const QString &reason);

    // The alerts not yet taken by a window, oldest first; taking them empties the list.
    QStringList takePending();

    // Tests: forgets which causes were announced.
    void reset();

Q_SIGNALS:
    // A new alert's text; whoever shows it takes it from pending() too.
    void alerted(const QString &text);

private:
    using QObject::QObject;
    void raise(const QString &cause, const QString &text);

    QSet<QString> m_announced;
    QStringList m_pending;
};
