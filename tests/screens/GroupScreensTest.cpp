/*
 * Runs the join, QR scan, group management and device group screens, or just their state objects,
 * on backends made of lambdas that record calls and give answers chosen by the test. Join and scan
 * cases use a JoinGate, which can hold a join in mid-flight until release(); the other two classes
 * build backends from their own members. Camera cases let an ImageFrameSource show drawn codes,
 * and the join class replaces time with a ManualClock. Outcomes are read from the notice and
 * closeRequested signals, the recorded calls and the widgets themselves.
 */
#include "platform/CodeScanner.h"
#include "platform/FrameSource.h"
#include "widgets/Navigator.h"
#include "screens/DeviceGroupScreen.h"
#include "models/DeviceGroupScreenState.h"
#include "screens/GroupManagementScreen.h"
#include "models/GroupManagementScreenState.h"
#include "screens/JoinGroupScreen.h"
#include "models/JoinGroupScreenState.h"
#include "screens/QrScanScreen.h"
#include "models/QrScanScreenState.h"
#include "support/CodeImages.h"
#include "support/ManualClock.h"
#include "support/TestRegistry.h"
#include "utils/Log.h"
#include "widgets/FloatingNotice.h"
#include "widgets/ModalDialog.h"
#include "widgets/ScannerView.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorotask.h>

#include <coroutine>


namespace {

// A join the test lets finish: every call is recorded and waits for release().
class JoinGate : public QObject
{
    Q_OBJECT
public:
    QStringList codes;
    // Read when a join ends, not when it starts, so the value in force at the time of release
    // counts for a held join.
    bool answer = true;
    std::optional<QString> error;
    // Looked at once, as each join comes in. Setting it to false later does not free the joins
    // already waiting; release() does that.
    bool held = false;

    // A join still held when the test ends (a camera that read the code again) ends
    // with the gate rather than waiting for ever.
    ~JoinGate() override
    {
        // Cleared first because a resumed join may lead its caller to start another one. With held
        // still true, that one would be queued after the list was taken and would never go on.
        held = false;
        resumeHeld();
    }

    // The held joins go on from the event loop, as a reply would.
    void release()
    {
        // held stays as it is, so joins that come in later wait again. With the gate as context,
        // the queued call is dropped if the gate goes first, and the destructor resumes the joins
        // instead.
        QMetaObject::invokeMethod(this, [this]() { resumeHeld(); }, Qt::QueuedConnection);
    }

    GroupJoinBackend backend()
    {
        GroupJoinBackend result;
        // The lambdas hold a QPointer rather than this, so a backend that outlives its gate
        // answers false with no error text instead of reaching into a deleted object.
        QPointer<JoinGate> self(this);
        result.joinGroup = [self](QString code) -> QCoro::Task<bool> {
            if (!self)
                co_return false;
            // Recorded before the wait, so a test can see that a join was started while it is
            // still held.
            self->codes << code;
            if (self->held) {
                Hold hold{self.data()};
                co_await hold;
            }
            co_return self ? self->answer : false;
        };
        result.errorMessage = [self]() { return self ? self->error : std::nullopt; };
        return result;
    }

private:
    // An awaitable that suspends without exception: await_ready() says no, and await_suspend()
    // puts the coroutine's handle into the gate's list. Control then goes back to whoever called
    // the join, and the coroutine continues when resumeHeld() resumes the handle.
    struct Hold
    {
        JoinGate *gate;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> waiting) { gate->m_held.append(waiting); }
        void await_resume() const noexcept { }
    };

    void resumeHeld()
    {
        // The list is emptied before the first resume. A join started by a resumed one then lands
        // in the fresh m_held, and the list being walked does not change under the loop.
        const QList<std::coroutine_handle<>> waiters = std::exchange(m_held, {});
        for (const std::coroutine_handle<> &waiting : waiters)
            waiting.resume();
    }

    // The suspended joins in order of arrival. A handle may be resumed once per suspension, so it
    // has to leave this list before it is resumed.
    QList<std::coroutine_handle<>> m_held;
};

// Builds what a scanner would report, without camera or decoder. The texts keep their order, which
// matters where the first fitting code wins, and an empty list gives an empty report.
ScanReport report(const QStringList &texts)
{
    ScanReport result;
    for (const QString &text : texts)
        result.append(ScannedCode{text, QStringLiteral("QRCode")});
    return result;
}

// Unpacks the spy's recorded signals in the order they were emitted. It reads the first argument
// of each, so the spy must watch a signal that carries a ScreenNotice there.
QList<ScreenNotice> noticesOf(const QSignalSpy &spy)
{
    QList<ScreenNotice> notices;
    for (const auto &arguments : spy)
        notices << arguments.first().value<ScreenNotice>();
    return notices;
}

// A page to stand below (and above) the screens under test.
QWidget *plainPage()
{
    return new QWidget;
}

} // namespace

