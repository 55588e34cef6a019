#pragma once

#include "models/ChatAttachments.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class BottomSheet;
class QFileDialog;
class ModalDialog;

// The desktop's side of the attachment options: the sheet itself, the open-file
// dialog, the camera and the cancel confirmation, each shown over the context's window.
namespace AttachmentDialogs {

// The attachment sheet: title selectFileType and the five rows of
// ChatAttachments::optionRows(); a row closes the sheet, then reports its option.
BottomSheet *showAttachmentSheet(QWidget *context, std::function<void(ChatAttachments::Option)> onChosen);

// The open-file dialog for one file with the kind's case-insensitive filter, shown by
// the kind's name (image, video, audio), not yet shown.
QFileDialog *makeFileDialog(QWidget *parent, FilePickKind kind);
// The open-file dialog for one file with the kind's case-insensitive filter, no title
// and no start folder; none when cancelled.
QCoro::Task<std::optional<ChatAttachments::PickedFile>> pickFile(QPointer<QWidget> context, FilePickKind kind);

// The camera: a viewfinder with take-photo and cancel; the photo's path, or none when
// cancelled. Throws AppError (PhotoCapture::noCameraText()) where no camera exists.
QCoro::Task<std::optional<QString>> takePhoto(QPointer<QWidget> context);
// The camera dialog as it opens, for tests and screenshots; nullptr without a camera.
ModalDialog *lastCameraDialog();

// The cancel confirmation: cancelUpload/cancelDownload with their question,
// continueTransfer (only closes) and confirmCancel in red. True when confirmed.
QCoro::Task<bool> confirmCancelTransfer(QPointer<QWidget> context, bool isUpload);

// The backend of ChatAttachments over these dialogs.
ChatAttachments::Backend desktopBackend(QWidget *context);

} // namespace AttachmentDialogs
