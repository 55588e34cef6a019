#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>

// What opening a file with the desktop's default application came to. `message` is the
// text a notice shows after "Cannot open file: " when the file was not opened.
struct FileOpenResult
{
    enum class Kind { Done, FileNotFound, PermissionDenied, NoAppToOpen, Error };

    Kind kind = Kind::Done;
    QString message;

    bool isDone() const { return kind == Kind::Done; }
    QString toString() const;
};

// Hands local files and folders to the desktop: a file to its default application, a
// folder to the file manager. Neither operation throws; tests replace the instance.
class FileOpener
{
public:
    virtual ~FileOpener() = default;

    // Opens the file with the desktop's default application.
    virtual QCoro::Task<FileOpenResult> openFile(QString path) = 0;
    // Shows the folder in the file manager; false when no file-manager program could be
    // started (the programs' own exit codes say nothing reliable and are not examined),
    // and for an empty path, which names no folder.
    virtual QCoro::Task<bool> openFolder(QString directory) = 0;

    // Shows the folder that holds the file (the message menus' "open file location");
    // false without opening anything for an empty path.
    QCoro::Task<bool> openFileLocation(QString filePath);

    // The opener the application uses; tests replace it (nullptr restores the desktop's).
    static FileOpener &instance();
    static void setInstance(std::shared_ptr<FileOpener> opener);
};

// The desktop's opener: "xdg-open" with the path as its one argument; a folder falls back
// to "nautilus" when xdg-open cannot be started.
class DesktopFileOpener : public FileOpener
{
public:
    QCoro::Task<FileOpenResult> openFile(QString path) override;
    QCoro::Task<bool> openFolder(QString directory) override;

    // The opener and the file managers tried after it, by program name looked up on PATH
    // or by path; tests point them elsewhere. Empty values restore the defaults.
    static void setPrograms(const QString &opener, const QStringList &folderFallbacks);
    // How long an opener may run before it counts as having handed the file over: without
    // a desktop session xdg-open runs the application itself and returns only when that
    // closes. The opener is left running after that. Tests shorten it.
    static void setHandOverLimitMs(int milliseconds);

    // xdg-open's documented exit codes as results (0 done; 1 bad arguments; 2 no such
    // file; 3 a required tool missing; 4 the action failed).
    static FileOpenResult resultOfExitCode(int exitCode);
};
