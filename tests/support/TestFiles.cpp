/*
 * Makes files and pipes on disk for tests. The pipe runs a thread beside the test, which shares
 * two atomic flags with it: one tells the thread to stop, the other reports a reader it had to
 * release.
 */
#include "support/TestFiles.h"

#include <QElapsedTimer>
#include <QFile>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TestFiles {

QString makeFile(const QDir &dir, const QString &name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // WriteOnly truncates, so a file already there loses its content before it is resized.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return {};
    return path;
}

UnwrittenPipe::UnwrittenPipe(const QString &path, int holdMs) : m_path(path)
{
    const QByteArray name = QFile::encodeName(path);
    m_valid = ::mkfifo(name.constData(), 0600) == 0;
    // When mkfifo fails, as on an existing path, no thread starts and the destructor leaves that
    // path alone.
    if (!m_valid)
        return;
    m_releaser = std::thread([this, name, holdMs]() {
        QElapsedTimer held;
        held.start();
        while (!m_done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (held.elapsed() < holdMs)
                continue;
            // Opening for writing without waiting succeeds only while a reader has the
            // pipe open, waiting in its open() or read().
            const int writer = ::open(name.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                m_heldAReader = true;
                ::close(writer);
            }
        }
    });
}

UnwrittenPipe::~UnwrittenPipe()
{
    // Set before the join, or the polling loop would never end.
    m_done = true;
    if (m_releaser.joinable())
        m_releaser.join();
    if (m_valid)
        ::unlink(QFile::encodeName(m_path).constData());
}

} // namespace TestFiles
