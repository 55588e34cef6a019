#pragma once

#include "models/ChatDownloads.h"

#include <QObject>
#include <QPointer>

// Watches over the downloads of one open chat screen from outside their attempts: the
// 30 s checks that clear downloads which hang and restart those which crawl, and the
// refresh of the shown records from the address cache.
//
// A download is judged by the time since its address last showed life (received bytes,
// was marked or had a retry scheduled), never by the time since it started, so a slow
// download that keeps moving is never declared dead. Clearing an address goes through
// the downloads' own unmarking, which aborts its transfer: a restart never runs two
// transfers of one address.
class ChatDownloadSupervision : public QObject
{
    Q_OBJECT
public:
    static constexpr int slowRestartDelayMs = 2000;

    // What the checks need of the screen comes through host (the same one the downloads
    // have); every change of the marks goes through downloads.
    ChatDownloadSupervision(ChatDownloads &downloads, ChatDownloads::Host host, QObject *parent = nullptr);

    void runDownloadChecks(); // the 30 s timer: the zombie check, then the deadlock check
    void checkAndCleanupZombieDownloads();
    void detectAndFixDeadlockDownloads();
    // Files another road has put in the address cache show as present.
    void forceRefreshFileStates();

private:
    bool isShown() const { return m_downloads && m_downloads->isShown(); }

    QPointer<ChatDownloads> m_downloads;
    ChatDownloads::Host m_host;
};