// init() puts a manual clock and a camera factory in force before each case and cleanup() takes
// both away again. A case therefore moves time itself with m_clock->advance() and finds the
// cameras that were opened in m_sources, the newest last.
class JoinGroupScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // QSignalSpy stores arguments as QVariants and queued signals copy them, and both need the
        // types to be known to the meta-type system.
        qRegisterMetaType<ScanReport>();
        qRegisterMetaType<ScreenNotice>();
    }

    void init()
    {
        // The Scope refers to the clock, so the clock is made first here and goes last in
        // cleanup().
        m_clock = std::make_unique<ManualClock>(ManualClock::freshStart());
        m_scope = std::make_unique<ManualClock::Scope>(*m_clock);
        m_sources.clear();
        // The picture is drawn when a camera is asked for, so a case can still set m_scannedText
        // in its body, after init() has run. The new source belongs to the caller; m_sources just
        // watches it.
        FrameSources::setFactory([this]() {
            auto *source = new ImageFrameSource(CodeImages::cameraScene(CodeImages::qrCode(m_scannedText)));
            m_sources << source;
            return source;
        });
    }

    void cleanup()
    {
        // The factory captures this object, so it must not stay installed for other test classes
        // once these cases are over.
        FrameSources::setFactory({});
        m_scope.reset();
        m_clock.reset();
    }

    void codeInput_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("check");
        QTest::addColumn<QString>("code");
        const int empty = int(JoinGroupScreenState::InputCheck::empty);
        const int bad = int(JoinGroupScreenState::InputCheck::badLength);
        const int ok = int(JoinGroupScreenState::InputCheck::accepted);
        // Blanks go before the length is checked: "  abcd " becomes "ABCD", which has the four
        // characters needed, while " ab3 \t" below shrinks to "AB3" and is refused.
        QTest::newRow("four lower-case letters with blanks") << QStringLiteral("  abcd ") << ok << QStringLiteral("ABCD");
        // A refused text still comes back trimmed and in upper case, so the code column is filled
        // for bad lengths too.
        QTest::newRow("three characters") << QStringLiteral("abc") << bad << QStringLiteral("ABC");
        QTest::newRow("three after trimming") << QStringLiteral(" ab3 \t") << bad << QStringLiteral("AB3");
        QTest::newRow("empty") << QString() << empty << QString();
        QTest::newRow("blanks only") << QStringLiteral("    ") << empty << QString();
        // Twenty is the longest length accepted; the next row adds one character and is refused.
        QTest::newRow("twenty") << QStringLiteral("abcdefghij0123456789") << ok << QStringLiteral("ABCDEFGHIJ0123456789");
        QTest::newRow("twenty-one") << QStringLiteral("abcdefghij0123456789x") << bad
                                    << QStringLiteral("ABCDEFGHIJ0123456789X");
        // Letters outside ASCII count like others: "12AB加入" has six characters, and the two
        // Chinese ones have no upper case to change to.
        QTest::newRow("digits and letters") << QStringLiteral(" 12ab加入 ") << ok << QStringLiteral("12AB加入");
    }
    void codeInput()
    {
        QFETCH(QString, typed);
        QFETCH(int, check);
        QFETCH(QString, code);
        const JoinGroupScreenState::CheckedInput input = JoinGroupScreenState::checkManualInput(typed);
        QCOMPARE(int(input.check), check);
        QCOMPARE(input.code, code);

        // Only an accepted code reaches the notifier; the others are told locally.
        JoinGate gate;
        JoinGroupScreenState state(gate.backend());
        QSignalSpy notices(&state, &JoinGroupScreenState::notice);
        state.handleManualInput(typed);
        // The gate is open, so an accepted code is recorded inside handleManualInput() and can be
        // compared without waiting.
        QCOMPARE(gate.codes, check == int(JoinGroupScreenState::InputCheck::accepted) ? QStringList{code} : QStringList{});
        if (check != int(JoinGroupScreenState::InputCheck::accepted)) {
            QCOMPARE(notices.size(), 1);
            // An empty text and a bad length are told in the plain tone; the error tone is kept
            // for a join that failed.
            QCOMPARE(notices.first().first().value<ScreenNotice>().tone, ScreenNotice::Tone::plain);
        }
    }

    void fieldTakesTwentyCharacters()
    {
        JoinGate gate;
        JoinGroupScreen screen(new JoinGroupScreenState(gate.backend()));
        // Types 23 characters. The field stops at 20, the longest code checkManualInput() accepts,
        // so "xyz" is dropped.
        QTest::keyClicks(screen.codeField(), QStringLiteral("abcdefghij0123456789xyz"));
        QCOMPARE(screen.codeField()->text().size(), 20);
    }

    void noSecondJoinWhileOneRuns()
    {
        JoinGate gate;
        // Must be set before the first join, since the gate looks at it as the call comes in.
        gate.held = true;
        JoinGroupScreenState state(gate.backend());
        QSignalSpy notices(&state, &JoinGroupScreenState::notice);
        state.handleQrCode(QStringLiteral("FIRST123"));
        QVERIFY(state.isJoining());
        state.handleQrCode(QStringLiteral("SECOND12"));
        // Detection is tried as well as handleQrCode() and typed input, because each is a separate
        // way into a join.
        state.onDetect(report({QStringLiteral("THIRD123")}));
        // Enter during the join still checks the length, but joins nothing.
        state.handleManualInput(QStringLiteral("ab"));
        state.handleManualInput(QStringLiteral("FOURTH12"));
        // Of the five texts given so far one was joined. The single notice is the length complaint
        // about "ab"; "FOURTH12" has a good length and is dropped without a word.
        QCOMPARE(gate.codes, QStringList{QStringLiteral("FIRST123")});
        QCOMPARE(notices.size(), 1);
        gate.release();
        QTRY_COMPARE(notices.size(), 2);
        QCOMPARE(notices.last().first().value<ScreenNotice>().tone, ScreenNotice::Tone::success);
        // Still joining while the success notice is read: the close comes first.
        QVERIFY(state.isJoining());
        state.handleQrCode(QStringLiteral("FIFTH123"));
        QCOMPARE(gate.codes.size(), 1);
    }

    void successClosesAfterOneAndAHalfSeconds()
    {
        JoinGate gate;
        JoinGroupScreenState state(gate.backend());
        QSignalSpy closes(&state, &JoinGroupScreenState::closeRequested);
        QSignalSpy notices(&state, &JoinGroupScreenState::notice);
        state.handleQrCode(QStringLiteral("ABCD"));
        // Checked without running the event loop: with the gate open, the join ends and its notice
        // is sent inside handleQrCode().
        QCOMPARE(notices.size(), 1);
        const ScreenNotice notice = notices.first().first().value<ScreenNotice>();
        QCOMPARE(notice.text, QStringLiteral("Joined group successfully!"));
        QCOMPARE(notice.durationMs, 2000);
        QCOMPARE(notice.iconName, QStringLiteral("check_circle"));
        // Pins the delay from both sides: nothing at 1499 ms, the close at 1499 + 1 = 1500 ms. The
        // notice is given 2000 ms, so its time runs 500 ms past the close.
        m_clock->advance(1499);
        QCOMPARE(closes.size(), 0);
        m_clock->advance(1);
        QTRY_COMPARE(closes.size(), 1);
        // The joining state ends with the close and not with the reply, which is what blocks a
        // further join during the delay.
        QVERIFY(!state.isJoining());
    }

    void failureKeepsTheScreen_data()
    {
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("shown");
        // The backend's reason is shown word for word, "Exception:" included; the other row has no
        // reason and gets the screen's own text.
        QTest::newRow("provider's reason") << std::optional<QString>(QStringLiteral("加入群组失败: Exception: 您已在该群组中"))
                                           << QStringLiteral("加入群组失败: Exception: 您已在该群组中");
        QTest::newRow("no reason") << std::optional<QString>() << QStringLiteral("Failed to join group.");
    }
    void failureKeepsTheScreen()
    {
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, shown);
        JoinGate gate;
        gate.answer = false;
        gate.error = error;
        JoinGroupScreenState state(gate.backend());
        QSignalSpy closes(&state, &JoinGroupScreenState::closeRequested);
        QSignalSpy notices(&state, &JoinGroupScreenState::notice);
        state.handleManualInput(QStringLiteral("ABCDEFGH"));
        QCOMPARE(notices.size(), 1);
        const ScreenNotice notice = notices.first().first().value<ScreenNotice>();
        QCOMPARE(notice.text, shown);
        QCOMPARE(notice.tone, ScreenNotice::Tone::error);
        QCOMPARE(notice.durationMs, 3000);
        // Far beyond the 1500 ms after which a success would close the screen and the 3000 ms of
        // the notice, so a late close would be caught here.
        m_clock->advance(5000);
        QCOMPARE(closes.size(), 0);
        QVERIFY(!state.isJoining());
    }

    // The close after a join removes the join screen and nothing else: a page opened
    // over it meanwhile stays, and so does the page below.
    void closeRemovesOnlyThisScreen()
    {
        JoinGate gate;
        Navigator navigator;
        navigator.resize(800, 600);
        QWidget *home = plainPage();
        navigator.setBasePage(home);
        auto *screen = new JoinGroupScreen(new JoinGroupScreenState(gate.backend()));
        navigator.push(screen);
        navigator.show();
        screen->codeField()->setText(QStringLiteral("abcd"));
        screen->joinButton()->click();
        // Pushed while the close is still pending: the join has ended with the click, but time
        // stands still until advance().
        QWidget *above = plainPage();
        navigator.push(above);
        m_clock->advance(JoinGroupScreenState::closeDelayMs);
        // Depth falls from three pages to two. A plain pop would take the top page, above, so the
        // list of pages is compared too. The screen pointer is not used after this.
        QTRY_COMPARE(navigator.depth(), 2);
        QCOMPARE(navigator.pages(), (QList<QWidget *>{home, above}));
        QCOMPARE(navigator.topPage(), above);
    }

    void scanModeOpensAndReleasesTheCamera()
    {
        // Blanks and lower case are there on purpose: trimming or upper-casing on the way would
        // turn the text into something else and show in gate.codes.
        m_scannedText = QStringLiteral("  abcdefgh ");
        JoinGate gate;
        // Keeps the join in flight, so no success closes the screen while the test goes on
        // switching modes.
        gate.held = true;
        JoinGroupScreen screen(new JoinGroupScreenState(gate.backend()));
        screen.resize(600, 800);
        screen.show();
        JoinGroupScreenState *state = screen.state();
        QSignalSpy notices(state, &JoinGroupScreenState::notice);
        QCOMPARE(screen.currentCard()->objectName(), QStringLiteral("input_mode"));
        // Without a scanner no camera is open, so typing a code does not switch one on.
        QVERIFY(!state->scanner());

        state->switchMode();
        QCOMPARE(screen.currentCard()->objectName(), QStringLiteral("scan_mode"));
        QCOMPARE(noticesOf(notices).last().tone, ScreenNotice::Tone::warning);
        QVERIFY(state->scanner());
        // This screen reads QR codes alone and drops repeated reports. The scan screen's defaults
        // are the opposite on both counts, as defaultsAreEveryFormatAndEveryReport checks.
        QCOMPARE(state->scanner()->options().formats, CodeDecoder::Formats::qrOnly);
        QVERIFY(state->scanner()->options().suppressDuplicates);
        QCOMPARE(m_sources.size(), 1);
        // A QPointer, because the source is deleted further down and the test has to notice it.
        QPointer<ImageFrameSource> source = m_sources.first();
        QTRY_COMPARE(source->state(), FrameSource::State::running);
        // The scanned text is passed on exactly as read.
        QTRY_COMPARE(gate.codes, QStringList{QStringLiteral("  abcdefgh ")});

        // Leaving scan mode releases the camera at once.
        state->switchMode();
        // Has to come before any wait: the source is stopped inside switchMode() and deleted later
        // from the event loop, after which there would be nothing to ask.
        QCOMPARE(source->state(), FrameSource::State::stopped);
        QVERIFY(!state->scanner());
        QTRY_VERIFY(!source);
        QCOMPARE(noticesOf(notices).size(), 1);

        // The tip shows every time scan mode is entered; closing the screen releases it too.
        state->switchMode();
        QCOMPARE(noticesOf(notices).size(), 2);
        // Entering scan mode again opens a new source instead of restarting the old one, which is
        // gone by now.
        QPointer<ImageFrameSource> second = m_sources.last();
        QTRY_COMPARE(second->state(), FrameSource::State::running);
        gate.release();
    }

    void closingTheScreenReleasesTheCamera()
    {
        JoinGate gate;
        auto *screen = new JoinGroupScreen(new JoinGroupScreenState(gate.backend()));
        screen->show();
        screen->state()->switchMode();
        QPointer<ImageFrameSource> source = m_sources.last();
        QTRY_COMPARE(source->state(), FrameSource::State::running);
        // The screen was made on the heap so that it can be closed here, with the camera running
        // and the test still able to watch the source.
        delete screen;
        // The source may already be deleted or may wait for deletion, but it must not be running
        // in either case.
        QVERIFY(!source || source->state() == FrameSource::State::stopped);
        QTRY_VERIFY(!source);
    }

    void withoutCameraTheCodeFieldStillWorks()
    {
        // Takes away the factory init() installed, so the scanner finds no picture source and has
        // to report that.
        FrameSources::setFactory({});
        JoinGate gate;
        JoinGroupScreen screen(new JoinGroupScreenState(gate.backend()));
        screen.resize(600, 800);
        screen.show();
        screen.state()->switchMode();
        // This machine has no camera: the view says so.
        QTRY_VERIFY(screen.scannerView()->statusText() != QStringLiteral("Starting camera…"));
        // An empty text would also differ from the starting message, so the wait above is not
        // enough by itself.
        QVERIFY(!screen.scannerView()->statusText().isEmpty());
        screen.state()->switchMode();
        screen.codeField()->setText(QStringLiteral("wxyz"));
        screen.joinButton()->click();
        QCOMPARE(gate.codes, QStringList{QStringLiteral("WXYZ")});
    }

    void scannedInvitationIsMaskedInTheLog()
    {
        QStringList lines;
        // The sink writes into a local list, so it has to be removed before this function ends.
        Log::setCaptureSink([&lines](const QString &line) { lines << line; });
        JoinGate gate;
        JoinGroupScreenState state(gate.backend());
        state.onDetect(report({QStringLiteral(R"({"type":"velmora_group_join","joinCode":"SECRET99","groupId":"g7"})")}));
        // Removed before the first check, because a failing check returns from the function at
        // once and would leave the sink pointing at a dead list.
        Log::setCaptureSink(nullptr);
        QCOMPARE(gate.codes.size(), 1);
        const QString logged = lines.filter(QStringLiteral("扫描到二维码")).join(QLatin1Char('\n'));
        // Without this the next check would pass on an empty text, for example after the wording
        // of the log line had changed.
        QVERIFY(!logged.isEmpty());
        QVERIFY2(!logged.contains(QStringLiteral("SECRET99")), qPrintable(logged));
        // The masking is meant for the join code alone; the group id stays readable so that the
        // line is still of use.
        QVERIFY(logged.contains(QStringLiteral("g7")));
    }

