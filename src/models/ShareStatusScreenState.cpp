/*
 * Runs one share from its first text to the request to close the application. After a pause,
 * processShare() awaits the road, while the road's reports arrive through onProgress(). The wait
 * is settled by whichever comes first, a report that evaluateReport() reads as final or the road's
 * own result or exception; m_isCompleted then shuts out the others. complete() arms the timer that
 * leads to finishShare(). The coroutines run without being awaited by their callers, so the object
 * may be gone when one resumes.
 */
#include "models/ShareStatusScreenState.h"

#include "platform/ShareMethodChannel.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/Log.h"

#include <QRegularExpression>

namespace {

// partialCounts() compares the whole status with this text, so it must equal the road's report
// exactly. It holds none of the phrases that end the wait, so such a report stays on screen until
// the road returns.
const QString partialStatus = QStringLiteral("⚠️ Some files sent successfully");

bool containsAny(const QString &text, std::initializer_list<const char16_t *> parts)
{
    for (const char16_t *part : parts) {
        if (text.contains(QString::fromUtf16(part)))
            return true;
    }
    return false;
}

} // namespace

ShareStatusScreenState::ReportEvaluation ShareStatusScreenState::evaluateReport(const QString &status)
{
    ReportEvaluation evaluation;
    // The pause between two files reads like progress, never like an end.
    if (containsAny(status, {u"等待服务器处理", u"Waiting for server"}))
        return evaluation;
    // A report on one file of several, such as "第2个文件发送成功！", contains the single-file phrase too;
    // the two exclusions keep it from ending the wait early.
    const bool singleFileSuccess = status.contains(QStringLiteral("文件发送成功！"))
                                   && !status.contains(QStringLiteral("第"))
                                   && !status.contains(QStringLiteral("个文件发送成功"));
    evaluation.endsWait =
        singleFileSuccess
        || containsAny(status, {u"所有文件发送完成", u"部分文件发送完成", u"所有文件发送失败", u"分享失败",
                                u"All files sent", u"files sent to", u"Text sent successfully", u"Share failed"});
    if (!evaluation.endsWait)
        return evaluation;
    // Ending and succeeding are judged apart: "部分文件发送完成" ends the wait but is no success phrase,
    // and a success phrase without the ✅ does not count either.
    evaluation.success =
        status.contains(QStringLiteral("✅"))
        && (containsAny(status, {u"所有文件发送完成", u"All files sent", u"Text sent successfully"})
            || (status.contains(QStringLiteral("文件发送成功！")) && !status.contains(QStringLiteral("第"))));
    return evaluation;
}

ShareStatusScreenState::ShareStatusScreenState(Texts texts, Road road, Finish finish, QObject *parent)
    : QObject(parent), m_texts(std::move(texts)), m_road(std::move(road)), m_finish(std::move(finish))
{
    if (!m_road)
        m_road = [](ShareProgressCallback onProgress) { return BackgroundShareService::handleShareIntent(onProgress); };
    if (!m_finish) {
        m_finish = []() -> QCoro::Task<> {
            QCoro::Task<QVariant> finishing =
                ShareMethodChannel::instance().invokeMethod(QStringLiteral("finishShare"));
            co_await finishing;
        };
    }
}

ShareStatusScreenState::~ShareStatusScreenState() = default;

bool ShareStatusScreenState::isCloseTimerActive() const
{
    // The timer does not exist until complete() has run.
    return m_closeTimer && m_closeTimer->isActive();
}

void ShareStatusScreenState::start()
{
    m_statusText = QStringLiteral("正在处理分享...");
    m_detailText = QStringLiteral("开始处理分享内容");
    Q_EMIT changed();
    startShareProcessing();
}

QCoro::Task<> ShareStatusScreenState::startShareProcessing()
{
    // The guard lives in the coroutine's frame, so it can still be asked after the pause whether
    // the object exists.
    QPointer<ShareStatusScreenState> self(this);
    QCoro::Task<> pausing = Clock::sleep(startDelayMs);
    co_await pausing;
    if (!self)
        co_return;
    processShare();
}

