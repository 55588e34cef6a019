#pragma once

#include "platform/ScannedCode.h"
#include "models/GroupJoinBackend.h"
#include "models/ScreenNotice.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include "platform/CodeScanner.h"

// What the join-group screen does, without pixels: two modes (typing the code, the
// default; scanning it with the camera), the checks of a typed code, one join at a
// time, the notices of the outcome and the close 1.5 s after a successful join. The
// camera scanner exists only in scan mode: leaving it releases the camera.
class JoinGroupScreenState : public GroupJoinState
{
    Q_OBJECT
public:
    static constexpr int maxCodeLength = 20;
    static constexpr int minCodeLength = 4;
    static constexpr int closeDelayMs = 1500;

    enum class InputCheck { empty, badLength, accepted };
    struct CheckedInput
    {
        InputCheck check = InputCheck::empty;
        QString code; // trimmed and in upper case
    };
    // The code field's text as the join button takes it.
    static CheckedInput checkManualInput(const QString &fieldText);

    explicit JoinGroupScreenState(GroupJoinBackend backend = GroupJoinBackend::sharedState(),
                                  QObject *parent = nullptr);
    ~JoinGroupScreenState() override;

    bool isJoining() const { return isJoinRunning(); }
    bool isScanMode() const { return m_isScanMode; }
    CodeScanner *scanner() const { return m_scanner.data(); }

    // The join button and Enter in the code field.
    QCoro::Task<> handleManualInput(QString fieldText);
    // Joins with a typed code or a scanned text and reports the outcome.
    QCoro::Task<> handleQrCode(QString code);
    // Between the code field and the camera.
    void switchMode();
    // A report of the camera view.
    void onDetect(const ScanReport &report);

Q_SIGNALS:
    void isJoiningChanged(bool joining);
    void scanModeChanged(bool scanMode);
    void notice(const ScreenNotice &notice);
    // The screen closes itself (and only itself).
    void closeRequested();

private:
    void initializeScanner();
    void releaseScanner();

    void joinRunningChanged(bool running) override { Q_EMIT isJoiningChanged(running); }

    QPointer<CodeScanner> m_scanner;
    bool m_isScanMode = false;
};
