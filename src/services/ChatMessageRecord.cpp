#include "services/ChatMessageRecord.h"

#include "services/ChatMessagePacking.h"
#include "services/MessageKeys.h"
#include "utils/Clock.h"
#include "utils/FileKind.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"

#include <QSet>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>

using namespace ChatMessagePacking;

namespace {

// Every read of a record's key looks its slot up (a repair of 10,000 records does so
// some 50,000 times), so the slot is found by the key's length and three of its letters,
// and one comparison says whether it is that key. The numbers are chosen so that no two
// packed keys meet in the table; the static_assert below says when a new key needs others.
constexpr int slotTableSize = 64;

constexpr int slotHash(qsizetype size, char16_t first, char16_t middle, char16_t last)
{
    return int((size + 3 * first + middle + 13 * last) % slotTableSize);
}

constexpr std::array<qint8, slotTableSize> slotTable()
{
    std::array<qint8, slotTableSize> table{};
    for (qint8 &entry : table)
        entry = -1;
    for (int slot = 0; slot < slotCount; ++slot) {
        const QLatin1String name = packedKeys[size_t(slot)];
        const qsizetype size = name.size();
        qint8 &entry = table[size_t(slotHash(size, char16_t(name.data()[0]), char16_t(name.data()[size / 2]),
                                             char16_t(name.data()[size - 1])))];
        entry = entry < 0 ? qint8(slot) : qint8(slotCount); // slotCount: two keys meet
    }
    return table;
}

constexpr std::array<qint8, slotTableSize> slotsByHash = slotTable();

constexpr bool slotTableHoldsEveryKey()
{
    for (const qint8 entry : slotsByHash) {
        if (entry == slotCount)
            return false;
    }
    return true;
}
static_assert(slotTableHoldsEveryKey(), "two packed keys meet in slotsByHash: change slotHash's numbers");

} // namespace

int ChatMessagePacking::slotOf(QAnyStringView key)
{
    const qsizetype size = key.size();
    if (size == 0)
        return -1;
    // The keys are ASCII: a key with any other unit is none of them (and a UTF-8 key's
    // units are its bytes).
    const int candidate = key.visit([size](auto view) -> int {
        const auto unit = [&view](qsizetype at) -> char16_t {
            if constexpr (std::is_same_v<decltype(view), QStringView>)
                return view.data()[at].unicode();
            else
                return quint8(view.data()[at]);
        };
        const char16_t first = unit(0);
        const char16_t middle = unit(size / 2);
        const char16_t last = unit(size - 1);
        if (first > 127 || middle > 127 || last > 127)
            return -1;
        return slotsByHash[size_t(slotHash(size, first, middle, last))];
    });
    if (candidate < 0 || !keyEquals(key, packedKeys[size_t(candidate)]))
        return -1;
    return candidate;
}

void ChatMessagePacking::skipValue(const char *&p)
{
    const auto tag = Tag(quint8(*p++));
    switch (tag) {
    case tagUtf8:
        p += qsizetype(readLength(p));
        return;
    case tagUtf16:
        p += qsizetype(readLength(p)) * qsizetype(sizeof(QChar));
        return;
    case tagInteger:
    case tagDouble:
        p += 8;
        return;
    default:
        return;
    }
}