private:
    std::unique_ptr<ManualClock> m_clock;
    // Declared after m_clock, so it is destroyed first even when cleanup() has not run.
    std::unique_ptr<ManualClock::Scope> m_scope;
    QList<QPointer<ImageFrameSource>> m_sources;
    QString m_scannedText = QStringLiteral("ABCDEFGH");
};

// Cases that are not about the camera give the state a CodeScanner on an ImageFrameSource without
// a picture and call onDetect() themselves. Unlike the join class there is no manual clock and no
// lasting camera factory.
class QrScanScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<ScanReport>();
        qRegisterMetaType<ScreenNotice>();
    }

    void pickInvitation_data()
    {
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QString>("expected"); // empty: nothing qualifies
        const QString valid = QStringLiteral(R"({"type":"velmora_group_join","joinCode":"AB3D5FGH","groupId":"g1"})");
        QTest::newRow("valid invitation") << QStringList{valid} << QStringLiteral("AB3D5FGH");
        QTest::newRow("wrong type") << QStringList{QStringLiteral(R"({"type":"other_join","joinCode":"AB3D5FGH"})")}
                                    << QString();
        QTest::newRow("no type") << QStringList{QStringLiteral(R"({"joinCode":"AB3D5FGH"})")} << QString();
        // The code must have exactly eight characters; this row has six and the next one ten, and
        // neither is cut or padded.
        QTest::newRow("six-character code")
            << QStringList{QStringLiteral(R"({"type":"velmora_group_join","joinCode":"AB3D5F"})")} << QString();
        QTest::newRow("ten-character code")
            << QStringList{QStringLiteral(R"({"type":"velmora_group_join","joinCode":"AB3D5FGH12"})")} << QString();
        QTest::newRow("null code") << QStringList{QStringLiteral(R"({"type":"velmora_group_join","joinCode":null})")}
                                   << QString();
        // A JSON number is turned into its digits, and 12345678 gives the eight characters needed.
        QTest::newRow("numeric code")
            << QStringList{QStringLiteral(R"({"type":"velmora_group_join","joinCode":12345678})")}
            << QStringLiteral("12345678");
        // A text that is no invitation still counts when it has eight characters. Its case is
        // kept, while codes typed on the join screen are put in upper case.
        QTest::newRow("bare eight") << QStringList{QStringLiteral("k7m2p9qx")} << QStringLiteral("k7m2p9qx");
        // Blanks and the line break go before counting, which leaves the eight characters of
        // "K7M2P9QX".
        QTest::newRow("bare eight with blanks") << QStringList{QStringLiteral("  K7M2P9QX \n")} << QStringLiteral("K7M2P9QX");
        QTest::newRow("eight digits") << QStringList{QStringLiteral("12345678")} << QStringLiteral("12345678");
        QTest::newRow("bare seven") << QStringList{QStringLiteral("K7M2P9Q")} << QString();
        // The quotes count as part of the text, so this has ten characters. It is valid JSON but
        // not unwrapped.
        QTest::newRow("quoted text") << QStringList{QStringLiteral(R"("ABCDEFGH")")} << QString();
        // Also valid JSON but not an object, so it is measured as bare text: brackets, commas and
        // digits come to eight.
        QTest::newRow("list of eight") << QStringList{QStringLiteral("[1,2,34]")} << QStringLiteral("[1,2,34]");
        // A code that does not fit is passed over and the next one in the report is tried.
        QTest::newRow("invitation found second")
            << QStringList{QStringLiteral("https://example.org/menu"), valid} << QStringLiteral("AB3D5FGH");
        QTest::newRow("empty first") << QStringList{QString(), QStringLiteral("ZZZZ9999")} << QStringLiteral("ZZZZ9999");
        QTest::newRow("nothing") << QStringList{QStringLiteral("https://example.org/menu")} << QString();
    }
    void pickInvitation()
    {
        QFETCH(QStringList, codes);
        QFETCH(QString, expected);
        const std::optional<QString> picked = QrScanScreenState::pickInvitation(report(codes));
        // An unset result and an empty text look alike here, which is enough because an empty
        // expectation stands for nothing found.
        QCOMPARE(picked.value_or(QString()), expected);

        // The same through the screen's detection handler.
        JoinGate gate;
        QrScanScreenState state(gate.backend(), new CodeScanner(CodeScanner::Options{}, new ImageFrameSource));
        state.onDetect(report(codes));
        QCOMPARE(gate.codes, expected.isEmpty() ? QStringList{} : QStringList{expected});
    }

    void manualCode_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("seven") << QStringLiteral("ABCDEFG") << QString();
        // Seven letters and a blank fill the field's eight places but are refused, so a blank does
        // not make up the length.
        QTest::newRow("eight with a blank") << QStringLiteral("ABCDEFG ") << QString();
        QTest::newRow("eight") << QStringLiteral("abcdefgh") << QStringLiteral("abcdefgh");
    }
    void manualCode()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QCOMPARE(QrScanScreenState::manualCode(typed).value_or(QString()), expected);

        JoinGate gate;
        QrScanScreen screen(new QrScanScreenState(gate.backend(), new CodeScanner(CodeScanner::Options{}, new ImageFrameSource)));
        screen.resize(600, 800);
        screen.show();
        ModalDialog *dialog = screen.showManualInputDialog();
        auto *field = dialog->findChild<QLineEdit *>();
        QVERIFY(field);
        // Every text in the table fits into eight places, so setText() below cuts none of them.
        QCOMPARE(field->maxLength(), 8);
        field->setText(typed);
        dialog->button(QStringLiteral("Join"))->click();
        // A refused text keeps the dialog open for another try. The pointer is used after the
        // click, so closing must not delete the dialog at once.
        QCOMPARE(dialog->isOpen(), expected.isEmpty());
        QCOMPARE(gate.codes, expected.isEmpty() ? QStringList{} : QStringList{expected});
        if (dialog->isOpen())
            dialog->done();
    }

    void defaultsAreEveryFormatAndEveryReport()
    {
        // This constructor gets no scanner and makes its own, which asks the factory for a source.
        // The factory is removed right after, before a failing check could return and leave it
        // installed.
        FrameSources::setFactory([]() { return new ImageFrameSource; });
        QrScanScreenState state(GroupJoinBackend{});
        FrameSources::setFactory({});
        QCOMPARE(state.scanner()->options().formats, CodeDecoder::Formats::all);
        QVERIFY(!state.scanner()->options().suppressDuplicates);
    }

    void joinClosesWhateverTheAnswer_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("tone");
        QTest::newRow("joined") << true << std::optional<QString>() << QStringLiteral("Joined group successfully")
                                << int(ScreenNotice::Tone::success);
        QTest::newRow("refused") << false << std::optional<QString>(QStringLiteral("加入群组失败: Exception: 群组不存在或邀请码无效"))
                                 << QStringLiteral("加入群组失败: Exception: 群组不存在或邀请码无效")
                                 << int(ScreenNotice::Tone::error);
        QTest::newRow("refused without reason") << false << std::optional<QString>()
                                                << QStringLiteral("Failed to join group") << int(ScreenNotice::Tone::error);
    }
    void joinClosesWhateverTheAnswer()
    {
        QFETCH(bool, answer);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, shown);
        QFETCH(int, tone);
        JoinGate gate;
        // Held so that isProcessing() can be seen as true; with an open gate the join would be
        // over when onDetect() returns.
        gate.held = true;
        gate.answer = answer;
        gate.error = error;
        QrScanScreenState state(gate.backend(), new CodeScanner(CodeScanner::Options{}, new ImageFrameSource));
        QSignalSpy closes(&state, &QrScanScreenState::closeRequested);
        QSignalSpy notices(&state, &QrScanScreenState::notice);
        state.onDetect(report({QStringLiteral("K7M2P9QX")}));
        QVERIFY(state.isProcessing());
        // Reports during the join are ignored, a second join returns at once.
        state.onDetect(report({QStringLiteral("OTHER123")}));
        // joinGroup() is called directly as well, since it needs its own guard and cannot lean on
        // the one in onDetect().
        state.joinGroup(QStringLiteral("OTHER456"));
        QCOMPARE(gate.codes, QStringList{QStringLiteral("K7M2P9QX")});
        gate.release();
        // One close is expected in all three rows: a refused join closes this screen too, while
        // the join screen stays open after a failure.
        QTRY_COMPARE(closes.size(), 1);
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first().first().value<ScreenNotice>().text, shown);
        QCOMPARE(int(notices.first().first().value<ScreenNotice>().tone), tone);
    }

    void scannedQrImageJoinsThroughTheCamera()
    {
        const QString invitation = QStringLiteral(R"({"type":"velmora_group_join","joinCode":"Q8W4E6R2","groupId":"7"})");
        // The scene also holds a barcode reading "NOT-A-GROUP". It has eleven characters and is no
        // invitation, so the join must come from the QR code beside it.
        auto *source = new ImageFrameSource(
            CodeImages::cameraScene(CodeImages::barcode(QStringLiteral("NOT-A-GROUP")), CodeImages::qrCode(invitation)));
        // The scanner takes the source over, so the test just watches it.
        QPointer<ImageFrameSource> camera(source);
        JoinGate gate;
        QrScanScreen screen(new QrScanScreenState(gate.backend(), new CodeScanner(CodeScanner::Options{}, source)));
        QSignalSpy closes(screen.state(), &QrScanScreenState::closeRequested);
        screen.resize(480, 800);
        screen.show();
        QTRY_COMPARE(gate.codes, QStringList{QStringLiteral("Q8W4E6R2")});
        // The screen asks to close after the attempt and the camera stops with it, so the
        // code still in front of it joins no second time.
        QTRY_COMPARE(closes.size(), 1);
        // The camera is stopped, not deleted, as long as the screen exists; without this check the
        // next line could dereference null.
        QVERIFY(camera);
        QCOMPARE(camera->state(), FrameSource::State::stopped);
        QCOMPARE(gate.codes.size(), 1);
    }
};

