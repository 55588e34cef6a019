#pragma once

#include "services/ChatMessageRecord.h"

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>

// One report of the launch road: the status line and the detail line.
using ShareProgressCallback = std::function<void(const QString &status, const QString &detail)>;

// The launch road: when the program was started to share something, it finds the share
// on the share channel, makes sure the device has a token and a target group, sends the
// content to that group over REST with requests of its own, records what it sent in the
// group's stored conversation and reports every step. Static operations only; nothing is
// kept between calls. No operation throws: every failure ends in false and a report.
class BackgroundShareService
{
public:
    BackgroundShareService() = delete;

    static constexpr int detectionAttempts = 3;
    static constexpr int shareIntentLimitMs = 10000;
    static constexpr int sharedDataLimitMs = 15000;
    static constexpr int fileTries = 3;
    static constexpr int retryPauseMs = 2000;
    static constexpr int serverPauseMs = 3000;
    static constexpr int textLimitMs = 10000;
    static constexpr qint64 largeFileBytes = 10485760;

    static QCoro::Task<bool> handleShareIntent(ShareProgressCallback onProgress);

    // The file type word of a MIME type: image, video, audio, document or file.
    static QString getFileTypeFromMimeType(const QString &mimeType);
    // The MIME type of a file name, for a multi-file entry without a type.
    static QString mimeTypeFromFileName(const QString &name);
    // The upload's time limit: 60 s up to 10,485,760 bytes, 300 s above.
    static int uploadTimeLimitMs(qint64 fileBytes);

    // The steps after detection, with the share's data. delivered holds the entries of
    // a multi-file share already sent in this run; they are not sent again.
    static QCoro::Task<bool> handleShareInBackground(QVariantMap data, ShareProgressCallback onProgress,
                                                     QList<int> *delivered = nullptr);
    static QCoro::Task<bool> sendTextMessage(QString groupId, QString text, QString token);
    static QCoro::Task<bool> sendFileMessage(QString groupId, QString filePath, QString fileName, QString mimeType,
                                             QString token);
    static QCoro::Task<> saveSharedTextAsLocalMessage(QString groupId, QString text, QByteArray responseBody);

    // The records a share road keeps of what it sent, from the send's reply (its "id",
    // "fileUrl" and "fileSize"); the running road keeps the same records as this one.
    static ChatMessageRecord sharedTextRecord(const QString &text, const QJsonObject &reply);
    static ChatMessageRecord sharedFileRecord(const QString &fileName, const QString &filePath, const QString &fileType,
                                              const QJsonObject &reply);
    // Appends the record to the group's stored conversation unless a record with its id
    // is there; answers whether it did. An open conversation folds it in.
    static QCoro::Task<bool> appendSharedRecord(QString groupId, ChatMessageRecord record);
    static QCoro::Task<> saveSharedFileAsLocalMessage(QString groupId, QString fileName, QString uploadedPath,
                                                      QString mimeType, QByteArray responseBody);
};
