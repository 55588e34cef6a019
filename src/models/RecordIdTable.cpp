#include "models/RecordIdTable.h"

#include <QHash>

void RecordIdTable::rebuild(const ChatMessageList &records)
{
    std::size_t size = 16;
    while (size < std::size_t(records.size()) * 2 + 2)
        size *= 2;
    m_slots.assign(size, emptySlot);
    m_indexed = 0;
    for (int position = 0; position < records.size(); ++position)
        add(records, position);
}

void RecordIdTable::clear()
{
    m_slots.clear();
    m_indexed = 0;
}

void RecordIdTable::add(const ChatMessageList &records, int position)
{
    const QString id = records.at(position).idText();
    if (id.isEmpty())
        return;
    if (std::size_t(m_indexed + 1) * 2 > m_slots.size()) {
        // Made again at twice the size from the list, which holds this record already.
        rebuild(records);
        return;
    }
    const std::size_t slot = slotOf(records, id);
    if (m_slots[slot] == emptySlot) {
        m_slots[slot] = position;
        ++m_indexed;
    } else if (comesBefore(position, m_slots[slot])) {
        m_slots[slot] = position;
    }
}

void RecordIdTable::remove(const ChatMessageList &records, int position, const QString &id)
{
    if (id.isEmpty() || m_slots.empty())
        return;
    const std::size_t slot = slotOf(records, id);
    if (m_slots[slot] != position)
        return;
    // The next holder of the id in the table's order answers for it from now on.
    if (m_holder == Holder::first) {
        for (int other = position + 1; other < records.size(); ++other) {
            if (records.at(other).hasIdText(id)) {
                m_slots[slot] = other;
                return;
            }
        }
    } else {
        for (int other = std::min<int>(position, int(records.size())) - 1; other >= 0; --other) {
            if (records.at(other).hasIdText(id)) {
                m_slots[slot] = other;
                return;
            }
        }
    }
    eraseSlot(records, slot);
}

void RecordIdTable::shiftFrom(int from, int by)
{
    for (qint32 &slot : m_slots) {
        if (slot >= from)
            slot += by;
    }
}

int RecordIdTable::find(const ChatMessageList &records, QStringView id) const
{
    if (id.isEmpty() || m_slots.empty())
        return -1;
    return m_slots[slotOf(records, id)];
}

std::size_t RecordIdTable::slotOf(const ChatMessageList &records, QStringView id) const
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t slot = qHash(id) & mask;; slot = (slot + 1) & mask) {
        const qint32 position = m_slots[slot];
        if (position == emptySlot || records.at(position).hasIdText(id))
            return slot;
    }
}

void RecordIdTable::eraseSlot(const ChatMessageList &records, std::size_t slot)
{
    // Linear probing's deletion: the entries after the hole that could not sit at their
    // own slot move up into it, so every look-up still finds its entry.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; m_slots[next] != emptySlot; next = (next + 1) & mask) {
        const std::size_t home = qHash(records.at(m_slots[next]).idText()) & mask;
        // Moves when its home is not within (hole, next], cyclically.
        const bool between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!between) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = emptySlot;
    --m_indexed;
}
