#pragma once

#include <QDir>
#include <QString>

#include <atomic>
#include <thread>

namespace TestFiles {

// A file of the given size in dir (sparse, so large ones cost nothing); its path, or
// empty when it cannot be made.
QString makeFile(const QDir &dir, const QString &name, qint64 size);

// A named pipe at path that nobody writes to. A reader that opens it and waits for a
// writer is let go once holdMs have passed (the pipe is opened for writing and closed,
// so the reader sees an empty file), so a test of it fails instead of hanging.
class UnwrittenPipe
{
public:
    explicit UnwrittenPipe(const QString &path, int holdMs = 10000);
    ~UnwrittenPipe();
    UnwrittenPipe(const UnwrittenPipe &) = delete;
    UnwrittenPipe &operator=(const UnwrittenPipe &) = delete;

    bool isValid() const { return m_valid; }
    // Whether a reader waited on the pipe until it was let go.
    bool heldAReader() const { return m_heldAReader; }

private:
    QString m_path;
    bool m_valid = false;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_heldAReader{false};
    std::thread m_releaser;
};

} // namespace TestFiles
