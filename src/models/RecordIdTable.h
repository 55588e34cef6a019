#pragma once

#include "services/ChatMessageRecord.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

// The positions of a ChatMessageList's records by the text form of their "id": one
// open-addressing table (linear probing, at most half full) of positions, the ids read
// from the list itself, so the index of 100,000 records is one array of 8-byte slots
// instead of a hash node (and an id string) per record. Each slot keeps its id's hash
// beside the position: a probe compares ids only where the hashes agree, so building the
// table reads each record once instead of the records of every slot it passes.
//
// The table does not hold the list: every call is given the list it indexes, as that
// list is at the moment of the call. Records without an id are not indexed. Where
// several records share an id, one of them answers for it: the first or the last, as
// the table was made; when that one goes, the next holder in that order answers.
class RecordIdTable
{
public:
    enum class Holder { first, last };

    explicit RecordIdTable(Holder holder = Holder::first) : m_holder(holder) { }

    // Every record of the list, from nothing.
    void rebuild(const ChatMessageList &records);
    void clear();
    // The record now at position (a new one, or one whose id changed): its id answers
    // with it when no holder that comes before it in the table's order does.
    void add(const ChatMessageList &records, int position);
    // The record at position stops holding id (it goes, or its id changes): another
    // holder of id in the list answers for it then, else id leaves the table. The record
    // itself may still be in the list (a removal calls this first).
    void remove(const ChatMessageList &records, int position, const QString &id);
    // Positions from `from` on moved by `by` (a record inserted or removed before them).
    void shiftFrom(int from, int by);
    // The position answering for id, or -1.
    int find(const ChatMessageList &records, QStringView id) const;
    bool contains(const ChatMessageList &records, QStringView id) const { return find(records, id) >= 0; }
    // How many different ids are indexed.
    qsizetype size() const { return m_indexed; }
    // The same table answering with the other holder of shared ids, when it can be had
    // without the list: no two records it was given shared an id since it was made (then
    // the first and the last holder are the same record). None otherwise.
    std::optional<RecordIdTable> withHolder(Holder holder) const;

private:
    static constexpr qint32 emptySlot = -1;
    struct Slot
    {
        qint32 position = emptySlot;
        quint32 hash = 0;
    };
    static quint32 hashOf(QStringView id);
    // The slot holding id (whose hash is given), or the empty one where it would go.
    std::size_t slotOf(const ChatMessageList &records, QStringView id, quint32 hash) const;
    void eraseSlot(std::size_t slot);
    bool comesBefore(int position, int other) const
    {
        return m_holder == Holder::first ? position < other : position > other;
    }

    Holder m_holder;
    std::vector<Slot> m_slots;
    qsizetype m_indexed = 0;
    // No record was added with an id another record held already.
    bool m_idsUnique = true;
};
