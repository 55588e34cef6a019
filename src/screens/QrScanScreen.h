#pragma once

#include "models/QrScanScreenState.h"

#include <QPointer>
#include <QWidget>

class ModalDialog;
class QToolButton;
class ScannerView;

// The full-screen QR scan screen of the route "scan": the camera covers the page, a
// 250 by 250 frame with a sweeping line shows where to hold the code; the title bar
// offers the manual code dialog and the torch. It closes itself after a join attempt.
class QrScanScreen : public QWidget
{
    Q_OBJECT
public:
    explicit QrScanScreen(QWidget *parent = nullptr);
    QrScanScreen(QrScanScreenState *state, QWidget *parent = nullptr);
    ~QrScanScreen() override;

    QrScanScreenState *state() const { return m_state; }
    ScannerView *scannerView() const { return m_view; }
    QToolButton *manualInputButton() const { return m_manualButton; }
    QToolButton *torchButton() const { return m_torchButton; }
    QWidget *processingLayer() const { return m_processingLayer; }
    // The sweeping line's place, 0 at the frame's top to 1.
    double scanPosition() const { return m_scanPosition; }

    ModalDialog *showManualInputDialog();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void build();
    void updateTorch();
    void updateProcessing();

    QPointer<QrScanScreenState> m_state;
    ScannerView *m_view = nullptr;
    QWidget *m_overlay = nullptr;
    QToolButton *m_manualButton = nullptr;
    QToolButton *m_torchButton = nullptr;
    QWidget *m_processingLayer = nullptr;
    double m_scanPosition = 0;
};
