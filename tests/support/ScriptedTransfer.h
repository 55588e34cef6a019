#pragma once

#include "net/FileDownload.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

// A download the test ends by hand (succeed(), finish()); until then run() waits. Like the
// network transfer, it answers inside the call that ends it and writes its file into the
// directory it was given.
class ScriptedTransfer : public QObject, public DownloadTransfer
{
    Q_OBJECT
public:
    QUrl address;
    QString directory;
    std::shared_ptr<bool> aborted = std::make_shared<bool>(false); // outlives the transfer
    bool ignoreAbort = false; // a transfer whose end was already on its way
    bool ended = false;
    FileDownloadResult result;
    std::function<void(qint64, qint64)> progress;
    // Counts the run() frames alive: a frame goes only once its attempt has ended.
    std::shared_ptr<int> liveRuns = std::make_shared<int>(0);

    QCoro::Task<FileDownloadResult> run() override;
    void abort() override;
    void setProgressHandler(std::function<void(qint64, qint64)> handler) override;

    // Writes the content as the downloaded file and ends with status 200.
    void succeed(const QByteArray &content = "content");
    void finish(DownloadFailure failure, int status = 0);

Q_SIGNALS:
    void done();
};
