#pragma once

#include <QAnyStringView>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

#include <initializer_list>
#include <optional>
#include <utility>

// One message as the chat screen shows it and local storage keeps it: string keys with
// JSON values ("id", "text", "fileType", "fileName", "fileUrl", "fileSize", "timestamp",
// "isMe", "status", "sourceDeviceId" and the transfer keys). Readers take every key as
// optional; keys they do not know survive a load and a save unchanged, and so does the
// JSON type of every value (a number id stays a number, a null stays a null).
//
// A conversation of 100,000 messages is held by the screen, the list and storage at
// once, so a record is compact: the values of the keys above are packed into one
// allocation (text in UTF-8 or UTF-16, whichever is shorter), the "id" text is one
// implicitly shared string (the indexes by id share it instead of copying it), and only
// the rare other keys sit in a JSON object of their own. Copies share the data; a
// change copies the one record it changes.
class ChatMessageRecord
{
public:
    ChatMessageRecord() noexcept = default;
    // Implicit: whatever reads a record from JSON (a file, a reply, a push) hands over
    // the object as it is.
    ChatMessageRecord(const QJsonObject &object); // NOLINT(google-explicit-constructor)
    ChatMessageRecord(std::initializer_list<QPair<QString, QJsonValue>> fields);
    ChatMessageRecord(const ChatMessageRecord &other) noexcept;
    ChatMessageRecord(ChatMessageRecord &&other) noexcept : d(std::exchange(other.d, nullptr)) { }
    ChatMessageRecord &operator=(const ChatMessageRecord &other) noexcept;
    ChatMessageRecord &operator=(ChatMessageRecord &&other) noexcept
    {
        std::swap(d, other.d);
        return *this;
    }
    ~ChatMessageRecord();

    // The record as a JSON object: every key with the value and type it was given.
    QJsonObject toJson() const;
    // That object's compact JSON text, byte for byte what QJsonDocument writes for it,
    // written from the packed values without building the object.
    QByteArray toJsonText() const;

    // As QJsonObject's: an absent key answers undefined; inserting undefined removes.
    QJsonValue value(QAnyStringView key) const;
    QJsonValue operator[](QAnyStringView key) const { return value(key); }
    bool contains(QAnyStringView key) const;
    // The key's text when its value is a text; none when it is absent or of another type.
    // What value(key) answers, without the JSON value in between: a loop over a whole
    // conversation reads its texts at the cost of the text alone.
    std::optional<QString> text(QAnyStringView key) const;
    // value(key).toString().left(maxUnits), without decoding more of a long text than
    // that: what a row shows of a text of megabytes costs what it shows.
    QString textHead(QAnyStringView key, qsizetype maxUnits) const;
    void insert(QAnyStringView key, const QJsonValue &value);
    // insert(to, value(from)) for two packed keys, the value's bytes copied as they are:
    // no JSON value, no text decoded and packed again. False (and nothing changed) when
    // either key's value is not packed or from is absent; the caller inserts then.
    bool copyPacked(QAnyStringView from, QAnyStringView to);
    void remove(QAnyStringView key);
    QJsonValue take(QAnyStringView key);
    bool isEmpty() const noexcept { return d == nullptr; }
    qsizetype size() const noexcept;
    qsizetype count() const noexcept { return size(); }
    QStringList keys() const;

    // The text form of "id" (a number in its decimal form, empty when absent or null);
    // a text id is answered without a copy.
    QString idText() const;
    // Whether idText() is that text, without a copy of a text id.
    bool hasIdText(QStringView text) const;
    // Whether both are copies of one record (the same shared data): then they are equal
    // without comparing a value.
    bool sharesDataWith(const ChatMessageRecord &other) const noexcept { return d == other.d; }

    bool operator==(const ChatMessageRecord &other) const;
    bool operator!=(const ChatMessageRecord &other) const { return !(*this == other); }

private:
    friend class ChatMessageJson;
    struct Data;
    struct Fields;
    explicit ChatMessageRecord(Data *data) noexcept : d(data) { }
    void assign(Fields &&fields);

    Data *d = nullptr;
};
Q_DECLARE_METATYPE(ChatMessageRecord)

// True when the key holds a value, neither absent nor null: for a ChatMessageRecord and
// for the JSON objects of replies and events.
template <typename Object>
bool hasValue(const Object &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return !value.isUndefined() && !value.isNull();
}
// A whole conversation, in the order its writer gave (oldest first when sorted).
using ChatMessageList = QList<ChatMessageRecord>;

