/*
 * Drives the share status screen through a scripted send, with time under the test's control. A
 * test fills the shared script and builds the screen with two fake coroutines: one replays timed
 * reports and then answers or throws, the other counts how often the screen finishes. Advancing
 * the manual clock releases each sleep in turn, and the tests check texts, outcome and closing at
 * exact moments. The script must be filled before the screen is built, and init() resets script
 * and clock for each test.
 */
#include "screens/ShareStatusScreen.h"
#include "models/ShareStatusScreenState.h"
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "utils/AppError.h"

#include <QPointer>
#include <QTest>

namespace {

// What the fake road reports and answers; the road itself captures nothing, since a
// coroutine lambda must not carry captures.
struct Step
{
    // Counted from the previous report, or from the start of the road for the first one, so the
    // delays of successive steps add up.
    int afterMs;
    QString status;
    QString detail;
};
// The defaults describe a road that reports nothing and answers false without delay. answerAfterMs
// runs from the last report, raises takes precedence over answer, and finishes is written by
// countedFinish() rather than by the test.
struct Script
{
    QList<Step> steps;
    int answerAfterMs = 0;
    bool answer = false;
    bool raises = false;
    int finishes = 0;
};
// One instance shared by the test and both coroutines. Being static it outlives each test, which
// is why init() overwrites it.
Script &script()
{
    static Script current;
    return current;
}

QCoro::Task<bool> scriptedRoad(ShareProgressCallback onProgress)
{
    // The loop refers to the shared list across its sleeps, so the steps must not be changed while
    // a road is running.
    for (const Step &step : script().steps) {
        co_await Clock::sleep(step.afterMs);
        onProgress(step.status, step.detail);
    }
    co_await Clock::sleep(script().answerAfterMs);
    // Looked at after the last sleep, so the exception reaches the screen at the moment when the
    // answer would have come.
    if (script().raises)
        throw AppError(QStringLiteral("boom"));
    co_return bool(script().answer);
}

QCoro::Task<> countedFinish()
{
    ++script().finishes;
    co_return;
}

} // namespace