// All cases share one test object, and the lambdas from backend() read its members at the moment
// they are called. Setting a member before the action is therefore enough to choose the answer.
class GroupManagementScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<ScreenNotice>(); }

    // Brings the answers back to success with an empty group. m_loads is not reset, so a case has
    // to compare it with a count taken beforehand.
    void init()
    {
        m_members = QList<GroupMemberEntry>{};
        m_renameAnswer = true;
        m_removeAnswer = true;
        m_error.reset();
        m_removed.clear();
    }

    void emoji_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("emoji");
        QTest::newRow("mobile") << QStringLiteral("mobile") << QStringLiteral("📱");
        QTest::newRow("desktop") << QStringLiteral("Desktop") << QStringLiteral("💻");
        QTest::newRow("tablet") << QStringLiteral("TABLET") << QStringLiteral("📟");
        QTest::newRow("web") << QStringLiteral("web") << QStringLiteral("🌐");
        // The type is matched without regard to case; one that is not known, or missing, gets the
        // phone.
        QTest::newRow("other") << QStringLiteral("Linux电脑") << QStringLiteral("📱");
        QTest::newRow("missing") << QString() << QStringLiteral("📱");
    }
    void emoji()
    {
        QFETCH(QString, type);
        QFETCH(QString, emoji);
        QCOMPARE(GroupManagementScreenState::deviceEmoji(type), emoji);
    }

    void textsOfTheCardAndMembers()
    {
        GroupManagementScreenState state(GroupRecord{{"id", 5}, {"name", "客厅"}}, backend());
        QCOMPARE(state.groupId(), QStringLiteral("5"));
        QCOMPARE(state.title(), QStringLiteral("客厅"));
        // The catalogue's text for a missing date ("未知日期" in Simplified Chinese).
        QCOMPARE(state.createdOnText(), QStringLiteral("Unknown"));
        QCOMPARE(GroupManagementScreenState::joinedText(GroupMemberEntry{}), QStringLiteral("Device connected Unknown"));
        QCOMPARE(GroupManagementScreenState::memberName(GroupMemberEntry{}), QStringLiteral("Unknown Device"));
        // The member's own id stands in where there is no deviceId, and deviceId wins where both
        // are present: 9 alone gives "9", 9 with "12" gives "12".
        QCOMPARE(GroupManagementScreenState::memberDeviceId(GroupMemberEntry{{"id", 9}}), QStringLiteral("9"));
        QCOMPARE(GroupManagementScreenState::memberDeviceId(GroupMemberEntry{{"id", 9}, {"deviceId", "12"}}),
                 QStringLiteral("12"));
        QCOMPARE(GroupManagementScreenState::memberEntranceMs(3), 350);
        GroupManagementScreenState unnamed(GroupRecord{{"id", "g"}}, backend());
        // A group without a name gets two different texts, one for the screen's title and one for
        // its card.
        QCOMPARE(unnamed.title(), QStringLiteral("Group Management"));
        QCOMPARE(unnamed.cardName(), QStringLiteral("Unnamed Group"));
    }

    void failedMembersRequestShowsNoDevices()
    {
        // Unset means the request failed, whereas an empty list would mean a group without
        // devices.
        m_members = std::nullopt;
        GroupManagementScreenState state(GroupRecord{{"id", "g"}, {"name", "G"}}, backend());
        QVERIFY(state.isLoading());
        state.loadGroupDetails();
        QTRY_VERIFY(!state.isLoading());
        // The members stay unset rather than becoming an empty list, so the failure can still be
        // told apart from an empty group.
        QVERIFY(!state.members());
        // The details in this backend hold nothing but the id, yet the name given to the
        // constructor is still shown.
        QCOMPARE(state.cardName(), QStringLiteral("G"));
    }

    // The status dot is colour alone: each member's card, its dot and its options button
    // tell the state in words.
    void memberPresenceIsSpoken()
    {
        // The third member has no status at all and is expected to read as disconnected, the same
        // as "offline".
        m_members = QList<GroupMemberEntry>{
            GroupMemberEntry{{"deviceId", "1"}, {"name", QStringLiteral("客厅电脑")}, {"status", "online"}},
            GroupMemberEntry{{"deviceId", "2"}, {"name", QStringLiteral("书房电脑")}, {"status", "offline"}},
            GroupMemberEntry{{"deviceId", "3"}, {"name", QStringLiteral("旧手机")}}};
        const QStringList expected{QStringLiteral("Connected"), QStringLiteral("Disconnected"),
                                   QStringLiteral("Disconnected")};
        GroupManagementScreen screen(new GroupManagementScreenState(GroupRecord{{"id", "g"}, {"name", "G"}}, backend()));
        QTRY_VERIFY(!screen.state()->isLoading());
        const QList<QFrame *> cards = screen.findChildren<QFrame *>(QStringLiteral("memberCard"));
        // Also guards the loop, which uses the same index for cards, expected texts and members
        // and so relies on the cards keeping the members' order.
        QCOMPARE(cards.size(), expected.size());
        for (int i = 0; i < cards.size(); ++i) {
            QCOMPARE(cards[i]->accessibleName(), m_members->at(i).value("name").toString());
            QCOMPARE(cards[i]->accessibleDescription(), expected[i]);
            const QList<QWidget *> dots = cards[i]->findChildren<QWidget *>(QStringLiteral("memberPresence"));
            QCOMPARE(dots.size(), 1);
            QCOMPARE(dots.first()->accessibleName(), expected[i]);
            const QList<QToolButton *> buttons = cards[i]->findChildren<QToolButton *>();
            QCOMPARE(buttons.size(), 1);
            QCOMPARE(buttons.first()->accessibleDescription(), expected[i]);
        }
    }

    void blankNamesKeepTheDialogs()
    {
        GroupManagementScreenState state(GroupRecord{{"id", "g"}}, backend());
        QSignalSpy notices(&state, &GroupManagementScreenState::notice);
        QVERIFY(!state.checkGroupName(QStringLiteral("   ")));
        QVERIFY(!state.checkDeviceName(QString()));
        QCOMPARE(state.checkGroupName(QStringLiteral("  新名字 ")), QStringLiteral("新名字"));
        // Two notices for three checks: the two blank names complain, each with its own text, and
        // the good name passes silently.
        QCOMPARE(noticesOf(notices), (QList<ScreenNotice>{ScreenNotice{QStringLiteral("Group name cannot be empty")},
                                                          ScreenNotice{QStringLiteral("Device Name")}}));
    }

    // Each waiting dialog is closed through its own handle when its request ends, even
    // when the request ended before the dialog was drawn; nothing else is closed.
    void progressDialogClosesItselfOnly()
    {
        m_renameAnswer = false;
        Navigator navigator;
        navigator.resize(900, 700);
        navigator.setBasePage(plainPage());
        auto *screen = new GroupManagementScreen(new GroupManagementScreenState(GroupRecord{{"id", "g"}, {"name", "G"}}, backend()));
        navigator.push(screen);
        navigator.show();
        QTRY_VERIFY(!screen->state()->isLoading());
        // A second dialog that must survive. If the screen closed whichever dialog is on top
        // instead of its own, this one would vanish.
        auto *unrelated = new ModalDialog(screen);
        unrelated->setTitle(QStringLiteral("unrelated"));
        unrelated->open();
        QSignalSpy notices(screen->state(), &GroupManagementScreenState::notice);
        // The name has 101 characters, one more than backend() accepts, and m_renameAnswer is
        // false as well, so the rename fails on both counts.
        screen->state()->renameGroup(QString(101, QLatin1Char('x')));
        QCOMPARE(noticesOf(notices).last().text, QStringLiteral("Failed to rename group"));
        // Compared without waiting: the backend answers inside the call, so the progress dialog
        // must be gone by the time renameGroup() returns.
        QCOMPARE(ModalDialog::openDialogs(screen->window()), QList<ModalDialog *>{unrelated});
        QCOMPARE(navigator.topPage(), screen);
        screen->state()->renameDevice(QStringLiteral("新设备名"));
        QCOMPARE(noticesOf(notices).last().text, QStringLiteral("Error"));
        QCOMPARE(ModalDialog::openDialogs(screen->window()), QList<ModalDialog *>{unrelated});
        QCOMPARE(navigator.topPage(), screen);
        unrelated->done();
    }

    void renameUpdatesTheTitleAtOnce()
    {
        GroupManagementScreenState state(GroupRecord{{"id", "g"}, {"name", "旧"}}, backend());
        QStringList opened;
        int closed = 0;
        // Takes the place of the real progress dialog. The opener notes the text and returns the
        // function that closes it, so opened and closed together show one dialog opened and that
        // same one closed.
        state.setProgressOpener([&](const QString &text) -> std::function<void()> {
            opened << text;
            return [&closed]() { ++closed; };
        });
        QSignalSpy notices(&state, &GroupManagementScreenState::notice);
        state.renameGroup(QStringLiteral("新"));
        QCOMPARE(opened, QStringList{QStringLiteral("Renaming group...")});
        QCOMPARE(closed, 1);
        QCOMPARE(state.title(), QStringLiteral("新"));
        QCOMPARE(noticesOf(notices).last(), (ScreenNotice{QStringLiteral("Group renamed successfully"),
                                                          ScreenNotice::Tone::success, 2000}));
    }

    void removal_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<std::optional<QString>>("error");
        QTest::addColumn<QString>("shown");
        QTest::newRow("removed") << true << std::optional<QString>() << QStringLiteral("Device removed");
        QTest::newRow("refused") << false << std::optional<QString>(QStringLiteral("移除设备失败: Exception: 只有群主才能移除其他设备"))
                                 << QStringLiteral("移除设备失败: Exception: 只有群主才能移除其他设备");
        QTest::newRow("refused without reason") << false << std::optional<QString>() << QStringLiteral("Error");
    }
    void removal()
    {
        QFETCH(bool, answer);
        QFETCH(std::optional<QString>, error);
        QFETCH(QString, shown);
        m_removeAnswer = answer;
        m_error = error;
        GroupManagementScreenState state(GroupRecord{{"id", "g"}}, backend());
        QSignalSpy notices(&state, &GroupManagementScreenState::notice);
        m_removed.clear();
        // The counter runs on through all cases, so the difference from here on is what counts.
        const int loads = m_loads;
        state.performRemoveDevice(GroupMemberEntry{{"id", 3}, {"name", "平板"}});
        QTRY_VERIFY(!state.isLoading());
        // The member's id is the number 3 and reaches the backend as text, after the group's id.
        QCOMPARE(m_removed, QStringList{QStringLiteral("g/3")});
        QCOMPARE(noticesOf(notices).last().text, shown);
        // The group is loaded again after a removal that worked; after a refusal nothing has
        // changed and no request is made.
        QCOMPARE(m_loads - loads, answer ? 1 : 0);
    }

