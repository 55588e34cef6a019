#pragma once

#include "models/ChatScreenPart.h"
#include "platform/FileTypeFilters.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The attachment options of the chat screen: the rows of the attachment sheet, a file
// picked in the open-file dialog and sent at once, a photo from the camera, and the
// confirmation and effect of cancelling a transfer. The desktop's dialogs arrive as a
// Backend that tests replace; the sends go through the screen's ChatScreenState.
class ChatAttachments : public ChatScreenPart
{
    Q_OBJECT
public:
    // A file as the open-file dialog reports it.
    struct PickedFile
    {
        QString path;
        QString name;
        qint64 size = 0;
    };

    struct Backend
    {
        // The open-file dialog for one file with the kind's filter; none when cancelled.
        // Throws std::exception when the dialog fails.
        std::function<QCoro::Task<std::optional<PickedFile>>(FilePickKind kind)> pickFile;
        // A photo from the camera, as the path of its file; none when no photo was
        // taken. Throws std::exception (with the reason) where no camera can be used.
        std::function<QCoro::Task<std::optional<QString>>()> takePhoto;
        // The cancel dialog: true when the user confirmed the cancellation.
        std::function<QCoro::Task<bool>(bool isUpload)> confirmCancel;
    };

    // One row of the attachment sheet, in the sheet's order.
    enum class Option { takePhoto, image, video, document, audio };
    struct OptionRow
    {
        Option option;
        QString iconName;
        QString label;
    };
    static QList<OptionRow> optionRows();

    ChatAttachments(ChatScreenState *state, Backend backend, QObject *parent = nullptr);

    // The MIME type by the extension of the name (the text after its last dot, lower
    // case; the whole name without a dot); "application/octet-stream" for the rest.
    static QString getMimeType(const QString &fileName);

    QCoro::Task<> runOption(Option option);
    QCoro::Task<> selectFile(FilePickKind kind);
    QCoro::Task<> takePhoto();
    // Asks first; a confirmed cancel runs ChatScreenState::performCancelTransfer.
    QCoro::Task<> cancelTransfer(QString messageId, bool isUpload);

private:
    Backend m_backend;
};
