/*
 * Shows the groups as a scrolling list whose rows a delegate paints, with one real button laid
 * over the selected group's row. Clicks, keys and accessibility actions end in chooseRow, which
 * emits rowChosen and changes nothing itself. The highlight follows the model's check state, while
 * the view's current index is the keyboard position. rowRect defines a row's visible area for
 * painting, hit tests, the focus ring and the button. Scrolling, resizing and model updates move
 * rows, so each is followed by placeSettingsButton.
 */
#include "widgets/GroupListView.h"

#include "l10n/AppLocalizations.h"
#include "models/GroupSidebarModel.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/FocusRing.h"
#include "widgets/GroupListAccessible.h"
#include "widgets/TextShaping.h"

#include <QAccessible>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QToolButton>

namespace {

// The look of a row, as the sidebar has always drawn it: 12 pixels of room at the
// sides, 10 above and below; the name in 15 pixels, the count line 3 pixels below it in
// 12 with a 12-pixel device icon; the current group's row on the brand colour, its
// management button of 28 pixels 8 from the right edge.
constexpr int sidePadding = 12;
constexpr int verticalPadding = 10;
constexpr int selectedRightPadding = 8;
constexpr int lineGap = 3;
constexpr int iconSize = 12;
constexpr int iconGap = 4;
constexpr int buttonSize = 28;
constexpr int buttonGap = 8;
constexpr qreal rowRadius = 10;

QFont nameFont(bool selected)
{
    return AppTheme::fontOf(15, selected ? 600 : 500);
}

QFont countFont()
{
    return AppTheme::fontOf(12, 400);
}

// A one-line text's height as a label measures it (its line box, leading included).
int lineHeight(const QFont &font)
{
    return QFontMetrics(font)
        .boundingRect(QRect(0, 0, 1000, 1000), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Xg"))
        .height();
}

// Measured once in the lighter weight and used for selected rows too, so a row keeps its height
// when the selection moves.
int nameHeight()
{
    static const int height = lineHeight(nameFont(false));
    return height;
}

int countLineHeight()
{
    static const int height = qMax(lineHeight(countFont()), iconSize);
    return height;
}

// A row's own height (without the room between rows); every row is as tall.
int rowHeight()
{
    // With a name of 20 and a count line of 16 the texts need 20 + 20 + 3 + 16 = 59 pixels against
    // 48 for the button, so the row is 59 high.
    return qMax(2 * verticalPadding + nameHeight() + lineGap + countLineHeight(), 2 * verticalPadding + buttonSize);
}

} // namespace

// Paints a whole row from the model's roles and the view's hover and press state. The rectangle
// comes from the view's rowRect and not from the style option, so the painted area is the one that
// reacts to clicks.
class GroupRowDelegate : public QStyledItemDelegate
{
public:
    explicit GroupRowDelegate(GroupListView *view) : QStyledItemDelegate(view), m_view(view) { }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // The item includes the gap between rows; rowRect takes half of it off again above and
        // below.
        return QSize(option.rect.width(), rowHeight() + GroupListView::rowSpacing);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        const QRect row = m_view->rowRect(index);
        if (row.isEmpty())
            return;
        const bool selected = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        // The brand colour wins over hover and press, so the selected row does not change under
        // the pointer.
        if (selected)
            painter->setBrush(AppColors::color(AppColors::brand));
        else if (index == m_view->m_hovered || index == m_view->m_pressed)
            painter->setBrush(AppColors::color(AppColors::divider));
        if (selected || index == m_view->m_hovered || index == m_view->m_pressed)
            painter->drawRoundedRect(QRectF(row), rowRadius, rowRadius);

        const int left = row.left() + sidePadding;
        // QRect::right is the last pixel inside, hence the + 1. In a row from 0 to 199 the text
        // may reach 200 - 12 = 188, or 200 - 44 = 156 beside the button (8 + 28 + 8).
        const int right = row.right() + 1 - (selected ? selectedRightPadding + buttonSize + buttonGap : sidePadding);
        const int width = qMax(0, right - left);
        const int top = row.top() + verticalPadding;
        const int texts = nameHeight() + lineGap + countLineHeight();
        // The texts stand centred in the room the padding leaves, as in a box layout.
        const int textTop = top + qMax(0, (row.height() - 2 * verticalPadding - texts) / 2);

        const QFont font = nameFont(selected);
        painter->setFont(font);
        painter->setPen(AppColors::color(selected ? AppColors::white : AppColors::textPrimary));
        TextShaping::drawOneLine(painter, QRectF(left, textTop, width, nameHeight()),
                                 index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                 Qt::AlignLeft | Qt::AlignVCenter);

