/*
 * Copies one file into the user's picture or video folder and reports the outcome as a value, with
 * the reason in its error text. A save chooses the folder from the file's type, then has the
 * blocking copy run through offThread while the coroutine waits. The folder overrides and the
 * replaceable gallery are process-wide statics behind small accessor functions. The worker reads
 * none of them: the target folder is settled beforehand and handed over as a plain string.
 */
#include "platform/Gallery.h"

#include "utils/Log.h"
#include "utils/OffThread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

std::shared_ptr<Gallery> &installedGallery()
{
    static std::shared_ptr<Gallery> gallery;
    return gallery;
}

QString &picturesOverride()
{
    static QString folder;
    return folder;
}

QString &videosOverride()
{
    static QString folder;
    return folder;
}

// The first free name: "name.ext", "name (2).ext", "name (3).ext", ...
QString freeNameIn(const QDir &folder, const QString &fileName)
{
    // Only the last dot splits the name: if "a.tar.gz" is taken, the next candidate is "a.tar
    // (2).gz". A name without a dot gets no suffix, so "notes" becomes "notes (2)".
    const QFileInfo info(fileName);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
    QString candidate = fileName;
    for (int n = 2; QFileInfo::exists(folder.filePath(candidate)); ++n)
        candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(suffix);
    return folder.filePath(candidate);
}

// Runs on a worker: the file may be tens of megabytes.
GallerySaveResult copyInto(const QString &source, const QString &folderPath)
{
    GallerySaveResult result;
    QDir folder(folderPath);
    if (!folder.exists() && !QDir().mkpath(folderPath)) {
        result.error = QStringLiteral("cannot create folder ") + folderPath;
        return result;
    }
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        result.error = input.errorString();
        return result;
    }
    const QString target = freeNameIn(folder, QFileInfo(source).fileName());
    // QSaveFile writes beside the target and renames on commit(), so a return before that leaves
    // no file under the target name.
    QSaveFile output(target);
    if (!output.open(QIODevice::WriteOnly)) {
        result.error = output.errorString();
        return result;
    }
    // One reused buffer of 1 MiB keeps memory flat whatever the file's size. A file of 2.5 MiB
    // takes reads of 1048576, 1048576 and 524288 bytes, then one of 0 that ends the loop.
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 read = input.read(chunk.data(), chunk.size());
        // A negative count is a read error and zero is the end of the file; mixing them up would
        // commit a truncated copy.
        if (read < 0) {
            output.cancelWriting();
            result.error = input.errorString();
            return result;
        }
        if (read == 0)
            break;
        if (output.write(chunk.constData(), read) != read) {
            output.cancelWriting();
            result.error = output.errorString();
            return result;
        }
    }
    if (!output.commit()) {
        result.error = output.errorString();
        return result;
    }
    // Set only after the commit, since the final rename can fail even when each write succeeded.
    result.saved = true;
    result.savedPath = target;
    return result;
}

} // namespace

Gallery &Gallery::instance()
{
    static DesktopGallery desktop;
    // The caller gets a plain reference without a share in ownership, so it must not outlive the
    // next setInstance().
    if (installedGallery())
        return *installedGallery();
    return desktop;
}

void Gallery::setInstance(std::shared_ptr<Gallery> gallery)
{
    installedGallery() = std::move(gallery);
}

void DesktopGallery::setFolders(const QString &pictures, const QString &videos)
{
    picturesOverride() = pictures;
    videosOverride() = videos;
}

bool DesktopGallery::isVideo(const QString &path)
{
    static const QMimeDatabase database;
    return database.mimeTypeForFile(path).name().startsWith(QLatin1String("video/"));
}

QString DesktopGallery::targetFolderFor(const QString &path)
{
    if (isVideo(path)) {
        return videosOverride().isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)
                                          : videosOverride();
    }
    return picturesOverride().isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)
                                        : picturesOverride();
}

QCoro::Task<GallerySaveResult> DesktopGallery::saveToGallery(QString path)
{
    // isFile() is false for a directory too, so a folder is refused here as well.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        co_return GallerySaveResult{false, {}, QStringLiteral("the file does not exist")};
    const QString folder = targetFolderFor(path);
    if (folder.isEmpty())
        co_return GallerySaveResult{false, {}, QStringLiteral("no picture folder is known")};
    // The lambda holds its own copies of both strings, so the worker does not depend on this
    // coroutine's variables.
    const QCoro::Task<GallerySaveResult> copying = offThread([path, folder]() { return copyInto(path, folder); });
    GallerySaveResult result = co_await copying;
    if (result.saved)
        Log::print(QStringLiteral("🖼️ 已保存到相册: ") + result.savedPath);
    else
        Log::print(QStringLiteral("❌ 保存到相册失败: ") + result.error);
    co_return result;
}
