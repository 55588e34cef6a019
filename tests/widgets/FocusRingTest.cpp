#include "models/MessageListModel.h"
#include "support/TestRegistry.h"
#include "theme/AppColors.h"
#include "widgets/FocusRing.h"
#include "widgets/MessageBubbleDelegate.h"
#include "widgets/MessageListView.h"

#include <QHBoxLayout>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// A colour close to the expected one (the ring's solid pixels, not its antialiased rim).
bool near(QRgb pixel, QRgb expected)
{
    return std::abs(qRed(pixel) - qRed(expected)) <= 8 && std::abs(qGreen(pixel) - qGreen(expected)) <= 8
        && std::abs(qBlue(pixel) - qBlue(expected)) <= 8;
}

// How many pixels of the box (grown by the ring's reach) differ between two pictures.
int changedPixels(const QImage &before, const QImage &after, const QRect &box)
{
    const int reach = FocusRing::ringGap + FocusRing::ringWidth;
    const QRect area = box.adjusted(-reach, -reach, reach, reach) & before.rect();
    int changed = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            changed += before.pixel(x, y) != after.pixel(x, y);
    }
    return changed;
}

QImage picture(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

ChatMessageRecord message(const QString &id, const QString &text, bool isMe, int second)
{
    return {{"id", id},
            {"text", text},
            {"timestamp", QDateTime(QDate(2024, 1, 1), QTime(0, 0, second), Qt::UTC).toString(Qt::ISODateWithMs)},
            {"isMe", isMe},
            {"status", "sent"}};
}

} // namespace

class FocusRingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init() { m_ring.reset(FocusRing::install()); }
    void cleanup() { m_ring.reset(); }

    // Between two Tab stops the picture changes in both controls' boxes: the ring, 2
    // pixels wide in the brand colour 2 pixels outside the control, leaves the first and
    // comes to the second.
    void tabMovesAVisibleRing()
    {
        QWidget window;
        window.resize(320, 120);
        pageOnWhite(window);
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(20, 20, 20, 20);
        layout->setSpacing(40);
        auto *first = new QPushButton(QStringLiteral("One"), &window);
        auto *second = new QPushButton(QStringLiteral("Two"), &window);
        layout->addWidget(first);
        layout->addWidget(second);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        first->setFocus(Qt::OtherFocusReason);
        const QImage untouched = picture(&window);

        QTest::keyClick(first, Qt::Key_Tab);
        QTRY_VERIFY(second->hasFocus());
        QCOMPARE(m_ring->ringTarget(), second);
        const QImage onSecond = picture(&window);
        QTest::keyClick(second, Qt::Key_Backtab);
        QTRY_VERIFY(first->hasFocus());
        const QImage onFirst = picture(&window);

        QVERIFY(changedPixels(onSecond, onFirst, first->geometry()) > 0);
        QVERIFY(changedPixels(onSecond, onFirst, second->geometry()) > 0);
        // No ring before a key was pressed (the focus was given, not moved to).
        QCOMPARE(changedPixels(untouched, onSecond, first->geometry()), 0);
        const QRect box = second->geometry();
        const int outside = FocusRing::ringGap + 1;
        QVERIFY(near(onSecond.pixel(box.left() - outside, box.center().y()), AppColors::brand));
        QVERIFY(near(onSecond.pixel(box.right() + outside, box.center().y()), AppColors::brand));
        QVERIFY(near(onSecond.pixel(box.center().x(), box.top() - outside), AppColors::brand));
        // The gap between ring and control keeps the page's colour.
        QVERIFY(!near(onSecond.pixel(box.left() - 1, box.center().y()), AppColors::brand));
    }

    // A mouse press takes the ring away; the next key brings it back.
    void mouseHidesTheRing()
    {
        QWidget window;
        window.resize(320, 120);
        auto *layout = new QHBoxLayout(&window);
        auto *first = new QPushButton(QStringLiteral("One"), &window);
        auto *second = new QPushButton(QStringLiteral("Two"), &window);
        layout->addWidget(first);
        layout->addWidget(second);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        first->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(first, Qt::Key_Tab);
        QTRY_COMPARE(m_ring->ringTarget(), second);
        QTest::mouseClick(first, Qt::LeftButton);
        QCOMPARE(m_ring->ringTarget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTRY_VERIFY(m_ring->ringTarget() != nullptr);
    }

    // A layer over its whole parent (a page, a dialog's dimmed layer) holding the focus
    // itself gets no ring around the window's edge.
    void wholeLayersGetNoRing()
    {
        QWidget window;
        window.resize(320, 120);
        auto *button = new QPushButton(QStringLiteral("One"), &window);
        button->move(10, 10);
        auto *layer = new QWidget(&window);
        layer->setFocusPolicy(Qt::StrongFocus);
        layer->setGeometry(window.rect());
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        button->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(button, Qt::Key_Tab);
        QTRY_VERIFY(layer->hasFocus());
        QCOMPARE(m_ring->ringTarget(), nullptr);
    }

    // The message list rings its current message itself: around another device's white
    // bubble in the brand colour, around this device's brand-coloured bubble in the
    // neutral text colour, so that the ring shows on both.
    void listRingsTheCurrentMessage_data()
    {
        QTest::addColumn<bool>("isMe");
        QTest::addColumn<uint>("colour");
        QTest::newRow("received") << false << uint(AppColors::brand);
        QTest::newRow("own") << true << uint(AppColors::textPrimary);
    }
    void listRingsTheCurrentMessage()
    {
        QFETCH(bool, isMe);
        QFETCH(uint, colour);
        QWidget window;
        window.resize(600, 400);
        auto *layout = new QHBoxLayout(&window);
        auto *before = new QPushButton(QStringLiteral("Before"), &window);
        layout->addWidget(before);
        MessageListModel model;
        auto *list = new MessageListView(&window);
        list->setMessageModel(&model);
        layout->addWidget(list, 1);
        model.setMessages({message(QStringLiteral("a"), QStringLiteral("first"), !isMe, 1),
                           message(QStringLiteral("b"), QStringLiteral("second"), isMe, 2)});
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        list->settleVisibleRows();
        before->setFocus(Qt::OtherFocusReason);
        const QImage unfocused = picture(list->viewport());

        QTest::keyClick(before, Qt::Key_Tab);
        QTRY_VERIFY(list->hasFocus());
        // The keyboard starts from the lowest message on screen: the second.
        QCOMPARE(list->currentIndex().row(), 1);
        const QImage focused = picture(list->viewport());
        const QModelIndex current = list->currentIndex();
        const QRect bubble = list->bubbleDelegate()->geometry(list->visualRect(current), current).bubble;
        // A ring with no room outside the list's edge is drawn along the edge inside it.
        const int outside = FocusRing::ringGap + 1;
        const int ringX = std::max(bubble.left() - outside, 0);
        QVERIFY(near(focused.pixel(ringX, bubble.center().y()), colour));
        QVERIFY(changedPixels(unfocused, focused, bubble) > 0);

        // Up moves the ring to the first message.
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentIndex().row(), 0);
        const QImage moved = picture(list->viewport());
        QVERIFY(changedPixels(focused, moved, bubble) > 0);
        QVERIFY(!near(moved.pixel(ringX, bubble.center().y()), colour));
    }

private:
    static void pageOnWhite(QWidget &window)
    {
        window.setAutoFillBackground(true);
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, Qt::white);
        window.setPalette(palette);
    }

    std::unique_ptr<FocusRing> m_ring;
};

VELMORA_TEST(FocusRingTest)
#include "FocusRingTest.moc"
