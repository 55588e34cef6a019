/*
 * Turns a choice in the attachment sheet into a sent file. runOption() maps the option to a file
 * kind for selectFile(), or goes to takePhoto(); both wait for a Backend dialog, check the size
 * and hand the path to the ChatScreenState for sending. This object may be destroyed during such a
 * wait, so each method keeps a QPointer to itself and tests it before it touches a member again.
 * Errors in picking, photographing or sending end as a log line and a notice.
 */
#include "models/ChatAttachments.h"

#include "l10n/AppLocalizations.h"
#include "utils/AppError.h"
#include "utils/Log.h"

#include <QFileInfo>

namespace {

// One MiB is 1048576 bytes, so 1572864 bytes gives "1.5".
QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

} // namespace

QList<ChatAttachments::OptionRow> ChatAttachments::optionRows()
{
    const AppLocalizations &l10n = AppLocalizations::current();
    return {
        {Option::takePhoto, QStringLiteral("photo_camera"), l10n.takePhoto()},
        {Option::image, QStringLiteral("image"), l10n.image()},
        {Option::video, QStringLiteral("videocam"), l10n.video()},
        {Option::document, QStringLiteral("description"), l10n.document()},
        {Option::audio, QStringLiteral("music_note"), l10n.audio()},
    };
}

ChatAttachments::ChatAttachments(ChatScreenState *state, Backend backend, QObject *parent)
    : ChatScreenPart(state, parent), m_backend(std::move(backend))
{
}

QString ChatAttachments::getMimeType(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz"; a name ending in a dot gives an empty
    // extension, which falls through to the general type.
    const QString extension = (dot < 0 ? fileName : fileName.mid(dot + 1)).toLower();
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (extension == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (extension == QLatin1String("gif"))
        return QStringLiteral("image/gif");
    if (extension == QLatin1String("mp4"))
        return QStringLiteral("video/mp4");
    if (extension == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (extension == QLatin1String("txt"))
        return QStringLiteral("text/plain");
    if (extension == QLatin1String("mp3"))
        return QStringLiteral("audio/mpeg");
    return QStringLiteral("application/octet-stream");
}

QCoro::Task<> ChatAttachments::runOption(Option option)
{
    std::optional<FilePickKind> kind;
    switch (option) {
    case Option::takePhoto: {
        auto taking = takePhoto();
        co_await taking;
        co_return;
    }
    case Option::image:
        kind = FilePickKind::image;
        break;
    case Option::video:
        kind = FilePickKind::video;
        break;
    case Option::document:
        kind = FilePickKind::any;
        break;
    case Option::audio:
        kind = FilePickKind::audio;
        break;
    }
    // Stays empty only for a value outside the enumeration, since every listed option sets a kind
    // or has returned.
    if (!kind)
        co_return;
    auto selecting = selectFile(*kind);
    co_await selecting;
}

QCoro::Task<> ChatAttachments::selectFile(FilePickKind kind)
{
    QPointer<ChatAttachments> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    try {
        // An unset backend function is thrown as an error, so the user gets the same notice as for
        // a dialog that failed.
        if (!m_backend.pickFile)
            throw AppError(QStringLiteral("文件选择不可用"));
        auto picking = m_backend.pickFile(kind);
        const std::optional<PickedFile> picked = co_await picking;
        if (!self || !picked)
            co_return;
        // The limit itself is still allowed; only a larger file is refused, with its name and size
        // in the notice.
        if (picked->size > ChatScreenState::maxFileBytes) {
            showNotice({l10n.fileTooLarge(picked->name, mebibytes(picked->size)), ScreenNotice::Tone::warning, 3000});
            co_return;
        }
        // Asked after the wait, because the screen may have gone while the dialog was open.
        if (!isShown())
            co_return;
        auto sending = m_state->sendFileMessage(picked->path, picked->name, getMimeType(picked->name));
        co_await sending;
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 选择文件失败: ") + error);
        if (self)
            showNotice({l10n.selectFileFailed(error), ScreenNotice::Tone::error});
    }
}

QCoro::Task<> ChatAttachments::takePhoto()
{
    QPointer<ChatAttachments> self(this);
    const AppLocalizations &l10n = AppLocalizations::current();
    try {
        if (!m_backend.takePhoto)
            throw AppError(QStringLiteral("相机不可用"));
        auto taking = m_backend.takePhoto();
        const std::optional<QString> photo = co_await taking;
        if (!self || !photo)
            co_return;
        // The camera reports only a path, so the name and size are read from the file.
        const QFileInfo info(*photo);
        const QString name = info.fileName();
        const qint64 size = info.size();
        if (size > ChatScreenState::maxFileBytes) {
            showNotice({l10n.fileTooLarge(name, mebibytes(size)), ScreenNotice::Tone::warning, 3000});
            co_return;
        }
        if (!isShown())
            co_return;
        auto sending = m_state->sendFileMessage(*photo, name, QStringLiteral("image"));
        const bool sent = co_await sending;
        // Only a photo the server has taken counts as sent; a failed upload has shown
        // its own notice already.
        if (self && sent)
            showNotice({l10n.photoSent(), ScreenNotice::Tone::success, 2000});
    } catch (...) {
        const QString error = currentErrorText(std::current_exception());
        Log::print(QStringLiteral("❌ 拍照失败: ") + error);
        if (self)
            showNotice({l10n.takePhotoFailed(error), ScreenNotice::Tone::error});
    }
}

QCoro::Task<> ChatAttachments::cancelTransfer(QString messageId, bool isUpload)
{
    QPointer<ChatAttachments> self(this);
    // Without a dialog to ask with, nothing is cancelled.
    if (!m_backend.confirmCancel)
        co_return;
    auto asking = m_backend.confirmCancel(isUpload);
    const bool confirmed = co_await asking;
    // The transfer runs on while the dialog is open; its state is dealt with in
    // performCancelTransfer().
    if (!self || !confirmed || !isShown())
        co_return;
    auto cancelling = m_state->performCancelTransfer(messageId, isUpload);
    co_await cancelling;
}
