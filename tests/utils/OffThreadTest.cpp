/*
 * Checks that offThread runs work on another thread and hands its result or exception to the
 * coroutine that awaits it. Each test wraps the await in a small coroutine and drives it with
 * QCoro::waitFor, which keeps the calling thread's events running until the coroutine ends.
 */
#include "support/TestRegistry.h"
#include "utils/AppError.h"
#include "utils/OffThread.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>

namespace {

// Counts its copies, so a test sees whether a result went through a copy.
struct Counted
{
    // Atomic because a copy could happen on the worker or on the awaiting thread.
    static inline std::atomic<int> copies = 0;
    QByteArray bytes;

    explicit Counted(QByteArray value) : bytes(std::move(value)) { }
    Counted(const Counted &other) : bytes(other.bytes) { ++copies; }
    // Declaring the copy constructor suppresses the implicit move; without this line moves would
    // fall back to copies and be counted.
    Counted(Counted &&) noexcept = default;
    Counted &operator=(const Counted &other)
    {
        bytes = other.bytes;
        ++copies;
        return *this;
    }
    Counted &operator=(Counted &&) noexcept = default;
};

} // namespace

class OffThreadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void resultArrivesOnTheAwaitingThread()
    {
        QThread *const mainThread = QThread::currentThread();
        // The captures live in the lambda object, not in the coroutine, so run must outlive the
        // wait.
        const auto run = [mainThread]() -> QCoro::Task<bool> {
            const QCoro::Task<QThread *> working = offThread([]() { return QThread::currentThread(); });
            QThread *const worker = co_await working;
            co_return worker != mainThread && QThread::currentThread() == mainThread;
        };
        QVERIFY(QCoro::waitFor(run()));
    }

    void resultIsMovedNotCopied()
    {
        // The counter is static, so it starts from zero here.
        Counted::copies = 0;
        const auto run = []() -> QCoro::Task<QByteArray> {
            const QCoro::Task<Counted> working = offThread([]() { return Counted(QByteArray(1024, 'x')); });
            Counted result = co_await working;
            // Copies only the byte array, which the counter does not see.
            co_return result.bytes;
        };
        QCOMPARE(QCoro::waitFor(run()).size(), 1024);
        QCOMPARE(Counted::copies.load(), 0);

        const auto moveOnly = []() -> QCoro::Task<int> {
            // A unique_ptr cannot be copied, so this would not even compile if the result were
            // copied on its way.
            const QCoro::Task<std::unique_ptr<int>> working = offThread([]() { return std::make_unique<int>(7); });
            const std::unique_ptr<int> value = co_await working;
            co_return *value;
        };
        QCOMPARE(QCoro::waitFor(moveOnly()), 7);
    }

    void failureIsThrownAtTheAwait()
    {
        const auto run = []() -> QCoro::Task<QString> {
            const QCoro::Task<int> working = offThread([]() -> int { throw AppError(QStringLiteral("磁盘已满")); });
            try {
                co_await working;
            } catch (const AppError &error) {
                co_return error.text();
            }
            // Reached only when nothing was thrown; the empty text then fails the comparison.
            co_return QString();
        };
        // The expected text has a prefix that was not in the message thrown, so it comes from
        // AppError::text().
        QCOMPARE(QCoro::waitFor(run()), QStringLiteral("Exception: 磁盘已满"));
    }

    void workDoneBeforeTheAwaitIsTakenAtOnce()
    {
        std::atomic<bool> ran = false;
        const auto run = [&ran]() -> QCoro::Task<int> {
            // The work must start at the call, not at the await, or the loop below would never
            // end.
            const QCoro::Task<void> first = offThread([&ran]() { ran = true; });
            // The work finishes while this coroutine has not reached its await yet.
            while (!ran)
                QThread::msleep(1);
            // ran is set inside the work, so the pause gives the task time to be finished as well.
            QThread::msleep(20);
            co_await first;
            const QCoro::Task<int> second = offThread([]() { return 5; });
            co_return co_await second;
        };
        QCOMPARE(QCoro::waitFor(run()), 5);
        QVERIFY(ran);
    }
};

VELMORA_TEST(OffThreadTest)
#include "OffThreadTest.moc"
