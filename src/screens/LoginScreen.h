#pragma once

#include "models/LoginScreenState.h"

#include <QWidget>

class LogoBadge;
class ProgressRing;
class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

// The registration screen at "/login": explains that the device must be registered and
// offers the one button that registers it. It never navigates: the router's redirect
// moves a logged-in device on. A failed registration shows its notice here.
class LoginScreen : public QWidget
{
    Q_OBJECT
public:
    explicit LoginScreen(QWidget *parent = nullptr);
    LoginScreen(LoginScreenState *state, QWidget *parent = nullptr);

    LoginScreenState *state() const { return m_state; }
    QPushButton *registerButton() const { return m_button; }

private:
    void build();
    void updateButton();

    LoginScreenState *m_state = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_holderLayout = nullptr;
    QGraphicsOpacityEffect *m_fade = nullptr;
    LogoBadge *m_logo = nullptr;
    QPushButton *m_button = nullptr;
    ProgressRing *m_ring = nullptr;
    QLabel *m_buttonLabel = nullptr;
};