// Screen waits complete through the event loop, so checks after advancing the clock retry instead
// of comparing at once.
class ShareStatusScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        script() = Script();
        m_clock = std::make_unique<ManualClock>(ManualClock::freshStart());
        Clock::setInstance(m_clock.get());
    }
    void cleanup()
    {
        // The global pointer is cleared before the clock is destroyed, so Clock does not refer to
        // a deleted object in between.
        Clock::setInstance(nullptr);
        m_clock.reset();
    }

    // endsWait says whether a report alone settles the result, before the road answers; success
    // counts for the screen when it does. The texts are matched by content, so these rows pin
    // exact wording and punctuation.
    void reportEvaluation_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("endsWait");
        QTest::addColumn<bool>("success");
        QTest::newRow("all files") << "✅ All files sent successfully!" << true << true;
        QTest::newRow("text") << "✅ Text sent successfully!" << true << true;
        // Unlike the plural and text forms, a single file's report leaves the decision to the
        // road's return value.
        QTest::newRow("one file: the answer settles it") << "✅ File sent successfully!" << false << false;
        QTest::newRow("one of several") << "✅ File 1 sent successfully" << false << false;
        QTest::newRow("partial") << "⚠️ Some files sent successfully" << false << false;
        QTest::newRow("waiting") << "Waiting for server processing..." << false << false;
        // Holds both a waiting phrase and a completion phrase; waiting must be recognized first,
        // or the screen would end too early.
        QTest::newRow("waiting wins over a marker") << "Waiting for server: All files sent" << false << false;
        QTest::newRow("share failed") << "❌ Share failed" << true << false;
        // The phrase ends the wait, but without the check mark it does not count as a success. The
        // unmarked Chinese row further down follows the same rule.
        QTest::newRow("files sent to, without a check") << "3 files sent to group" << true << false;
        QTest::newRow("not detected") << "❌ No share content detected" << false << false;
        QTest::newRow("chinese all") << "✅ 所有文件发送完成" << true << true;
        // Differs from the English partial report above, which leaves the wait open; here the
        // report ends it without success.
        QTest::newRow("chinese partial") << "⚠️ 部分文件发送完成" << true << false;
        QTest::newRow("chinese all failed") << "❌ 所有文件发送失败" << true << false;
        QTest::newRow("chinese share failed") << "❌ 分享失败" << true << false;
        QTest::newRow("chinese single file") << "✅ 文件发送成功！" << true << true;
        QTest::newRow("chinese single file, no check") << "文件发送成功！" << true << false;
        QTest::newRow("chinese nth file") << "✅ 第2个文件发送成功！" << false << false;
        // Only the exclamation mark differs from the successful single-file row: the full-width
        // form is recognized, the ASCII one is not.
        QTest::newRow("ascii exclamation") << "✅ 文件发送成功!" << false << false;
        QTest::newRow("chinese waiting") << "✅ 所有文件发送完成，等待服务器处理" << false << false;
    }
    void reportEvaluation()
    {
        QFETCH(QString, status);
        QFETCH(bool, endsWait);
        QFETCH(bool, success);
        const ShareStatusScreenState::ReportEvaluation evaluation = ShareStatusScreenState::evaluateReport(status);
        QCOMPARE(evaluation.endsWait, endsWait);
        QCOMPARE(evaluation.success, success);
    }

    void firstLinesThenPreparing()
    {
        // Keeps the road unanswered for the whole test, so no outcome can replace the opening
        // texts.
        script().answerAfterMs = 100000;
        ShareStatusScreenSimple screen(scriptedRoad, countedFinish);
        QCOMPARE(screen.statusText(), QStringLiteral("正在处理分享..."));
        QCOMPARE(screen.detailText(), QStringLiteral("开始处理分享内容"));
        QVERIFY(screen.isTurning());
        // 499 ms leaves the first lines standing and one more reaches the 500 ms boundary, where
        // the preparing text takes over.
        m_clock->advance(499);
        QCOMPARE(screen.statusText(), QStringLiteral("正在处理分享..."));
        m_clock->advance(1);
        QTRY_COMPARE(screen.statusText(), QStringLiteral("Preparing to send files..."));
        QCOMPARE(screen.detailText(), QStringLiteral("正在处理分享内容..."));
    }

    void textSuccessEndsOnItsReport()
    {
        script().steps = {{1000, "Sending message...", "Uploading text content"},
                          {100, "✅ Text sent successfully!", "Content sent to group"}};
        script().answer = true;
        script().answerAfterMs = 50;
        ShareStatusScreenSimple screen(scriptedRoad, countedFinish);
        // 500 ms of opening lines, 1000 ms to the first report and 100 ms to the second: the
        // success report falls at exactly 1600 ms.
        m_clock->advance(500 + 1000 + 100);
        QTRY_VERIFY(screen.state()->isCompleted());
        QCOMPARE(screen.statusText(), QStringLiteral("✅ Text sent successfully!"));
        QCOMPARE(screen.detailText(), QStringLiteral("Content sent to group"));
        QCOMPARE(screen.state()->outcome(), ShareStatusScreenState::Outcome::success);
        QVERIFY(!screen.isTurning());
        // The road's own answer changes nothing and starts no second close timer.
        m_clock->advance(50);
        // Turns the event loop, so that a wrong reaction to the answer would have time to show.
        QTest::qWait(10);
        QCOMPARE(screen.statusText(), QStringLiteral("✅ Text sent successfully!"));
        // The close delay runs from the report: 50 + 4949 is 4999 ms, still open, and the next
        // millisecond makes 5000. A timer restarted by the answer would still have 50 ms to go,
        // and the check below would time out.
        m_clock->advance(4949);
        QCOMPARE(script().finishes, 0);
        m_clock->advance(1);
        QTRY_COMPARE(script().finishes, 1);
        // A long further stretch of time shows that finishing happens once and no second timer is
        // pending.
        m_clock->advance(60000);
        QCOMPARE(script().finishes, 1);
    }

    // Each last report leaves the wait open, so the road's answer or exception decides. lastReport
    // holds the status first and the detail second.
    void outcomes_data()
    {
        QTest::addColumn<QStringList>("lastReport");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("raises");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("outcome");
        using Outcome = ShareStatusScreenState::Outcome;
        QTest::newRow("one file sent") << QStringList{"✅ File sent successfully!", "a.zip sent to group"} << true << false
                                       << "Share Successful" << "Content has been sent to the current group"
                                       << int(Outcome::success);
        // Some files reached the group: the screen says how many instead of "failed".
        QTest::newRow("partial") << QStringList{"⚠️ Some files sent successfully", "Success: 2/3 files"} << false
                                 << false << "⚠️ Some files sent successfully" << "Success: 2/3 files"
                                 << int(Outcome::partial);
        // Same status as the row above, but a count of 0 out of 3 means nothing arrived, so the
        // generic failure texts replace the report.
        QTest::newRow("none of them") << QStringList{"⚠️ Some files sent successfully", "Success: 0/3 files"} << false
                                      << false << "Share Failed" << "Please try again later" << int(Outcome::failure);
        QTest::newRow("not detected") << QStringList{"❌ No share content detected", "Please try sharing again"}
                                      << false << false << "Share Failed" << "Please try again later"
                                      << int(Outcome::failure);
        QTest::newRow("raises") << QStringList{"Sending file...", "a.zip"} << false << true << "Share Exception"
                                << "Processing: Exception: boom" << int(Outcome::failure);
    }
    void outcomes()
    {
        QFETCH(QStringList, lastReport);
        QFETCH(bool, answer);
        QFETCH(bool, raises);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QFETCH(int, outcome);
        // The road starts at 500 ms, so the reports fall at 600 and 700 ms and the answer at 800
        // ms. The clock is advanced in the same stages below.
        script().steps = {{100, "Waiting for server processing...", "Ensuring file is completely uploaded"},
                          {100, lastReport.at(0), lastReport.at(1)}};
        script().answer = answer;
        script().raises = raises;
        script().answerAfterMs = 100;
        ShareStatusScreenSimple screen(scriptedRoad, countedFinish);
        m_clock->advance(500 + 100);
        QTRY_COMPARE(screen.statusText(), QStringLiteral("Waiting for server processing..."));
        QVERIFY(!screen.state()->isCompleted());
        m_clock->advance(100);
        QTRY_COMPARE(screen.statusText(), lastReport.at(0));
        QVERIFY(!screen.state()->isCompleted());
        m_clock->advance(100);
        QTRY_VERIFY(screen.state()->isCompleted());
        QCOMPARE(screen.statusText(), status);
        QCOMPARE(screen.detailText(), detail);
        QCOMPARE(int(screen.state()->outcome()), outcome);
        // A partial result is not a success here, even though some files arrived.
        QCOMPARE(screen.state()->isSuccess(), outcome == int(ShareStatusScreenState::Outcome::success));
        // Failed and partial shares close after the same 5000 ms as successful ones.
        m_clock->advance(5000);
        QTRY_COMPARE(script().finishes, 1);
    }

    void closedScreenNeverFinishes()
    {
        script().steps = {{100, "✅ All files sent successfully!", "Sent 2 files to current group"}};
        script().answer = true;
        script().answerAfterMs = 100000;
        // Created on the heap so that it can be destroyed in the middle of the test, with the
        // close delay running and the road still asleep.
        auto *screen = new ShareStatusScreenSimple(scriptedRoad, countedFinish);
        m_clock->advance(600);
        QTRY_VERIFY(screen->state()->isCompleted());
        delete screen;
        // Goes well past both the 5000 ms close delay and the road's 100000 ms answer; neither may
        // call finish for the deleted screen.
        m_clock->advance(200000);
        QTest::qWait(10);
        QCOMPARE(script().finishes, 0);
    }

    void emptyDetailIsHidden()
    {
        script().steps = {{10, "Sending file 1...", ""}};
        script().answerAfterMs = 100000;
        ShareStatusScreenSimple screen(scriptedRoad, countedFinish);
        QVERIFY(screen.isDetailShown());
        // 500 ms of opening lines plus the step's 10 ms. The detail line was visible with its
        // opening text, so the empty detail is what hides it.
        m_clock->advance(510);
        QTRY_COMPARE(screen.statusText(), QStringLiteral("Sending file 1..."));
        QVERIFY(!screen.isDetailShown());
    }

private:
    std::unique_ptr<ManualClock> m_clock;
};

VELMORA_TEST(ShareStatusScreenTest)
#include "ShareStatusScreenTest.moc"
