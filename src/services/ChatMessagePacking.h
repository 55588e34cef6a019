#pragma once

// The packed form of a ChatMessageRecord, shared by the record and by the writer and
// reader of its JSON text, which work on the packed bytes without building JSON objects.
// Only those two include this; everything else goes through ChatMessageRecord.h.

#include "services/ChatMessageRecord.h"
#include "services/MessageKeys.h"

#include <QAtomicInt>

#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>

namespace ChatMessagePacking {

// The keys whose values are packed; any other key is kept in the record's own object.
// At most 31 (one bit each, the top bit says whether "id" is a text).
inline constexpr std::array<QLatin1String, 22> packedKeys = {
    MessageKeys::text,
    MessageKeys::timestamp,
    MessageKeys::isMe,
    MessageKeys::status,
    MessageKeys::sourceDeviceId,
    MessageKeys::fileType,
    MessageKeys::fileName,
    MessageKeys::fileUrl,
    MessageKeys::fileSize,
    MessageKeys::filePath,
    MessageKeys::localFilePath,
    MessageKeys::uploadProgress,
    MessageKeys::downloadProgress,
    MessageKeys::isLocalSent,
    MessageKeys::downloadFailed,
    MessageKeys::downloadCompleted,
    MessageKeys::transferSpeed,
    MessageKeys::eta,
    MessageKeys::failureReason,
    MessageKeys::isTemporary,
    MessageKeys::groupId,
    MessageKeys::type,
};
inline constexpr int slotCount = 22;
inline constexpr quint32 textIdBit = 1u << 31;
// "id" is a whole number (as servers that count their messages give it), kept as its
// text form, which is what the indexes by id share.
inline constexpr quint32 numberIdBit = 1u << 30;
inline constexpr quint32 idBits = textIdBit | numberIdBit;
// Whole numbers of this size and above are not kept as an id's text form: the text form
// of a larger one is not its decimal digits.
inline constexpr qint64 largestNumberId = 9007199254740991;

inline constexpr QLatin1String idKey = MessageKeys::id;

// Keys are ASCII, so a UTF-8 key can be compared byte for byte as Latin-1.
inline bool keyEquals(QAnyStringView key, QLatin1String name)
{
    return key.visit([name](auto view) {
        using View = decltype(view);
        if constexpr (std::is_same_v<View, QStringView>)
            return view == name;
        else
            return view.size() == name.size() && std::memcmp(view.data(), name.data(), size_t(name.size())) == 0;
    });
}

// The slot of a packed key, or -1 for any other key. Like skipValue, called from many
// places and kept out of line (in ChatMessageRecord.cpp): a call costs less than copies of
// the loop everywhere.
int slotOf(QAnyStringView key);

// One packed value: a tag byte, then for a text its length (LEB128) and its code units,
// for a number its 8 bytes.
enum Tag : quint8 { tagNull, tagFalse, tagTrue, tagUtf8, tagUtf16, tagInteger, tagDouble };

inline quint64 readLength(const char *&p)
{
    quint64 length = 0;
    int shift = 0;
    quint8 byte = 0;
    do {
        byte = quint8(*p++);
        length |= quint64(byte & 0x7f) << shift;
        shift += 7;
    } while (byte & 0x80);
    return length;
}

// Moves p past the packed value it is at.
void skipValue(const char *&p);

// The text the writer fills; defined with the writer.
class JsonText;

} // namespace ChatMessagePacking

// Allocated with its packed bytes right behind it, in one block.
struct ChatMessageRecord::Data
{
    QAtomicInt ref;
    quint32 present = 0; // a bit per packed key held, and textIdBit or numberIdBit
    qsizetype byteCount = 0;
    QString id;         // when "id" is a text, or a whole number's text form
    QJsonObject others; // every other key, and a packed key whose value is an array or an object

    const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }

    static Data *create(const char *packed, qsizetype size)
    {
        Data *data = allocate(size);
        std::memcpy(reinterpret_cast<char *>(data + 1), packed, size_t(size));
        return data;
    }
    // With size packed bytes that the caller writes.
    static Data *allocate(qsizetype size)
    {
        void *block = ::operator new(sizeof(Data) + size_t(size));
        auto *data = new (block) Data;
        data->ref.storeRelaxed(1);
        data->byteCount = size;
        return data;
    }
    char *writableBytes() { return reinterpret_cast<char *>(this + 1); }
    static void release(Data *data)
    {
        if (data && !data->ref.deref()) {
            data->~Data();
            ::operator delete(data);
        }
    }

    // A copy holding `length` bytes as slot's packed value, in place of the one it holds
    // or where it goes; every other value keeps its bytes. value may point into this
    // one's bytes.
    Data *withSlot(int slot, const char *value, qsizetype length) const;

    // The start of the packed value of slot, which must be present.
    const char *find(int slot) const
    {
        const char *p = bytes();
        const quint32 before = present & ~ChatMessagePacking::idBits & ((1u << slot) - 1);
        for (int skipped = qPopulationCount(before); skipped > 0; --skipped)
            ChatMessagePacking::skipValue(p);
        return p;
    }
};

// Writes and reads records as JSON text straight from and into their packed form.
class ChatMessageJson
{
public:
    static void write(ChatMessagePacking::JsonText &text, const ChatMessageRecord &record);
    // The object that starts at p (at its "{"), when it holds only what a record packs
    // (text ids, known keys with texts, whole numbers, booleans and nulls, each once);
    // p is then past its "}". None otherwise (p unmoved): QJsonDocument reads it.
    static std::optional<ChatMessageRecord> read(const char *&p, const char *end);
    // The sort key of a record whose "timestamp" is packed as null or as a short ASCII
    // text, read from the packed bytes; none for any other record.
    static std::optional<qint64> packedTimeKey(const ChatMessageRecord &record, qint64 nowMicros);
};
