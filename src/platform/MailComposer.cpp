/*
 * Builds the arguments for a mail program, runs it as a child process and turns the outcome into a
 * plain return or an AppError. The program is resolved anew on each call, so compose does not rely
 * on an earlier isAvailable. A normal return means that the program exited with code 0, not that
 * the user sent the mail.
 */
#include "platform/MailComposer.h"

#include "utils/AppError.h"
#include "utils/Log.h"

#include <QCoroProcess>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {

QString &mailProgram()
{
    static QString program = QStringLiteral("xdg-email");
    return program;
}

QString resolvedProgram()
{
    const QString &program = mailProgram();
    // A name with a slash is used as a path and not searched for on PATH. Either way an empty
    // result means that the program cannot be run.
    if (program.contains(QLatin1Char('/')))
        return QFileInfo(program).isExecutable() ? program : QString();
    return QStandardPaths::findExecutable(program);
}

// The program hands over to the mail client and returns; one that hangs is given up.
constexpr int composeLimitMs = 30000;

} // namespace

namespace MailComposer {

bool isAvailable()
{
    return !resolvedProgram().isEmpty();
}

QStringList arguments(const QString &subject, const QString &body, const QStringList &attachments)
{
    QStringList args{QStringLiteral("--utf8")};
    if (!subject.isEmpty())
        args << QStringLiteral("--subject") << subject;
    if (!body.isEmpty())
        args << QStringLiteral("--body") << body;
    for (const QString &file : attachments)
        args << QStringLiteral("--attach") << file;
    return args;
}

QCoro::Task<> compose(QString subject, QString body, QStringList attachments)
{
    const QString program = resolvedProgram();
    if (program.isEmpty())
        throw AppError(QStringLiteral("没有可用的邮件程序"));
    QProcess process;
    process.setProgram(program);
    // The list goes to the process as it is, so spaces and quotes in the subject or the body need
    // no escaping.
    process.setArguments(arguments(subject, body, attachments));
    process.setStandardInputFile(QProcess::nullDevice());
    auto awaitable = qCoro(process);
    auto starting = awaitable.start();
    const bool started = co_await starting;
    if (!started)
        throw AppError(QStringLiteral("无法启动邮件程序: ") + process.errorString());
    auto finishing = awaitable.waitForFinished(std::chrono::milliseconds(composeLimitMs));
    const bool finished = co_await finishing;
    if (!finished) {
        process.kill();
        // A short wait lets the killed process end before the exception destroys the QProcess.
        process.waitForFinished(100);
        throw AppError(QStringLiteral("邮件程序没有响应"));
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // The program's own message goes to the log, cut to 200 characters; the exception carries
        // just the exit code, for example "(3)".
        const QString detail = QString::fromUtf8(process.readAllStandardError()).trimmed().left(200);
        Log::print(QStringLiteral("❌ 邮件程序失败: ") + detail);
        throw AppError(QStringLiteral("邮件程序失败 (") + QString::number(process.exitCode()) + QLatin1Char(')'));
    }
}

void setProgram(const QString &program)
{
    mailProgram() = program.isEmpty() ? QStringLiteral("xdg-email") : program;
}

} // namespace MailComposer
