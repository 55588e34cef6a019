#include "services/ConversationFile.h"

#include "platform/AppPaths.h"
#include "utils/RegularFile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The text of `messages` when they are the records decoded from storedJson followed by
// new ones: the stored text as it is with just the new records encoded and added before
// its closing bracket. Empty when `messages` does not start with the stored records.
// Records compare by content; a record kept from the stored list compares by its shared
// data at once, so the check is a pass over pointers in the usual case.
bool startsWithStored(const ChatMessageList &messages, const ChatMessageList &stored)
{
    if (messages.size() < stored.size())
        return false;
    for (qsizetype i = 0; i < stored.size(); ++i) {
        if (messages[i] != stored[i])
            return false;
    }
    return true;
}

// Where a stored text's last element ends (before its closing bracket and the white
// space around it), given the text's last bytes (the whole text's size is textSize);
// -1 when it does not end as an array of `stored` does.
qsizetype contentEndOf(QByteArrayView last, qsizetype textSize, const ChatMessageList &stored, bool *storedEmpty)
{
    qsizetype end = last.size();
    while (end > 0 && isJsonSpace(last[end - 1]))
        --end;
    if (end == 0 || last[end - 1] != ']')
        return -1;
    qsizetype contentEnd = end - 1;
    while (contentEnd > 0 && isJsonSpace(last[contentEnd - 1]))
        --contentEnd;
    // Elements are objects, so "[" right before the bracket means an empty array.
    *storedEmpty = contentEnd > 0 && last[contentEnd - 1] == '[';
    if (contentEnd == 0 || *storedEmpty != stored.isEmpty())
        return -1;
    return textSize - last.size() + contentEnd;
}

// What follows the stored text's last element when `messages` adds records after it:
// a comma (unless the array was empty), the new records and the closing bracket.
QByteArray addedText(const ChatMessageList &messages, qsizetype storedCount, bool storedEmpty)
{
    QByteArray added = chatMessagesToJsonText(messages.mid(storedCount)); // "[...]"
    if (storedEmpty)
        return added.mid(1);
    added[0] = ',';
    return added;
}

QByteArray encodeAppended(const ChatMessageList &messages, const ChatMessageList &stored, const QByteArray &storedJson)
{
    if (storedJson.isEmpty() || !startsWithStored(messages, stored))
        return {};
    bool storedEmpty = false;
    const qsizetype contentEnd = contentEndOf(storedJson, storedJson.size(), stored, &storedEmpty);
    if (contentEnd < 0)
        return {};
    if (messages.size() == stored.size())
        return storedJson;
    const QByteArray added = addedText(messages, stored.size(), storedEmpty);
    QByteArray json;
    json.reserve(contentEnd + added.size());
    json.append(storedJson.constData(), contentEnd);
    json.append(added);
    return json;
}

FileStamp stampOf(const struct stat &status)
{
    return FileStamp{quint64(status.st_ino), qint64(status.st_size),
                     qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

std::optional<FileStamp> stampOfDescriptor(int descriptor)
{
    struct stat status
    { };
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0)
        return std::nullopt;
    return stampOf(status);
}

QString readFailure(const QString &path, const QString &problem)
{
    return QStringLiteral("无法读取文件 ") + path + QStringLiteral(": ") + problem;
}

QString readFailure(const QString &path, const QFile &file)
{
    return readFailure(path, file.errorString());
}

// Above this much text a conversation file is decoded from a read-only mapping of it,
// and its text is not kept (the file holds it, and a save that adds records copies it
// inside the kernel). A heap copy would be memory touched anew on every open (after a
// trim the heap hands out fresh pages, each one faulted in and cleared: about as long as
// the read itself at 10,000 records), held beside the records while the store keeps
// them, and, above a few MiB, memory that stays with the process once freed (glibc takes
// a second large block from the heap once one freed mapping raised its threshold).
constexpr qsizetype mappedConversationBytes = 256 * 1024;

// The last records of a long conversation's text, decoded on their own and handed on,
// so that a screen can show its end before the whole text is decoded.
void handOnTail(const QByteArray &text, const ConversationFile::ReadWork &work)
{
    if (!work.withTail || work.tailCount <= 0)
        return;
    const std::optional<qsizetype> start = ConversationFile::lastElementsStart(text, work.tailCount);
    if (!start) {
        work.answerTail({});
        return;
    }
    const QByteArrayView rest = QByteArrayView(text).sliced(*start);
    QByteArray tailText;
    tailText.reserve(rest.size() + 1);
    tailText.append('[').append(rest);
    const ConversationFile::DecodedConversation tail = ConversationFile::decodeConversation(tailText);
    work.answerTail(tail.error.isEmpty() ? tail.messages : ChatMessageList());
}

} // namespace