namespace {

// An "id" that is a whole number as JSON reads one (packed as an integer), small enough
// that its text form is its digits.
std::optional<qint64> wholeNumberId(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const QVariant number = value.toVariant();
    if (number.typeId() != QMetaType::LongLong)
        return std::nullopt;
    const qint64 integer = number.toLongLong();
    if (integer > largestNumberId || integer < -largestNumberId)
        return std::nullopt;
    return integer;
}

void appendLength(QByteArray &out, quint64 length)
{
    do {
        quint8 byte = length & 0x7f;
        length >>= 7;
        if (length)
            byte |= 0x80;
        out.append(char(byte));
    } while (length);
}

// The packed form of value, or none when it is not packed: an array, an object, or a
// text with a lone surrogate (it would not survive UTF-8), which stay as they came. A
// text is converted once, here; a record's later changes copy these bytes as they are.
std::optional<QByteArray> packedForm(const QJsonValue &value)
{
    QByteArray out;
    switch (value.type()) {
    case QJsonValue::Null:
        out.append(char(tagNull));
        return out;
    case QJsonValue::Bool:
        out.append(char(value.toBool() ? tagTrue : tagFalse));
        return out;
    case QJsonValue::Double: {
        // Whole numbers read from JSON are integers and are written back as such.
        const QVariant number = value.toVariant();
        if (number.typeId() == QMetaType::LongLong) {
            const qint64 integer = number.toLongLong();
            out.append(char(tagInteger));
            out.append(reinterpret_cast<const char *>(&integer), sizeof integer);
        } else {
            const double real = value.toDouble();
            out.append(char(tagDouble));
            out.append(reinterpret_cast<const char *>(&real), sizeof real);
        }
        return out;
    }
    case QJsonValue::String: {
        const QString text = value.toString();
        if (!QStringView(text).isValidUtf16())
            return std::nullopt;
        const QByteArray utf8 = text.toUtf8();
        if (utf8.size() <= 2 * text.size()) {
            out.reserve(utf8.size() + 11);
            out.append(char(tagUtf8));
            appendLength(out, quint64(utf8.size()));
            out.append(utf8);
        } else {
            const qsizetype bytes = text.size() * qsizetype(sizeof(QChar));
            out.reserve(bytes + 11);
            out.append(char(tagUtf16));
            appendLength(out, quint64(text.size()));
            out.append(reinterpret_cast<const char *>(text.constData()), bytes);
        }
        return out;
    }
    default:
        return std::nullopt;
    }
}

constexpr qsizetype wholeText = std::numeric_limits<qsizetype>::max();

// Reads the packed text at p, whose tag (tagUtf8 or tagUtf16) was just read, and moves p
// past it; of a long text only the first maxUnits code units are decoded.
QString readText(Tag tag, const char *&p, qsizetype maxUnits = wholeText)
{
    const auto length = qsizetype(readLength(p));
    const char *start = p;
    if (tag == tagUtf8) {
        p += length;
        // A text has at most as many code units as bytes.
        if (maxUnits >= length)
            return QString::fromUtf8(start, length);
        // A code unit takes at most three bytes (a pair of them four): this many bytes
        // hold the first maxUnits units whole, and a piece of the next.
        return QString::fromUtf8(start, std::min(length, 3 * maxUnits + 3)).left(maxUnits);
    }
    p += length * qsizetype(sizeof(QChar));
    const qsizetype taken = std::min(length, maxUnits);
    QString text(taken, Qt::Uninitialized);
    std::memcpy(text.data(), start, size_t(taken) * sizeof(QChar));
    return text;
}

// Reads the value at p and moves p past it.
QJsonValue readValue(const char *&p)
{
    const auto tag = Tag(quint8(*p++));
    switch (tag) {
    case tagNull:
        return QJsonValue(QJsonValue::Null);
    case tagFalse:
        return false;
    case tagTrue:
        return true;
    case tagUtf8:
    case tagUtf16:
        return readText(tag, p);
    case tagInteger: {
        qint64 integer = 0;
        std::memcpy(&integer, p, sizeof integer);
        p += sizeof integer;
        return integer;
    }
    case tagDouble: {
        double real = 0;
        std::memcpy(&real, p, sizeof real);
        p += sizeof real;
        return real;
    }
    }
    Q_UNREACHABLE();
    return {};
}

// A record in a QVariant still reads as a JSON object (toJsonObject()).
const bool convertsToJson = QMetaType::registerConverter<ChatMessageRecord, QJsonObject>(&ChatMessageRecord::toJson);

} // namespace

// A record taken apart, to be changed and packed again. Each packed key holds its packed
// bytes: the values a change leaves alone are the old record's bytes, not a copy (the
// old record outlives the new one's packing), so changing the status of a message of
// some megabytes costs one copy of its bytes, never a decoding and encoding of its text.
struct ChatMessageRecord::Fields
{
    std::array<std::optional<QByteArray>, slotCount> packed;
    std::optional<QString> id;
    bool idIsNumber = false;
    QJsonObject others;