private:
    // None of these coroutines waits, so each request is finished when the call returns. The
    // lambdas capture this, which is alive for as long as any case runs.
    GroupManagementBackend backend()
    {
        GroupManagementBackend result;
        result.getGroupDetails = [this](QString id) -> QCoro::Task<std::optional<GroupRecord>> {
            ++m_loads;
            co_return GroupRecord{{"id", id}};
        };
        result.getGroupMembers = [this](QString) -> QCoro::Task<std::optional<QList<GroupMemberEntry>>> {
            const std::optional<QList<GroupMemberEntry>> members = m_members;
            co_return members;
        };
        result.renameGroup = [this](QString, QString name) -> QCoro::Task<bool> {
            // Names above 100 characters are refused whatever m_renameAnswer says, as a server
            // with a length limit would do.
            co_return m_renameAnswer && name.size() <= 100;
        };
        result.renameDevice = [](QString) -> QCoro::Task<bool> { co_return false; };
        result.removeDevice = [this](QString group, QString device) -> QCoro::Task<bool> {
            m_removed << group + QLatin1Char('/') + device;
            co_return bool(m_removeAnswer);
        };
        result.errorMessage = [this]() { return m_error; };
        return result;
    }

    std::optional<QList<GroupMemberEntry>> m_members = QList<GroupMemberEntry>{};
    bool m_renameAnswer = true;
    bool m_removeAnswer = true;
    std::optional<QString> m_error;
    QStringList m_removed;
    int m_loads = 0;
};

