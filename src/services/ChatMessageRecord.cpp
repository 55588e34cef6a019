#include "services/ChatMessageRecord.h"

#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"

#include <QJsonDocument>
#include <QSet>
#include <QVariant>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>

// ---------------------------------------------------------------------------------------
// ChatMessageRecord

namespace {

// The keys whose values are packed; any other key is kept in the record's own object.
// At most 31 (one bit each, the top bit says whether "id" is a text).
const std::array<QLatin1String, 22> packedKeys = {
    QLatin1String("text"),           QLatin1String("timestamp"),      QLatin1String("isMe"),
    QLatin1String("status"),         QLatin1String("sourceDeviceId"), QLatin1String("fileType"),
    QLatin1String("fileName"),       QLatin1String("fileUrl"),        QLatin1String("fileSize"),
    QLatin1String("filePath"),       QLatin1String("localFilePath"),  QLatin1String("uploadProgress"),
    QLatin1String("downloadProgress"), QLatin1String("isLocalSent"),  QLatin1String("downloadFailed"),
    QLatin1String("downloadCompleted"), QLatin1String("transferSpeed"), QLatin1String("eta"),
    QLatin1String("failureReason"),  QLatin1String("isTemporary"),    QLatin1String("groupId"),
    QLatin1String("type"),
};
constexpr int slotCount = 22;
constexpr quint32 textIdBit = 1u << 31;
const QLatin1String idKey("id");

// Keys are ASCII, so a UTF-8 key can be compared byte for byte as Latin-1.
bool keyEquals(QAnyStringView key, QLatin1String name)
{
    return key.visit([name](auto view) {
        using View = decltype(view);
        if constexpr (std::is_same_v<View, QStringView>)
            return view == name;
        else
            return view.size() == name.size() && std::memcmp(view.data(), name.data(), size_t(name.size())) == 0;
    });
}

int slotOf(QAnyStringView key)
{
    for (int slot = 0; slot < slotCount; ++slot) {
        if (keyEquals(key, packedKeys[size_t(slot)]))
            return slot;
    }
    return -1;
}

// One packed value: a tag byte, then for a text its length (LEB128) and its code units,
// for a number its 8 bytes.
enum Tag : quint8 { tagNull, tagFalse, tagTrue, tagUtf8, tagUtf16, tagInteger, tagDouble };

bool isPackable(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Bool:
    case QJsonValue::Double:
        return true;
    case QJsonValue::String:
        // A lone surrogate would not survive UTF-8; such a text stays as it came.
        return QStringView(value.toString()).isValidUtf16();
    default:
        return false;
    }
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

quint64 readLength(const char *&p)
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

void appendValue(QByteArray &out, const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        out.append(char(tagNull));
        return;
    case QJsonValue::Bool:
        out.append(char(value.toBool() ? tagTrue : tagFalse));
        return;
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
        return;
    }
    case QJsonValue::String: {
        const QString text = value.toString();
        const QByteArray utf8 = text.toUtf8();
        if (utf8.size() <= 2 * text.size()) {
            out.append(char(tagUtf8));
            appendLength(out, quint64(utf8.size()));
            out.append(utf8);
        } else {
            out.append(char(tagUtf16));
            appendLength(out, quint64(text.size()));
            out.append(reinterpret_cast<const char *>(text.constData()), text.size() * qsizetype(sizeof(QChar)));
        }
        return;
    }
    default:
        Q_UNREACHABLE();
    }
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
    case tagUtf8: {
        const auto length = qsizetype(readLength(p));
        const QString text = QString::fromUtf8(p, length);
        p += length;
        return text;
    }
    case tagUtf16: {
        const auto length = qsizetype(readLength(p));
        QString text(length, Qt::Uninitialized);
        std::memcpy(text.data(), p, size_t(length) * sizeof(QChar));
        p += length * qsizetype(sizeof(QChar));
        return text;
    }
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

void skipValue(const char *&p)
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

// A record in a QVariant still reads as a JSON object (toJsonObject()).
const bool convertsToJson = QMetaType::registerConverter<ChatMessageRecord, QJsonObject>(&ChatMessageRecord::toJson);

} // namespace

// Allocated with its packed bytes right behind it, in one block.
struct ChatMessageRecord::Data
{
    QAtomicInt ref;
    quint32 present = 0; // a bit per packed key held, and textIdBit
    qsizetype byteCount = 0;
    QString id;          // when "id" is a text
    QJsonObject others;  // every other key, and a packed key whose value is an array or an object

