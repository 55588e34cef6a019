/*
 * Offers an app update in a modal dialog, either forced or optional, where the optional form adds
 * a button for later. ForceUpdateDialogHelper::show() creates the dialog and waits on exec(),
 * while the constructor builds the content and buttons from the version result. The update button
 * starts handleUpdate(), a coroutine that opens the update page behind a progress dialog. Success
 * closes an optional dialog and leaves a forced one open; failure leads to
 * showUpdateErrorDialog(), whose retry runs handleUpdate() again. Callbacks and the coroutine may
 * outlast the dialog, so they reach it through a QPointer.
 */
#include "widgets/ForceUpdateDialog.h"

#include "l10n/AppLocalizations.h"
#include "services/AppVersionService.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/AppError.h"
#include "utils/Log.h"
#include "widgets/ProgressDialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The label starts without a parent; the widget whose layout it is added to takes ownership.
QLabel *textLabel(const QString &text, int size, int weight, QRgb color)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setFont(AppTheme::fontOf(size, weight));
    AppTheme::setTextColour(label, color);
    return label;
}

} // namespace

ForceUpdateDialog::ForceUpdateDialog(QWidget *context, VersionCheckResult versionResult, std::function<void()> onRetry,
                                     PageOpener opener)
    : ModalDialog(context)
    , m_versionResult(std::move(versionResult))
    , m_onRetry(std::move(onRetry))
    , m_opener(std::move(opener))
{
    // An empty opener means the real service; passing one replaces how the page is opened. The
    // lambda captures nothing, because a suspended coroutine does not keep its lambda's captures
    // alive, and it takes its arguments by value so that they live in its own frame.
    if (!m_opener) {
        m_opener = [](QString url, QJsonObject config) -> QCoro::Task<bool> {
            QCoro::Task<bool> opening = AppVersionService::openUpdatePage(std::move(url), std::move(config));
            co_return co_await opening;
        };
    }
    const AppLocalizations &l10n = AppLocalizations::of(context);
    const bool forced = m_versionResult.isForceUpdate;
    // The barrier setting is off for both forms, while back is refused only when the update is
    // forced.
    setBarrierDismissible(false);
    setBackAllowed(!forced);
    setTitle(forced ? l10n.forceUpdateRequired() : l10n.updateAvailable(), QStringLiteral("system_update"),
             forced ? AppColors::color(AppColors::red) : AppColors::color(AppColors::brand));

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto *versions = new QFrame;
    versions->setObjectName(QStringLiteral("versionBox"));
    AppTheme::setStyle(versions, {.background = AppColors::color(AppColors::lightGrey), .radius = 8});
    auto *versionLayout = new QVBoxLayout(versions);
    versionLayout->setContentsMargins(12, 12, 12, 12);
    versionLayout->setSpacing(4);
    versionLayout->addWidget(textLabel(l10n.currentVersion(), 12, 400, AppColors::textSecondary));
    versionLayout->addWidget(textLabel(m_versionResult.currentVersion, 14, 500, AppColors::textPrimary));
    versionLayout->addSpacing(6);
    versionLayout->addWidget(textLabel(l10n.latestVersion(), 12, 400, AppColors::textSecondary));
    versionLayout->addWidget(textLabel(m_versionResult.latestVersion, 14, 600, AppColors::brand));
    layout->addWidget(versions);

    // An empty message leaves out the heading as well, so no title stands over nothing.
    if (!m_versionResult.updateMessage.isEmpty()) {
        layout->addWidget(textLabel(l10n.updateDescription(), 14, 600, AppColors::textPrimary));
        layout->addWidget(textLabel(m_versionResult.updateMessage, 13, 400, AppColors::textBody));
    }

    if (forced) {
        auto *warning = new QFrame;
        warning->setObjectName(QStringLiteral("warningBox"));
        AppTheme::setStyle(warning, {.background = AppColors::color(AppColors::lightRed), .radius = 8});
        auto *warningLayout = new QHBoxLayout(warning);
        warningLayout->setContentsMargins(12, 12, 12, 12);
        warningLayout->setSpacing(8);
        auto *icon = new QLabel;
        icon->setPixmap(
            Icons::pixmap(QStringLiteral("warning"), AppColors::color(AppColors::red), 20, devicePixelRatioF()));
        AppTheme::setClear(icon);
        // Aligned to the top so that the icon stays beside the first line when the warning wraps.
        warningLayout->addWidget(icon, 0, Qt::AlignTop);
        warningLayout->addWidget(textLabel(l10n.forceUpdateWarning(), 13, 400, AppColors::darkRed), 1);
        layout->addWidget(warning);
    }
    setContent(content);

    QPointer<ForceUpdateDialog> self(this);
    if (!forced) {
        addButton(l10n.later(), QStringLiteral("textGrey"), [self]() {
            if (self)
                self->done();
        });
    }
    addButton(l10n.retry(), QStringLiteral("text"), [self]() {
        if (!self)
            return;
        // Copied before done(), so the call does not depend on the dialog still existing. It runs
        // after the closing, so it may bring up a new dialog. This retry hands control back to the
        // caller, unlike the one in the error dialog, which opens the page again.
        std::function<void()> retry = self->m_onRetry;
        self->done();
        if (retry)
            retry();
    });
    QPushButton *update = addButton(
        l10n.updateNow(), forced ? QStringLiteral("raisedDanger") : QStringLiteral("raised"),
        [self]() {
            // The returned task is dropped on purpose of no result: a QCoro task starts at once
            // and runs on without its Task object.
            if (self)
                self->handleUpdate();
        },
        QStringLiteral("download"));
    Q_UNUSED(update);
}

