#pragma once

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

// What the registration screen does, without pixels: one registration at a time, and
// the failure text when the device is still not logged in afterwards.
class LoginScreenState : public QObject
{
    Q_OBJECT
public:
    struct Outcome
    {
        bool loggedIn = false;
        QString error; // the failure's text form; empty when none is known
    };
    using RegisterAction = std::function<QCoro::Task<Outcome>()>;

    // The default action registers through the login notifier of the shared state.
    explicit LoginScreenState(QObject *parent = nullptr);
    LoginScreenState(RegisterAction action, QObject *parent = nullptr);

    bool isRegistering() const { return m_isRegistering; }
    QCoro::Task<> registerDevice();

Q_SIGNALS:
    void isRegisteringChanged(bool registering);
    // The notice text: deviceRegistrationFailed, ": " and the error.
    void registrationFailed(const QString &notice);

private:
    void setRegistering(bool registering);

    RegisterAction m_action;
    bool m_isRegistering = false;
};