    const char *bytes() const { return reinterpret_cast<const char *>(this + 1); }

    static Data *create(const QByteArray &packed)
    {
        void *block = ::operator new(sizeof(Data) + size_t(packed.size()));
        auto *data = new (block) Data;
        data->ref.storeRelaxed(1);
        data->byteCount = packed.size();
        std::memcpy(reinterpret_cast<char *>(data + 1), packed.constData(), size_t(packed.size()));
        return data;
    }
    static void release(Data *data)
    {
        if (data && !data->ref.deref()) {
            data->~Data();
            ::operator delete(data);
        }
    }

    // The start of the packed value of slot, which must be present.
    const char *find(int slot) const
    {
        const char *p = bytes();
        const quint32 before = present & ~textIdBit & ((1u << slot) - 1);
        for (int skipped = qPopulationCount(before); skipped > 0; --skipped)
            skipValue(p);
        return p;
    }
};

// A record taken apart, to be changed and packed again.
struct ChatMessageRecord::Fields
{
    std::array<std::optional<QJsonValue>, slotCount> packed;
    std::optional<QString> id;
    QJsonObject others;

    void set(QAnyStringView key, const QJsonValue &value)
    {
        if (value.isUndefined()) {
            unset(key);
            return;
        }
        const int slot = slotOf(key);
        if (keyEquals(key, idKey) && value.isString()) {
            others.remove(idKey);
            id = value.toString();
        } else if (slot >= 0 && isPackable(value)) {
            others.remove(packedKeys[size_t(slot)]);
            packed[size_t(slot)] = value;
        } else {
            unset(key);
            others.insert(key.toString(), value);
        }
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

ChatMessageRecord &ChatMessageRecord::operator=(const ChatMessageRecord &other) noexcept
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
    QByteArray packed;
    quint32 present = 0;
    for (int slot = 0; slot < slotCount; ++slot) {
        if (const auto &value = fields.packed[size_t(slot)]) {
            present |= 1u << slot;
            appendValue(packed, *value);
        }
    }
    if (fields.id)
        present |= textIdBit;
    Data *data = nullptr;
    if (present || !fields.others.isEmpty()) {
        data = Data::create(packed);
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
    if (const int slot = slotOf(key); slot >= 0 && (d->present & (1u << slot))) {
        const char *p = d->find(slot);
        return readValue(p);
    }
    if (d->others.isEmpty())
        return QJsonValue(QJsonValue::Undefined);
    return d->others.value(key.toString());
}

bool ChatMessageRecord::contains(QAnyStringView key) const
{
    return !value(key).isUndefined();
}

void ChatMessageRecord::insert(QAnyStringView key, const QJsonValue &value)
{
    Fields fields;
    if (d) {
        if (d->present & textIdBit)
            fields.id = d->id;
        fields.others = d->others;
        const char *p = d->bytes();
        for (int slot = 0; slot < slotCount; ++slot) {
            if (d->present & (1u << slot))
                fields.packed[size_t(slot)] = readValue(p);
        }
    }
    fields.set(key, value);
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
    if (d && (d->present & textIdBit))
        return d->id;
    return ::idText(value(idKey));
}

bool ChatMessageRecord::hasIdText(QStringView text) const
{
    if (d && (d->present & textIdBit))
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

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// The end of the object or array that starts at begin (one past its closing bracket),
// or null when the text ends first or holds a control character that JSON does not
// allow there (unescaped in a string, or outside one other than white space).
const char *endOfNested(const char *begin, const char *end)
{
    int depth = 0;
    bool inString = false;
    for (const char *p = begin; p < end; ++p) {
        const char c = *p;
        if (static_cast<unsigned char>(c) < 0x20 && (inString || !isSpace(c)))
            return nullptr;
        if (inString) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return p + 1;
        }
    }
    return nullptr;
}

} // namespace

std::optional<ChatMessageList> chatMessagesFromJsonText(const QByteArray &json)
{
    const char *p = json.constData();
    const char *const end = p + json.size();
    const auto skipSpace = [&p, end] {
        while (p < end && isSpace(*p))
            ++p;
    };
    skipSpace();
    if (p == end || *p != '[')
        return std::nullopt;
    ++p;
    ChatMessageList messages;
    skipSpace();
    if (p < end && *p == ']') {
        ++p;
    } else {
        for (;;) {
            skipSpace();
            if (p == end || *p != '{')
                return std::nullopt;
            const char *const objectEnd = endOfNested(p, end);
            if (!objectEnd)
                return std::nullopt;
            QJsonParseError error{};
            const QJsonDocument object =
                QJsonDocument::fromJson(QByteArray::fromRawData(p, qsizetype(objectEnd - p)), &error);
            if (error.error != QJsonParseError::NoError || !object.isObject())
                return std::nullopt;
            messages.append(ChatMessageRecord(object.object()));
            p = objectEnd;
            skipSpace();
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == ']') {
                ++p;
                break;
            }
            return std::nullopt;
        }
    }
    skipSpace();
    if (p != end)
        return std::nullopt;
    messages.squeeze();
    return messages;
}

