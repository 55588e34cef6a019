#include "platform/FileOpener.h"
#include "platform/Gallery.h"
#include "support/TestRegistry.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

// The desktop opener and folder opener against stand-in programs that record their
// arguments and end with a chosen exit code; the gallery layer against two folders.
class FileOpenerTest : public QObject
{
    Q_OBJECT
private:
    // Shared by all tests of the class and removed with the test object. What one test leaves here
    // the next one finds, apart from the two steering files that cleanup() deletes.
    QTemporaryDir m_dir;

    // A program that writes its arguments to <name>.arguments and exits with the code in
    // the file "exit-code" (0 without it), after sleeping "sleep" seconds when that exists
    // (and writing <name>.slept then).
    QString writeProgram(const QString &name)
    {
        const QString path = m_dir.filePath(name);
        QFile script(path);
        // QVERIFY returns without a value and so cannot stand in a function that has a result; a
        // failure is passed on as an empty path instead.
        if (!script.open(QIODevice::WriteOnly))
            return {};
        // The records lie beside the script because their names start with $0: <dir>/opener writes
        // <dir>/opener.arguments. printf repeats its format for each argument, which gives one
        // line apiece, and the redirection truncates, so just the latest run is kept. The
        // arguments are written before the sleep, so they can be read while the script still runs.
        script.write("#!/bin/sh\n"
                     "here=\"$(dirname \"$0\")\"\n"
                     "printf '%s\\n' \"$@\" > \"$0.arguments\"\n"
                     "[ -f \"$here/sleep\" ] && sleep \"$(cat \"$here/sleep\")\" && : > \"$0.slept\"\n"
                     "[ -f \"$here/exit-code\" ] && exit \"$(cat \"$here/exit-code\")\"\n"
                     "exit 0\n");
        // Closing flushes the text and gives up the write handle; Linux can refuse to execute a
        // file that is still open for writing.
        script.close();
        // A newly created file has no execute permission, and without it the opener could not
        // start the script.
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        // A failing QVERIFY leaves this helper alone: the test is marked as failed, but the caller
        // goes on with its next line.
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The file is closed, and with that flushed, when the helper returns, so the caller can
        // start a program that reads it at once.
        file.write(bytes);
    }

    QString argumentsOf(const QString &program)
    {
        QFile file(program + QStringLiteral(".arguments"));
        // The marker differs from a run without arguments, for which printf still records one
        // empty line.
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("<not run>");
        return QString::fromUtf8(file.readAll());
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    // Runs after every data row, failed ones included. The steering files have to go as well: an
    // exit code of 4 left behind would decide the result of the next test that starts a script.
    void cleanup()
    {
        DesktopFileOpener::setPrograms({}, {});
        DesktopFileOpener::setHandOverLimitMs(0);
        DesktopGallery::setFolders({}, {});
        QFile::remove(m_dir.filePath(QStringLiteral("exit-code")));
        QFile::remove(m_dir.filePath(QStringLiteral("sleep")));
    }

    void exitCodes_data()
    {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        using Kind = FileOpenResult::Kind;
        QTest::newRow("opened") << 0 << int(Kind::Done) << "done";
        QTest::newRow("bad arguments") << 1 << int(Kind::Error) << "the desktop's opener failed (exit code 1)";
        QTest::newRow("no such file") << 2 << int(Kind::FileNotFound) << "the file does not exist";
        QTest::newRow("tool missing") << 3 << int(Kind::NoAppToOpen) << "no program to open files is installed";
        // Codes 3 and 4 share one kind and differ in the message alone, so both columns are needed
        // to tell them apart. Codes without a meaning of their own, here 1 and 127, appear as a
        // number in the message.
        QTest::newRow("no application for the type") << 4 << int(Kind::NoAppToOpen)
                                                      << "no application is set up to open this kind of file";
        QTest::newRow("other") << 127 << int(Kind::Error) << "the desktop's opener failed (exit code 127)";
    }
    void exitCodes()
    {
        QFETCH(int, exitCode);
        QFETCH(int, kind);
        QFETCH(QString, message);
        const QString opener = writeProgram(QStringLiteral("opener"));
        DesktopFileOpener::setPrograms(opener, {});
        // Written for 0 too, which ends the script like a missing file would. A shell exit code
        // has eight bits, so rows have to stay within 0 to 255.
        writeFile(m_dir.filePath(QStringLiteral("exit-code")), QByteArray::number(exitCode));
        const QString document = m_dir.filePath(QStringLiteral("report.pdf"));
        // The document exists in every row, even in "no such file": there FileNotFound has to come
        // from the opener's exit code 2, not from a check made before it starts.
        writeFile(document, "%PDF-1.4");

        DesktopFileOpener desktop;
        const FileOpenResult result = QCoro::waitFor(desktop.openFile(document));
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.message, message);
        // Shows that the opener really ran, with the path as its one argument; the newline at the
        // end comes from the script's printf.
        QCOMPARE(argumentsOf(opener), document + QLatin1Char('\n'));
    }

