#pragma once

#include "models/JoinGroupScreenState.h"

#include <QPointer>
#include <QWidget>

class ModeSwitch;
class ProgressRing;
class QGraphicsOpacityEffect;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class ScannerView;

// The join-group screen, pushed by the home screen's join button: a two-part switch
// between typing the invitation code and scanning its QR code, the card of the current
// mode below it. It closes itself 1.5 s after a successful join.
class JoinGroupScreen : public QWidget
{
    Q_OBJECT
public:
    explicit JoinGroupScreen(QWidget *parent = nullptr);
    JoinGroupScreen(JoinGroupScreenState *state, QWidget *parent = nullptr);

    JoinGroupScreenState *state() const { return m_state; }
    QLineEdit *codeField() const { return m_codeField; }
    QPushButton *joinButton() const { return m_joinButton; }
    ModeSwitch *modeSwitch() const { return m_modeSwitch; }
    ScannerView *scannerView() const { return m_scannerView; }
    QWidget *currentCard() const;

private:
    void build();
    QWidget *buildTitleBar();
    QWidget *buildInputCard();
    QWidget *buildScanCard();
    void updateJoining();
    void updateMode();

    JoinGroupScreenState *m_state = nullptr;
    ModeSwitch *m_modeSwitch = nullptr;
    QStackedLayout *m_cards = nullptr;
    QWidget *m_inputCard = nullptr;
    QWidget *m_scanCard = nullptr;
    QLineEdit *m_codeField = nullptr;
    QPushButton *m_joinButton = nullptr;
    ProgressRing *m_buttonRing = nullptr;
    ScannerView *m_scannerView = nullptr;
    QWidget *m_joiningLayer = nullptr;
    QLabel *m_title = nullptr;
    QGraphicsOpacityEffect *m_titleFade = nullptr;
};

// The two-part switch at the top of the join screen: scanning on the left, typing on
// the right; the active half is filled with the brand colour (the fill slides over).
class ModeSwitch : public QWidget
{
    Q_OBJECT
public:
    ModeSwitch(const QString &left, const QString &right, QWidget *parent = nullptr);

    // 0: left active, 1: right active.
    void setActive(int half);
    int active() const { return m_active; }
    QSize sizeHint() const override { return QSize(320, 48); }

Q_SIGNALS:
    // A tap on the inactive half.
    void switchRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString m_labels[2];
    int m_active = 1;
    double m_position = 1.0; // the fill's place, animated between 0 and 1
};
