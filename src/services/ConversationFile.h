#pragma once

#include "services/ChatMessageRecord.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>
#include <type_traits>

// What identifies one version of a file: a file replaced or rewritten has another stamp.
struct FileStamp
{
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    bool operator==(const FileStamp &) const = default;
};

// A conversation's file: its text (a JSON array of records) encoded and decoded, the
// file read (mapped when large), and written durably, as a whole or by adding records
// after the stored ones. Plain functions that the storage runs off the event loop.
namespace ConversationFile {

struct DecodedConversation
{
    ChatMessageList messages;
    QByteArray json; // the text decoded (empty when textInFile)
    QString error;   // empty when decoded
    std::optional<FileStamp> stamp;
    bool textInFile = false;
};

QByteArray encodeConversation(const ChatMessageList &messages, const ChatMessageList &stored,
                              const QByteArray &storedJson);

// A stored conversation is a JSON array of objects; anything else is not one.
DecodedConversation decodeConversation(const QByteArray &json);

// The records salvaged from a damaged file, with those of a copy that they lack (by id),
// in time order when any were added.
ChatMessageList withRecordsOf(ChatMessageList salvaged, const ChatMessageList &copy, qint64 nowMicros);

std::optional<FileStamp> stampOfPath(const QString &path);

// Where the last `count` elements of a JSON array text begin (the offset of the first of
// them), found from the text's end; every element when it has fewer. None when the text
// does not end as an array of objects does.
std::optional<qsizetype> lastElementsStart(QByteArrayView text, qsizetype count);

// What the reading thread does with a conversation besides decoding it. Each step runs
// on that thread and must take care of its own failures (one it lets out is dropped).
struct ReadWork
{
    ReadWork() = default;
    // The records' work alone.
    template <typename Work, typename = std::enable_if_t<std::is_invocable_v<Work, const ChatMessageList &>>>
    ReadWork(Work records) : withRecords(std::move(records))
    {
    }

    // A long conversation's last tailCount records, decoded and handed on before the rest.
    // Every read of the file answers once: with nothing (an empty list) when it hands no
    // tail on (a short file, one it cannot read or decode), so a caller waiting for the
    // tail learns at once that none comes.
    qsizetype tailCount = 0;
    std::function<void(const ChatMessageList &tail)> withTail;
    // Hands the tail (or nothing) to withTail, when there is one to answer.
    void answerTail(const ChatMessageList &tail) const;
    // The records read, once all are decoded.
    std::function<void(const ChatMessageList &records)> withRecords;
};

struct FileRead
{
    QByteArray bytes;
    QString error;                  // empty when read
    std::optional<FileStamp> stamp; // of the file the bytes came from
};

FileRead readWholeFile(const QString &path);

// With work, a conversation long enough to be mapped hands its tail on first
// (ReadWork::withTail); withRecords is the caller's.
DecodedConversation readConversationFile(const QString &path, const ReadWork &work = {});

struct FileWrite
{
    QString error;                  // empty when written
    QString reason;                 // the system's error text alone
    std::optional<FileStamp> stamp; // of the file now in place
};

// Replaces the file as a whole: a crash or a full disk leaves the previous content, and a
// link in its place is replaced too, never written through.
FileWrite writeWholeFileStamped(const QString &path, const QByteArray &bytes);

QString writeWholeFile(const QString &path, const QByteArray &bytes);

// A save that adds records after the stored ones, to a text only the file holds: the
// first keptBytes of the file (with that stamp) followed by `added`.
struct AppendedText
{
    qsizetype keptBytes = -1; // -1: not such a save
    QByteArray added;
    qsizetype size() const { return keptBytes + added.size(); }
};

// How `messages` adds to the conversation file (with stamp) that holds `stored`,
// reading only the file's last bytes; keptBytes -1 when it does not.
AppendedText appendedToFile(const ChatMessageList &messages, const ChatMessageList &stored, const QString &path,
                            const std::optional<FileStamp> &stamp);

// Replaces the file at path, which must still be the one with stamp, by its first
// keptBytes and `added`, as a whole (a temporary file beside it, flushed to the disk and
// renamed into place). The kept bytes are copied inside the kernel: the text is never
// read into memory.
FileWrite writeAppendedFileStamped(const QString &path, const std::optional<FileStamp> &stamp,
                                   const AppendedText &text);

} // namespace ConversationFile
