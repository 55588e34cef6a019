#include "support/TestPictures.h"
#include "support/TestRegistry.h"
#include "theme/Icons.h"
#include "widgets/OverlayToolButton.h"

#include <QImage>
#include <QTest>
#include <QToolButton>

namespace {

void lookAlike(QToolButton *button, const QString &border)
{
    button->setIcon(Icons::icon(QStringLiteral("filter_list"), QColor(0xEC, 0x44, 0x5A)));
    button->setIconSize(QSize(18, 18));
    button->setFixedSize(32, 32);
    button->setCheckable(true);
    button->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 16px;"
                                         " background: rgba(255,255,255,0.92); }")
                              .arg(border));
}

} // namespace

// The button over the message list: it shows what a plain tool button of the same style
// shows (to a rounding step or two in its antialiased edge, its picture being composed
// once instead of drawn in place), draws itself once however often it is repainted
// while its look stays, and again when its look changes (checked, its style).
class OverlayToolButtonTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void drawsOncePerLook()
    {
        QWidget page;
        page.resize(100, 50);
        auto *plain = new QToolButton(&page);
        auto *overlay = new OverlayToolButton(&page);
        lookAlike(plain, QStringLiteral("#E5E7EB"));
        lookAlike(overlay, QStringLiteral("#E5E7EB"));
        overlay->move(50, 0);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        QVERIFY(TestPictures::largestDifference(overlay->grab().toImage(), plain->grab().toImage()) <= 2);
        const int drawn = overlay->drawCount();
        QVERIFY(drawn >= 1);
        for (int i = 0; i < 5; ++i)
            overlay->repaint();
        QCOMPARE(overlay->drawCount(), drawn);

        plain->setChecked(true);
        overlay->setChecked(true);
        QVERIFY(TestPictures::largestDifference(overlay->grab().toImage(), plain->grab().toImage()) <= 2);
        QCOMPARE(overlay->drawCount(), drawn + 1);

        lookAlike(plain, QStringLiteral("#EC445A"));
        lookAlike(overlay, QStringLiteral("#EC445A"));
        const QImage restyled = overlay->grab().toImage();
        QVERIFY(TestPictures::largestDifference(restyled, plain->grab().toImage()) <= 2);
        QCOMPARE(overlay->drawCount(), drawn + 2);
    }
};

VELMORA_TEST(OverlayToolButtonTest)
#include "OverlayToolButtonTest.moc"