QCoro::Task<> ForceUpdateDialog::handleUpdate()
{
    QPointer<ForceUpdateDialog> self(this);
    const AppLocalizations &l10n = AppLocalizations::of(this);
    // The opener and its arguments are copied into the coroutine's frame before the first wait,
    // because the members go away if the dialog is deleted meanwhile.
    const PageOpener opener = m_opener;
    const QString url = m_versionResult.downloadUrl;
    const QJsonObject config = m_versionResult.appStoreConfig;
    bool opened = false;
    {
        // Closed on every way out of this block, so a waiting dialog never stays behind.
        ProgressDialog progress(this, l10n.openingAppStore());
        // Covers both the call and the wait. An exception counts like an answer of false and ends
        // in the error dialog, rather than being lost in a task that nobody awaits.
        try {
            QCoro::Task<bool> opening = opener(url, config);
            opened = co_await opening;
        } catch (...) {
            Log::print(QStringLiteral("❌ [VERSION] 打开更新页面失败: ") + currentErrorText(std::current_exception()));
            opened = false;
        }
    }
    // Members may be touched again only after this check, since the dialog can be closed or
    // deleted during the wait. In that case no error is shown either.
    if (!self || !self->isOpen())
        co_return;
    if (opened) {
        // A forced dialog stays after the page has opened, so a user who comes back without
        // updating still finds it.
        if (!self->isForced())
            self->done();
        co_return;
    }
    self->showUpdateErrorDialog();
}

void ForceUpdateDialog::showUpdateErrorDialog()
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    auto *error = new ModalDialog(this);
    error->setBarrierDismissible(true);
    error->setTitle(l10n.updateFailed(), QStringLiteral("error"), AppColors::color(AppColors::red));
    error->setMessage(l10n.updateFailedMessage());
    // Each dialog gets its own guard, as either can go before the other.
    QPointer<ModalDialog> guard(error);
    QPointer<ForceUpdateDialog> self(this);
    error->addButton(l10n.cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done();
    });
    // The error dialog is closed before the new attempt, which puts up a progress dialog of its
    // own. Each failed attempt ends in a fresh error dialog, with no limit on the number of tries.
    error->addButton(l10n.retry(), QStringLiteral("text"), [guard, self]() {
        if (guard)
            guard->done();
        if (self && self->isOpen())
            self->handleUpdate();
    });
    error->open();
}

// The parameters are taken by value because a coroutine keeps copies of those but not what a
// reference points to. Without a context it finishes at once, with no dialog and no call to
// onRetry.
QCoro::Task<> ForceUpdateDialogHelper::show(QWidget *context, VersionCheckResult versionResult,
                                            std::function<void()> onRetry, ForceUpdateDialog::PageOpener opener)
{
    if (!context)
        co_return;
    auto *dialog = new ForceUpdateDialog(context, std::move(versionResult), std::move(onRetry), std::move(opener));
    QCoro::Task<QVariant> showing = dialog->exec();
    // The caller resumes when exec() finishes; its result is discarded, so the caller learns of a
    // retry only through onRetry.
    co_await showing;
}
