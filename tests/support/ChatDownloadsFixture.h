#pragma once

#include "models/ChatDownloadSupervision.h"
#include "models/ChatDownloads.h"
#include "models/ChatScreenState.h"
#include "support/ManualClock.h"
#include "support/ScriptedTransfer.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

// The downloads of a chat screen, and the checks over them, with scripted transfers on
// the manual clock: the screen's records and notices are plain lists, the storage's file
// cache a map, and every transfer stays open until the test ends it. A test class
// derives from it; its hooks set up fresh downloads for every test function.
class ChatDownloadsFixture : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

protected:
    static ChatMessageRecord fileRecord(const QString &id, const QString &name, const QString &url = {});

    struct Saving
    {
        bool ended = false;
        std::optional<QString> path;
    };

    // The save road, started without waiting for it.
    std::shared_ptr<Saving> startSaving(const QString &address, const QString &fileName);
    // The automatic road of a record, which joins the shown records unless its id is there.
    void request(const ChatMessageRecord &record);
    ChatMessageRecord record(const QString &id) const;

    QString m_previousServer;
    std::unique_ptr<ManualClock> m_clock;
    std::unique_ptr<ManualClock::Scope> m_scope;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ChatDownloads> m_downloads;
    std::unique_ptr<ChatDownloadSupervision> m_supervision;
    ChatMessageList m_messages;
    QList<ChatNotice> m_notices;
    QList<QPointer<ScriptedTransfer>> m_transfers;
    QList<std::shared_ptr<bool>> m_aborted; // per transfer, in start order
    QHash<QString, QString> m_cached;
    QStringList m_adoptedNames;
    int m_saves = 0;
    bool m_shown = true;
    std::shared_ptr<int> m_liveRuns = std::make_shared<int>(0);

private:
    static QCoro::Task<> runSaving(ChatDownloads *downloads, QString address, QString fileName,
                                   std::shared_ptr<Saving> saving);
};