        const QColor countColour =
            selected ? AppColors::withAlpha(AppColors::white, 220) : AppColors::color(AppColors::textSecondary);
        const QRect countLine(left, textTop + nameHeight() + lineGap, width, countLineHeight());
        int textLeft = countLine.left();
        if (index.data(GroupSidebarModel::DeviceCountRole).isValid()) {
            const QPixmap &icon = devicesIcon(countColour, painter->device()->devicePixelRatioF());
            painter->drawPixmap(QPoint(textLeft, countLine.top() + (countLine.height() - iconSize) / 2), icon);
            textLeft += iconSize + iconGap;
        }
        painter->setFont(countFont());
        painter->setPen(countColour);
        painter->drawText(
            QRect(textLeft, countLine.top(), qMax(0, countLine.right() + 1 - textLeft), countLine.height()),
            Qt::AlignLeft | Qt::AlignVCenter, m_view->countText(index));
        painter->restore();
    }

private:
    // Keeps one rendered icon for plain rows and one for the selected row, so painting a mixed
    // list does not render them again for each row. A slot is filled anew when its colour or the
    // pixel ratio differs.
    const QPixmap &devicesIcon(const QColor &colour, qreal ratio) const
    {
        Icon &slot = colour == AppColors::color(AppColors::textSecondary) ? m_plainIcon : m_selectedIcon;
        if (slot.colour != colour || slot.ratio != ratio) {
            slot.pixmap = Icons::pixmap(QStringLiteral("devices"), colour, iconSize, ratio);
            slot.colour = colour;
            slot.ratio = ratio;
        }
        return slot.pixmap;
    }

    struct Icon
    {
        QColor colour;
        // No real device has ratio 0, so an unused slot cannot match and is filled on first use.
        qreal ratio = 0;
        QPixmap pixmap;
    };
    GroupListView *m_view;
    mutable Icon m_plainIcon;
    mutable Icon m_selectedIcon;
};

GroupListView::GroupListView(QWidget *parent) : QListView(parent)
{
    GroupListAccessible::ensureInstalled();
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Holds because the delegate's sizeHint gives each row the same height; a delegate with
    // varying heights would need this off.
    setUniformItemSizes(true);
    // The chosen group comes from the model's check state, so the view's own selection is off; the
    // current index still moves with the keyboard.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    // Tab leaves the rows instead of stepping through them; the arrow keys do that.
    setTabKeyNavigation(false);
    // Without tracking, move events come only while a button is held, and the hover colour would
    // not follow the pointer.
    setMouseTracking(true);
    // The list draws the ring around its current row itself.
    setProperty("focusRing", QStringLiteral("own"));
    // The room above the first row and below the last one; the rows keep the rest.
    const int edge = listMargin - rowSpacing / 2;
    // Each item already carries half the row gap, so the margin is that much smaller and the first
    // row still stands listMargin below the top.
    setViewportMargins(0, edge, 0, edge);
    viewport()->setCursor(Qt::PointingHandCursor);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    AppTheme::setClear(this);
    setItemDelegate(new GroupRowDelegate(this));
    setAccessibleName(QStringLiteral("群组"));

    const AppLocalizations &l10n = AppLocalizations::of(this);
    // As a child of the viewport the button is clipped to the area the rows are shown in.
    m_settings = new QToolButton(viewport());
    m_settings->setIcon(Icons::icon(QStringLiteral("settings"), Qt::white));
    m_settings->setIconSize(QSize(16, 16));
    m_settings->setFixedSize(buttonSize, buttonSize);
    m_settings->setCursor(Qt::PointingHandCursor);
    m_settings->setToolTip(l10n.groupManagement());
    m_settings->setAccessibleName(l10n.groupManagement());
    AppTheme::setStyle(m_settings, {.background = AppColors::withAlpha(AppColors::white, 51),
                                    .radius = 6,
                                    .hoverBackground = AppColors::withAlpha(AppColors::white, 90)});
    // It sits on the row's brand colour: a brand ring would not show there.
    m_settings->setProperty("focusRingOnBrand", true);
    m_settings->hide();
    m_settings->installEventFilter(this);

    // paintEvent draws the ring depending on this mode, so a change of mode needs a repaint even
    // when no row changed.
    if (FocusRing *ring = FocusRing::instance())
        connect(ring, &FocusRing::navigationModeChanged, viewport(), qOverload<>(&QWidget::update));
}

void GroupListView::setRowsModel(GroupSidebarModel *model)
{
    // The old model must no longer move the button, and setting the same model again must not
    // leave two connections.
    if (m_rows)
        disconnect(m_rows, &GroupSidebarModel::rowsUpdated, this, nullptr);
    // Set before setModel, so that layout hooks running during that call already see the new rows
    // in placeSettingsButton.
    m_rows = model;
    setModel(model);
    if (model)
        connect(model, &GroupSidebarModel::rowsUpdated, this, &GroupListView::placeSettingsButton);
    placeSettingsButton();
}

