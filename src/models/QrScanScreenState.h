#pragma once

#include "platform/ScannedCode.h"
#include "models/GroupJoinBackend.h"
#include "models/ScreenNotice.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "platform/CodeScanner.h"

// What the full-screen QR scan screen does, without pixels: it looks for a group
// invitation among the codes the camera reports (or takes an 8-character code from
// the manual dialog), joins once, closes itself and reports the outcome. Its scanner
// keeps the component's defaults: every format, every report.
class QrScanScreenState : public GroupJoinState
{
    Q_OBJECT
public:
    static constexpr int joinCodeLength = 8;
    static inline const QString invitationType = QStringLiteral("velmora_group_join");

    // The join code of the first code of the report that is an invitation ({"type":
    // "velmora_group_join", "joinCode" of 8 characters}) or a bare text of 8
    // characters after trimming; a JSON object is never taken as a bare code.
    static std::optional<QString> pickInvitation(const ScanReport &report);
    // The manual dialog's text when its Join button takes it (trimmed, 8 characters).
    static std::optional<QString> manualCode(const QString &fieldText);

    // Without a scanner the state makes its own with the default options.
    explicit QrScanScreenState(GroupJoinBackend backend = GroupJoinBackend::sharedState(),
                               CodeScanner *scanner = nullptr, QObject *parent = nullptr);
    ~QrScanScreenState() override;

    CodeScanner *scanner() const { return m_scanner.data(); }
    bool isProcessing() const { return isJoinRunning(); }

    void onDetect(const ScanReport &report);
    QCoro::Task<> joinGroup(QString code);
    void toggleTorch();

Q_SIGNALS:
    void isProcessingChanged(bool processing);
    void notice(const ScreenNotice &notice);
    void closeRequested();

private:
    void joinRunningChanged(bool running) override { Q_EMIT isProcessingChanged(running); }

    QPointer<CodeScanner> m_scanner;
};
