#pragma once

#include "models/ChatScreenPart.h"
#include "net/HttpCancel.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

class ChatMessageIds;

// The input of one open chat screen and what it sends: the field's text and whether there
// is something to send, the strip of pending files with its drops and pastes, the text and
// file sends with their optimistic records (the server's id adopted when it answers), the
// uploads' progress, and the cancel of a transfer.
//
// The records go into the conversation through the screen's ChatScreenState; the server
// and the clipboard are the state's Backend.
class ChatComposer : public ChatScreenPart
{
    Q_OBJECT
public:
    explicit ChatComposer(ChatScreenState *state, QObject *parent = nullptr);

    QString messageText() const { return m_messageText; }
    void setMessageText(const QString &text);
    bool hasText() const { return m_hasText; }
    const QList<PendingFileEntry> &pendingFiles() const { return m_pendingFiles; }
    bool showFilePreview() const { return m_showFilePreview; }

    QCoro::Task<> addFileToPreview(QString path, QString name, qint64 size);
    void removeFileFromPreview(const QString &id);
    void clearFilePreview();
    QCoro::Task<> handleDroppedFiles(QStringList paths);
    QCoro::Task<> handlePasteFiles();
    QCoro::Task<> handleClipboardPaste();
    static bool isValidFilePath(const QString &path);
    // Writes what the clipboard holds (its text and its data types) to the log when a
    // paste found nothing to take; changes nothing.
    void debugClipboardContent();

    QCoro::Task<> sendMessageWithFiles();
    QCoro::Task<> sendTextMessage(QString text);
    QCoro::Task<bool> sendFileMessage(QString path, QString fileName, QString fileType);
    QCoro::Task<> performCancelTransfer(QString messageId, bool isUpload);
    bool isUploading(const QString &messageId) const { return m_uploadCancels.contains(messageId); }

Q_SIGNALS:
    void pendingFilesChanged();
    void hasTextChanged(bool hasText);
    void messageTextChanged(const QString &text);

private:
    void recomputeHasText();
    void setHasText(bool hasText);
    // A send's record takes the server's id (removing a copy that arrived under it first).
    void adoptServerId(const QString &localId, const QString &serverId);
    // What taking dropped or pasted files into the strip refused: one text per refused
    // file (and the error that ended the loop, if one did).
    struct Refusals
    {
        QStringList texts;
        bool failed = false;
    };
    QCoro::Task<Refusals> takeFiles(QStringList paths);
    // The refusals in one notice (a notice replaces the one before it, so each refusal
    // shows), followed by `then` when given; nothing when there is nothing to tell.
    void showRefusals(const Refusals &refusals, const QString &then = {});
    ChatScreenState &state() const { return *m_state; }
    ChatMessageIds &ids() const;

    QString m_messageText;
    bool m_hasText = false;
    QList<PendingFileEntry> m_pendingFiles;
    bool m_showFilePreview = false;
    // The running uploads by record id, so that a cancel ends the transfer itself.
    QHash<QString, QPointer<HttpCancel>> m_uploadCancels;
    // The post of the text sent last, finished once the server has answered it (or the
    // send ended without posting). Each text is posted only after the one before it, so
    // the relay receives the texts in the order they were sent here, whichever of their
    // saves ends first.
    std::shared_ptr<QPromise<void>> m_lastTextPost;
};
