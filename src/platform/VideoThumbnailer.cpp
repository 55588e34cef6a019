/*
 * Runs an external program that takes one picture from a video, and returns the bytes of the file
 * it wrote. generate() checks the video, finds the program, reserves a temporary output path,
 * awaits the process and reads the result; a step that fails gives an empty array. The program's
 * name is one value shared by the whole process.
 */
#include "platform/VideoThumbnailer.h"

#include "utils/Log.h"

#include <QCoroProcess>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {

QString &program()
{
    static QString name = QStringLiteral("ffmpegthumbnailer");
    return name;
}

constexpr int runLimitMs = 20000;

} // namespace

void VideoThumbnailer::setProgram(const QString &name)
{
    program() = name.isEmpty() ? QStringLiteral("ffmpegthumbnailer") : name;
}

QCoro::Task<QByteArray> VideoThumbnailer::generate(QString videoPath)
{
    const QFileInfo video(videoPath);
    if (videoPath.isEmpty() || !video.isFile() || video.size() <= 0)
        co_return QByteArray();
    // A name with a slash is taken as a path and must be executable; a bare name is looked up on
    // PATH. An empty result means there is nothing to run.
    const QString executable = program().contains(QLatin1Char('/'))
                                   ? (QFileInfo(program()).isExecutable() ? program() : QString())
                                   : QStandardPaths::findExecutable(program());
    if (executable.isEmpty())
        co_return QByteArray();

    // "video_thumb_" and the epoch milliseconds as before, then a part the temporary file
    // makes unique: created here, exclusively, so no other run (in this process or
    // another) writes into it.
    QTemporaryFile output(QDir::tempPath() + QStringLiteral("/video_thumb_")
                          + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral("_XXXXXX.jpg"));
    if (!output.open())
        co_return QByteArray();
    const QString outputPath = output.fileName();
    // Closing keeps the file on disk: QTemporaryFile removes it when output is destroyed, so the
    // path stays reserved while the program writes to it.
    output.close();

    QProcess process;
    process.setProgram(executable);
    process.setArguments({QStringLiteral("-i"), video.absoluteFilePath(), QStringLiteral("-o"), outputPath,
                          QStringLiteral("-s"), QStringLiteral("400"), QStringLiteral("-t"), QStringLiteral("10%")});
    // With all three streams on the null device, the program cannot wait for input or stall on
    // output that nobody reads.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    auto awaitable = qCoro(process);
    auto starting = awaitable.start();
    const bool started = co_await starting;
    if (!started)
        co_return QByteArray();
    auto finishing = awaitable.waitForFinished(std::chrono::milliseconds(runLimitMs));
    const bool finished = co_await finishing;
    if (!finished) {
        process.kill();
        // kill() does not wait for the end, so the process gets up to 500 ms to go before the
        // QProcess object is destroyed.
        process.waitForFinished(500);
        co_return QByteArray();
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return QByteArray();
    // The file has existed since output.open(), so a program that ends well but writes nothing
    // gives an empty array here, not an open error.
    QFile picture(outputPath);
    if (!picture.open(QIODevice::ReadOnly))
        co_return QByteArray();
    co_return picture.readAll(); // the temporary file goes with `output`
}