namespace ConversationFile {

QByteArray encodeConversation(const ChatMessageList &messages, const ChatMessageList &stored,
                              const QByteArray &storedJson)
{
    QByteArray json = encodeAppended(messages, stored, storedJson);
    if (json.isEmpty())
        json = chatMessagesToJsonText(messages, storedJson.size());
    return json;
}

DecodedConversation decodeConversation(const QByteArray &json)
{
    DecodedConversation decoded;
    decoded.json = json;
    if (std::optional<ChatMessageList> messages = chatMessagesFromJsonText(json)) {
        decoded.messages = std::move(*messages);
        return decoded;
    }
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        decoded.error = QStringLiteral("FormatException: ") + parseError.errorString() + QStringLiteral(" (offset ")
                        + QString::number(parseError.offset) + u')';
        return decoded;
    }
    if (!document.isArray()) {
        decoded.error = QStringLiteral("FormatException: 聊天记录不是JSON数组");
        return decoded;
    }
    const QJsonArray array = document.array();
    for (const QJsonValue &value : array) {
        if (!value.isObject()) {
            decoded.error = QStringLiteral("FormatException: 聊天记录含有非对象元素");
            return decoded;
        }
    }
    // An array of objects that the record reader refused holds control characters JSON
    // does not allow (a damaged stretch of NULs, say), which the document parser lets
    // through: taken in, they would be written back as they are, still invalid.
    decoded.error = QStringLiteral("FormatException: 聊天记录含有未转义的控制字符");
    return decoded;
}

ChatMessageList withRecordsOf(ChatMessageList salvaged, const ChatMessageList &copy, qint64 nowMicros)
{
    QSet<QString> ids;
    ids.reserve(salvaged.size());
    for (const ChatMessageRecord &record : std::as_const(salvaged))
        ids.insert(record.idText());
    const qsizetype before = salvaged.size();
    for (const ChatMessageRecord &record : copy) {
        if (!ids.contains(record.idText()))
            salvaged.append(record);
    }
    if (salvaged.size() > before)
        sortChatMessagesByTimestamp(salvaged, nowMicros);
    return salvaged;
}

std::optional<FileStamp> stampOfPath(const QString &path)
{
    struct stat status
    { };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return stampOf(status);
}

FileRead readWholeFile(const QString &path)
{
    QFile file(path);
    QString problem;
    if (!RegularFile::openForReading(file, &problem))
        return {{}, readFailure(path, problem), {}};
    FileRead read;
    read.stamp = stampOfDescriptor(file.handle());
    read.bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        read.error = readFailure(path, file);
    return read;
}

std::optional<qsizetype> lastElementsStart(QByteArrayView text, qsizetype count)
{
    qsizetype at = text.size() - 1;
    while (at >= 0 && isJsonSpace(text[at]))
        --at;
    if (at < 0 || text[at] != ']' || count <= 0)
        return std::nullopt;
    // From the end backwards: outside a string, a quote that no odd run of backslashes
    // escapes opens one (it is its closing quote), and the next such quote ends it.
    const auto escaped = [&text](qsizetype quote) {
        qsizetype backslashes = 0;
        while (quote - backslashes - 1 >= 0 && text[quote - backslashes - 1] == '\\')
            ++backslashes;
        return backslashes % 2 == 1;
    };
    int depth = 0; // inside the array's elements
    bool inString = false;
    qsizetype found = 0;
    qsizetype first = -1;
    for (--at; at >= 0; --at) {
        const char c = text[at];
        if (inString) {
            if (c == '"' && !escaped(at))
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            if (escaped(at))
                return std::nullopt;
            inString = true;
            break;
        case '}':
        case ']':
            ++depth;
            break;
        case '{':
        case '[':
            if (depth == 0) {
                if (c != '[' || found == 0)
                    return std::nullopt;
                return first; // the array's opening bracket: it has fewer elements
            }
            if (--depth == 0) {
                if (c != '{')
                    return std::nullopt;
                first = at;
                if (++found == count)
                    return first;
            }
            break;
        default:
            // Between elements only commas and white space; a bare value is no record.
            if (depth == 0 && c != ',' && !isJsonSpace(c))
                return std::nullopt;
        }
    }
    return std::nullopt;
}

void ReadWork::answerTail(const ChatMessageList &tail) const
{
    if (!withTail || tailCount <= 0)
        return;
    try {
        withTail(tail);
    } catch (...) {
        // The caller's work is its own: the read goes on to the whole text.
    }
}

DecodedConversation readConversationFile(const QString &path, const ReadWork &work)
{
    QFile file(path);
    QString problem;
    if (!RegularFile::openForReading(file, &problem)) {
        work.answerTail({});
        return {{}, {}, readFailure(path, problem), {}};
    }
    const std::optional<FileStamp> stamp = stampOfDescriptor(file.handle());
    const qint64 size = file.size();
    if (size >= mappedConversationBytes) {
        if (uchar *mapped = file.map(0, size)) {
            const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), qsizetype(size));
            handOnTail(text, work);
            DecodedConversation decoded = decodeConversation(text);
            // The records hold copies of their values; nothing may point into the mapping.
            decoded.json = QByteArray();
            decoded.textInFile = decoded.error.isEmpty();
            decoded.stamp = stamp;
            file.unmap(mapped);
            return decoded;
        }
    }
    work.answerTail({});
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {{}, {}, readFailure(path, file), {}};
    DecodedConversation decoded = decodeConversation(bytes);
    decoded.stamp = stamp;
    return decoded;
}

