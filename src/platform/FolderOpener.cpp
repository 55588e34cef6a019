#include "platform/FolderOpener.h"

#include "utils/Log.h"

#include <QCoroProcess>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

QStringList defaultPrograms()
{
    return {QStringLiteral("xdg-open"), QStringLiteral("nautilus")};
}

QStringList &programs()
{
    static QStringList list = defaultPrograms();
    return list;
}

// A file manager that keeps running after it has opened the window is not waited for
// beyond this.
constexpr int openLimitMs = 10000;

} // namespace

namespace FolderOpener {

QCoro::Task<bool> openContainingFolder(QString filePath)
{
    const QString folder = QFileInfo(filePath).absolutePath();
    for (const QString &name : programs()) {
        // Looked up first: starting a program that is not there reports only late.
        const QString program = QStandardPaths::findExecutable(name);
        if (program.isEmpty())
            continue;
        // On the heap: a file manager that stays open past the limit keeps running and
        // its process object goes once it ends.
        auto *process = new QProcess;
        process->setProgram(program);
        process->setArguments({folder});
        process->setStandardInputFile(QProcess::nullDevice());
        auto awaitable = qCoro(process);
        auto starting = awaitable.start();
        const bool started = co_await starting;
        if (!started) {
            delete process;
            continue;
        }
        auto finishing = awaitable.waitForFinished(std::chrono::milliseconds(openLimitMs));
        const bool finished = co_await finishing;
        if (finished)
            delete process;
        else
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return true;
    }
    Log::print(QStringLiteral("❌ 无法打开文件位置: ") + folder);
    co_return false;
}

void setPrograms(const QStringList &list)
{
    programs() = list.isEmpty() ? defaultPrograms() : list;
}

} // namespace FolderOpener
