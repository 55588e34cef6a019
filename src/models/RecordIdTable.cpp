/*
 * Maps an id to the list position that answers for it, storing only positions and hashes. find(),
 * add() and remove() all go through slotOf(), which confirms a match by reading the id from the
 * list, so the stored positions must agree with the list at each of those calls. Whoever inserts
 * or removes records keeps them in step with shiftFrom(), or starts over with rebuild().
 */
#include "models/RecordIdTable.h"

#include <QHash>

quint32 RecordIdTable::hashOf(QStringView id)
{
    // Both halves of a 64-bit hash are folded together. The widening to quint64 keeps the shift by
    // 32 defined where size_t has only 32 bits.
    const size_t hash = qHash(id);
    return quint32(hash ^ (quint64(hash) >> 32));
}

void RecordIdTable::rebuild(const ChatMessageList &records)
{
    // The size stays a power of two for slotOf()'s mask: 7 records give 16 slots, 8 give 32. The
    // spare 2 keeps add() below its growth limit, so it never calls back into this loop.
    std::size_t size = 16;
    while (size < std::size_t(records.size()) * 2 + 2)
        size *= 2;
    m_slots.assign(size, Slot{});
    m_indexed = 0;
    m_idsUnique = true;
    for (int position = 0; position < records.size(); ++position)
        add(records, position);
}

void RecordIdTable::clear()
{
    m_slots.clear();
    m_indexed = 0;
    m_idsUnique = true;
}

std::optional<RecordIdTable> RecordIdTable::withHolder(Holder holder) const
{
    // A shared id has only one holder's position stored, so the other cannot be told without the
    // list.
    if (!m_idsUnique)
        return std::nullopt;
    RecordIdTable table = *this;
    table.m_holder = holder;
    return table;
}

void RecordIdTable::add(const ChatMessageList &records, int position)
{
    const QString id = records.at(position).idText();
    if (id.isEmpty())
        return;
    // With 16 slots and 8 ids, 9 * 2 exceeds 16 and the table grows. A cleared table has no slots,
    // so its first add also lands here.
    if (std::size_t(m_indexed + 1) * 2 > m_slots.size()) {
        // Made again at twice the size from the list, which holds this record already.
        rebuild(records);
        return;
    }
    const quint32 hash = hashOf(id);
    Slot &slot = m_slots[slotOf(records, id, hash)];
    if (slot.position == emptySlot) {
        slot = Slot{position, hash};
        ++m_indexed;
    } else {
        m_idsUnique = false;
        if (comesBefore(position, slot.position))
            slot.position = position;
    }
}

void RecordIdTable::remove(const ChatMessageList &records, int position, const QString &id)
{
    if (id.isEmpty() || m_slots.empty())
        return;
    const std::size_t at = slotOf(records, id, hashOf(id));
    Slot &slot = m_slots[at];
    // Also true for an id that is not indexed, as the empty slot's position is -1.
    if (slot.position != position)
        return;
    // The next holder of the id in the table's order answers for it from now on.
    if (m_holder == Holder::first) {
        for (int other = position + 1; other < records.size(); ++other) {
            if (records.at(other).hasIdText(id)) {
                slot.position = other;
                return;
            }
        }
    } else {
        for (int other = std::min<int>(position, int(records.size())) - 1; other >= 0; --other) {
            if (records.at(other).hasIdText(id)) {
                slot.position = other;
                return;
            }
        }
    }
    eraseSlot(at);
}

void RecordIdTable::shiftFrom(int from, int by)
{
    // Slots are placed by hash, so only their positions change. Empty ones (-1) are left alone as
    // long as from is not negative.
    for (Slot &slot : m_slots) {
        if (slot.position >= from)
            slot.position += by;
    }
}

int RecordIdTable::find(const ChatMessageList &records, QStringView id) const
{
    if (id.isEmpty() || m_slots.empty())
        return -1;
    return m_slots[slotOf(records, id, hashOf(id))].position;
}

std::size_t RecordIdTable::slotOf(const ChatMessageList &records, QStringView id, quint32 hash) const
{
    const std::size_t mask = m_slots.size() - 1;
    // Ends because at least half the slots are empty; callers rule out a table without slots.
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const Slot &slot = m_slots[at];
        if (slot.position == emptySlot || (slot.hash == hash && records.at(slot.position).hasIdText(id)))
            return at;
    }
}

void RecordIdTable::eraseSlot(std::size_t slot)
{
    // Linear probing's deletion: the entries after the hole that could not sit at their
    // own slot move up into it, so every look-up still finds its entry.
    const std::size_t mask = m_slots.size() - 1;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask; m_slots[next].position != emptySlot; next = (next + 1) & mask) {
        // With 16 slots, hole 14 and next 1, an entry whose home is 15 or 0 stays, while one whose
        // home is 14 moves.
        const std::size_t home = m_slots[next].hash & mask;
        // Moves when its home is not within (hole, next], cyclically.
        const bool between = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!between) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = Slot{};
    --m_indexed;
}