    // Names with blanks, quotes, a leading dash and shell characters reach the opener as
    // one argument, always absolute, never through a shell.
    void pathIsOneAbsoluteArgument()
    {
        const QString opener = writeProgram(QStringLiteral("opener"));
        DesktopFileOpener::setPrograms(opener, {});
        // Each part would show a different mistake: the dash an argument taken for an option, the
        // blanks a split, and $(touch pwned) a shell, which would create the file pwned.
        const QString name = QStringLiteral("-x 报告 'a' $(touch pwned); b.txt");
        writeFile(m_dir.filePath(name), "text");

        // The name is passed without a folder, so it is found, and made absolute, from the current
        // folder. A command run by a shell would also leave its file here, where the last check
        // looks.
        QDir::setCurrent(m_dir.path());
        DesktopFileOpener desktop;
        const FileOpenResult result = QCoro::waitFor(desktop.openFile(name));
        QVERIFY(result.isDone());
        QCOMPARE(argumentsOf(opener), m_dir.filePath(name) + QLatin1Char('\n'));
        QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("pwned"))));
    }

    void refusedBeforeTheOpenerRuns_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        using Kind = FileOpenResult::Kind;
        QTest::newRow("missing file") << "opener" << false << int(Kind::FileNotFound) << "the file does not exist";
        // The file exists in this row, so the missing program is the sole reason for the refusal,
        // and the message names its path.
        QTest::newRow("opener not installed") << "/nonexistent/xdg-open" << true << int(Kind::NoAppToOpen)
                                              << "/nonexistent/xdg-open is not installed";
    }
    void refusedBeforeTheOpenerRuns()
    {
        QFETCH(QString, opener);
        QFETCH(bool, fileExists);
        QFETCH(int, kind);
        QFETCH(QString, message);
        // A value with a slash is used as a path as it stands; a bare name becomes a working
        // script, so that in the "missing file" row the opener could run if it were asked to.
        const QString program = opener.contains(QLatin1Char('/')) ? opener : writeProgram(opener);
        // Other tests use the same program name, and a record left by them would look like a run.
        QFile::remove(program + QStringLiteral(".arguments"));
        DesktopFileOpener::setPrograms(program, {});
        const QString path = m_dir.filePath(QStringLiteral("maybe.txt"));
        // The rows share this path, so it is cleared first and the result does not depend on their
        // order.
        QFile::remove(path);
        if (fileExists)
            writeFile(path, "x");
        DesktopFileOpener desktop;
        const FileOpenResult result = QCoro::waitFor(desktop.openFile(path));
        QCOMPARE(int(result.kind), kind);
        QCOMPARE(result.message, message);
        // The right kind alone would not prove an early refusal, as exit codes 2 and 3 lead to the
        // same kinds; the absent record does.
        QCOMPARE(argumentsOf(program), QStringLiteral("<not run>"));
    }

    // An opener that runs the application itself (xdg-open without a desktop session)
    // counts as having opened the file once the hand-over limit passes.
    void openerStillRunningCountsAsOpened()
    {
        const QString opener = writeProgram(QStringLiteral("opener"));
        DesktopFileOpener::setPrograms(opener, {});
        // The limit of 300 ms passes long before the script's sleep of 3 s ends. Exit code 4 would
        // mean NoAppToOpen if it were waited for, so a result of Done can come from the limit
        // alone.
        DesktopFileOpener::setHandOverLimitMs(300);
        writeFile(m_dir.filePath(QStringLiteral("sleep")), "3");
        writeFile(m_dir.filePath(QStringLiteral("exit-code")), "4");
        const QString path = m_dir.filePath(QStringLiteral("long.txt"));
        writeFile(path, "x");
        DesktopFileOpener desktop;
        QElapsedTimer timer;
        timer.start();
        const FileOpenResult result = QCoro::waitFor(desktop.openFile(path));
        QVERIFY(result.isDone());
        // The bound lies between the limit (300) and the sleep (3000), with room for a slow
        // machine: staying below it shows that the call did not wait for the program to end.
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        // The child left running ends on its own and its process object goes with it,
        // before the binary ends (it would be reported as a leak otherwise).
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(opener + QStringLiteral(".slept")), 15000);
        // The script writes the .slept file shortly before it exits. These 500 ms keep the event
        // loop turning so that the exit itself can still be noticed.
        QTest::qWait(500);
    }

    void folderOpeners_data()
    {
        QTest::addColumn<bool>("openerInstalled");
        QTest::addColumn<bool>("fileManagerInstalled");
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("ran");
        QTest::newRow("xdg-open") << true << true << true << "opener";
        QTest::newRow("file manager when xdg-open is missing") << false << true << true << "files";
        // With nothing to start the call has to report false; the empty name matches neither of
        // the argument checks below.
        QTest::newRow("neither") << false << false << false << "";
    }
    void folderOpeners()
    {
        QFETCH(bool, openerInstalled);
        QFETCH(bool, fileManagerInstalled);
        QFETCH(bool, opened);
        QFETCH(QString, ran);
        const QString opener = openerInstalled ? writeProgram(QStringLiteral("opener")) : QStringLiteral("/nonexistent/a");
        const QString files = fileManagerInstalled ? writeProgram(QStringLiteral("files")) : QStringLiteral("/nonexistent/b");
        // The rows reuse the script names, so records of an earlier row are removed before the
        // call.
        QFile::remove(opener + QStringLiteral(".arguments"));
        QFile::remove(files + QStringLiteral(".arguments"));
        // The second value is a list of file managers, which take over when the first program is
        // missing.
        DesktopFileOpener::setPrograms(opener, {files});
        // The exit code says nothing: a file manager that fails still counts as started.
        writeFile(m_dir.filePath(QStringLiteral("exit-code")), "4");
        // The blank and the non-ASCII letters show that the folder, too, arrives unsplit and
        // unchanged.
        const QString folder = m_dir.filePath(QStringLiteral("下载 folder"));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/photo.jpg");
        writeFile(file, "x");

        DesktopFileOpener desktop;
        QCOMPARE(QCoro::waitFor(desktop.openFileLocation(file)), opened);
        // The program is given the folder that holds the file, not the file: for
        // <folder>/photo.jpg it records <folder>, without a slash at the end.
        if (ran == QLatin1String("opener"))
            QCOMPARE(argumentsOf(opener), folder + QLatin1Char('\n'));
        if (ran == QLatin1String("files")) {
            QCOMPARE(argumentsOf(files), folder + QLatin1Char('\n'));
        }
    }

    // No path names no folder: nothing is started, least of all on the working folder.
    void noPathOpensNoFolder_data()
    {
        QTest::addColumn<bool>("throughTheFile");
        QTest::newRow("a file's location") << true;
        QTest::newRow("a folder") << false;
    }
    void noPathOpensNoFolder()
    {
        QFETCH(bool, throughTheFile);
        const QString opener = writeProgram(QStringLiteral("opener"));
        // Both programs are installed, so if nothing runs, the empty path is the reason and not a
        // missing program.
        const QString files = writeProgram(QStringLiteral("files"));
        QFile::remove(m_dir.filePath(QStringLiteral("exit-code")));
        QFile::remove(opener + QStringLiteral(".arguments"));
        QFile::remove(files + QStringLiteral(".arguments"));
        DesktopFileOpener::setPrograms(opener, {files});
        DesktopFileOpener desktop;
        const bool opened = throughTheFile ? QCoro::waitFor(desktop.openFileLocation(QString()))
                                           : QCoro::waitFor(desktop.openFolder(QString()));
        QVERIFY(!opened);
        QCOMPARE(argumentsOf(opener), QStringLiteral("<not run>"));
        QCOMPARE(argumentsOf(files), QStringLiteral("<not run>"));
    }

    void galleryCopiesIntoPicturesOrVideos()
    {
        const QString pictures = m_dir.filePath(QStringLiteral("Pictures"));
        const QString videos = m_dir.filePath(QStringLiteral("Videos"));
        // Neither folder has been created at this point, so the first save into each has to make
        // it.
        DesktopGallery::setFolders(pictures, videos);
        const QString image = m_dir.filePath(QStringLiteral("sunset.png"));
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(image));
        const QString video = m_dir.filePath(QStringLiteral("clip.webm"));
        // Four bytes from the hex text and 64 zero bytes give the 68 that the copy's size is
        // compared with below.
        writeFile(video, QByteArray::fromHex("1a45dfa3") + QByteArray(64, '\0'));

        DesktopGallery gallery;
        GallerySaveResult first = QCoro::waitFor(gallery.saveToGallery(image));
        QVERIFY2(first.saved, qPrintable(first.error));
        QCOMPARE(first.savedPath, pictures + QStringLiteral("/sunset.png"));
        // A second save keeps the first copy.
        GallerySaveResult second = QCoro::waitFor(gallery.saveToGallery(image));
        // The number goes between the base name and the extension, so sunset.png becomes "sunset
        // (2).png" and keeps its type.
        QCOMPARE(second.savedPath, pictures + QStringLiteral("/sunset (2).png"));
        QVERIFY(QFile::exists(first.savedPath));
        GallerySaveResult clip = QCoro::waitFor(gallery.saveToGallery(video));
        QVERIFY2(clip.saved, qPrintable(clip.error));
        QCOMPARE(clip.savedPath, videos + QStringLiteral("/clip.webm"));
        QFile copy(clip.savedPath);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.size(), 68);

        // This name was never written. The failure arrives as a result with saved unset and a
        // text, not as an exception.
        GallerySaveResult missing = QCoro::waitFor(gallery.saveToGallery(m_dir.filePath(QStringLiteral("gone.png"))));
        QVERIFY(!missing.saved);
        QCOMPARE(missing.error, QStringLiteral("the file does not exist"));
    }
};

VELMORA_TEST(FileOpenerTest)
#include "FileOpenerTest.moc"
