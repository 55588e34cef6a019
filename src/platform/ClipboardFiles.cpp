/*
 * Finds the existing local files that the clipboard names. read() takes the Qt clipboard through
 * filesOf() and, when that gives nothing, runs the external reader and parses its output with the
 * same parseUriList(). Both ways end in existingOnly(), so callers get the same kind of list from
 * either.
 */
#include "platform/ClipboardFiles.h"

#include "config/DebugConfig.h"

#include <QClipboard>
#include <QCoroProcess>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>

namespace {

QString &readerProgram()
{
    static QString program = QStringLiteral("xclip");
    return program;
}

// The reader answers at once or not at all (no X server, a clipboard owner that hangs).
constexpr int readerLimitMs = 3000;

// Keeps the first of equal paths and the order of the rest. Directories are dropped as well, since
// isFile() is false for them.
QStringList existingOnly(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        if (!path.isEmpty() && QFileInfo(path).isFile() && !files.contains(path))
            files.append(path);
    }
    return files;
}

// A name with a slash is taken as a path and must be executable; a bare name such as "xclip" is
// looked up on PATH. Empty means there is no reader to run.
QString resolvedReader()
{
    const QString &program = readerProgram();
    if (program.contains(QLatin1Char('/')))
        return QFileInfo(program).isExecutable() ? program : QString();
    return QStandardPaths::findExecutable(program);
}

QCoro::Task<QStringList> readWithReader()
{
    const QString program = resolvedReader();
    if (program.isEmpty())
        co_return QStringList{};
    QProcess process;
    process.setProgram(program);
    // An argument list, never a shell line: nothing of the clipboard reaches a shell.
    process.setArguments({QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o"),
                          QStringLiteral("-t"), QStringLiteral("text/uri-list")});
    process.setStandardInputFile(QProcess::nullDevice());
    auto awaitable = qCoro(process);
    auto starting = awaitable.start();
    const bool started = co_await starting;
    if (!started)
        co_return QStringList{};
    auto finishing = awaitable.waitForFinished(std::chrono::milliseconds(readerLimitMs));
    const bool finished = co_await finishing;
    if (!finished) {
        // The kill is followed by a wait of at most 100 ms, so that the process has normally ended
        // before the QProcess is destroyed. This short wait blocks the thread, unlike the awaited
        // ones above.
        process.kill();
        process.waitForFinished(100);
        DebugConfig::copyPasteDebug(QStringLiteral("剪贴板读取超时"));
        co_return QStringList{};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return QStringList{};
    co_return existingOnly(ClipboardFiles::parseUriList(process.readAllStandardOutput()));
}

} // namespace

namespace ClipboardFiles {

QStringList parseUriList(const QByteArray &uriList)
{
    // A run of breaks counts as one, so the CR LF line ends of a uri-list leave no empty lines
    // between entries.
    static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]+"));
    QStringList paths;
    const QStringList lines = QString::fromUtf8(uriList).split(lineBreak, Qt::SkipEmptyParts);
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        QUrl url(line);
        if (!url.isValid() || !url.isLocalFile())
            continue;
        // "file://localhost/..." is this machine; any other host is not a local file.
        if (url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
            url.setHost(QString());
        else if (!url.host().isEmpty())
            continue;
        // The host is empty by now; with it left in, toLocalFile() would give "//localhost/tmp/a"
        // instead of "/tmp/a".
        const QString path = url.toLocalFile();
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}

QStringList filesOf(const QMimeData *data)
{
    if (!data)
        return {};
    const QString uriListType = QStringLiteral("text/uri-list");
    if (data->hasFormat(uriListType)) {
        const QStringList files = existingOnly(parseUriList(data->data(uriListType)));
        // A uri-list whose files are all gone does not end the search; the addresses from urls()
        // are tried next.
        if (!files.isEmpty())
            return files;
    }
    QStringList paths;
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return existingOnly(paths);
}

QCoro::Task<QStringList> read()
{
    QStringList files;
    // The clipboard needs a QGuiApplication; under a plain QCoreApplication only the reader is
    // asked. The paths are copied out before the first co_await, so no mime data pointer is held
    // across a suspension.
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (QClipboard *clipboard = application ? QGuiApplication::clipboard() : nullptr)
        files = filesOf(clipboard->mimeData(QClipboard::Clipboard));
    if (!files.isEmpty())
        co_return files;
    auto reading = readWithReader();
    files = co_await reading;
    co_return files;
}

void setReaderProgram(const QString &program)
{
    // A read that has already resolved its program keeps its own copy; the change counts from the
    // next one.
    readerProgram() = program.isEmpty() ? QStringLiteral("xclip") : program;
}

} // namespace ClipboardFiles
