#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>

class BottomSheet;

// One row of an option list: an icon, a label, the colour both are drawn in and what
// a tap does.
struct SheetOption
{
    QString iconName;
    QString label;
    QColor color;
    std::function<void()> action;
};

// One full-width option row: a 20 px icon, a 16 px gap and the label in 16 px regular
// weight, both in the row's colour; hover, focus and press tint it with 8 px corners.
// A button named by its label, so the keyboard and screen readers reach it.
class OptionRow : public QAbstractButton
{
    Q_OBJECT
public:
    OptionRow(const SheetOption &option, QWidget *parent = nullptr);
    QColor color() const { return m_color; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QString m_iconName;
    QColor m_color;
    bool m_hovered = false;
};

// A column of option rows; a click on a row runs its action.
class OptionList : public QWidget
{
    Q_OBJECT
public:
    explicit OptionList(const QList<SheetOption> &options, QWidget *parent = nullptr);
    QList<OptionRow *> rows() const { return m_rows; }

private:
    QList<OptionRow *> m_rows;
};

// A bottom sheet of options: a small grey grab handle, the title (when not empty) and
// the rows. A row first closes the sheet, then runs its action; a tap outside closes
// it without one.
BottomSheet *showOptionSheet(QWidget *context, const QString &title, QList<SheetOption> options);
// The grab handle at the top of a sheet: 36 × 4 px, light grey, 2 px corners.
QWidget *buildGrabHandle(QWidget *parent);
