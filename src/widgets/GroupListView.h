#pragma once

#include <QListView>
#include <QPersistentModelIndex>
#include <QPixmap>

class GroupSidebarModel;
class QToolButton;

// The home screen's group list: one painted row per group of a GroupSidebarModel
// (name, device count; the current group on the brand colour, with its management
// button), however many groups there are. Only the rows on screen are drawn and the one
// management button is the only child widget, so ten thousand groups cost no more
// widgets than two.
//
// A click, Space or Enter on a row chooses its group (rowChosen); the focus stays on the
// list. Screen readers find each row as a check box named after its group, checked for
// the current group, whose "Toggle" chooses it (GroupListAccessible).
class GroupListView : public QListView
{
    Q_OBJECT
public:
    // The room around the rows (the panel's inset) and between two rows.
    static constexpr int listMargin = 6;
    static constexpr int rowSpacing = 8;

    explicit GroupListView(QWidget *parent = nullptr);

    void setRowsModel(GroupSidebarModel *model);
    GroupSidebarModel *rowsModel() const { return m_rows; }
    // The current group's management button, on its row; hidden while no row is the
    // current group's.
    QToolButton *settingsButton() const { return m_settings; }

    // A row's own box in the viewport (without the room around it).
    QRect rowRect(const QModelIndex &index) const;
    // The device count as the row shows it ("3 devices").
    QString countText(const QModelIndex &index) const;
    // Chooses the row's group, as a click does.
    void chooseRow(int row);

    // As tall as every row together: the sidebar gives the list that much room when it
    // has it, and the list scrolls within less.
    int contentHeight() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void rowChosen(int row);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight,
                     const QList<int> &roles = QList<int>()) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class GroupRowDelegate;

    QModelIndex rowAt(const QPoint &point) const;
    void setHovered(const QModelIndex &index);
    void placeSettingsButton();
    void updateRow(const QModelIndex &index);

    GroupSidebarModel *m_rows = nullptr;
    QToolButton *m_settings = nullptr;
    QPersistentModelIndex m_hovered;
    QPersistentModelIndex m_pressed;
};
