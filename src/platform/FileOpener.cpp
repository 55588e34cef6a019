#include "platform/FileOpener.h"

#include "utils/Log.h"

#include <QCoroProcess>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

std::shared_ptr<FileOpener> &installedOpener()
{
    static std::shared_ptr<FileOpener> opener;
    return opener;
}

const QString defaultOpener = QStringLiteral("xdg-open");
const QStringList defaultFolderFallbacks = {QStringLiteral("nautilus")};

QString &openerProgram()
{
    static QString program = defaultOpener;
    return program;
}

QStringList &folderFallbacks()
{
    static QStringList programs = defaultFolderFallbacks;
    return programs;
}

int &handOverLimitMs()
{
    static int limit = 10000;
    return limit;
}

// Looked up first: a program that is not there then costs nothing, and the answer tells
// "not installed" apart from "failed".
QString locate(const QString &program)
{
    if (program.contains(QLatin1Char('/')))
        return QFileInfo(program).isExecutable() ? program : QString();
    return QStandardPaths::findExecutable(program);
}

struct ChildOutcome
{
    bool started = false;
    bool finished = false;
    int exitCode = -1;
    bool crashed = false;
};

// Runs the program with one argument and waits for it up to the hand-over limit. A child
// still running then stays running on its own: the process object deletes itself when the
// child ends, so its pipes and its exit status are collected without anyone waiting.
QCoro::Task<ChildOutcome> runWithOneArgument(QString program, QString argument)
{
    ChildOutcome outcome;
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({argument});
    process->setStandardInputFile(QProcess::nullDevice());
    // Nobody reads a left-running child's output; a full pipe would stall it.
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto awaitable = qCoro(process);
    auto starting = awaitable.start();
    outcome.started = co_await starting;
    if (!outcome.started) {
        process->deleteLater();
        co_return outcome;
    }
    auto finishing = awaitable.waitForFinished(std::chrono::milliseconds(handOverLimitMs()));
    outcome.finished = co_await finishing;
    if (!outcome.finished) {
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return outcome;
    }
    outcome.crashed = process->exitStatus() != QProcess::NormalExit;
    outcome.exitCode = process->exitCode();
    process->deleteLater();
    co_return outcome;
}

} // namespace

QString FileOpenResult::toString() const
{
    static const char *const names[] = {"done", "fileNotFound", "permissionDenied", "noAppToOpen", "error"};
    return QStringLiteral("FileOpenResult(%1, %2)").arg(QLatin1String(names[int(kind)]), message);
}

FileOpener &FileOpener::instance()
{
    static DesktopFileOpener desktop;
    if (installedOpener())
        return *installedOpener();
    return desktop;
}

void FileOpener::setInstance(std::shared_ptr<FileOpener> opener)
{
    installedOpener() = std::move(opener);
}

QCoro::Task<bool> FileOpener::openFileLocation(QString filePath)
{
    // No path names no folder; made absolute it would name the working folder.
    if (filePath.isEmpty())
        co_return false;
    const QString directory = QFileInfo(filePath).absolutePath();
    auto opening = openFolder(directory);
    co_return co_await opening;
}

void DesktopFileOpener::setPrograms(const QString &opener, const QStringList &fallbacks)
{
    openerProgram() = opener.isEmpty() ? defaultOpener : opener;
    folderFallbacks() = fallbacks.isEmpty() ? defaultFolderFallbacks : fallbacks;
}

void DesktopFileOpener::setHandOverLimitMs(int milliseconds)
{
    handOverLimitMs() = milliseconds > 0 ? milliseconds : 10000;
}

FileOpenResult DesktopFileOpener::resultOfExitCode(int exitCode)
{
    using Kind = FileOpenResult::Kind;
    switch (exitCode) {
    case 0:
        return {Kind::Done, QStringLiteral("done")};
    case 2:
        return {Kind::FileNotFound, QStringLiteral("the file does not exist")};
    case 3:
        return {Kind::NoAppToOpen, QStringLiteral("no program to open files is installed")};
    case 4:
        // gio, kde-open and the generic road all end here when no application is
        // registered for the file's type.
        return {Kind::NoAppToOpen, QStringLiteral("no application is set up to open this kind of file")};
    default:
        return {Kind::Error, QStringLiteral("the desktop's opener failed (exit code %1)").arg(exitCode)};
    }
}

QCoro::Task<FileOpenResult> DesktopFileOpener::openFile(QString path)
{
    using Kind = FileOpenResult::Kind;
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        co_return FileOpenResult{Kind::FileNotFound, QStringLiteral("the file does not exist")};
    if (!info.isReadable())
        co_return FileOpenResult{Kind::PermissionDenied, QStringLiteral("permission denied")};

    const QString program = locate(openerProgram());
    if (program.isEmpty())
        co_return FileOpenResult{Kind::NoAppToOpen, openerProgram() + QStringLiteral(" is not installed")};

    // Always an absolute path: a name beginning with "-" never reads as an option.
    auto running = runWithOneArgument(program, info.absoluteFilePath());
    const ChildOutcome outcome = co_await running;
    if (!outcome.started)
        co_return FileOpenResult{Kind::NoAppToOpen, openerProgram() + QStringLiteral(" could not be started")};
    if (!outcome.finished)
        co_return FileOpenResult{Kind::Done, QStringLiteral("done")}; // the application is running
    if (outcome.crashed)
        co_return FileOpenResult{Kind::Error, openerProgram() + QStringLiteral(" stopped unexpectedly")};
    const FileOpenResult result = resultOfExitCode(outcome.exitCode);
    if (!result.isDone())
        Log::print(
            QStringLiteral("⚠️ 打开文件失败 (退出码 %1): %2").arg(outcome.exitCode).arg(result.message));
    co_return result;
}

QCoro::Task<bool> DesktopFileOpener::openFolder(QString directory)
{
    if (directory.isEmpty())
        co_return false;
    const QString folder = QDir(directory).absolutePath();
    QStringList programs = {openerProgram()};
    programs += folderFallbacks();
    for (const QString &name : programs) {
        const QString program = locate(name);
        if (program.isEmpty())
            continue;
        auto running = runWithOneArgument(program, folder);
        const ChildOutcome outcome = co_await running;
        if (outcome.started)
            co_return true;
    }
    co_return false;
}