// There is no init() here, so members keep their values from one case to the next. A case that
// depends on the groups, devices or answer sets them itself.
class DeviceGroupScreenTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { qRegisterMetaType<ScreenNotice>(); }

    void icon_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("icon");
        QTest::newRow("iphone") << QStringLiteral("iPhone") << QStringLiteral("phone_iphone");
        QTest::newRow("ipad") << QStringLiteral("ipad") << QStringLiteral("tablet");
        QTest::newRow("android") << QStringLiteral("Android") << QStringLiteral("phone_android");
        QTest::newRow("mac") << QStringLiteral("Mac电脑") << QStringLiteral("laptop_mac");
        QTest::newRow("windows") << QStringLiteral("WINDOWS电脑") << QStringLiteral("laptop_windows");
        // The whole type has to match, apart from case: "Linux电脑" is known, while the shorter
        // "linux" below gets the general icon.
        QTest::newRow("linux, other case") << QStringLiteral("Linux电脑") << QStringLiteral("desktop_windows");
        QTest::newRow("web") << QStringLiteral("web浏览器") << QStringLiteral("web");
        QTest::newRow("part of an entry") << QStringLiteral("linux") << QStringLiteral("devices_other");
        QTest::newRow("missing") << QString() << QStringLiteral("devices_other");
    }
    void icon()
    {
        QFETCH(QString, type);
        QFETCH(QString, icon);
        QCOMPARE(DeviceGroupScreenState::deviceIcon(type), icon);
    }

    void removeButton_data()
    {
        QTest::addColumn<QJsonObject>("device");
        QTest::addColumn<bool>("shown");
        // The button needs canRemove to be a real JSON true and the device not to be this one. A
        // missing flag and the text "true" both count as no.
        QTest::newRow("removable other") << QJsonObject{{"canRemove", true}} << true;
        QTest::newRow("this device") << QJsonObject{{"canRemove", true}, {"isCurrentDevice", true}} << false;
        QTest::newRow("not removable") << QJsonObject{{"canRemove", false}} << false;
        QTest::newRow("flag missing") << QJsonObject{} << false;
        QTest::newRow("flag as text") << QJsonObject{{"canRemove", "true"}} << false;
    }
    void removeButton()
    {
        QFETCH(QJsonObject, device);
        QFETCH(bool, shown);
        QCOMPARE(DeviceGroupScreenState::showsRemoveButton(device), shown);
    }

    // The route's parameter is a text; a group whose id the server sent as a number is
    // found all the same.
    void groupFoundByIdText_data()
    {
        QTest::addColumn<QJsonValue>("id");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<bool>("found");
        QTest::newRow("text id") << QJsonValue(QStringLiteral("grp_a1")) << QStringLiteral("grp_a1") << true;
        QTest::newRow("numeric id") << QJsonValue(42) << QStringLiteral("42") << true;
        QTest::newRow("other id") << QJsonValue(42) << QStringLiteral("43") << false;
    }
    void groupFoundByIdText()
    {
        QFETCH(QJsonValue, id);
        QFETCH(QString, parameter);
        QFETCH(bool, found);
        // The wanted group stands second, so a state that simply took the first would fail. With
        // the id 42, the parameter "42" finds it and "43" does not.
        m_groups = QJsonArray{QJsonObject{{"id", "x"}}, QJsonObject{{"id", id}, {"name", "书房"}}};
        DeviceGroupScreenState state(parameter, backend());
        QCOMPARE(state.group().has_value(), found);
        QCOMPARE(state.title(), found ? QStringLiteral("书房") : QStringLiteral("Device Group"));
    }

    void removeConfirmationSendsNothing()
    {
        DeviceGroupScreenState state(QStringLiteral("x"), backend());
        QSignalSpy notices(&state, &DeviceGroupScreenState::notice);
        state.confirmRemoveDevice(QJsonObject{{"id", "2"}});
        QCOMPARE(noticesOf(notices), QList<ScreenNotice>{ScreenNotice{QStringLiteral("Remove device feature coming soon")}});
        // m_left is not cleared between cases and leave() adds to it. Qt Test runs the slots in
        // the order they are declared, so this case has to stay above leave().
        QVERIFY(m_left.isEmpty());
    }

    void leave_data()
    {
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("shown");
        QTest::newRow("left") << true << QStringLiteral("Left group successfully");
        QTest::newRow("refused") << false << QStringLiteral("Failed to leave group");
    }
    void leave()
    {
        QFETCH(bool, answer);
        QFETCH(QString, shown);
        m_leaveAnswer = answer;
        DeviceGroupScreenState state(QStringLiteral("x"), backend());
        QSignalSpy notices(&state, &DeviceGroupScreenState::notice);
        QSignalSpy closes(&state, &DeviceGroupScreenState::closeRequested);
        state.leaveGroup();
        QTRY_COMPARE(notices.size(), 1);
        QCOMPARE(noticesOf(notices).first().text, shown);
        // The screen closes after a successful leave; a refusal shows its notice and leaves the
        // screen where it is.
        QCOMPARE(closes.size(), answer ? 1 : 0);
    }

    void followsTheNotifier()
    {
        m_groups = QJsonArray{QJsonObject{{"id", "x"}, {"name", "旧名"}}};
        m_devices = QJsonArray{QJsonObject{{"id", "1"}, {"name", "本机"}, {"isCurrentDevice", true}}};
        DeviceGroupScreen screen(new DeviceGroupScreenState(QStringLiteral("x"), backend()));
        QTRY_VERIFY(!screen.state()->isLoading());
        QCOMPARE(screen.state()->deviceCount(), 1);
        QCOMPARE(screen.titleText(), QStringLiteral("旧名"));
        // Changing the member alone tells the screen nothing; it reads groups() again when the
        // signal below arrives.
        m_groups = QJsonArray{QJsonObject{{"id", "x"}, {"name", "新名"}}};
        Q_EMIT notifierChanged();
        // No waiting is needed: sender and listener live in one thread, so the connection is
        // direct and the title has changed when the emit returns.
        QCOMPARE(screen.titleText(), QStringLiteral("新名"));
    }

