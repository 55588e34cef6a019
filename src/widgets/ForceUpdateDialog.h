#pragma once

#include "services/VersionCheckResult.h"
#include "widgets/ModalDialog.h"

#include <QJsonObject>

#include <qcoro/qcorotask.h>

#include <functional>

// The update dialog: tells the user that a newer version exists and offers to open
// its download page. An optional update may be put off ("later", the back action);
// a forced one closes only through "retry" and stays on screen after its page opened.
class ForceUpdateDialog : public ModalDialog
{
    Q_OBJECT
public:
    // Opens the download page; answers whether it opened.
    using PageOpener = std::function<QCoro::Task<bool>(QString downloadUrl, QJsonObject appStoreConfig)>;

    ForceUpdateDialog(QWidget *context, VersionCheckResult versionResult, std::function<void()> onRetry,
                      PageOpener opener = {});

    const VersionCheckResult &versionResult() const { return m_versionResult; }
    bool isForced() const { return m_versionResult.isForceUpdate; }

    // The update step: a waiting dialog while the page opens, then the outcome.
    QCoro::Task<> handleUpdate();

private:
    void showUpdateErrorDialog();

    VersionCheckResult m_versionResult;
    std::function<void()> m_onRetry;
    PageOpener m_opener;
};

class ForceUpdateDialogHelper
{
public:
    // Opens the dialog over the context's window and completes when it has closed.
    // Start-up does not wait for it. Nothing is raised towards the caller.
    static QCoro::Task<> show(QWidget *context, VersionCheckResult versionResult, std::function<void()> onRetry,
                              ForceUpdateDialog::PageOpener opener = {});
};
