#pragma once

#include "models/ConnectionStatusModel.h"

#include <QAbstractButton>
#include <QColor>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QTimer>

class ModalDialog;

// The connection indicator in the home screen's sidebar header: a dot in the state's
// colour (pulsing while a connection is being made) and the state's name. A click
// refreshes the connection; a long press (or a right-click) opens the connection
// debug menu.
class ConnectionStatusWidget : public QAbstractButton
{
    Q_OBJECT
public:
    static constexpr int longPressMs = 500;

    explicit ConnectionStatusWidget(QWidget *parent = nullptr);
    // With a model of one's own (tests).
    explicit ConnectionStatusWidget(ConnectionStatusModel *model, QWidget *parent = nullptr);

    // The dot's colour for a state: the model tells the state, the indicator paints it.
    static QColor stateColor(ConnectionState state);

    ConnectionStatusModel *model() const { return m_model; }
    QString statusText() const;
    // The dot's scale: 0.8 .. 1.0.
    double dotScale() const;

    // The debug menu and its dialogs; public so that the menu can be reached without
    // a long press.
    void showDebugMenu();
    void showConnectionSummary();
    QCoro::Task<> performConnectionTest();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void setUp();
    void updateAnimation();
    double controllerValue() const;
    // A dialog listing lines of text with a close button; the caller sets its title.
    ModalDialog *linesDialog(const QStringList &lines, bool selectable);

    ConnectionStatusModel *m_model = nullptr;
    QTimer m_pulseTimer;
    QElapsedTimer m_pulseClock;
    QTimer m_longPressTimer;
    QEasingCurve m_curve;
    double m_restingValue = 0.8;
    bool m_longPressed = false;
};
