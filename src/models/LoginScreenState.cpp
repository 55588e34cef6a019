/*
 * Runs one registration through a replaceable action and turns its outcome into signals.
 * registerDevice raises the flag, awaits the action, lowers the flag and then reports a failure;
 * an exception from the action takes the same path as an outcome without login.
 */
#include "models/LoginScreenState.h"

#include "l10n/AppLocalizations.h"
#include "models/AppRoot.h"
#include "providers/AuthProvider.h"
#include "utils/AppError.h"

#include <QPointer>

namespace {

QCoro::Task<LoginScreenState::Outcome> registerWithNotifier()
{
    AppRoot *root = AppRoot::instance();
    QPointer<AuthProvider> auth = root ? root->find<AuthProvider>() : nullptr;
    if (!auth)
        throw AppError(QStringLiteral("AuthProvider not found"));
    QCoro::Task<> registering = auth->registerDevice();
    co_await registering;
    // The notifier can vanish while the registration is awaited; the default outcome, not logged
    // in and with no error, then leads to the pleaseTryAgainLater text.
    if (!auth)
        co_return LoginScreenState::Outcome{};
    co_return LoginScreenState::Outcome{auth->isLoggedIn(), auth->lastRegistrationError().value_or(QString())};
}

} // namespace

LoginScreenState::LoginScreenState(QObject *parent) : LoginScreenState(registerWithNotifier, parent) { }

LoginScreenState::LoginScreenState(RegisterAction action, QObject *parent)
    : QObject(parent), m_action(std::move(action))
{
}

void LoginScreenState::setRegistering(bool registering)
{
    if (m_isRegistering == registering)
        return;
    m_isRegistering = registering;
    Q_EMIT isRegisteringChanged(registering);
}

QCoro::Task<> LoginScreenState::registerDevice()
{
    if (m_isRegistering)
        co_return;
    QPointer<LoginScreenState> self(this);
    setRegistering(true);
    Outcome outcome;
    try {
        QCoro::Task<Outcome> acting = m_action();
        outcome = co_await acting;
    } catch (...) {
        outcome.loggedIn = false;
        outcome.error = currentErrorText(std::current_exception());
    }
    // The state may have been destroyed during the await, so only locals are used up to this test.
    if (!self)
        co_return;
    // Lowered before the failure is reported, so that a slot of registrationFailed can call
    // registerDevice again.
    setRegistering(false);
    if (!outcome.loggedIn) {
        const AppLocalizations &l10n = AppLocalizations::current();
        const QString error = outcome.error.isEmpty() ? l10n.pleaseTryAgainLater() : outcome.error;
        Q_EMIT registrationFailed(l10n.deviceRegistrationFailed() + QStringLiteral(": ") + error);
    }
}
