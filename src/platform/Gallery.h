#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>

// The outcome of saving a file into the user's picture or video collection.
struct GallerySaveResult
{
    bool saved = false;
    QString savedPath; // the copy, when saved
    QString error;     // why not, when not saved
};

// The desktop has no photo library that applications hand pictures to; "save to gallery"
// copies the file into the user's Pictures folder (videos into the Videos folder), the
// XDG user directories that image viewers and file managers show. Tests replace it.
class Gallery
{
public:
    virtual ~Gallery() = default;

    virtual QCoro::Task<GallerySaveResult> saveToGallery(QString path) = 0;

    static Gallery &instance();
    static void setInstance(std::shared_ptr<Gallery> gallery);
};

class DesktopGallery : public Gallery
{
public:
    // The copy is made on a worker thread; it is written under a temporary name and renamed,
    // so an interrupted copy never shows in the collection, and an existing file of the same
    // name is kept (the copy becomes "name (2).ext", ...).
    QCoro::Task<GallerySaveResult> saveToGallery(QString path) override;

    // The folders copies go to; empty values restore the XDG Pictures and Videos folders.
    static void setFolders(const QString &pictures, const QString &videos);
    // Which of the two a file belongs to, by its content's type (a video by "video/*").
    static bool isVideo(const QString &path);
    static QString targetFolderFor(const QString &path);
};
