/*
 * Checks whether an address's scheme has a handler, and opens addresses. canLaunch runs a query
 * program as a child process and judges by what it prints; when the query cannot be run or takes
 * too long, it assumes that http and https have a handler and other schemes have none. launch does
 * not consult that check, so a caller that wants the answer must ask first. The launcher, the
 * query program and the opener are process-wide values replaced through the setters.
 */
#include "platform/LinkLauncher.h"

#include "utils/Log.h"

#include <QCoroProcess>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

std::shared_ptr<LinkLauncher> &installedLauncher()
{
    static std::shared_ptr<LinkLauncher> launcher;
    return launcher;
}

QString &queryProgram()
{
    static QString program = QStringLiteral("xdg-mime");
    return program;
}

DesktopLinkLauncher::Opener &installedOpener()
{
    static DesktopLinkLauncher::Opener opener;
    return opener;
}

bool isWebScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

constexpr int queryLimitMs = 3000;

} // namespace

LinkLauncher &LinkLauncher::instance()
{
    static DesktopLinkLauncher desktop;
    if (installedLauncher())
        return *installedLauncher();
    return desktop;
}

void LinkLauncher::setInstance(std::shared_ptr<LinkLauncher> launcher)
{
    installedLauncher() = std::move(launcher);
}

void DesktopLinkLauncher::setQueryProgram(const QString &program)
{
    queryProgram() = program.isEmpty() ? QStringLiteral("xdg-mime") : program;
}

void DesktopLinkLauncher::setOpener(Opener opener)
{
    installedOpener() = std::move(opener);
}

QCoro::Task<bool> DesktopLinkLauncher::canLaunch(QUrl url)
{
    const QString scheme = url.scheme().toLower();
    // A scheme name of RFC 3986's characters only, so nothing else reaches the query's
    // argument (it is passed as an argument anyway, never through a shell).
    static const QRegularExpression schemeName(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    // An address without a scheme, such as "example.com/page", stops here: the pattern needs at
    // least one leading letter, so no process is started.
    if (!url.isValid() || !schemeName.match(scheme).hasMatch())
        co_return false;

    // Looked up first: a start that fails to find the program reports only after a
    // long wait.
    const QString program = queryProgram().contains(QLatin1Char('/'))
                                ? (QFileInfo(queryProgram()).isExecutable() ? queryProgram() : QString())
                                : QStandardPaths::findExecutable(queryProgram());
    if (program.isEmpty()) {
        // Without the MIME database only the browser is known to be there.
        Log::print(QStringLiteral("⚠️ 找不到链接处理程序查询工具: ") + queryProgram());
        co_return isWebScheme(scheme);
    }

    QProcess process;
    process.setProgram(program);
    process.setArguments(
        {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("x-scheme-handler/") + scheme});
    // With the null device as input, a program that reads gets the end of the input at once
    // instead of waiting.
    process.setStandardInputFile(QProcess::nullDevice());
    auto awaitable = qCoro(process);
    auto started = awaitable.start();
    const bool didStart = co_await started;
    if (!didStart) {
        Log::print(QStringLiteral("⚠️ 无法查询链接处理程序: ") + process.errorString());
        co_return isWebScheme(scheme);
    }
    auto finished = awaitable.waitForFinished(std::chrono::milliseconds(queryLimitMs));
    const bool didFinish = co_await finished;
    if (!didFinish) {
        process.kill();
        // Gives the killed process up to 100 ms to end before the QProcess is destroyed with the
        // coroutine.
        process.waitForFinished(100);
        co_return isWebScheme(scheme);
    }
    const QString handler = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // A query that ran and failed counts as "no handler" even for web addresses; the browser
    // assumption covers only queries that gave no result.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return false;
    // The output was trimmed, so a lone line break counts as no handler, while "browser.desktop"
    // and a line break counts as one.
    co_return !handler.isEmpty();
}

bool DesktopLinkLauncher::launch(const QUrl &url)
{
    if (installedOpener())
        return installedOpener()(url);
    return QDesktopServices::openUrl(url);
}
