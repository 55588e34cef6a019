/*
 * Checks the notice that floats over a window: its colour, its accessible role and name, its
 * lifetime and its optional action button. The tests create notices through FloatingNotice::show
 * or the Notices shortcuts, then mostly ask FloatingNotice::current which one the window holds; a
 * null answer means that it is gone. That per-window answer is what the replacement, timeout,
 * dismissal and action tests rest on. The timeout is stepped with a manual clock instead of
 * waiting in real time.
 */
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "theme/AppColors.h"
#include "widgets/ElidedLabel.h"
#include "widgets/FloatingNotice.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTest>

class FloatingNoticeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void toneColour_data()
    {
        // The enum travels as an int, a type that test columns take without a metatype
        // declaration, and is cast back when the notice is made.
        QTest::addColumn<int>("tone");
        QTest::addColumn<QColor>("expected");
        QTest::newRow("plain") << int(NoticeTone::plain) << QColor::fromRgba(0xFF323232);
        QTest::newRow("error") << int(NoticeTone::error) << QColor::fromRgba(0xFFF44336);
        QTest::newRow("warning") << int(NoticeTone::warning) << QColor::fromRgba(0xFFFF9800);
        QTest::newRow("success") << int(NoticeTone::success) << QColor::fromRgba(0xFF4CAF50);
        QTest::newRow("info") << int(NoticeTone::info) << QColor::fromRgba(0xFF2196F3);
    }
    void toneColour()
    {
        QFETCH(int, tone);
        QFETCH(QColor, expected);
        QWidget window;
        window.resize(600, 400);
        FloatingNotice *notice = FloatingNotice::show(&window, QStringLiteral("hello"), NoticeTone(tone));
        QVERIFY(notice);
        QCOMPARE(notice->background(), expected);
        QCOMPARE(FloatingNotice::current(&window), notice);
    }

    // A screen reader announces a notice when it appears: it presents itself as an
    // alert named by its text (the driven-window test hears it appear).
    void noticeIsAnAlert()
    {
        QWidget window;
        window.resize(600, 400);
        FloatingNotice *notice = FloatingNotice::show(&window, QStringLiteral("Group created"), NoticeTone::success);
        QVERIFY(notice);
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(notice);
        QCOMPARE(accessible->role(), QAccessible::AlertMessage);
        QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Group created"));
    }

    void hugeTextsAreCut()
    {
        // A failure text may carry what a server sent; the notice wraps a bounded text.
        QWidget window;
        window.resize(600, 400);
        // 1024 * 1024 characters, far above both bounds checked below.
        const QString huge(1024 * 1024, QLatin1Char('x'));
        FloatingNotice *notice = FloatingNotice::show(&window, huge, NoticeTone::error);
        for (QLabel *label : notice->findChildren<QLabel *>())
            QVERIFY(label->text().size() <= 2000);
        QVERIFY(notice->accessibleName().size() <= 2000);

        // ElidedLabel has a tighter bound, 300 characters for the stored text, the tooltip and the
        // accessible name alike. The first 200 have to survive unchanged, so the cut may fall
        // anywhere between the two.
        ElidedLabel label;
        label.setFullText(huge);
        label.resize(200, 20);
        QVERIFY(label.fullText().size() <= 300);
        QVERIFY(label.toolTip().size() <= 300);
        QVERIFY(label.accessibleName().size() <= 300);
        QVERIFY(label.fullText().startsWith(huge.left(200)));
    }

    void ownColourOverridesTone()
    {
        QWidget window;
        NoticeOptions options;
        options.text = QStringLiteral("Logged out successfully");
        options.tone = NoticeTone::success;
        // An explicit background wins over the tone: success alone would give 0xFF4CAF50, as
        // toneColour checks, so 0xFF10B981 has to come from this option.
        options.background = QColor::fromRgba(AppColors::successGreen);
        FloatingNotice *notice = FloatingNotice::show(&window, options);
        QCOMPARE(notice->background(), QColor::fromRgba(0xFF10B981));
    }

    void hidesAfterItsDuration_data()
    {
        QTest::addColumn<int>("duration");
        QTest::newRow("standard") << FloatingNotice::defaultDurationMs;
        QTest::newRow("two seconds") << 2000;
        QTest::newRow("three seconds") << 3000;
    }
    void hidesAfterItsDuration()
    {
        QFETCH(int, duration);
        // Locals are destroyed in reverse order, so the window goes while the manual clock is
        // still installed. The scope also has to precede the notice, whose timeout is expected to
        // follow this clock.
        ManualClock clock;
        ManualClock::Scope scope(clock);
        QWidget window;
        FloatingNotice *notice = FloatingNotice::show(&window, QStringLiteral("x"), NoticeTone::plain, duration);
        QCOMPARE(notice->durationMs(), duration);
        // Both sides of the deadline are tested: with 2000 ms the notice is still current at 1999
        // and gone at 2000.
        clock.advance(duration - 1);
        QCOMPARE(FloatingNotice::current(&window), notice);
        clock.advance(1);
        QCOMPARE(FloatingNotice::current(&window), nullptr);
    }

    void defaultDurations()
    {
        QWidget window;
        // The notices share one window, so each call replaces the notice before it; the duration
        // is read at once and no pointer is kept.
        QCOMPARE(Notices::plain(&window, QStringLiteral("a"))->durationMs(), 4000);
        QCOMPARE(Notices::success(&window, QStringLiteral("a"))->durationMs(), 2000);
        QCOMPARE(Notices::error(&window, QStringLiteral("a"))->durationMs(), 3000);
    }

    void newNoticeReplacesTheShownOne()
    {
        QWidget window;
        FloatingNotice *first = Notices::plain(&window, QStringLiteral("first"));
        FloatingNotice *second = Notices::error(&window, QStringLiteral("second"));
        // first is compared only as an address and not dereferenced, since being replaced may
        // already have ended its life.
        QVERIFY(first != second);
        QCOMPARE(FloatingNotice::current(&window), second);
        QCOMPARE(second->text(), QStringLiteral("second"));
    }

    void noticeAfterADeletedOneIsShown()
    {
        // A notice that ran its course is deleted; the next one must not look at it.
        QWidget window;
        FloatingNotice *first = Notices::plain(&window, QStringLiteral("first"));
        first->dismiss();
        // Deferred deletion normally waits for an event loop, and none runs here. Sending the
        // DeferredDelete events, with a null receiver standing for all objects, deletes the notice
        // on the spot, so first must not be used after this line.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(FloatingNotice::current(&window), nullptr);
        FloatingNotice *second = Notices::plain(&window, QStringLiteral("second"));
        QCOMPARE(FloatingNotice::current(&window), second);
    }

    void actionRunsAndDismisses()
    {
        QWidget window;
        int runs = 0;
        NoticeOptions options;
        options.text = QStringLiteral("failed");
        options.tone = NoticeTone::warning;
        options.actionLabel = QStringLiteral("Retry");
        options.action = [&runs]() { ++runs; };
        FloatingNotice *notice = FloatingNotice::show(&window, options);
        QVERIFY(notice->actionButton());
        QCOMPARE(notice->actionButton()->text(), QStringLiteral("Retry"));
        // click() runs the connected slots before it returns, so both the counter and the emptied
        // window can be checked right away.
        notice->actionButton()->click();
        QCOMPARE(runs, 1);
        QCOMPARE(FloatingNotice::current(&window), nullptr);
    }
};

VELMORA_TEST(FloatingNoticeTest)
#include "FloatingNoticeTest.moc"