Q_SIGNALS:
    void notifierChanged();

private:
    DeviceGroupBackend backend()
    {
        DeviceGroupBackend result;
        result.groups = [this]() { return m_groups; };
        result.getGroupDevices = [this](QString) -> QCoro::Task<QJsonArray> { co_return QJsonArray(m_devices); };
        result.refreshProfile = []() -> QCoro::Task<> { co_return; };
        result.leaveGroup = [this](QString id) -> QCoro::Task<bool> {
            m_left << id;
            co_return bool(m_leaveAnswer);
        };
        // The context ties the connection to the subscriber, so Qt cuts it when that object is
        // destroyed. That matters because this test object lives on after each screen and could
        // emit again.
        result.subscribe = [this](QObject *context, std::function<void()> listener) {
            return connect(this, &DeviceGroupScreenTest::notifierChanged, context, std::move(listener));
        };
        return result;
    }

    std::optional<QJsonArray> m_groups;
    QJsonArray m_devices;
    QStringList m_left;
    bool m_leaveAnswer = true;
};

// moc's output is included once below, after every class with Q_OBJECT has been defined, JoinGate
// in the unnamed namespace among them.
VELMORA_TEST(JoinGroupScreenTest)
VELMORA_TEST(QrScanScreenTest)
VELMORA_TEST(GroupManagementScreenTest)
VELMORA_TEST(DeviceGroupScreenTest)
#include "GroupScreensTest.moc"