ChatMessageList chatMessagesFromJson(const QJsonArray &array);
// The records of a JSON array of objects, read one object at a time, so that what a
// whole parsed document would hold meanwhile (several times the records' size) is never
// held and the records lie together in memory. None when the text is not such an array
// (or not in a form this reader takes): the caller parses it whole and reports why.
// JSON forbids control characters unescaped inside a string (a run of NULs from a damaged
// disk block, say): a text holding one is not such an array either.
std::optional<ChatMessageList> chatMessagesFromJsonText(const QByteArray &json);
// What can be saved of a damaged conversation text (cut short, or with a damaged stretch):
// every complete object with an "id" that parses on its own, in order; the damaged
// stretches are skipped.
ChatMessageList salvageChatMessages(const QByteArray &json);
QJsonArray chatMessagesToJson(const ChatMessageList &messages);
// The compact JSON text of that array, byte for byte what QJsonDocument writes for it,
// in one pass over the packed records (several times faster than building the array and
// writing it). expectedBytes, when known (the size of an earlier text of the list),
// spares the buffer's growth.
QByteArray chatMessagesToJsonText(const ChatMessageList &messages, qsizetype expectedBytes = 0);

// Sorts by "timestamp", oldest first, keeping the given order among equal times. A
// record without "timestamp" counts as now; one whose timestamp cannot be read sorts
// after every readable one (a strict order, so the sort is well defined). Linear when
// the list is sorted up to a tail of new records.
// nowMicros stands for "now" (taken from the clock when absent), so the sort can run
// off the clock's thread.
void sortChatMessagesByTimestamp(ChatMessageList &messages, std::optional<qint64> nowMicros = std::nullopt);
// The key that sort orders a record by, in microseconds.
qint64 chatMessageTimeKey(const ChatMessageRecord &record, qint64 nowMicros);

// A server's "createdAt" as a stored "timestamp": UTC ISO-8601 with milliseconds (and
// microseconds when not zero) and "Z"; a text without a zone is read as UTC; a missing
// or unreadable value gives now (nowMicros, else the clock's).
QString normalizedTimestamp(const QJsonValue &createdAt, std::optional<qint64> nowMicros = std::nullopt);

// A ServerMessage as a ChatMessageRecord: "id", "text" (its "content"), "fileType" (the
// file kind of its "fileName" when it has a file), "fileName", "fileUrl", "fileSize",
// "timestamp" (normalised "createdAt"), "isMe" (its "sourceDeviceId" is ownDeviceId),
// "status" ("sent" when it has none), "sourceDeviceId". nowMicros as for
// normalizedTimestamp: given, the conversion can run off the clock's thread.
ChatMessageRecord chatMessageFromServer(const QJsonObject &message, const std::optional<QString> &ownDeviceId,
                                        std::optional<qint64> nowMicros = std::nullopt);

// The existing list with every incoming record appended whose id (text form) is
// present and not yet in the existing list (nor earlier in incoming), then sorted by
// timestamp (nowMicros as for the sort).
ChatMessageList mergeMessagesByIdOnly(const ChatMessageList &existing, const ChatMessageList &incoming,
                                      std::optional<qint64> nowMicros = std::nullopt);

// Conversation ids: the key of a stored conversation.
namespace ConversationIds {
// "group_" followed by the group's server id.
QString group(const QString &groupId);
// "private_" + the two server device ids in ascending text order, joined by "_".
QString privateBetween(const QString &first, const QString &second);
} // namespace ConversationIds

// Ids of messages made on this device until the server's id replaces them: a prefix
// and the current epoch milliseconds. Within the process the milliseconds strictly
// increase from one id to the next (a second id in the same millisecond takes the
// following one), so no two local ids are equal.
namespace LocalMessageIds {
qint64 uniqueMillis();
QString uniqueMillisText();
QString text();       // "local_": a text sent from the chat screen
QString fileSend();   // "temp_file_": a file sent from the chat screen
QString sharedFile(); // "shared_": a file shared in at launch
QString sharedText(); // "shared_text_": a text shared in at launch
} // namespace LocalMessageIds

// Who saved a conversation, as announced by LocalStorageService::conversationSaved.
// A chat screen may pass a tag of its own to recognise its own saves.
namespace ConversationWriter {
inline const QString chatScreen = QStringLiteral("chat_screen");
inline const QString syncManager = QStringLiteral("sync_manager");
inline const QString shareRoad = QStringLiteral("share_road");
inline const QString localStorage = QStringLiteral("local_storage"); // restored from a copy
} // namespace ConversationWriter
