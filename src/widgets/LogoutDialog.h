#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

// The log-out flow: confirmation, a waiting dialog while the log-out runs, a notice
// with the outcome, the move to "/login" after success, and after a failure a dialog
// that offers to try again or to leave for "/login" regardless. Everything is shown
// from the caller's widget, and every step after a wait first checks that the caller
// still exists.
class LogoutDialog
{
public:
    LogoutDialog() = delete;

    // What the flow calls. The application object installs the defaults: the login
    // notifier's logout and the router's move to "/login".
    struct Actions
    {
        std::function<QCoro::Task<bool>()> logout;
        std::function<void()> goToLogin;
    };
    static Actions defaultActions();
    static void setDefaultActions(Actions actions);

    static constexpr int successNavigationDelayMs = 500;
    static constexpr int failureDialogDelayMs = 2000;
    static constexpr int successNoticeMs = 2000;
    static constexpr int failureNoticeMs = 3000;

    static QCoro::Task<> showLogoutConfirmDialog(QWidget *context);
    static QCoro::Task<> showLogoutConfirmDialog(QWidget *context, Actions actions);

private:
    static QCoro::Task<> performLogoutWithProgress(QPointer<QWidget> context, Actions actions);
    static void showLogoutSuccessMessage(QWidget *context, const QString &text);
    static void showLogoutErrorMessage(QWidget *context, const QString &text);
    static void showForceLogoutDialog(QPointer<QWidget> context, Actions actions);
};