ChatMessageList salvageChatMessages(const QByteArray &json)
{
    ChatMessageList messages;
    const char *const begin = json.constData();
    const char *const end = begin + json.size();
    const char *p = static_cast<const char *>(std::memchr(begin, '[', size_t(json.size())));
    p = p ? p + 1 : begin;
    while (p < end) {
        const char *const start = static_cast<const char *>(std::memchr(p, '{', size_t(end - p)));
        if (!start)
            break;
        const char *const objectEnd = endOfNested(start, end);
        if (objectEnd) {
            QJsonParseError error{};
            const QJsonDocument object =
                QJsonDocument::fromJson(QByteArray::fromRawData(start, qsizetype(objectEnd - start)), &error);
            if (error.error == QJsonParseError::NoError && object.isObject() && object.object().contains(idKey)) {
                messages.append(ChatMessageRecord(object.object()));
                p = objectEnd;
                continue;
            }
        }
        // A damaged object: the next one may start anywhere after its first bracket.
        p = start + 1;
    }
    messages.squeeze();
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
    const QJsonValue timestamp = record.value(QLatin1String("timestamp"));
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
    const auto valueOrNull = [&message](const char *key) {
        const QJsonValue value = message.value(QLatin1String(key));
        return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
    };
    const QJsonValue fileName = valueOrNull("fileName");
    const bool hasFile = !valueOrNull("fileUrl").isNull() || !fileName.isNull();
    const QString source = idText(message.value(QLatin1String("sourceDeviceId")));
    const QJsonValue status = message.value(QLatin1String("status"));
    return ChatMessageRecord{
        {QStringLiteral("id"), valueOrNull("id")},
        {QStringLiteral("text"), valueOrNull("content")},
        {QStringLiteral("fileType"), hasFile ? QJsonValue(fileKindOfName(fileName.toString())) : QJsonValue()},
        {QStringLiteral("fileName"), fileName},
        {QStringLiteral("fileUrl"), valueOrNull("fileUrl")},
        {QStringLiteral("fileSize"), valueOrNull("fileSize")},
        {QStringLiteral("timestamp"), normalizedTimestamp(message.value(QLatin1String("createdAt")), nowMicros)},
        {QStringLiteral("isMe"), ownDeviceId.has_value() && !source.isEmpty() && source == *ownDeviceId},
        {QStringLiteral("status"), status.isUndefined() || status.isNull() ? QJsonValue(QStringLiteral("sent")) : status},
        {QStringLiteral("sourceDeviceId"), valueOrNull("sourceDeviceId")},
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
        const QString id = idText(record.value(QLatin1String("id")));
        if (!id.isEmpty())
            incomingIds.insert(id);
    }
    QSet<QString> storedIds;
    for (const ChatMessageRecord &record : existing) {
        if (storedIds.size() == incomingIds.size())
            break;
        const QString id = idText(record.value(QLatin1String("id")));
        if (incomingIds.contains(id))
            storedIds.insert(id);
    }
    ChatMessageList merged = existing;
    for (const ChatMessageRecord &record : incoming) {
        const QString id = idText(record.value(QLatin1String("id")));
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

QString fileKindOfName(const QString &fileName)
{
    if (fileName.isEmpty())
        return QStringLiteral("other");
    const QString extension = fileName.mid(fileName.lastIndexOf(u'.') + 1).toLower();
    static const QSet<QString> images = {"jpg", "jpeg", "png", "gif", "bmp", "webp"};
    static const QSet<QString> videos = {"mp4", "avi", "mov", "wmv", "flv", "webm"};
    static const QSet<QString> documents = {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt"};
    static const QSet<QString> audio = {"mp3", "wav", "flac", "aac", "m4a"};
    if (images.contains(extension))
        return QStringLiteral("image");
    if (videos.contains(extension))
        return QStringLiteral("video");
    if (documents.contains(extension))
        return QStringLiteral("document");
    if (audio.contains(extension))
        return QStringLiteral("audio");
    return QStringLiteral("other");
}