QCoro::Task<> ShareStatusScreenState::processShare()
{
    QPointer<ShareStatusScreenState> self(this);
    m_statusText = m_texts.preparing;
    m_detailText = QStringLiteral("正在处理分享内容...");
    Q_EMIT changed();
    try {
        // Holds the guarded pointer rather than this: a road that reports after the screen is gone
        // then does nothing.
        const auto onProgress = [self](const QString &status, const QString &detail) {
            if (self)
                self->onProgress(status, detail);
        };
        auto road = m_road(onProgress);
        const bool sent = co_await road;
        // self is tested first, since m_isCompleted may be read only while the object lives. If a
        // report has already settled the outcome, its texts stay and the road's result is dropped.
        if (!self || m_isCompleted)
            co_return;
        if (sent) {
            m_statusText = m_texts.successTitle;
            m_detailText = m_texts.successDetail;
            m_isSuccess = true;
            complete(Outcome::success);
            co_return;
        }
        // Relies on the last report still being in the two text members. "Success: 2/3 files"
        // gives 2 and settles as partial with those texts kept; "Success: 0/3 files" falls through
        // to the failure texts.
        const std::optional<std::pair<int, int>> partial = partialCounts();
        if (partial && partial->first > 0) {
            // Some files did reach the group: the screen says how many, instead of a
            // failure that would have the user send all of them again.
            m_isSuccess = false;
            complete(Outcome::partial);
            co_return;
        }
        m_statusText = m_texts.failureTitle;
        m_detailText = m_texts.failureDetail;
        m_isSuccess = false;
        complete(Outcome::failure);
    } catch (...) {
        // An exception that follows a final report must not turn a settled outcome into a failure.
        if (!self || m_isCompleted)
            co_return;
        m_statusText = m_texts.exceptionTitle;
        m_detailText = m_texts.processingLabel + QStringLiteral(": ") + currentErrorText(std::current_exception());
        m_isSuccess = false;
        complete(Outcome::failure);
    }
}

std::optional<std::pair<int, int>> ShareStatusScreenState::partialCounts() const
{
    if (m_statusText != partialStatus)
        return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^Success: (\\d+)/(\\d+) files$"));
    const QRegularExpressionMatch match = pattern.match(m_detailText);
    if (!match.hasMatch())
        return std::nullopt;
    // A number too large for int converts to 0, which processShare() treats as no file sent.
    return std::make_pair(match.captured(1).toInt(), match.captured(2).toInt());
}

void ShareStatusScreenState::onProgress(const QString &status, const QString &detail)
{
    // A late report must not overwrite the final texts while the screen waits to close.
    if (m_isCompleted)
        return;
    m_statusText = status;
    m_detailText = detail;
    const ReportEvaluation evaluation = evaluateReport(status);
    if (evaluation.endsWait) {
        // complete() emits changed() itself, hence the return before the emit below.
        m_isSuccess = evaluation.success;
        complete(evaluation.success ? Outcome::success : Outcome::failure);
        return;
    }
    Q_EMIT changed();
}

void ShareStatusScreenState::complete(Outcome outcome)
{
    // Flag, outcome and timer are all set before changed() goes out, so a directly connected view
    // reads the final state.
    m_isCompleted = true;
    m_outcome = outcome;
    // Created once, so the closing delay could not be started over by another call.
    if (!m_closeTimer) {
        m_closeTimer = Clock::instance()->createTimer(this);
        m_closeTimer->setSingleShot(true);
        connect(m_closeTimer, &ClockTimer::timeout, this, [this]() { finishShare(); });
        m_closeTimer->start(closeDelayMs);
    }
    Q_EMIT changed();
}

QCoro::Task<> ShareStatusScreenState::finishShare()
{
    // Nobody awaits this task, so an exception is logged here or it would go unnoticed. No member
    // is used after the wait, so no guard is needed.
    try {
        auto finishing = m_finish();
        co_await finishing;
    } catch (...) {
        Log::print(QStringLiteral("Failed to close application: ") + currentErrorText(std::current_exception()));
    }
}
