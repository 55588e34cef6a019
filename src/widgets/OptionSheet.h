#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class BottomSheet;
class QPushButton;

// One row of an option list: an icon, a label, the colour both are drawn in and what
// a tap does.
struct SheetOption
{
    QString iconName;
    QString label;
    QColor color;
    std::function<void()> action;
};

// A column of full-width option rows: a 20 px icon, a 16 px gap and the label in
// 16 px regular weight, both in the row's colour; a press shows a tint with 8 px
// corners. Each row is a button named by its label (so the keyboard and screen
// readers reach it); a click runs the row's action.
class OptionList : public QWidget
{
    Q_OBJECT
public:
    explicit OptionList(const QList<SheetOption> &options, QWidget *parent = nullptr);
    QList<QPushButton *> rows() const { return m_rows; }

private:
    QList<QPushButton *> m_rows;
};

// A bottom sheet of options: a small grey grab handle, the title (when not empty) and
// the rows. A row first closes the sheet, then runs its action; a tap outside closes
// it without one.
BottomSheet *showOptionSheet(QWidget *context, const QString &title, QList<SheetOption> options);
// The grab handle at the top of a sheet: 36 × 4 px, light grey, 2 px corners.
QWidget *buildGrabHandle(QWidget *parent);
