/*
 * Turns scanned codes or typed text into an 8-character join code and runs the join. Scanner
 * reports arrive in onDetect, which ignores them while a join is running, picks a code with
 * pickInvitation and passes it to joinGroup. That stops the camera, asks for the screen to close
 * and sends one notice with the outcome.
 */
#include "models/QrScanScreenState.h"

#include "l10n/AppLocalizations.h"
#include "platform/CodeScanner.h"
#include "utils/IdText.h"
#include "utils/Log.h"
#include "utils/Redact.h"

#include <QJsonDocument>
#include <QJsonObject>

// Codes are tried in the report's order and the first match wins; unsuitable ones are passed over,
// so an unrelated code beside the invitation does no harm.
std::optional<QString> QrScanScreenState::pickInvitation(const ScanReport &report)
{
    for (const ScannedCode &code : report) {
        const QString text = code.text.trimmed();
        if (text.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
        // An object is settled inside this branch. Without the continue statements, a text such as
        // {"a":10}, which is 8 characters long, would pass below as a bare code.
        if (error.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject object = document.object();
            const QJsonValue joinCode = object.value(QStringLiteral("joinCode"));
            if (object.value(QStringLiteral("type")).toString() != invitationType || joinCode.isUndefined()
                || joinCode.isNull())
                continue;
            // A joinCode that is not a string, such as a number, is turned into text first, so the
            // same length test applies to it.
            const QString codeText = joinCode.isString() ? joinCode.toString() : idText(joinCode);
            if (codeText.size() == joinCodeLength)
                return codeText;
            continue;
        }
        // Not JSON, or JSON that is no object (a number, a quoted text, a list).
        if (text.size() == joinCodeLength)
            return text;
    }
    return std::nullopt;
}

std::optional<QString> QrScanScreenState::manualCode(const QString &fieldText)
{
    const QString code = fieldText.trimmed();
    if (code.size() != joinCodeLength)
        return std::nullopt;
    return code;
}

QrScanScreenState::QrScanScreenState(GroupJoinBackend backend, CodeScanner *scanner, QObject *parent)
    : GroupJoinState(std::move(backend), parent), m_scanner(scanner)
{
    // A missing scanner is created as a child, and one without a parent is adopted. One that
    // already has a parent stays with its owner and may vanish earlier, hence the QPointer.
    if (!m_scanner)
        m_scanner = new CodeScanner(CodeScanner::Options{}, nullptr, this);
    else if (!m_scanner->parent())
        m_scanner->setParent(this);
    connect(m_scanner, &CodeScanner::detected, this, &QrScanScreenState::onDetect);
}

QrScanScreenState::~QrScanScreenState()
{
    // A scanner owned elsewhere can outlive this state, so it is stopped explicitly.
    if (m_scanner)
        m_scanner->stop();
}

void QrScanScreenState::onDetect(const ScanReport &report)
{
    // The camera can report the same code many times while the answer is awaited; those reports
    // are dropped, not kept for later.
    if (isJoinRunning())
        return;
    if (const std::optional<QString> code = pickInvitation(report)) {
        Log::print(QStringLiteral("扫描到群组邀请: ") + Redact::secret(*code));
        joinGroup(*code);
    }
}

QCoro::Task<> QrScanScreenState::joinGroup(QString code)
{
    QPointer<QrScanScreenState> self(this);
    auto task = runJoin(code);
    const std::optional<bool> joined = co_await task;
    // An empty result ends here with no notice, and the screen stays open.
    if (!joined)
        co_return;
    const AppLocalizations &l10n = AppLocalizations::current();
    // The screen closes whatever the answer; the notice shows over the screen below. The
    // camera stops now: until the screen has gone it would read the same code again and
    // send a second join.
    if (m_scanner)
        m_scanner->stop();
    Q_EMIT closeRequested();
    if (*joined) {
        Q_EMIT notice(ScreenNotice{l10n.joinGroupSuccess(), ScreenNotice::Tone::success});
    } else {
        const QString text = m_backend.failureText(l10n.joinGroupFailed());
        Log::print(QStringLiteral("加入群组失败: ") + text);
        Q_EMIT notice(ScreenNotice{text, ScreenNotice::Tone::error});
    }
    // Receivers of the signals above may have deleted this state, so it is tested first. The
    // running mark is cleared last, after the camera has stopped and the outcome has been
    // reported.
    if (self)
        setJoinRunning(false);
}

void QrScanScreenState::toggleTorch()
{
    if (m_scanner)
        m_scanner->toggleTorch();
}