// In viewport coordinates, without the side margins and the gap between rows. An invalid index
// gives an empty rectangle, which callers test for.
QRect GroupListView::rowRect(const QModelIndex &index) const
{
    const QRect item = visualRect(index);
    if (item.isEmpty())
        return {};
    return item.adjusted(listMargin, rowSpacing / 2, -listMargin, -rowSpacing / 2);
}

// Shared by the delegate and the accessible items, so the text read aloud is the text on screen.
QString GroupListView::countText(const QModelIndex &index) const
{
    return AppLocalizations::of(this).deviceCount(index.data(GroupSidebarModel::DeviceCountRole).toInt());
}

// Leaves it to the receiver to change the model; the highlight moves once the check state does. A
// row out of range, or a missing model, is ignored.
void GroupListView::chooseRow(int row)
{
    if (m_rows && row >= 0 && row < m_rows->rowCount())
        Q_EMIT rowChosen(row);
}

// Computed from the row count, without waiting for a layout. It must use the same row height, gap
// and margins as the delegate and the constructor.
int GroupListView::contentHeight() const
{
    const int rows = m_rows ? m_rows->rowCount() : 0;
    const int edge = listMargin - rowSpacing / 2;
    return rows * (rowHeight() + rowSpacing) + 2 * edge + 2 * frameWidth();
}

QSize GroupListView::sizeHint() const
{
    return QSize(QListView::sizeHint().width(), contentHeight());
}

// Lets a layout shrink the list to 60 pixels, or to its content when that is lower; the rest is
// reached by scrolling.
QSize GroupListView::minimumSizeHint() const
{
    return QSize(0, qMin(60, contentHeight()));
}

// Narrows indexAt to the painted row, so that a point in a gap or a side margin hits nothing.
QModelIndex GroupListView::rowAt(const QPoint &point) const
{
    const QModelIndex index = indexAt(point);
    return index.isValid() && rowRect(index).contains(point) ? index : QModelIndex();
}

void GroupListView::updateRow(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // The ring stands outside the row, in the room around it.
    const int reach = FocusRing::ringGap + FocusRing::ringWidth + 1;
    viewport()->update(visualRect(index).adjusted(0, -reach, 0, reach));
}

void GroupListView::setHovered(const QModelIndex &index)
{
    // Moves within one row stop here and cause no repaint.
    if (index == m_hovered)
        return;
    const QModelIndex previous = m_hovered;
    m_hovered = index;
    updateRow(previous);
    updateRow(index);
}

void GroupListView::keyPressEvent(QKeyEvent *event)
{
    const bool activation =
        event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Shift is let through; a combination with Ctrl, Alt or Meta goes on to the base class.
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (activation && plain) {
        // A held key chooses once.
        if (!event->isAutoRepeat() && currentIndex().isValid())
            chooseRow(currentIndex().row());
        // Accepted even when nothing was chosen, and the base class does not get to act on the
        // key.
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void GroupListView::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = rowAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        const QModelIndex previous = m_pressed;
        // A press outside the rows stores an invalid index, so its release chooses nothing.
        m_pressed = index;
        updateRow(previous);
        updateRow(index);
    }
    QListView::mousePressEvent(event);
}

void GroupListView::mouseReleaseEvent(QMouseEvent *event)
{
    QListView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    // Copied and cleared before chooseRow, whose receivers may change the model. Press and release
    // must hit the same row, so dragging off it cancels the click.
    const QModelIndex pressed = m_pressed;
    m_pressed = QModelIndex();
    updateRow(pressed);
    if (pressed.isValid() && rowAt(event->position().toPoint()) == pressed)
        chooseRow(pressed.row());
}

void GroupListView::mouseMoveEvent(QMouseEvent *event)
{
    setHovered(rowAt(event->position().toPoint()));
    QListView::mouseMoveEvent(event);
}

void GroupListView::leaveEvent(QEvent *event)
{
    setHovered(QModelIndex());
    QListView::leaveEvent(event);
}

