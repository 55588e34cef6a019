#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>

// The download tasks waiting for a transfer slot, in their order, with an index by
// address: whether a task is queued for an address, and where the first one waits, are
// answered without walking the queue, so asking for every file of a long conversation
// stays cheap. The tasks and their index change together, only through these calls.
class DownloadQueue
{
public:
    // The task's address (its full form) and whether its record had an address text
    // at all: a task without one waits without a place of its own.
    void enqueue(QJsonObject task, const QString &address, bool hasFileUrl);
    QJsonObject takeFirst();
    // Every task queued for the address leaves.
    void removeTasksFor(const QString &address);
    void clear();

    bool isEmpty() const { return m_tasks.isEmpty(); }
    const QList<QJsonObject> &tasks() const { return m_tasks; }
    bool contains(const QString &address) const { return m_serials.contains(address); }
    // 1 for the next to start, 0 when none waits with a place.
    int position(const QString &address) const;

private:
    // Beside each queued task, in the queue's order: its serial (rising) and its address.
    struct QueuedTask
    {
        quint64 serial = 0;
        QString address;
        bool hasFileUrl = false;
    };
    QList<QJsonObject> m_tasks;
    QList<QueuedTask> m_order;
    // The serials of each address's queued tasks, oldest first.
    QHash<QString, QList<quint64>> m_serials;
    quint64 m_nextSerial = 0;
};
