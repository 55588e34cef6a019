#include "support/TestRegistry.h"
#include "widgets/ScrollArea.h"

#include <QAccessible>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

class ScrollAreaTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // A screen reader counts a node's children, then asks for each by its index; a
    // layout may hide a scroll bar in between (the first layouts of a screen do). Every
    // index of that count must still answer with a child of the scroll area.
    void childrenStayWhileAScrollBarHides()
    {
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *scroll = new ScrollArea(&window);
        scroll->setWidgetResizable(true);
        auto *content = new QWidget;
        content->setMinimumHeight(2000);
        scroll->setWidget(content);
        layout->addWidget(scroll);
        window.resize(320, 240);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());

        QAccessibleInterface *area = QAccessible::queryAccessibleInterface(scroll);
        QVERIFY(area);
        const int counted = area->childCount();
        QVERIFY(counted >= 2); // the viewport and the scroll bar's container at least

        content->setMinimumHeight(10);
        QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
        QCOMPARE(area->childCount(), counted);
        for (int i = 0; i < counted; ++i) {
            QAccessibleInterface *child = area->child(i);
            QVERIFY2(child && child->object(), qPrintable(QString::number(i)));
            QCOMPARE(child->object()->parent(), scroll);
        }
        QCOMPARE(area->child(counted), nullptr);
        QCOMPARE(area->role(), QAccessible::Client);
    }
};

VELMORA_TEST(ScrollAreaTest)
#include "ScrollAreaTest.moc"