    void set(QAnyStringView key, const QJsonValue &value)
    {
        if (value.isUndefined()) {
            unset(key);
            return;
        }
        const bool isId = keyEquals(key, idKey);
        if (isId && value.isString()) {
            others.remove(idKey);
            id = value.toString();
            idIsNumber = false;
            return;
        }
        if (const std::optional<qint64> numberId = isId ? wholeNumberId(value) : std::nullopt) {
            others.remove(idKey);
            id = QString::number(*numberId);
            idIsNumber = true;
            return;
        }
        if (const int slot = slotOf(key); slot >= 0) {
            if (std::optional<QByteArray> form = packedForm(value)) {
                others.remove(packedKeys[size_t(slot)]);
                packed[size_t(slot)] = std::move(form);
                return;
            }
        }
        unset(key);
        others.insert(key.toString(), value);
    }
    void unset(QAnyStringView key)
    {
        if (keyEquals(key, idKey))
            id.reset();
        else if (const int slot = slotOf(key); slot >= 0)
            packed[size_t(slot)].reset();
        others.remove(key.toString());
    }
};

std::optional<qint64> ChatMessageJson::packedTimeKey(const ChatMessageRecord &record, qint64 nowMicros)
{
    static const int timestampSlot = slotOf(MessageKeys::timestamp);
    const ChatMessageRecord::Data *d = record.d;
    if (!d || !(d->present & (1u << timestampSlot)))
        return std::nullopt;
    const char *p = d->find(timestampSlot);
    const auto tag = Tag(quint8(*p++));
    if (tag == tagNull)
        return nowMicros;
    if (tag != tagUtf8)
        return std::nullopt;
    const auto length = qsizetype(readLength(p));
    std::array<char16_t, 64> units{};
    if (length > qsizetype(units.size()))
        return std::nullopt;
    for (qsizetype i = 0; i < length; ++i) {
        const auto byte = quint8(p[i]);
        if (byte >= 0x80)
            return std::nullopt;
        units[size_t(i)] = char16_t(byte);
    }
    return IsoTime::parseMicros(QStringView(units.data(), length), IsoTime::ZonelessAs::Utc)
        .value_or(std::numeric_limits<qint64>::max());
}

ChatMessageRecord::ChatMessageRecord(const QJsonObject &object)
{
    if (object.isEmpty())
        return;
    Fields fields;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        fields.set(it.key(), it.value());
    assign(std::move(fields));
}

ChatMessageRecord::ChatMessageRecord(std::initializer_list<QPair<QString, QJsonValue>> list)
{
    Fields fields;
    for (const auto &[key, value] : list)
        fields.set(key, value);
    assign(std::move(fields));
}

ChatMessageRecord::ChatMessageRecord(const ChatMessageRecord &other) noexcept : d(other.d)
{
    if (d)
        d->ref.ref();
}

// The new share is taken before the old one goes, so a self-assignment keeps the data.
ChatMessageRecord &
ChatMessageRecord::operator=(const ChatMessageRecord &other) noexcept // NOLINT(bugprone-unhandled-self-assignment)
{
    if (other.d)
        other.d->ref.ref();
    Data::release(std::exchange(d, other.d));
    return *this;
}

ChatMessageRecord::~ChatMessageRecord()
{
    Data::release(d);
}

void ChatMessageRecord::assign(Fields &&fields)
{
    qsizetype size = 0;
    quint32 present = 0;
    for (int slot = 0; slot < slotCount; ++slot) {
        if (const auto &bytes = fields.packed[size_t(slot)]) {
            present |= 1u << slot;
            size += bytes->size();
        }
    }
    if (fields.id)
        present |= fields.idIsNumber ? numberIdBit : textIdBit;
    Data *data = nullptr;
    if (present || !fields.others.isEmpty()) {
        data = Data::allocate(size);
        char *out = data->writableBytes();
        for (const auto &bytes : fields.packed) {
            if (bytes && !bytes->isEmpty()) {
                std::memcpy(out, bytes->constData(), size_t(bytes->size()));
                out += bytes->size();
            }
        }
        data->present = present;
        if (fields.id)
            data->id = std::move(*fields.id);
        data->others = std::move(fields.others);
    }
    Data::release(std::exchange(d, data));
}

QJsonObject ChatMessageRecord::toJson() const
{
    if (!d)
        return {};
    QJsonObject object = d->others;
    if (d->present & textIdBit)
        object.insert(idKey, d->id);
    else if (d->present & numberIdBit)
        object.insert(idKey, d->id.toLongLong());
    const char *p = d->bytes();
    for (int slot = 0; slot < slotCount; ++slot) {
        if (d->present & (1u << slot))
            object.insert(packedKeys[size_t(slot)], readValue(p));
    }
    return object;
}

