/*
 * Lets a test decide when and how a download ends. run() waits on done(), while succeed() and
 * finish() fill in `result`, set `ended` and emit the signal; the first of them wins and later
 * calls change nothing.
 */
#include "support/ScriptedTransfer.h"

#include "utils/DirectSignal.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

QCoro::Task<FileDownloadResult> ScriptedTransfer::run()
{
    // The count is held by its own pointer, so the guard can still lower it if the transfer is
    // destroyed before this frame.
    const std::shared_ptr<int> count = liveRuns;
    ++*count;
    const auto leaving = qScopeGuard([count]() { --*count; });
    // Resumed inside done(), as the network transfer is inside its reply's end.
    if (!ended) {
        DirectSignal finishing(this, &ScriptedTransfer::done);
        co_await finishing;
    }
    // A copy: the test may read the result after the attempt has taken it.
    const FileDownloadResult answer = result;
    co_return answer;
}

void ScriptedTransfer::abort()
{
    *aborted = true;
    // With ignoreAbort the request is only noted in `aborted`, and the test still chooses the
    // ending.
    if (!ignoreAbort)
        finish(DownloadFailure::Aborted);
}

void ScriptedTransfer::setProgressHandler(std::function<void(qint64, qint64)> handler)
{
    progress = std::move(handler);
}

void ScriptedTransfer::succeed(const QByteArray &content)
{
    if (ended)
        return;
    const QString path = QDir(directory).filePath(QStringLiteral(".download-%1.part").arg(quintptr(this)));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    file.close();
    result = {};
    result.status = 200;
    result.filePath = path;
    result.bytes = content.size();
    // Set before the signal because the waiting run() resumes inside it and reads the result
    // there.
    ended = true;
    Q_EMIT done();
}

void ScriptedTransfer::finish(DownloadFailure failure, int status)
{
    if (ended)
        return;
    result = {};
    result.failure = failure;
    result.status = status;
    result.failureText = FileDownload::failureText(failure, status);
    ended = true;
    Q_EMIT done();
}
