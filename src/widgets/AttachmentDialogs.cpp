#include "widgets/AttachmentDialogs.h"

#include "l10n/AppLocalizations.h"
#include "platform/PhotoCapture.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "utils/AppError.h"
#include "widgets/ModalDialog.h"
#include "widgets/OptionSheet.h"

#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <memory>

namespace {

QPointer<ModalDialog> &cameraDialog()
{
    static QPointer<ModalDialog> dialog;
    return dialog;
}

} // namespace

namespace AttachmentDialogs {

BottomSheet *showAttachmentSheet(QWidget *context, std::function<void(ChatAttachments::Option)> onChosen)
{
    QList<SheetOption> options;
    for (const ChatAttachments::OptionRow &row : ChatAttachments::optionRows()) {
        const ChatAttachments::Option option = row.option;
        options.append({row.iconName, row.label, QColor(AppColors::textPrimary), [onChosen, option]() {
                            if (onChosen)
                                onChosen(option);
                        }});
    }
    return showOptionSheet(context, AppLocalizations::of(context).selectFileType(), options);
}

QCoro::Task<std::optional<ChatAttachments::PickedFile>> pickFile(QPointer<QWidget> context, FilePickKind kind)
{
    if (!context)
        co_return std::nullopt;
    QPointer<QFileDialog> dialog = new QFileDialog(context->window());
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = FileTypeFilters::nameFiltersFor(kind);
    if (!filters.isEmpty())
        dialog->setNameFilters(filters);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    auto finishing = qCoro(dialog.data(), &QDialog::finished);
    const int result = co_await finishing;
    if (!dialog || result != QDialog::Accepted)
        co_return std::nullopt;
    const QStringList chosen = dialog->selectedFiles();
    if (chosen.isEmpty())
        co_return std::nullopt;
    const QFileInfo info(chosen.first());
    if (!info.isFile())
        throw AppError(QStringLiteral("文件不存在: ") + chosen.first());
    co_return ChatAttachments::PickedFile{info.absoluteFilePath(), info.fileName(), info.size()};
}

ModalDialog *lastCameraDialog()
{
    return cameraDialog();
}

QCoro::Task<std::optional<QString>> takePhoto(QPointer<QWidget> context)
{
    if (!PhotoCapture::hasCamera())
        throw AppError(PhotoCapture::noCameraText());
    if (!context)
        co_return std::nullopt;
    // The camera opens before the dialog, so a camera that fails leaves nothing open;
    // it outlives the dialog, since the still is taken once the dialog has answered.
    auto owned = std::make_unique<PhotoCapture>();
    owned->start();
    PhotoCapture *capture = owned.get();
    const AppLocalizations &l10n = AppLocalizations::of(context);
    auto *dialog = new ModalDialog(context);
    cameraDialog() = dialog;
    dialog->setTitle(l10n.takePhoto(), QStringLiteral("photo_camera"));
    auto *viewfinder = new QLabel;
    viewfinder->setObjectName(QStringLiteral("cameraViewfinder"));
    viewfinder->setMinimumSize(320, 240);
    viewfinder->setAlignment(Qt::AlignCenter);
    AppTheme::setStyle(viewfinder, {.background = AppColors::color(AppColors::black), .radius = 8});
    dialog->setContent(viewfinder);
    QObject::connect(capture, &PhotoCapture::previewFrame, viewfinder, [viewfinder](const QImage &image) {
        viewfinder->setPixmap(QPixmap::fromImage(image).scaled(viewfinder->size(), Qt::KeepAspectRatio,
                                                              Qt::SmoothTransformation));
    });
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(l10n.cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done();
    });
    dialog->addButton(l10n.takePhoto(), QStringLiteral("raised"), [guard]() {
        if (guard)
            guard->done(true);
    }, QStringLiteral("photo_camera"));
    auto asking = dialog->exec();
    const QVariant answer = co_await asking;
    if (!answer.toBool())
        co_return std::nullopt;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    auto capturing = owned->capture(folder);
    const QString path = co_await capturing;
    co_return path;
}

QCoro::Task<bool> confirmCancelTransfer(QPointer<QWidget> context, bool isUpload)
{
    if (!context)
        co_return false;
    const AppLocalizations &l10n = AppLocalizations::of(context);
    auto *dialog = new ModalDialog(context);
    dialog->setTitle(isUpload ? l10n.cancelUpload() : l10n.cancelDownload());
    dialog->setMessage(isUpload ? l10n.confirmCancelUpload() : l10n.confirmCancelDownload());
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(l10n.continueTransfer(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done(false);
    });
    QPushButton *confirm = dialog->addButton(l10n.confirmCancel(), QStringLiteral("text"), [guard]() {
        if (guard)
            guard->done(true);
    });
    AppTheme::setStyle(confirm, {.text = AppColors::color(AppColors::red)});
    auto asking = dialog->exec();
    const QVariant answer = co_await asking;
    co_return answer.toBool();
}

ChatAttachments::Backend desktopBackend(QWidget *context)
{
    QPointer<QWidget> guard(context);
    ChatAttachments::Backend backend;
    backend.pickFile = [guard](FilePickKind kind) { return pickFile(guard, kind); };
    backend.takePhoto = [guard]() { return takePhoto(guard); };
    backend.confirmCancel = [guard](bool isUpload) { return confirmCancelTransfer(guard, isUpload); };
    return backend;
}

} // namespace AttachmentDialogs
