#include "l10n/AppLocalizations.h"
#include "models/MessageListModel.h"
#include "support/ManualClock.h"
#include "support/TestPictures.h"
#include "support/TestRegistry.h"
#include "utils/HeapTrim.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageListView.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QLabel>
#include <QPainter>
#include <QMenu>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

ChatMessageRecord textMessage(int i, const QString &text, bool isMe = false)
{
    return {{"id", QStringLiteral("m%1").arg(i)},
            {"text", text},
            {"timestamp", QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i).toString(Qt::ISODateWithMs)},
            {"isMe", isMe},
            {"status", "sent"}};
}

// count short text messages, "消息 0" onwards.
ChatMessageList numberedMessages(int count)
{
    ChatMessageList list;
    for (int i = 0; i < count; ++i)
        list.append(textMessage(i, QStringLiteral("消息 %1").arg(i)));
    return list;
}

// A row's painted height against its estimate.
struct Fixture
{
    QWidget window;
    MessageListModel model;
    MessageListView *view = nullptr;

    explicit Fixture(int width = 800, int height = 600)
    {
        window.resize(width, height);
        view = new MessageListView(&window);
        view->setGeometry(0, 0, width, height);
        view->setMessageModel(&model);
        window.show();
    }
};

QMenu *openMenu()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *menu = qobject_cast<QMenu *>(widget); menu && menu->isVisible())
            return menu;
    }
    return nullptr;
}

} // namespace

class MessageListViewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A bubble painted from its cached corners and straight runs shows the pixels of
    // its outline and body filled as paths (to a rounding step in the corners' edge
    // pixels): at any place on the page, either side,
    // short and tall, in both looks; one too small for its corners and one at twice the
    // pixel density take the paths themselves.
    void bubblesFromCornersMatchTheirPaths_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<bool>("isMe");
        QTest::addColumn<bool>("accent");
        QTest::addColumn<qreal>("ratio");
        QTest::newRow("received, one line") << QRect(3, 5, 180, 46) << false << false << 1.0;
        QTest::newRow("sent, one line") << QRect(517, 9, 233, 46) << true << true << 1.0;
        QTest::newRow("sent file, tall") << QRect(601, 2, 212, 395) << true << false << 1.0;
        QTest::newRow("received, far right and down") << QRect(777, 301, 41, 33) << false << false << 1.0;
        QTest::newRow("smallest with corners") << QRect(10, 10, 33, 33) << true << true << 1.0;
        QTest::newRow("too small for corners") << QRect(10, 10, 30, 30) << false << false << 1.0;
        QTest::newRow("twice the density") << QRect(11, 7, 150, 60) << true << true << 2.0;
    }
    void bubblesFromCornersMatchTheirPaths()
    {
        QFETCH(QRect, rect);
        QFETCH(bool, isMe);
        QFETCH(bool, accent);
        QFETCH(qreal, ratio);
        const QColor page(0xFF, 0xF3, 0xF4, 0xF6);
        const QColor border(0xE5, 0xE7, 0xEB);
        const QColor body = accent ? QColor(0xEC, 0x44, 0x5A) : QColor(Qt::white);
        auto painted = [&](bool fromCorners) {
            QImage image(QSize(840, 420) * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(page);
            QPainter painter(&image);
            if (fromCorners)
                MessageBubbleDelegate::paintBubble(&painter, rect, isMe, border, body);
            else
                MessageBubbleDelegate::paintBubblePath(&painter, rect, isMe, border, body);
            return image;
        };
        const QImage fast = painted(true);
        const QImage reference = painted(false);
        const int worst = TestPictures::largestDifference(fast, reference);
        // The corners' edge pixels are the two fills composed once, not one after the
        // other over the page: they may round one step apart.
        QVERIFY2(worst <= 1, qPrintable(QString::number(worst)));
    }

    void emptyStateStandsForAnEmptyConversation()
    {
        Fixture f;
        QVERIFY(f.view->emptyState()->isVisible());
        const QStringList texts = [&] {
            QStringList out;
            for (QLabel *label : f.view->emptyState()->findChildren<QLabel *>())
                if (!label->text().isEmpty())
                    out.append(label->text());
            return out;
        }();
        QCOMPARE(texts, (QStringList{"Start a new conversation", "Send a message or file to start"}));
        f.model.setMessages({textMessage(1, "hi")});
        QVERIFY(!f.view->emptyState()->isVisible());
        f.model.removeById("m1");
        QVERIFY(f.view->emptyState()->isVisible());
    }

    // A conversation that opens with messages never makes the placeholder: not while its
    // load runs, not once its rows are in; one that turns out empty shows it.
    void placeholderIsMadeOnlyWhenShown()
    {
        QWidget window;
        window.resize(800, 600);
        MessageListModel model;
        auto *view = new MessageListView(&window);
        view->setGeometry(0, 0, 800, 600);
        view->setLoadPending(true);
        view->setMessageModel(&model);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!view->findChild<QWidget *>(QStringLiteral("emptyState")));
        model.setMessages({textMessage(1, "hi")});
        view->setLoadPending(false);
        QCoreApplication::processEvents();
        QVERIFY(!view->findChild<QWidget *>(QStringLiteral("emptyState")));

        model.removeById("m1");
        QWidget *placeholder = view->findChild<QWidget *>(QStringLiteral("emptyState"));
        QVERIFY(placeholder);
        QVERIFY(placeholder->isVisible());
        QCOMPARE(placeholder->geometry(), view->rect());
        view->resize(700, 500);
        QCOMPARE(placeholder->geometry(), view->rect());
        QCOMPARE(view->emptyState(), placeholder);
    }

    // A row's height is estimated without laying its text out: exactly for a text of one
    // line or of typed lines, within a line for a wrapped one (the row is measured
    // exactly when it shows, the reading position held).
    void estimatesMatchTheMeasuredHeights_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("slackLines");
        QTest::newRow("short chinese") << "你好" << 0;
        QTest::newRow("long chinese")
            << QStringLiteral("第12条消息：今天的会议记录已经整理好了，请查收附件并回复确认。").repeated(4) << 1;
        QTest::newRow("english words")
            << "The quick brown fox jumps over the lazy dog while the relay keeps every device in step. "
               "Nothing sent is ever lost, and nothing arrives twice."
            << 1;
        QTest::newRow("a long word") << QString(300, u'x') << 1;
        QTest::newRow("lines") << "one\ntwo\n\nfour" << 0;
        QTest::newRow("emoji") << QStringLiteral("👍🎉😀").repeated(30) << 1;
        QTest::newRow("mixed")
            << QStringLiteral("会议在 Room 301（三楼），请带上 laptop 和充电器！Thanks 🙏").repeated(3) << 1;
        QTest::newRow("short mixed") << QStringLiteral("会议在 Room 301 🙏") << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void estimatesMatchTheMeasuredHeights()
    {
        QFETCH(QString, text);
        QFETCH(int, slackLines);
        Fixture f;
        f.model.setMessages({textMessage(1, text), textMessage(2, text, true)});
        f.view->layoutNow();
        const int line = int(std::ceil(MessageBubbleDelegate::textPixelSize * MessageBubbleDelegate::textLineHeight));
        for (int row = 0; row < 2; ++row) {
            const QModelIndex index = f.model.index(row);
            // The rows on screen were measured by the layout; the estimate is asked anew.
            f.model.setLayoutHint(row, 0);
            const int estimated = f.view->bubbleDelegate()->sizeHint({}, index).height();
            f.view->bubbleDelegate()->measureExactly(index, true);
            const int measured = f.view->bubbleDelegate()->sizeHint({}, index).height();
            QVERIFY2(std::abs(estimated - measured) <= slackLines * line,
                     qPrintable(QStringLiteral("%1 against %2").arg(estimated).arg(measured)));
        }
    }

    // A pasted log or note of a hundred thousand characters shows whole: every character
    // is in the row's text and its bubble holds all its lines once they are laid out; its
    // links are live wherever they stand.
    void aLongTextShowsWhole()
    {
        QString log;
        for (int i = 0; log.size() < 100'000; ++i)
            log += QStringLiteral("05:%1 INFO GET /api/messages/%2 took 12 ms\n").arg(i % 60).arg(i);
        log += QStringLiteral("www.example.com/end");
        Fixture f;
        f.model.setMessages({textMessage(1, "hi"), textMessage(2, log)});
        f.view->layoutNow();
        const QModelIndex index = f.model.index(1);
        QCOMPARE(index.data(MessageListModel::TextRole).toString(), log);
        MessageBubbleDelegate *delegate = f.view->bubbleDelegate();
        delegate->measureExactly(index, true);
        QTRY_VERIFY(MessageBubbleDelegate::isMeasuredHint(f.model.layoutHint(1)));
        const int lines = int(log.count(u'\n')) + 1;
        const QRect row = f.view->visualRect(index);
        const auto g = delegate->geometry(row, index);
        QVERIFY2(g.text.height()
                     >= lines * MessageBubbleDelegate::textPixelSize * MessageBubbleDelegate::textLineHeight,
                 qPrintable(QString::number(g.text.height())));
        QCOMPARE(row.height(), MessageBubbleDelegate::hintedHeight(f.model.layoutHint(1)));
        // The link on the last line.
        const int y = g.text.bottom() - MessageBubbleDelegate::textPixelSize;
        bool linked = false;
        for (int x = g.text.left(); x <= g.text.right() && !linked; x += 2)
            linked = delegate->linkAt(row, index, QPoint(x, y)) == QStringLiteral("https://www.example.com/end");
        QVERIFY(linked);
    }

    // A text of megabytes (with a link or without) shows a bounded prefix, "…" and a line
    // saying it is cut: its bubble is no taller than for twice the text, and the record
    // keeps the text whole.
    void aLongTextShowsABoundedPrefix_data()
    {
        QTest::addColumn<QString>("start");
        QTest::newRow("plain") << QString();
        QTest::newRow("with a link") << QStringLiteral("see www.example.com/a ");
        QTest::newRow("emoji") << QStringLiteral("👍🎉");
    }
    void aLongTextShowsABoundedPrefix()
    {
        QFETCH(QString, start);
        const QString words = QStringLiteral("word another sentence 继续 ").repeated(40 * 1024);
        Fixture f;
        f.model.setMessages({textMessage(1, start + words), textMessage(2, start + words + words, true)});
        f.view->layoutNow();
        QList<int> heights;
        for (int row = 0; row < 2; ++row) {
            const QModelIndex index = f.model.index(row);
            f.view->bubbleDelegate()->measureExactly(index, true);
            QTRY_VERIFY_WITH_TIMEOUT(MessageBubbleDelegate::isMeasuredHint(f.model.layoutHint(row)), 30000);
            heights.append(f.view->bubbleDelegate()->sizeHint({}, index).height());
        }
        QCOMPARE(heights.at(0), heights.at(1));
        const QString shown = f.model.index(1).data(MessageListModel::TextRole).toString();
        QVERIFY(shown.size() < words.size());
        QVERIFY(shown.endsWith(QString(QChar(0x2026)) + u'\n' + AppLocalizations::current().textShownInPart()));
        const ChatMessageRecord whole = f.model.index(1).data(MessageListModel::RecordRole).value<ChatMessageRecord>();
        QCOMPARE(whole.value("text").toString().size(), (start + words + words).size());
        if (!start.contains(QLatin1String("www")))
            return;
        const QModelIndex index = f.model.index(0);
        const QRect row = f.view->visualRect(index);
        const auto g = f.view->bubbleDelegate()->geometry(row, index);
        const int y = g.text.top() + MessageBubbleDelegate::textPixelSize * MessageBubbleDelegate::textLineHeight / 2;
        bool linked = false;
        for (int x = g.text.left(); x <= g.text.right() && !linked; x += 2)
            linked = !f.view->bubbleDelegate()->linkAt(row, index, QPoint(x, y)).isEmpty();
        QVERIFY(linked);
    }

    void bubblesSitOnTheSendersSide()
    {
        Fixture f;
        f.model.setMessages({textMessage(1, "theirs"), textMessage(2, "mine", true)});
        f.view->settleVisibleRows();
        const auto geometry = [&](int row) {
            const QModelIndex index = f.model.index(row);
            return f.view->bubbleDelegate()->geometry(f.view->visualRect(index), index);
        };
        const QRect viewport = f.view->viewport()->rect();
        QCOMPARE(geometry(0).bubble.left(), viewport.left());
        QCOMPARE(geometry(1).bubble.right(), viewport.right());
        QVERIFY(geometry(0).mark.isEmpty());
        QVERIFY(!geometry(1).mark.isEmpty());
        QCOMPARE(geometry(1).mark.size(), QSize(10, 10));
        // The bubble is at most 75 % of the window wide.
        f.model.setMessages({textMessage(3, QString(2000, u'字'), true)});
        f.view->settleVisibleRows();
        QVERIFY(geometry(0).bubble.width() <= 600);
        QVERIFY(geometry(0).bubble.width() >= 560);
    }

    // A file card shows its name on one line in the order its characters are stored: a
    // line break reads as a space, a right-to-left override does not turn "exe.txt"
    // around; the card is drawn exactly as for the plain name.
    void fileCardsShowNamesAsStored_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("plain");
        QTest::newRow("right-to-left override") << QStringLiteral("\u202Eexe.txt") << "exe.txt";
        QTest::newRow("override before the extension") << QStringLiteral("photo\u202Egnp.exe") << "photognp.exe";
        QTest::newRow("line break") << "first\nsecond.txt"
                                    << "first second.txt";
    }
    void fileCardsShowNamesAsStored()
    {
        QFETCH(QString, name);
        QFETCH(QString, plain);
        Fixture f;
        ChatMessageRecord record = textMessage(1, QString());
        record.insert("fileType", "document");
        record.insert("fileSize", 2048);
        const auto drawn = [&](const QString &fileName) {
            record.insert("fileName", fileName);
            f.model.setMessages({record});
            f.view->settleVisibleRows();
            const QModelIndex index = f.model.index(0);
            QStyleOptionViewItem option;
            option.rect = f.view->visualRect(index);
            QImage image(f.view->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::white);
            QPainter painter(&image);
            f.view->bubbleDelegate()->paint(&painter, option, index);
            painter.end();
            return image;
        };
        QCOMPARE(drawn(name), drawn(plain));
    }

    void rowsStayPutWhenARowAboveChanges()
    {
        Fixture f;
        f.model.setMessages(numberedMessages(400));
        f.view->layoutNow();
        f.view->verticalScrollBar()->setValue(f.view->verticalScrollBar()->maximum() / 2);
        f.view->settleVisibleRows();
        const QString topKey = f.view->rowKeyAt(QPoint(10, 0));
        const int top = f.view->visualRect(f.model.index(f.model.rowOf(topKey))).top();
        // A row far above the reading position grows by several lines.
        f.model.updateRecord("m3", {{"text", QString(400, u'长')}});
        QTRY_COMPARE(f.view->visualRect(f.model.index(f.model.rowOf(topKey))).top(), top);
        // A message earlier than the one on top comes in.
        f.model.upsert(textMessage(-1, "late"));
        QTRY_COMPARE(f.view->rowKeyAt(QPoint(10, top + 1)), topKey);
    }

    // A conversation that fits on screen shows its end too: when its last row grows past
    // the bottom (a picture or a video frame that came), the list keeps that row's end in
    // view, as a longer list at its end does.
    void aListThatFitsKeepsItsEndWhenTheLastRowGrows()
    {
        Fixture f;
        ChatMessageList list;
        for (int i = 0; i < 3; ++i)
            list.append(textMessage(i, QStringLiteral("短 %1").arg(i)));
        f.model.setMessages(list);
        f.view->settleVisibleRows();
        QCOMPARE(f.view->maxScrollOffset(), 0);
        QVERIFY(f.view->isAtEnd());
        f.model.updateRecord("m2", {{"text", QString(3000, u'长')}});
        f.view->settleVisibleRows();
        QVERIFY(f.view->maxScrollOffset() > 0);
        QTRY_VERIFY(f.view->isAtEnd());
    }

    // A list at its end keeps its end when the view gets shorter or taller (the window
    // resized, the input area growing by a line); a list read further up keeps its row
    // on top where it was.
    void resizingKeepsTheEndOrTheRowOnTop_data()
    {
        QTest::addColumn<bool>("atEnd");
        QTest::addColumn<int>("change");
        QTest::newRow("at the end, 3 px shorter") << true << -3;
        QTest::newRow("at the end, a line shorter") << true << -40;
        QTest::newRow("at the end, taller") << true << 60;
        QTest::newRow("further up, shorter") << false << -40;
        QTest::newRow("at the end, narrower") << true << 0;
    }

    void resizingKeepsTheEndOrTheRowOnTop()
    {
        QFETCH(bool, atEnd);
        QFETCH(int, change);
        Fixture f;
        f.model.setMessages(numberedMessages(400));
        QVERIFY(f.view->scrollToEnd());
        if (!atEnd) {
            f.view->verticalScrollBar()->setValue(f.view->maxScrollOffset() / 2);
            f.view->settleVisibleRows();
        }
        const int value = f.view->scrollOffset();
        if (change == 0)
            f.view->resize(f.view->width() / 2, f.view->height());
        else
            f.view->resize(f.view->width(), f.view->height() + change);
        f.view->settleVisibleRows();
        if (atEnd) {
            QVERIFY(f.view->isAtEnd());
            QCOMPARE(f.view->rowKeyAt(QPoint(10, f.view->viewport()->height() - 20)), QStringLiteral("m399"));
        } else {
            QCOMPARE(f.view->scrollOffset(), value);
        }
    }

    void scrollToEndStaysAtTheEnd()
    {
        Fixture f;
        ChatMessageList list;
        for (int i = 0; i < 2000; ++i)
            list.append(textMessage(i, QString(i % 7 * 20 + 1, u'文')));
        f.model.setMessages(list);
        QVERIFY(f.view->scrollToEnd());
        QVERIFY(f.view->maxScrollOffset() > 0);
        // The rows measured at the end differ from their estimate; the list stays there.
        f.view->settleVisibleRows();
        QVERIFY(f.view->isAtEnd());
        QCOMPARE(f.view->rowKeyAt(QPoint(10, f.view->viewport()->height() - 20)), QStringLiteral("m1999"));
    }

    // Opening a long conversation at its end asks the delegate only for the rows on
    // screen (measured exactly, so the first frame needs no correction); the rest are
    // estimated when the list is idle, and meanwhile neither the end nor a row scrolled
    // to moves on screen.
    void openingMeasuresOnlyTheRowsOnScreen()
    {
        Fixture f;
        ChatMessageList list;
        for (int i = 0; i < 20000; ++i)
            list.append(textMessage(i, QString(i % 9 * 15 + 1, i % 2 ? u'文' : u'w'), i % 3 == 0));
        f.model.setMessages(list);
        QSignalSpy corrected(f.view->bubbleDelegate(), &MessageBubbleDelegate::rowHeightCorrected);
        QVERIFY(f.view->scrollToEnd());
        f.view->viewport()->repaint();
        QVERIFY(f.view->placeholderRows() > 19900);
        QCOMPARE(corrected.size(), 0);
        const QPoint nearBottom(10, f.view->viewport()->height() - 20);
        QCOMPARE(f.view->rowKeyAt(nearBottom), QStringLiteral("m19999"));
        const QRect last = f.view->visualRect(f.model.index(19999));
        QCOMPARE(last.bottom() + 1, f.view->viewport()->height());

        QTRY_COMPARE_WITH_TIMEOUT(f.view->placeholderRows(), 0, 20000);
        QVERIFY(f.view->isAtEnd());
        // (The scroll bar may have come in meanwhile: the rows are as high, not as wide.)
        QCOMPARE(f.view->visualRect(f.model.index(19999)).top(), last.top());
        QCOMPARE(f.view->visualRect(f.model.index(19999)).height(), last.height());
        QCOMPARE(corrected.size(), 0);
        // The whole list is as long as the estimates of its rows.
        qint64 total = 0;
        for (int row = 0; row < f.model.rowCount(); ++row)
            total += f.view->visualRect(f.model.index(row)).height();
        QCOMPARE(qint64(f.view->maxScrollOffset()) + f.view->viewport()->height(), total);

        // A row far up, scrolled to while its neighbours are still at the placeholder,
        // stands at the top with its exact height and stays there as they are estimated.
        f.model.setMessages(list);
        QVERIFY(f.view->scrollToEnd());
        QVERIFY(f.view->placeholderRows() > 19900);
        const QModelIndex target = f.model.index(5000);
        f.view->scrollTo(target, QAbstractItemView::PositionAtTop);
        f.view->viewport()->repaint();
        QCOMPARE(f.view->visualRect(target).top(), 0);
        QCOMPARE(f.view->rowKeyAt(QPoint(10, 1)), QStringLiteral("m5000"));
        const int height = f.view->visualRect(target).height();
        f.view->bubbleDelegate()->measureExactly(target, true);
        QCOMPARE(f.view->bubbleDelegate()->sizeHint({}, target).height(), height);
        QTRY_COMPARE_WITH_TIMEOUT(f.view->placeholderRows(), 0, 20000);
        QCOMPARE(f.view->visualRect(target).top(), 0);
        QCOMPARE(corrected.size(), 0);
    }

    // A scroll holds back the trim of the heap (which would stall its frames) until the
    // list has been still for a second.
    void scrollingHoldsTheHeapTrim()
    {
        ManualClock clock(ManualClock::freshStart());
        ManualClock::Scope scope(clock);
        Fixture f;
        ChatMessageList list;
        for (int i = 0; i < 300; ++i)
            list.append(textMessage(i, QStringLiteral("message %1").arg(i)));
        f.model.setMessages(list);
        f.view->layoutNow();
        HeapTrim::hold();
        clock.advance(1001);
        QVERIFY(!HeapTrim::held());
        f.view->verticalScrollBar()->setValue(f.view->verticalScrollBar()->value() + 120);
        QVERIFY(HeapTrim::held());
        clock.advance(1001);
        QVERIFY(!HeapTrim::held());
    }

    // While the scroll bar's handle is held, the idle estimates wait: they move the
    // offset with the rows above the reading position, which would pull the list away
    // from the hand.
    void estimatesWaitWhileTheHandleIsHeld()
    {
        Fixture f;
        ChatMessageList list;
        for (int i = 0; i < 5000; ++i)
            list.append(textMessage(i, QString(i % 9 * 15 + 1, u'文')));
        f.model.setMessages(list);
        QVERIFY(f.view->scrollToEnd());
        const int waiting = f.view->placeholderRows();
        QVERIFY(waiting > 4900);
        f.view->verticalScrollBar()->setSliderDown(true);
        QTest::qWait(300);
        QCOMPARE(f.view->placeholderRows(), waiting);
        f.view->verticalScrollBar()->setSliderDown(false);
        QTRY_COMPARE_WITH_TIMEOUT(f.view->placeholderRows(), 0, 20000);
        QVERIFY(f.view->isAtEnd());
    }

    // A new message, a removal or a record's change moves the rows after it; none of
    // them measures the whole conversation again.
    void changesLayOutOnlyTheRowsTheyMove()
    {
        Fixture f;
        f.model.setMessages(numberedMessages(3000));
        QVERIFY(f.view->scrollToEnd());
        const int layouts = f.view->layoutCount();
        const QRect last = f.view->visualRect(f.model.index(2999));
        f.model.appendMessages({textMessage(3000, "new")});
        QCOMPARE(f.view->visualRect(f.model.index(3000)).top(), last.bottom() + 1);
        QVERIFY(f.view->scrollToEnd());
        QCOMPARE(f.view->rowKeyAt(QPoint(10, f.view->viewport()->height() - 20)), QStringLiteral("m3000"));
        f.model.updateRecord("m2998", {{"text", QString(300, u'长')}});
        const QModelIndex grown = f.model.index(2998);
        QCOMPARE(f.view->visualRect(f.model.index(2999)).top(), f.view->visualRect(grown).bottom() + 1);
        QVERIFY(f.view->isAtEnd());
        f.model.removeById("m2999");
        QCOMPARE(f.view->visualRect(f.model.index(2999)).top(), f.view->visualRect(grown).bottom() + 1);
        QCOMPARE(f.view->layoutCount(), layouts);
        QCOMPARE(f.view->maxScrollOffset() + f.view->viewport()->height(),
                 f.view->visualRect(f.model.index(2999)).bottom() + 1 + f.view->scrollOffset());
    }

    void textMenu_data()
    {
        QTest::addColumn<bool>("hasFile");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("text") << false << QStringList{"Delete"};
        QTest::newRow("file") << true << QStringList{"Open File Location", "Delete"};
    }
    void textMenu()
    {
        QFETCH(bool, hasFile);
        QFETCH(QStringList, entries);
        Fixture f;
        ChatMessageRecord record = textMessage(1, "caption");
        if (hasFile) {
            record.insert("fileType", "document");
            record.insert("fileName", "a.pdf");
            record.insert("fileSize", 2048);
        }
        f.model.setMessages({record});
        f.view->settleVisibleRows();
        const QModelIndex index = f.model.index(0);
        const auto g = f.view->bubbleDelegate()->geometry(f.view->visualRect(index), index);
        QSignalSpy deletes(f.view, &MessageListView::deleteMessageRequested);
        QContextMenuEvent event(QContextMenuEvent::Mouse, g.text.center(),
                                f.view->viewport()->mapToGlobal(g.text.center()));
        QApplication::sendEvent(f.view->viewport(), &event);
        QMenu *menu = openMenu();
        QVERIFY(menu);
        QStringList shown;
        for (QAction *action : menu->actions())
            shown.append(action->text());
        QCOMPARE(shown, entries);
        menu->actions().last()->trigger();
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(deletes.first().at(0).toString(), QStringLiteral("m1"));
        menu->close();
    }

    void longPressOutsideTheTextAsksForActions()
    {
        Fixture f;
        f.model.setMessages({textMessage(1, "hello there", true)});
        f.view->settleVisibleRows();
        const QModelIndex index = f.model.index(0);
        const auto g = f.view->bubbleDelegate()->geometry(f.view->visualRect(index), index);
        QSignalSpy actions(f.view, &MessageListView::actionMenuRequested);
        const QPoint padding(g.bubble.left() + 3, g.bubble.top() + 3);
        QTest::mousePress(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, padding);
        QTRY_COMPARE(actions.size(), 1);
        QTest::mouseRelease(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, padding);
        QCOMPARE(actions.first().at(0).toString(), QStringLiteral("m1"));
        QCOMPARE(actions.first().at(1).toBool(), true);
    }

    void clickOnAFileActivatesIt()
    {
        Fixture f;
        ChatMessageRecord record = textMessage(1, QString());
        record.insert("fileType", "image");
        record.insert("fileName", "照片.jpg");
        f.model.setMessages({record});
        f.view->settleVisibleRows();
        const QModelIndex index = f.model.index(0);
        const auto g = f.view->bubbleDelegate()->geometry(f.view->visualRect(index), index);
        QVERIFY(!g.file.isEmpty());
        QVERIFY(g.text.isEmpty());
        QSignalSpy files(f.view, &MessageListView::fileActivated);
        QTest::mouseClick(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, g.file.center());
        QCOMPARE(files.size(), 1);
        QCOMPARE(files.first().at(0).toString(), QStringLiteral("m1"));
    }

    // Links in a text: a click on one hands its normalised address on, a click beside
    // it nothing; they are painted in the link colour of their bubble.
    void linksInATextAreClickable_data()
    {
        QTest::addColumn<bool>("isMe");
        QTest::addColumn<QRgb>("linkColor");
        QTest::newRow("received: accent-red links") << false << QRgb(0xFFEC445A);
        QTest::newRow("own: white links on the accent") << true << QRgb(0xFFFFFFFF);
    }
    void linksInATextAreClickable()
    {
        QFETCH(bool, isMe);
        QFETCH(QRgb, linkColor);
        Fixture f;
        f.model.setMessages({textMessage(1, "see www.example.com/a now", isMe)});
        f.view->settleVisibleRows();
        const QModelIndex index = f.model.index(0);
        const QRect row = f.view->visualRect(index);
        const auto g = f.view->bubbleDelegate()->geometry(row, index);
        QVERIFY(!g.text.isEmpty());
        const int y = g.text.top() + MessageBubbleDelegate::textPixelSize * MessageBubbleDelegate::textLineHeight / 2;
        QList<int> linkXs;
        for (int x = g.text.left(); x <= g.text.right(); ++x) {
            if (!f.view->bubbleDelegate()->linkAt(row, index, QPoint(x, y)).isEmpty())
                linkXs.append(x);
        }
        QVERIFY(!linkXs.isEmpty());
        QVERIFY(linkXs.first() > g.text.left() + 5); // "see " is plain
        QVERIFY(linkXs.last() < g.text.right() - 5); // so is " now"
        QCOMPARE(f.view->bubbleDelegate()->linkAt(row, index, QPoint(linkXs.first(), y)),
                 QStringLiteral("https://www.example.com/a"));

        QSignalSpy links(f.view, &MessageListView::linkActivated);
        QTest::mouseClick(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(g.text.left() + 2, y));
        QCOMPARE(links.size(), 0);
        QTest::mouseClick(f.view->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint((linkXs.first() + linkXs.last()) / 2, y));
        QCOMPARE(links.size(), 1);
        QCOMPARE(links.first().at(0).toString(), QStringLiteral("m1"));
        QCOMPARE(links.first().at(1).toString(), QStringLiteral("https://www.example.com/a"));

        // The link's own colour is painted within it, and nowhere in the plain words.
        const QImage image = f.view->viewport()->grab().toImage();
        auto colourIn = [&](int left, int right) {
            int found = 0;
            for (int x = left; x <= right; ++x)
                for (int yy = g.text.top(); yy <= g.text.bottom(); ++yy)
                    found += image.pixelColor(x, yy).rgb() == QColor(linkColor).rgb() ? 1 : 0;
            return found;
        };
        QVERIFY(colourIn(linkXs.first(), linkXs.last()) > 0);
        if (!isMe)
            QCOMPARE(colourIn(g.text.left(), linkXs.first() - 3), 0);
    }

    // A drag across a message's text selects the characters it passes, painted beneath
    // the text; Ctrl+C copies them; a click elsewhere ends the selection, and a link
    // still opens with a click. Plain texts are drawn from glyphs, texts with links by
    // the text layout: both select alike.
    void textSelectsWithThePointer_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("dragFrom"); // the selection runs from the start of this
        QTest::addColumn<QString>("dragTo");   // to the end of this
        QTest::addColumn<bool>("isMe");
        QTest::newRow("glyph text") << "alpha bravo charlie delta" << "bravo" << "charlie" << false;
        QTest::newRow("own text on the accent") << "alpha bravo charlie delta" << "alpha" << "bravo" << true;
        QTest::newRow("text with a link") << "open www.example.com/a please" << "www" << "please" << false;
        QTest::newRow("over a typed line break") << "first line\nsecond line" << "line" << "second" << false;
    }
    void textSelectsWithThePointer()
    {
        QFETCH(QString, text);
        QFETCH(QString, dragFrom);
        QFETCH(QString, dragTo);
        QFETCH(bool, isMe);
        Fixture f;
        f.model.setMessages({textMessage(1, text, isMe), textMessage(2, "www.example.org", false)});
        f.view->settleVisibleRows();
        QVERIFY(QTest::qWaitForWindowExposed(&f.window));
        MessageBubbleDelegate *delegate = f.view->bubbleDelegate();
        const QModelIndex index = f.model.index(0);
        const QRect row = f.view->visualRect(index);
        const auto g = delegate->geometry(row, index);
        // The points where the text positions of the two ends lie, found by the same hit
        // test the view uses.
        const int start = int(text.indexOf(dragFrom));
        const int end = int(text.indexOf(dragTo) + dragTo.size());
        QPoint from, to;
        for (int y = g.text.top() + 2; y < g.text.bottom(); y += 3) {
            for (int x = g.text.left(); x <= g.text.right(); ++x) {
                const int at = delegate->textPositionAt(row, index, QPoint(x, y));
                if (at == start && from.isNull())
                    from = QPoint(x, y);
                if (at == end && to.isNull())
                    to = QPoint(x, y);
            }
        }
        QVERIFY(!from.isNull() && !to.isNull());
        const QImage before = f.view->viewport()->grab().toImage();

        QSignalSpy links(f.view, &MessageListView::linkActivated);
        QTest::mousePress(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), f.view->viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(f.view->viewport(), &move);
        QTest::mouseRelease(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, to);
        QCOMPARE(f.view->selectedText(), text.mid(start, end - start));
        QCOMPARE(links.size(), 0); // the drag ended over a link: no click
        // Painted: the selection shows within the text, the rest of the window unchanged.
        const QImage selected = f.view->viewport()->grab().toImage();
        int changedInside = 0;
        int changedOutside = 0;
        for (int y = 0; y < selected.height(); ++y)
            for (int x = 0; x < selected.width(); ++x)
                if (selected.pixel(x, y) != before.pixel(x, y))
                    ++(g.text.contains(x, y) ? changedInside : changedOutside);
        QVERIFY(changedInside > 50);
        QCOMPARE(changedOutside, 0);

        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        f.view->setFocus();
        QTest::keyClick(f.view, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), text.mid(start, end - start));

        // A click in the other row's link ends the selection and opens the link.
        const QModelIndex other = f.model.index(1);
        const auto og = delegate->geometry(f.view->visualRect(other), other);
        QTest::mouseClick(f.view->viewport(), Qt::LeftButton, Qt::NoModifier, og.text.center());
        QCOMPARE(f.view->selectedText(), QString());
        QCOMPARE(links.size(), 1);
        QTRY_COMPARE(f.view->viewport()->grab().toImage(), before);
    }
};

VELMORA_TEST(MessageListViewTest)
#include "MessageListViewTest.moc"
