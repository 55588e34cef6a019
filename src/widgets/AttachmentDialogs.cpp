#include "widgets/AttachmentDialogs.h"

#include "l10n/AppLocalizations.h"
#include "platform/PhotoCapture.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "utils/AppError.h"
#include "widgets/ModalDialog.h"
#include "widgets/OptionSheet.h"

#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStandardPaths>
#include <QTreeView>
#include <QVBoxLayout>

#include <coroutine>
#include <memory>
#include <utility>

namespace {

// What the open-file dialog answered; it outlives the dialog.
struct PickOutcome
{
    QStringList chosen;
    bool finished = false;
    std::coroutine_handle<> waiting;

    void finish()
    {
        if (finished)
            return;
        finished = true;
        // Resumed from the event loop, not from inside the dialog's own close.
        if (const std::coroutine_handle<> handle = std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                qApp, [handle]() { handle.resume(); }, Qt::QueuedConnection);
    }
};

struct PickAwaiter
{
    std::shared_ptr<PickOutcome> outcome;
    bool await_ready() const noexcept { return outcome->finished; }
    void await_suspend(std::coroutine_handle<> handle) { outcome->waiting = handle; }
    void await_resume() const noexcept { }
};

QPointer<ModalDialog> &cameraDialog()
{
    static QPointer<ModalDialog> dialog;
    return dialog;
}

// A press outside the completion popup of a typed path closes the popup, and the popup
// keeps the press: the Open button under the pointer would need a second click. This
// closes the popup and hands the press on to what is under the pointer in the dialog,
// which then holds the pointer until the button is let go, so the release (the click)
// reaches it too.
class PopupPressPassOn : public QObject
{
public:
    PopupPressPassOn(QWidget *popup, QWidget *dialog) : QObject(popup), m_popup(popup), m_dialog(dialog) { }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_pressed && event->type() == QEvent::MouseButtonRelease) {
            m_pressed->removeEventFilter(this);
            m_pressed->releaseMouse();
            m_pressed = nullptr;
            return false;
        }
        if (watched != m_popup || event->type() != QEvent::MouseButtonPress || !m_dialog)
            return false;
        auto *press = static_cast<QMouseEvent *>(event);
        const QPoint global = press->globalPosition().toPoint();
        if (m_popup->rect().contains(m_popup->mapFromGlobal(global)))
            return false;
        m_popup->hide();
        QWidget *target = QApplication::widgetAt(global);
        if (!target || target->window() != m_dialog)
            return true;
        QMouseEvent passed(QEvent::MouseButtonPress, target->mapFromGlobal(press->globalPosition()),
                           press->scenePosition(), press->globalPosition(), press->button(), press->buttons(),
                           press->modifiers(), press->pointingDevice());
        QApplication::sendEvent(target, &passed);
        if (target->isVisible() && !m_pressed) {
            m_pressed = target;
            target->installEventFilter(this);
            target->grabMouse();
        }
        return true;
    }

private:
    QWidget *m_popup;
    QPointer<QWidget> m_dialog;
    QPointer<QWidget> m_pressed;
};

// What Qt's own file dialog (where the desktop offers no dialog of its own) needs once
// its widgets exist: the file list's name column takes the room left after the others
// show their whole texts ("346 bytes", not "346…tes"), and the completion popup passes
// a press outside it on.
class FileDialogFitting : public QObject
{
public:
    explicit FileDialogFitting(QFileDialog *dialog) : QObject(dialog), m_dialog(dialog) { }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_dialog && event->type() == QEvent::Show && !m_done)
            fit();
        return false;
    }

private:
    void fit()
    {
        auto *list = m_dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        auto *name = m_dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        if (!list && !name)
            return; // the desktop's own dialog
        m_done = true;
        if (list) {
            QHeaderView *header = list->header();
            header->setStretchLastSection(false);
            header->setSectionResizeMode(0, QHeaderView::Stretch);
            for (int column = 1; column < header->count(); ++column)
                header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
        if (name && name->completer()) {
            QWidget *popup = name->completer()->popup();
            popup->installEventFilter(new PopupPressPassOn(popup, m_dialog));
        }
    }

    QFileDialog *m_dialog;
    bool m_done = false;
};

QString kindLabel(FilePickKind kind, const AppLocalizations &l10n)
{
    switch (kind) {
    case FilePickKind::image:
        return l10n.image();
    case FilePickKind::video:
        return l10n.video();
    case FilePickKind::audio:
        return l10n.audio();
    case FilePickKind::any:
        return {};
    }
    return {};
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

QFileDialog *makeFileDialog(QWidget *parent, FilePickKind kind)
{
    auto *dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    const QStringList filters = FileTypeFilters::nameFiltersFor(kind, kindLabel(kind, AppLocalizations::of(parent)));
    if (!filters.isEmpty()) {
        // "Image", not the patterns that match any letter case.
        dialog->setOption(QFileDialog::HideNameFilterDetails);
        dialog->setNameFilters(filters);
    }
    dialog->installEventFilter(new FileDialogFitting(dialog));
    return dialog;
}

QCoro::Task<std::optional<ChatAttachments::PickedFile>> pickFile(QPointer<QWidget> context, FilePickKind kind)
{
    if (!context)
        co_return std::nullopt;
    QFileDialog *dialog = makeFileDialog(context->window(), kind);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The choice is read while the dialog answers: its close deletes it before a queued
    // resumption would come, and a resumption tied to it would then never come at all.
    auto outcome = std::make_shared<PickOutcome>();
    QObject::connect(dialog, &QDialog::finished, dialog, [outcome, dialog](int result) {
        if (result == QDialog::Accepted)
            outcome->chosen = dialog->selectedFiles();
        outcome->finish();
    });
    // A dialog that goes unanswered (its window closed) ends the wait with no file.
    QObject::connect(dialog, &QObject::destroyed, qApp, [outcome]() { outcome->finish(); });
    dialog->open();
    PickAwaiter answered{outcome};
    co_await answered;
    const QStringList chosen = outcome->chosen;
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
        viewfinder->setPixmap(
            QPixmap::fromImage(image).scaled(viewfinder->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    });
    QPointer<ModalDialog> guard(dialog);
    dialog->addButton(l10n.cancel(), QStringLiteral("textGrey"), [guard]() {
        if (guard)
            guard->done();
    });
    dialog->addButton(
        l10n.takePhoto(), QStringLiteral("raised"),
        [guard]() {
            if (guard)
                guard->done(true);
        },
        QStringLiteral("photo_camera"));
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