FileWrite writeWholeFileStamped(const QString &path, const QByteArray &bytes)
{
    const auto failed = [&path](const QString &reason) {
        return FileWrite{QStringLiteral("无法写入文件 ") + path + QStringLiteral(": ") + reason, reason, {}};
    };
    if (!AppPaths::dropSymbolicLink(path))
        return failed(QStringLiteral("无法替换符号链接"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return failed(error);
    }
    // The new file itself, before it takes the name: what a later look at the name must find.
    const std::optional<FileStamp> stamp = stampOfDescriptor(file.handle());
    if (!file.commit())
        return failed(file.errorString());
    return {{}, {}, stamp};
}

QString writeWholeFile(const QString &path, const QByteArray &bytes)
{
    return writeWholeFileStamped(path, bytes).error;
}

AppendedText appendedToFile(const ChatMessageList &messages, const ChatMessageList &stored, const QString &path,
                            const std::optional<FileStamp> &stamp)
{
    if (!stamp || !startsWithStored(messages, stored))
        return {};
    QFile file(path);
    QString problem;
    if (!RegularFile::openForReading(file, &problem) || stampOfDescriptor(file.handle()) != stamp)
        return {};
    const qint64 size = file.size();
    const qint64 tail = std::min<qint64>(size, 256);
    if (!file.seek(size - tail))
        return {};
    const QByteArray last = file.read(tail);
    if (last.size() != tail)
        return {};
    bool storedEmpty = false;
    const qsizetype contentEnd = contentEndOf(last, qsizetype(size), stored, &storedEmpty);
    if (contentEnd < 0)
        return {};
    if (messages.size() == stored.size())
        return {qsizetype(size), {}};
    return {contentEnd, addedText(messages, stored.size(), storedEmpty)};
}

FileWrite writeAppendedFileStamped(const QString &path, const std::optional<FileStamp> &stamp, const AppendedText &text)
{
    const auto failed = [&path](const QString &reason) {
        return FileWrite{QStringLiteral("无法写入文件 ") + path + QStringLiteral(": ") + reason, reason, {}};
    };
    const QByteArray name = QFile::encodeName(path);
    // O_NONBLOCK: a pipe put in its place since the read opens at once (and fails the stamp).
    const int source = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (source < 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    const auto closeSource = qScopeGuard([source] { ::close(source); });
    if (stampOfDescriptor(source) != stamp)
        return failed(QStringLiteral("文件已改变"));
    // Named as QSaveFile names its temporary files: one a kill leaves behind goes at the next start.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray temporary = name + '.';
    for (int i = 0; i < 6; ++i)
        temporary.append(alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))]);
    const int target = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (target < 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    bool placed = false;
    const auto closeTarget = qScopeGuard([target, &temporary, &placed] {
        ::close(target);
        if (!placed)
            ::unlink(temporary.constData());
    });
    loff_t from = 0;
    loff_t to = 0;
    while (from < text.keptBytes) {
        const ssize_t copied = ::copy_file_range(source, &from, target, &to, size_t(text.keptBytes - from), 0);
        if (copied > 0)
            continue;
        if (copied == 0)
            return failed(QStringLiteral("文件比预期短"));
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return failed(QString::fromLocal8Bit(std::strerror(errno)));
        // No copy inside the kernel here: through a buffer.
        QByteArray buffer(1 << 20, Qt::Uninitialized);
        while (from < text.keptBytes) {
            const ssize_t got =
                ::pread(source, buffer.data(), size_t(std::min<qint64>(buffer.size(), text.keptBytes - from)), from);
            if (got <= 0)
                return failed(got == 0 ? QStringLiteral("文件比预期短") : QString::fromLocal8Bit(std::strerror(errno)));
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = ::pwrite(target, buffer.constData() + done, size_t(got - done), to);
                if (put < 0)
                    return failed(QString::fromLocal8Bit(std::strerror(errno)));
                done += put;
                to += put;
            }
            from += got;
        }
    }
    for (qsizetype done = 0; done < text.added.size();) {
        const ssize_t put = ::pwrite(target, text.added.constData() + done, size_t(text.added.size() - done), to);
        if (put < 0)
            return failed(QString::fromLocal8Bit(std::strerror(errno)));
        done += put;
        to += put;
    }
    if (::fdatasync(target) != 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    const std::optional<FileStamp> written = stampOfDescriptor(target);
    if (!written || written->size != text.size())
        return failed(QStringLiteral("写入不完整"));
    if (::rename(temporary.constData(), name.constData()) != 0)
        return failed(QString::fromLocal8Bit(std::strerror(errno)));
    placed = true;
    return {{}, {}, written};
}

} // namespace ConversationFile
