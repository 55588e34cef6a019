/*
 * Runs the logout conversation: confirm, perform with a progress dialog, then report. A successful
 * logout leads to goToLogin after a delay, a false result to a dialog offering retry or a forced
 * exit, and an exception to an error notice alone. The Actions callbacks are handed along by value
 * from step to step, and since the context widget may be destroyed while a coroutine is suspended,
 * it is tracked by QPointer and tested again after each wait.
 */
#include "widgets/LogoutDialog.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/Log.h"
#include "widgets/FloatingNotice.h"
#include "widgets/ModalDialog.h"
#include "widgets/ProgressDialog.h"

namespace {

LogoutDialog::Actions &installedActions()
{
    // One set for the whole process, created empty on first use; setDefaultActions replaces it as
    // a whole.
    static LogoutDialog::Actions actions;
    return actions;
}

// The logout's notices differ only in tone, colour and how long they stay.
void showLogoutNotice(QWidget *context, const QString &text, NoticeTone tone, const QColor &background, int durationMs)
{
    if (!context)
        return;
    NoticeOptions options;
    options.text = text;
    options.tone = tone;
    options.background = background;
    options.durationMs = durationMs;
    FloatingNotice::show(context, options);
}

} // namespace

LogoutDialog::Actions LogoutDialog::defaultActions()
{
    // Works on a copy, so the fallback below is never stored in the installed set.
    Actions actions = installedActions();
    if (!actions.logout) {
        actions.logout = []() -> QCoro::Task<bool> {
            throw AppError(QStringLiteral("no login notifier"));
            // Never reached, but it makes the lambda a coroutine: the exception is held in the
            // task and surfaces at the co_await in performLogoutWithProgress, where it is handled
            // like any failed logout.
            co_return false;
        };
    }
    return actions;
}

void LogoutDialog::setDefaultActions(Actions actions)
{
    installedActions() = std::move(actions);
}

QCoro::Task<> LogoutDialog::showLogoutConfirmDialog(QWidget *context)
{
    QCoro::Task<> confirming = showLogoutConfirmDialog(context, defaultActions());
    co_await confirming;
}

QCoro::Task<> LogoutDialog::showLogoutConfirmDialog(QWidget *context, Actions actions)
{
    if (!context)
        co_return;
    QPointer<QWidget> caller(context);
    const AppLocalizations &l10n = AppLocalizations::of(context);
    auto *dialog = new ModalDialog(context);
    dialog->setBarrierDismissible(false);
    dialog->setTitle(l10n.logout());
    dialog->setMessage(l10n.logoutConfirm());
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(l10n.cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done(false);
    });
    dialog->addButton(l10n.confirm(), QStringLiteral("raised"), [guard]() {
        if (guard)
            guard->done(true);
    });
    QCoro::Task<QVariant> asking = dialog->exec();
    const QVariant answer = co_await asking;
    // An answer that carries no value converts to false, so only the confirm button's true starts
    // the logout.
    if (answer.toBool() && caller) {
        QCoro::Task<> loggingOut = performLogoutWithProgress(caller, std::move(actions));
        co_await loggingOut;
    }
}

// Both parameters are taken by value because they must live in the coroutine's frame across the
// wait; a reference could outlive the caller's object.
QCoro::Task<> LogoutDialog::performLogoutWithProgress(QPointer<QWidget> context, Actions actions)
{
    const AppLocalizations &l10n = AppLocalizations::of(context.data());
    ProgressDialog progress(context, l10n.loggingOut(), {}, AppColors::color(AppColors::brand));
    bool loggedOut = false;
    try {
        QCoro::Task<bool> loggingOut = actions.logout();
        loggedOut = co_await loggingOut;
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 登出失败: ") + error);
        // The failure is logged even when the widget is gone; only the notice needs it.
        if (!context)
            co_return;
        progress.close();
        showLogoutErrorMessage(context, l10n.logoutFailed() + QStringLiteral(": ") + error);
        co_return;
    }
    if (!context)
        co_return;
    progress.close();
    if (loggedOut) {
        showLogoutSuccessMessage(context, l10n.logoutSuccess());
        // The delay leaves the success notice in view first. The context is tested again when the
        // timer fires, and an unset goToLogin is skipped.
        Clock::singleShot(successNavigationDelayMs, context, [context, goToLogin = actions.goToLogin]() {
            if (context && goToLogin)
                goToLogin();
        });
        co_return;
    }
    // Reached when logout returned false without throwing.
    showLogoutErrorMessage(context, l10n.logoutError());
    Clock::singleShot(failureDialogDelayMs, context, [context, actions]() {
        if (context)
            showForceLogoutDialog(context, actions);
    });
}

void LogoutDialog::showLogoutSuccessMessage(QWidget *context, const QString &text)
{
    showLogoutNotice(context, text, NoticeTone::success, AppColors::color(AppColors::successGreen), successNoticeMs);
}

void LogoutDialog::showLogoutErrorMessage(QWidget *context, const QString &text)
{
    showLogoutNotice(context, text, NoticeTone::error, AppColors::color(AppColors::brand), failureNoticeMs);
}

void LogoutDialog::showForceLogoutDialog(QPointer<QWidget> context, Actions actions)
{
    if (!context)
        return;
    const AppLocalizations &l10n = AppLocalizations::of(context.data());
    auto *dialog = new ModalDialog(context);
    dialog->setBarrierDismissible(false);
    dialog->setTitle(l10n.logoutFailed(), QStringLiteral("error_outline"), AppColors::color(AppColors::red));
    dialog->setMessage(l10n.logoutFailedContent());
    QPointer<ModalDialog> guard(dialog);
    // Retry starts over from the confirmation with the same actions, so a logout that keeps
    // returning false can come back to this dialog any number of times.
    dialog->addButton(l10n.retry(), QStringLiteral("textGrey"), [guard, context, actions]() {
        if (guard)
            guard->done();
        if (context)
            showLogoutConfirmDialog(context, actions);
    });
    // Goes to the login without calling actions.logout again, and does not depend on the context
    // still existing.
    dialog->addButton(l10n.forceLogout(), QStringLiteral("raised"), [guard, actions]() {
        if (guard)
            guard->done();
        if (actions.goToLogin)
            actions.goToLogin();
    });
    dialog->open();
}
