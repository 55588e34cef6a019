#pragma once

#include "services/ChatMessageRecord.h"

#include <QByteArray>
#include <QString>

#include <optional>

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

struct FileRead
{
    QByteArray bytes;
    QString error;                  // empty when read
    std::optional<FileStamp> stamp; // of the file the bytes came from
};

FileRead readWholeFile(const QString &path);

DecodedConversation readConversationFile(const QString &path);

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
