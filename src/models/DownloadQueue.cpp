/*
 * Keeps waiting tasks in m_tasks, with an entry at the same index in m_order, and lists the
 * serials of each address in m_serials. Serials rise and entries join at the end, so m_order stays
 * sorted by serial, which the binary search in position() relies on.
 */
#include "models/DownloadQueue.h"

#include <algorithm>
#include <utility>

void DownloadQueue::enqueue(QJsonObject task, const QString &address, bool hasFileUrl)
{
    QueuedTask queued{++m_nextSerial, address, hasFileUrl};
    m_serials[queued.address].append(queued.serial);
    m_order.append(std::move(queued));
    m_tasks.append(std::move(task));
}

// The queue must not be empty: QList::takeFirst() requires an element.
QJsonObject DownloadQueue::takeFirst()
{
    const QueuedTask first = m_order.takeFirst();
    const auto serials = m_serials.find(first.address);
    if (serials != m_serials.end()) {
        serials->removeOne(first.serial);
        // An emptied list is erased because contains() tests only for the key.
        if (serials->isEmpty())
            m_serials.erase(serials);
    }
    return m_tasks.takeFirst();
}

void DownloadQueue::removeTasksFor(const QString &address)
{
    if (!m_serials.remove(address))
        return;
    // Backwards, so a removal does not shift the indexes still to be visited.
    for (qsizetype i = m_order.size() - 1; i >= 0; --i) {
        if (m_order.at(i).address == address) {
            m_order.removeAt(i);
            m_tasks.removeAt(i);
        }
    }
}

void DownloadQueue::clear()
{
    m_tasks.clear();
    m_order.clear();
    m_serials.clear();
}

int DownloadQueue::position(const QString &address) const
{
    const auto found = m_serials.constFind(address);
    if (found == m_serials.cend())
        return 0;
    // A task whose record has no address text waits without a place of its own.
    for (const quint64 serial : *found) {
        // With serials 4, 7 and 9 waiting, serial 7 is found at index 1 and gives position 2.
        const auto at = std::lower_bound(m_order.cbegin(), m_order.cend(), serial,
                                         [](const QueuedTask &task, quint64 value) { return task.serial < value; });
        if (at != m_order.cend() && at->serial == serial && at->hasFileUrl)
            return int(at - m_order.cbegin()) + 1;
    }
    return 0;
}
