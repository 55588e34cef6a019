/*
 * Typed codes and camera reports meet in handleQrCode, which runs the join, emits a notice of the
 * outcome and, on success, asks the screen to close after a pause. Typed text is checked first,
 * while scanned text goes in as read. switchMode creates the scanner on entering scan mode and
 * releases it on leaving, and onDetect drops reports while a join is running.
 */
#include "models/JoinGroupScreenState.h"

#include "l10n/AppLocalizations.h"
#include "platform/CodeScanner.h"
#include "utils/Clock.h"
#include "utils/Log.h"
#include "utils/Redact.h"

JoinGroupScreenState::CheckedInput JoinGroupScreenState::checkManualInput(const QString &fieldText)
{
    // Trimming comes before the length test, so the limits apply to the code that is sent: " ab1 "
    // becomes "AB1", 3 characters, and is badLength, while "abcd" becomes "ABCD" and is accepted.
    const QString code = fieldText.trimmed().toUpper();
    if (code.isEmpty())
        return {InputCheck::empty, code};
    if (code.size() < minCodeLength || code.size() > maxCodeLength)
        return {InputCheck::badLength, code};
    return {InputCheck::accepted, code};
}

JoinGroupScreenState::JoinGroupScreenState(GroupJoinBackend backend, QObject *parent)
    : GroupJoinState(std::move(backend), parent)
{
    Log::print(QStringLiteral("检测到桌面端，默认使用输入模式"));
}

JoinGroupScreenState::~JoinGroupScreenState()
{
    releaseScanner();
}

QCoro::Task<> JoinGroupScreenState::handleManualInput(QString fieldText)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    const CheckedInput input = checkManualInput(fieldText);
    switch (input.check) {
    case InputCheck::empty:
        Q_EMIT notice(ScreenNotice{l10n.pleaseEnterInviteCode()});
        co_return;
    case InputCheck::badLength:
        Q_EMIT notice(ScreenNotice{l10n.inviteCodeLengthError()});
        co_return;
    case InputCheck::accepted:
        break;
    }
    auto task = handleQrCode(input.code);
    co_await task;
}

QCoro::Task<> JoinGroupScreenState::handleQrCode(QString code)
{
    QPointer<JoinGroupScreenState> self(this);
    auto task = runJoin(code);
    const std::optional<bool> joined = co_await task;
    if (!joined)
        co_return;
    const AppLocalizations &l10n = AppLocalizations::current();
    if (*joined) {
        Q_EMIT notice(ScreenNotice{l10n.joinGroupSuccessExclamation(), ScreenNotice::Tone::success, 2000,
                                   QStringLiteral("check_circle")});
        // Still joining while the notice is read: a second code starts nothing.
        auto wait = Clock::sleep(closeDelayMs);
        co_await wait;
        // This object may be destroyed during the 1500 ms pause; the guarded pointer then ends the
        // coroutine before it touches a member.
        if (!self)
            co_return;
        Q_EMIT closeRequested();
    } else {
        Q_EMIT notice(ScreenNotice{m_backend.failureText(l10n.joinGroupFailedGeneric()), ScreenNotice::Tone::error,
                                   3000, QStringLiteral("error")});
    }
    // A slot of the signals above may have destroyed this object, so the pointer is tested again.
    if (self)
        setJoinRunning(false);
}

void JoinGroupScreenState::switchMode()
{
    const AppLocalizations &l10n = AppLocalizations::current();
    if (!m_isScanMode)
        Q_EMIT notice(ScreenNotice{l10n.desktopCameraUnstableTip(), ScreenNotice::Tone::warning, 3000});
    m_isScanMode = !m_isScanMode;
    if (m_isScanMode)
        initializeScanner();
    else
        releaseScanner();
    // Emitted last, so that a listener calling scanner() gets the new scanner, or null once it is
    // released.
    Q_EMIT scanModeChanged(m_isScanMode);
}

void JoinGroupScreenState::initializeScanner()
{
    Log::print(QStringLiteral("正在初始化摄像头扫描器..."));
    CodeScanner::Options options;
    options.formats = CodeDecoder::Formats::qrOnly;
    options.suppressDuplicates = true;
    m_scanner = new CodeScanner(options, nullptr, this);
    connect(m_scanner, &CodeScanner::detected, this, &JoinGroupScreenState::onDetect);
    Log::print(QStringLiteral("摄像头扫描器初始化成功"));
}

void JoinGroupScreenState::releaseScanner()
{
    if (!m_scanner)
        return;
    CodeScanner *scanner = m_scanner;
    m_scanner = nullptr;
    // The camera is free at once; the object goes once the view has let go of it.
    scanner->stop();
    // Cut before the deferred deletion, so that a late report from the old scanner cannot reach
    // onDetect.
    scanner->disconnect(this);
    scanner->deleteLater();
}

void JoinGroupScreenState::onDetect(const ScanReport &report)
{
    if (isJoinRunning() || report.isEmpty())
        return;
    const QString text = report.first().text;
    if (text.isEmpty())
        return;
    Log::print(QStringLiteral("扫描到二维码: ") + Redact::invitation(text));
    // A QCoro task starts at once and runs on after its handle is dropped, so the join continues
    // once this slot returns.
    handleQrCode(text);
}
