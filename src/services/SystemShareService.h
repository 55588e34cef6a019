#pragma once

#include "services/SharedContent.h"
#include "utils/SharedInstance.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The receiver of content shared into the running application. Two sources: the
// "velmora" application links (the one the program was started with and every later
// one) and the share channel's "getSharedData", asked on every return to the foreground
// and whenever the desktop host holds a share that a later launch handed over. What
// arrives becomes a SharedContent, with shared files copied into shared_files/ of the
// documents directory, and goes to the one receiver, onSharedContent, that the home
// screen sets. A share that arrives without a receiver waits for one (a bounded number
// of them; past that it is dropped and its copies removed). A file is copied whatever its
// size (the server says what it takes) unless the disk cannot hold the copy, and copies a
// stopped run left behind are removed at the next start.
//
// Process-wide single instance, created on first use; the program's root offers it.
class SystemShareService : public QObject
{
    Q_OBJECT
    friend class SharedInstance<SystemShareService>;

public:
    using Receiver = std::function<void(const SharedContent &content)>;

    static constexpr int initialLinkDelayMs = 1500;
    // "getSharedData" on a return to the foreground: a host that does not answer in
    // time must not hold up the rest of the resume sequence.
    static constexpr int sharedDataLimitMs = 15000;
    // Shares kept while no receiver is set (a launch with many links before the login).
    static constexpr int maxPendingShares = 32;
    // A copy must leave this much of the disk free; a share that would not is refused.
    static constexpr qint64 freeSpaceReserveBytes = 64LL * 1024 * 1024;

    static SystemShareService &instance();
    // Tests' class set-up: drops the instance; the next instance() makes a fresh one.
    static void resetInstance();

    // Subscribes to later links (the first time also removing leftover copies) and, 1.5 s
    // later, handles the initial link, then runs `then`. Returns at once; never throws.
    void initialize(std::function<void()> then = {});
    // Asks the host for a share and handles it. Never throws.
    QCoro::Task<> handleAndroidIntent();

    // Set by the home screen, replacing any earlier receiver; owner tags it so that the
    // owner's clearOnSharedContent leaves a later owner's receiver alone. Shares still
    // waiting for a receiver are handed to it in order (from the event loop).
    void setOnSharedContent(Receiver receiver, const void *owner = nullptr);
    void clearOnSharedContent(const void *owner);
    bool hasOnSharedContent() const { return bool(m_onSharedContent); }

    // The SharedContent of a link; none for another scheme or without "text"/"url".
    static std::optional<SharedContent> contentFromLink(const QUrl &link);
    static SharedContentType contentTypeFromMime(const QString &mimeType);
    // Removes a share's copies under shared_files/ (and nothing outside it).
    static void removeCopies(const SharedContent &content);
    // The directory of the copies.
    static QString sharedFilesDirectory();

    // Used by the sources, public for tests.
    void handleAppLink(const QUrl &link);
    QCoro::Task<> processSharedData(QVariantMap data);

Q_SIGNALS:
    // A share was dropped because a file of it could not be copied; error says why.
    void shareFailed(const QString &error);

private:
    SystemShareService();
    void removeLeftoverCopies();
    // Copies the file into shared_files/ off the event loop; answers the copy's path,
    // throws AppError when the copy fails.
    QCoro::Task<QString> copySharedFile(QString path, QString name);
    // One file of a share ("path", and "name" and "type" if it has them) copied: nothing
    // when it is gone. The copy joins `copies` as soon as it exists,
    // so that a share that fails later leaves none behind; `copies` must outlive the call.
    QCoro::Task<std::optional<SharedFile>> copySharedEntry(QVariantMap entry, QStringList &copies);
    // A copy's path that no file and no copy under way holds.
    QString freeCopyTarget(const QString &directory, const QString &name) const;
    void notifySharedContent(const SharedContent &content);
    void deliverPending();

    Receiver m_onSharedContent;
    const void *m_owner = nullptr;
    // Shares that came before the home screen had set its receiver.
    QList<SharedContent> m_pending;
    QDateTime m_startedAt;
    bool m_initialized = false;
    // Targets of copies under way: two shares of one name in one millisecond must not
    // pick the same file.
    QSet<QString> m_copyTargets;
};