void GroupListView::focusInEvent(QFocusEvent *event)
{
    // Qt makes the first row current when there is none; the keyboard starts from the
    // current group's row instead (or the first one on screen).
    const QModelIndex before = currentIndex();
    QListView::focusInEvent(event);
    // A mouse press picks the current row by itself, so it is left out here. A current row that is
    // at least partly on screen is kept.
    if (event->reason() != Qt::MouseFocusReason && m_rows && selectionModel()) {
        if (!before.isValid() || !visualRect(before).intersects(viewport()->rect())) {
            QModelIndex start = m_rows->selectedRow() >= 0 ? m_rows->index(m_rows->selectedRow()) : QModelIndex();
            // The selected group's row may be scrolled away; then the row found near the upper
            // edge is taken, so that focus does not start out of sight.
            if (!start.isValid() || !visualRect(start).intersects(viewport()->rect()))
                start = indexAt(QPoint(viewport()->width() / 2, listMargin));
            if (start.isValid())
                selectionModel()->setCurrentIndex(start, QItemSelectionModel::NoUpdate);
        }
    }
    // Gaining focus need not change the current index, and then readers would not hear which row
    // has it; calling the handler by hand sends that event.
    if (currentIndex().isValid())
        currentChanged(currentIndex(), QModelIndex());
    viewport()->update();
}

void GroupListView::focusOutEvent(QFocusEvent *event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

void GroupListView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QListView::currentChanged(current, previous);
    updateRow(previous);
    updateRow(current);
    if (current.isValid() && hasFocus() && QAccessible::isActive()) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        // The child number is the row, as GroupListInterface numbers its children.
        focus.setChild(current.row());
        QAccessible::updateAccessibility(&focus);
    }
}

void GroupListView::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    const FocusRing *ring = FocusRing::instance();
    const QModelIndex current = currentIndex();
    // Without a FocusRing instance the ring shows whenever the list has focus; with one, only
    // during keyboard navigation.
    if (!hasFocus() || !current.isValid() || (ring && !ring->keyboardNavigating()))
        return;
    const QRect row = rowRect(current);
    if (row.isEmpty())
        return;
    QPainter painter(viewport());
    FocusRing::paintAround(&painter, QRectF(row), FocusRing::colourOver(false), QRectF(viewport()->rect()));
}

void GroupListView::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    // Row positions are up to date after the base call, so the button is placed last; the scroll
    // and geometry handlers below keep the same order.
    placeSettingsButton();
}

void GroupListView::scrollContentsBy(int dx, int dy)
{
    QListView::scrollContentsBy(dx, dy);
    placeSettingsButton();
}

void GroupListView::updateGeometries()
{
    QListView::updateGeometries();
    placeSettingsButton();
}

void GroupListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    QListView::dataChanged(topLeft, bottomRight, roles);
    // The loop below announces at most 32 rows, which bounds the work of a large update.
    if (!QAccessible::isActive())
        return;
    // Readers hear a row's new state (the current group moved, a name or a count changed).
    for (int row = topLeft.row(); row <= bottomRight.row() && row - topLeft.row() < 32; ++row) {
        QAccessible::State changed;
        // The event carries which flags changed and not their new value, so checked is set here
        // even for a row that became unchecked.
        changed.checked = true;
        QAccessibleStateChangeEvent state(this, changed);
        state.setChild(row);
        QAccessible::updateAccessibility(&state);
        QAccessibleEvent name(this, QAccessible::NameChanged);
        name.setChild(row);
        QAccessible::updateAccessibility(&name);
    }
}

void GroupListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QListView::rowsInserted(parent, start, end);
    // sizeHint depends on the number of rows, so the layout has to ask again.
    updateGeometry();
}

void GroupListView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    // A press that began on a row now being removed is dropped, so its release chooses nothing.
    for (QPersistentModelIndex *index : {&m_hovered, &m_pressed}) {
        if (index->isValid() && index->row() >= start && index->row() <= end)
            *index = QModelIndex();
    }
    QListView::rowsAboutToBeRemoved(parent, start, end);
    updateGeometry();
}

bool GroupListView::eventFilter(QObject *watched, QEvent *event)
{
    // Tab to the management button brings its row into view, as it would a row widget.
    if (watched == m_settings && event->type() == QEvent::FocusIn && m_rows && m_rows->selectedRow() >= 0)
        scrollTo(m_rows->index(m_rows->selectedRow()));
    return QListView::eventFilter(watched, event);
}

void GroupListView::placeSettingsButton()
{
    // Base class hooks such as updateGeometries may run before the constructor has made the
    // button.
    if (!m_settings)
        return;
    // The button stays with its row wherever that is; scrolled out of view, the
    // viewport hides it, and Tab onto it scrolls its row back in.
    const int selected = m_rows ? m_rows->selectedRow() : -1;
    m_settings->setVisible(selected >= 0);
    const QRect row = selected >= 0 ? rowRect(m_rows->index(selected)) : QRect();
    // For a row whose right() is 199 the button goes to 200 - 8 - 28 = 164, inside the space paint
    // keeps free of text. With an empty rectangle it stays where it was.
    if (!row.isEmpty())
        m_settings->move(row.right() + 1 - selectedRightPadding - buttonSize,
                         row.top() + (row.height() - buttonSize) / 2);
}