QJsonValue ChatMessageRecord::value(QAnyStringView key) const
{
    if (!d)
        return QJsonValue(QJsonValue::Undefined);
    if (keyEquals(key, idKey) && (d->present & textIdBit))
        return d->id;
    if (keyEquals(key, idKey) && (d->present & numberIdBit))
        return d->id.toLongLong();
    if (const int slot = slotOf(key); slot >= 0 && (d->present & (1u << slot))) {
        const char *p = d->find(slot);
        return readValue(p);
    }
    if (d->others.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    return d->others.value(key.toString());
}

std::optional<QString> ChatMessageRecord::text(QAnyStringView key) const
{
    if (d && !keyEquals(key, idKey)) {
        if (const int slot = slotOf(key); slot >= 0 && (d->present & (1u << slot))) {
            const char *p = d->find(slot);
            const auto tag = Tag(quint8(*p++));
            if (tag != tagUtf8 && tag != tagUtf16)
                return std::nullopt;
            return readText(tag, p);
        }
    }
    const QJsonValue found = value(key);
    if (!found.isString())
        return std::nullopt;
    return found.toString();
}

QString ChatMessageRecord::textHead(QAnyStringView key, qsizetype maxUnits) const
{
    maxUnits = qMax<qsizetype>(0, maxUnits);
    if (d && !keyEquals(key, idKey)) {
        if (const int slot = slotOf(key); slot >= 0 && (d->present & (1u << slot))) {
            const char *p = d->find(slot);
            const auto tag = Tag(quint8(*p++));
            if (tag != tagUtf8 && tag != tagUtf16)
                return {};
            return readText(tag, p, maxUnits);
        }
    }
    return value(key).toString().left(maxUnits);
}

bool ChatMessageRecord::contains(QAnyStringView key) const
{
    // Answered from the bits, without unpacking the value.
    if (!d)
        return false;
    if (keyEquals(key, idKey) && (d->present & idBits))
        return true;
    if (const int slot = slotOf(key); slot >= 0 && (d->present & (1u << slot)))
        return true;
    return !d->others.isEmpty() && d->others.contains(key.toString());
}

ChatMessageRecord::Data *ChatMessageRecord::Data::withSlot(int slot, const char *value, qsizetype length) const
{
    const char *start = bytes();
    const char *end = start + byteCount;
    const char *at = find(slot);
    const char *after = at;
    if (present & (1u << slot))
        skipValue(after);
    const auto before = qsizetype(at - start);
    const auto behind = qsizetype(end - after);
    Data *data = allocate(before + length + behind);
    char *out = data->writableBytes();
    std::memcpy(out, start, size_t(before));
    std::memcpy(out + before, value, size_t(length));
    std::memcpy(out + before + length, after, size_t(behind));
    data->present = present | (1u << slot);
    data->id = id;
    data->others = others;
    return data;
}

bool ChatMessageRecord::copyPacked(QAnyStringView from, QAnyStringView to)
{
    const int fromSlot = slotOf(from);
    const int toSlot = slotOf(to);
    if (!d || fromSlot < 0 || toSlot < 0 || !(d->present & (1u << fromSlot)))
        return false;
    if (!d->others.isEmpty()
        && (d->others.contains(packedKeys[size_t(fromSlot)]) || d->others.contains(packedKeys[size_t(toSlot)])))
        return false;
    if (fromSlot == toSlot)
        return true;
    const char *value = d->find(fromSlot);
    const char *valueEnd = value;
    skipValue(valueEnd);
    Data::release(std::exchange(d, d->withSlot(toSlot, value, qsizetype(valueEnd - value))));
    return true;
}

void ChatMessageRecord::insert(QAnyStringView key, const QJsonValue &value)
{
    // A packed key given a packable value: the other values keep their bytes as they
    // are, and only this one is packed (a record of ten keys is not unpacked and packed
    // again for one of them).
    if (const int slot = slotOf(key);
        d && slot >= 0 && (d->others.isEmpty() || !d->others.contains(packedKeys[size_t(slot)]))) {
        if (const std::optional<QByteArray> form = packedForm(value)) {
            Data::release(std::exchange(d, d->withSlot(slot, form->constData(), form->size())));
            return;
        }
    }
    // Anything else (the id, a key of its own, a removal, a value that is not packed): the
    // record is taken apart, every packed value kept as its bytes.
    Fields fields;
    if (d) {
        if (d->present & idBits) {
            fields.id = d->id;
            fields.idIsNumber = (d->present & numberIdBit) != 0;
        }
        fields.others = d->others;
        const char *p = d->bytes();
        for (int slot = 0; slot < slotCount; ++slot) {
            if (d->present & (1u << slot)) {
                const char *start = p;
                skipValue(p);
                fields.packed[size_t(slot)] = QByteArray::fromRawData(start, qsizetype(p - start));
            }
        }
    }
    fields.set(key, value);
    // The old data (which the raw bytes point into) goes only after the new is packed.
    assign(std::move(fields));
}

void ChatMessageRecord::remove(QAnyStringView key)
{
    if (contains(key))
        insert(key, QJsonValue(QJsonValue::Undefined));
}

QJsonValue ChatMessageRecord::take(QAnyStringView key)
{
    QJsonValue taken = value(key);
    if (!taken.isUndefined())
        remove(key);
    return taken;
}

qsizetype ChatMessageRecord::size() const noexcept
{
    return d ? qPopulationCount(d->present) + d->others.size() : 0;
}

QStringList ChatMessageRecord::keys() const
{
    QStringList keys = toJson().keys();
    return keys;
}

QString ChatMessageRecord::idText() const
{
    if (d && (d->present & idBits))
        return d->id;
    return ::idText(value(idKey));
}

bool ChatMessageRecord::hasIdText(QStringView text) const
{
    if (d && (d->present & idBits))
        return QStringView(d->id) == text;
    return idText() == text;
}

bool ChatMessageRecord::operator==(const ChatMessageRecord &other) const
{
    if (d == other.d)
        return true;
    if (!d || !other.d || d->present != other.d->present || d->id != other.d->id)
        return false;
    if (d->byteCount == other.d->byteCount && std::memcmp(d->bytes(), other.d->bytes(), size_t(d->byteCount)) == 0)
        return d->others == other.d->others;
    // The same number can be packed as an integer and as a double.
    return toJson() == other.toJson();
}

ChatMessageList chatMessagesFromJson(const QJsonArray &array)
{
    ChatMessageList messages;
    messages.reserve(array.size());
    for (const QJsonValue &value : array)
        messages.append(ChatMessageRecord(value.toObject()));
    return messages;
}

QJsonArray chatMessagesToJson(const ChatMessageList &messages)
{
    QJsonArray array;
    for (const ChatMessageRecord &message : messages)
        array.append(message.toJson());
    return array;
}

qint64 chatMessageTimeKey(const ChatMessageRecord &record, qint64 nowMicros)
{
    // The usual timestamp is read where it is packed: a sort makes a key of every record.
    if (const std::optional<qint64> key = ChatMessageJson::packedTimeKey(record, nowMicros))
        return *key;
    const QJsonValue timestamp = record.value(MessageKeys::timestamp);
    if (timestamp.isUndefined() || timestamp.isNull())
        return nowMicros;
    return IsoTime::parseMicros(timestamp.toString(), IsoTime::ZonelessAs::Utc)
        .value_or(std::numeric_limits<qint64>::max());
}

void sortChatMessagesByTimestamp(ChatMessageList &messages, std::optional<qint64> nowMicros)
{
    const qsizetype count = messages.size();
    if (count < 2)
        return;
    // Keys once per record: parsing inside the comparator would cost n log n parses.
    const qint64 now = nowMicros.value_or(Clock::currentMs() * 1000);
    QList<qint64> keys(count);
    for (qsizetype i = 0; i < count; ++i)
        keys[i] = chatMessageTimeKey(messages.at(i), now);

    // The stored part of a conversation is already in order; new records come at the
    // end. Sorting only the unordered tail and merging it in is the stable sort of the
    // whole list, in linear time for the common case.
    qsizetype sortedPrefix = 1;
    while (sortedPrefix < count && keys[sortedPrefix - 1] <= keys[sortedPrefix])
        ++sortedPrefix;
    if (sortedPrefix == count)
        return;

    QList<qsizetype> order(count);
    std::iota(order.begin(), order.end(), qsizetype(0));
    const auto byKey = [&keys](qsizetype left, qsizetype right) { return keys[left] < keys[right]; };
    std::stable_sort(order.begin() + sortedPrefix, order.end(), byKey);
    std::inplace_merge(order.begin(), order.begin() + sortedPrefix, order.end(), byKey);

    ChatMessageList sorted;
    sorted.reserve(count);
    for (qsizetype index : std::as_const(order))
        sorted.append(std::move(messages[index]));
    messages = std::move(sorted);
}

QString normalizedTimestamp(const QJsonValue &createdAt, std::optional<qint64> nowMicros)
{
    if (createdAt.isString()) {
        if (const auto micros = IsoTime::parseMicros(createdAt.toString(), IsoTime::ZonelessAs::Utc))
            return IsoTime::toUtcIso(*micros);
    }
    return nowMicros ? IsoTime::toUtcIso(*nowMicros) : IsoTime::nowUtcIso();
}

ChatMessageRecord chatMessageFromServer(const QJsonObject &message, const std::optional<QString> &ownDeviceId,
                                        std::optional<qint64> nowMicros)
{
    const auto valueOrNull = [&message](QLatin1StringView key) {
        const QJsonValue value = message.value(key);
        return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
    };
    const QJsonValue fileName = valueOrNull(MessageKeys::fileName);
    const bool hasFile = !valueOrNull(MessageKeys::fileUrl).isNull() || !fileName.isNull();
    const QString source = idText(message.value(MessageKeys::sourceDeviceId));
    const QJsonValue status = message.value(MessageKeys::status);
    return ChatMessageRecord{
        {MessageKeys::id, valueOrNull(MessageKeys::id)},
        {MessageKeys::text, valueOrNull(QLatin1StringView("content"))},
        {MessageKeys::fileType, hasFile ? QJsonValue(fileKindOfName(fileName.toString())) : QJsonValue()},
        {MessageKeys::fileName, fileName},
        {MessageKeys::fileUrl, valueOrNull(MessageKeys::fileUrl)},
        {MessageKeys::fileSize, valueOrNull(MessageKeys::fileSize)},
        {MessageKeys::timestamp, normalizedTimestamp(message.value(QLatin1String("createdAt")), nowMicros)},
        {MessageKeys::isMe, ownDeviceId.has_value() && !source.isEmpty() && source == *ownDeviceId},
        {MessageKeys::status, status.isUndefined() || status.isNull() ? QJsonValue(QStringLiteral("sent")) : status},
        {MessageKeys::sourceDeviceId, valueOrNull(MessageKeys::sourceDeviceId)},
    };
}

ChatMessageList mergeMessagesByIdOnly(const ChatMessageList &existing, const ChatMessageList &incoming,
                                      std::optional<qint64> nowMicros)
{
    // The few incoming ids are looked up while the long stored list is read once, so no
    // set of every stored id is built.
    QSet<QString> incomingIds;
    incomingIds.reserve(incoming.size());
    for (const ChatMessageRecord &record : incoming) {
        const QString id = record.idText();
        if (!id.isEmpty())
            incomingIds.insert(id);
    }
    QSet<QString> storedIds;
    for (const ChatMessageRecord &record : existing) {
        if (storedIds.size() == incomingIds.size())
            break;
        const QString id = record.idText();
        if (incomingIds.contains(id))
            storedIds.insert(id);
    }
    ChatMessageList merged = existing;
    for (const ChatMessageRecord &record : incoming) {
        const QString id = record.idText();
        if (id.isEmpty() || storedIds.contains(id))
            continue;
        // Batches that went out together may carry one id twice.
        storedIds.insert(id);
        merged.append(record);
    }
    sortChatMessagesByTimestamp(merged, nowMicros);
    return merged;
}

namespace ConversationIds {

QString group(const QString &groupId)
{
    return QStringLiteral("group_") + groupId;
}

QString privateBetween(const QString &first, const QString &second)
{
    const bool inOrder = first <= second;
    return QStringLiteral("private_") + (inOrder ? first : second) + u'_' + (inOrder ? second : first);
}

} // namespace ConversationIds

namespace LocalMessageIds {

qint64 uniqueMillis()
{
    // Two ids made in one millisecond would name two records (or two pending files) with
    // one id; the next one takes the following millisecond instead. Only the user-interface
    // thread makes local ids.
    static qint64 last = 0;
    last = std::max(Clock::currentMs(), last + 1);
    return last;
}

QString uniqueMillisText()
{
    return QString::number(uniqueMillis());
}

QString text()
{
    return QStringLiteral("local_") + uniqueMillisText();
}

QString fileSend()
{
    return QStringLiteral("temp_file_") + uniqueMillisText();
}

QString sharedFile()
{
    return QStringLiteral("shared_") + uniqueMillisText();
}

QString sharedText()
{
    return QStringLiteral("shared_text_") + uniqueMillisText();
}

} // namespace LocalMessageIds
