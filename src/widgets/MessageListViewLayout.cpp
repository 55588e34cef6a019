#include "widgets/MessageListView.h"

#include "models/MessageListModel.h"
#include "utils/HeapTrim.h"
#include "widgets/MessageBubbleDelegate.h"

#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <limits>
#include <utility>

// ---------------------------------------------------------------------------------------
// The layout and the reading position: the column of row heights and their running tops,
// the estimates and exact measures that fill it in, the scroll range over it, and the row
// under the top edge held in place while rows change. Painting and input are in
// MessageListView.cpp.

int MessageListView::rowHeightOf(int row) const
{
    // The delegate reads only the index: the style option is not built per row.
    return std::max(1, m_delegate->sizeHint(m_rowOption, m_model->index(row)).height());
}

void MessageListView::measureAllRows()
{
    const int rows = m_model ? m_model->rowCount() : 0;
    m_heights.resize(std::size_t(rows));
    initViewItemOption(&m_rowOption);
    // Estimating a row reads and breaks its text: for 100,000 rows far more than a frame.
    // A row the delegate has a height for keeps it; the others stand at the placeholder
    // until they are shown (measureRowsOnScreen) or the idle estimates reach them.
    const int placeholder = m_delegate->placeholderHeight();
    for (int row = 0; row < rows; ++row) {
        const int known = MessageBubbleDelegate::hintedHeight(m_model->layoutHint(row));
        m_heights[std::size_t(row)] = known > 0 ? known : placeholder;
    }
    m_validTops = 0;
    m_needsFullLayout = false;
    ++m_layoutCount;
    m_estimateCursor = rows;
    // The first slice waits a frame's time, so the frame that shows the rows goes out
    // before it.
    if (rows > 0)
        m_estimateTimer.start(firstEstimateDelayMs);
}

int MessageListView::placeholderRows() const
{
    if (!m_model || layoutPending())
        return m_model ? m_model->rowCount() : 0;
    int waiting = 0;
    for (int row = 0; row < std::min<int>(m_model->rowCount(), int(m_heights.size())); ++row)
        waiting += MessageBubbleDelegate::hintedHeight(m_model->layoutHint(row)) == 0;
    return waiting;
}

void MessageListView::estimateWaitingRows()
{
    if (!m_model || layoutPending() || int(m_heights.size()) != m_model->rowCount())
        return; // the layout to come starts the estimates again
    // Rows above the reading position change height and the offset follows them: under
    // a dragged scroll bar handle that would move the list against the hand.
    if (verticalScrollBar()->isSliderDown()) {
        m_estimateTimer.start(firstEstimateDelayMs);
        return;
    }
    // A slice short enough that a live message or a scroll waits for it no longer than
    // a frame; the rows nearest the end come first, as a conversation opens there.
    constexpr qint64 sliceNs = 4'000'000;
    const Anchor anchor = currentAnchor(true);
    QElapsedTimer spent;
    spent.start();
    int row = std::min<int>(m_estimateCursor, int(m_heights.size()));
    int lowestChanged = -1;
    while (row > 0) {
        --row;
        if (MessageBubbleDelegate::hintedHeight(m_model->layoutHint(row)) == 0) {
            const int height = rowHeightOf(row);
            if (height != m_heights[std::size_t(row)]) {
                m_heights[std::size_t(row)] = height;
                lowestChanged = row;
            }
        }
        if (row % 64 == 0 && spent.nsecsElapsed() > sliceNs)
            break;
    }
    m_estimateCursor = row;
    if (lowestChanged >= 0) {
        // Only rows off screen changed: with the reading position held, the rows on
        // screen stay where they are painted.
        holdReadingPosition(lowestChanged, anchor);
    }
    if (m_estimateCursor > 0)
        m_estimateTimer.start(0);
}

bool MessageListView::measureRowsOnScreen()
{
    if (!m_model || layoutPending() || m_heights.empty() || int(m_heights.size()) != m_model->rowCount())
        return false;
    bool moved = false;
    // Measuring a row moves the rows after it: again until every row on screen has its
    // exact height (the second pass nearly always finds none left).
    for (int pass = 0; pass < 4; ++pass) {
        const Anchor anchor = currentAnchor(true);
        const qint64 offset = verticalOffset();
        const qint64 bottom = offset + viewport()->height();
        int row = std::max(0, rowAtContentY(offset));
        qint64 top = topOf(row);
        int firstChanged = -1;
        for (; row < int(m_heights.size()) && top < bottom; ++row) {
            if (measureExactly(row) && firstChanged < 0)
                firstChanged = row;
            top += m_heights[std::size_t(row)];
        }
        if (firstChanged < 0)
            break;
        moved = true;
        holdReadingPosition(firstChanged, anchor);
    }
    return moved;
}

bool MessageListView::measureExactly(int row)
{
    if (!m_delegate->measureExactly(m_model->index(row)))
        return false;
    const int height = rowHeightOf(row);
    if (height == m_heights[std::size_t(row)])
        return false;
    m_heights[std::size_t(row)] = height;
    return true;
}

void MessageListView::holdReadingPosition(int changedFrom, const Anchor &anchor)
{
    invalidateTopsFrom(changedFrom);
    m_keepPixels = true;
    updateGeometries();
    restoreAnchor(anchor);
    m_keepPixels = false;
}

void MessageListView::measureRowsAround(int row)
{
    if (!m_model || layoutPending() || row < 0 || row >= int(m_heights.size()))
        return;
    const int page = viewport()->height();
    int firstChanged = -1;
    const auto measure = [&](int at) {
        if (measureExactly(at))
            firstChanged = firstChanged < 0 ? at : std::min(firstChanged, at);
        return m_heights[std::size_t(at)];
    };
    qint64 below = 0;
    for (int at = row; at < int(m_heights.size()) && below < 2 * page; ++at)
        below += measure(at);
    qint64 above = 0;
    for (int at = row - 1; at >= 0 && above < page; --at)
        above += measure(at);
    if (firstChanged >= 0) {
        invalidateTopsFrom(firstChanged);
        updateGeometries();
    }
}

void MessageListView::ensureTops() const
{
    const std::size_t rows = m_heights.size();
    if (m_tops.size() != rows + 1) {
        m_tops.resize(rows + 1);
        m_validTops = std::min<int>(m_validTops, int(rows));
    }
    if (m_validTops <= 0) {
        m_tops[0] = 0;
        m_validTops = 0;
    }
    for (std::size_t row = std::size_t(m_validTops); row < rows; ++row)
        m_tops[row + 1] = m_tops[row] + m_heights[row];
    m_validTops = int(rows);
}

void MessageListView::invalidateTopsFrom(int row)
{
    m_validTops = std::max(0, std::min(m_validTops, row));
}

qint64 MessageListView::topOf(int row) const
{
    ensureTops();
    return m_tops[std::size_t(std::clamp<int>(row, 0, int(m_heights.size())))];
}

qint64 MessageListView::contentHeight() const
{
    ensureTops();
    return m_tops.back();
}

int MessageListView::rowAtContentY(qint64 y) const
{
    ensureTops();
    if (m_heights.empty() || y < 0 || y >= m_tops.back())
        return -1;
    const auto next = std::upper_bound(m_tops.cbegin(), m_tops.cend(), y);
    return int(next - m_tops.cbegin()) - 1;
}

void MessageListView::doItemsLayout()
{
    if (!m_model)
        return;
    Anchor anchor = currentAnchor(true);
    if (m_needsFullLayout || int(m_heights.size()) != m_model->rowCount())
        measureAllRows();
    if (m_resetAnchor) {
        anchor = resolveKeyedAnchor(*m_resetAnchor);
        m_resetAnchor.reset();
    }
    updateGeometries();
    restoreAnchor(anchor);
    measureRowsOnScreen();
    viewport()->update();
}

void MessageListView::layoutNow()
{
    executeDelayedItemsLayout();
    if (m_needsFullLayout)
        doItemsLayout();
}

void MessageListView::reset()
{
    QAbstractItemView::reset();
    m_needsFullLayout = true;
    m_heights.clear();
    m_validTops = 0;
    m_firstCorrectedRow = -1;
    // Without a reading position to keep (nothing was laid out yet) the list starts at its top.
    if (!m_resetAnchor)
        verticalScrollBar()->setValue(0);
    scheduleDelayedItemsLayout();
}

void MessageListView::noteAnchorBeforeReset()
{
    // A layout still due describes no list on screen: the note taken before it stands.
    if (!m_model || layoutPending() || m_heights.empty() || int(m_heights.size()) != m_model->rowCount())
        return;
    const Anchor anchor = currentAnchor(false);
    if (anchor.row < 0)
        return;
    KeyedAnchor keyed;
    // A list that fits on screen stands at its end too: it grows from there.
    keyed.atEnd = isAtEnd();
    keyed.within = anchor.within;
    // The rows on screen after the top one stand in for it should it be gone.
    const qint64 bottom = qint64(verticalOffset()) + viewport()->height();
    for (int row = anchor.row; row < int(m_heights.size()) && (row == anchor.row || topOf(row) < bottom); ++row)
        keyed.keys.append(m_model->rowKey(row));
    m_resetAnchor = std::move(keyed);
}

MessageListView::Anchor MessageListView::resolveKeyedAnchor(const KeyedAnchor &keyed) const
{
    Anchor anchor;
    anchor.atEnd = keyed.atEnd;
    for (qsizetype i = 0; i < keyed.keys.size(); ++i) {
        const int row = m_model->rowOf(keyed.keys.at(i));
        if (row < 0)
            continue;
        anchor.row = row;
        anchor.within = i == 0 ? keyed.within : 0;
        return anchor;
    }
    // None of the rows is left: the list starts at its top, or stays at its end.
    anchor.row = 0;
    return anchor;
}

void MessageListView::scrollContentsBy(int dx, int dy)
{
    if (m_keepPixels)
        return;
    // A trim of the heap would stall the frames of the scroll.
    HeapTrim::hold();
    // Rows scrolled into view are measured before they are painted; when that moved
    // any, what is on screen is painted anew rather than scrolled.
    if (measureRowsOnScreen()) {
        viewport()->update();
        return;
    }
    QAbstractItemView::scrollContentsBy(dx, dy);
}

void MessageListView::updateGeometries()
{
    const int page = viewport()->height();
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(std::max(1, page));
    bar->setRange(0, int(std::clamp<qint64>(contentHeight() - page, 0, std::numeric_limits<int>::max())));
    QAbstractItemView::updateGeometries();
}

int MessageListView::verticalOffset() const
{
    return verticalScrollBar()->value();
}

QRect MessageListView::visualRect(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != model() || layoutPending() || index.row() >= int(m_heights.size()))
        return {};
    const int row = index.row();
    return QRect(0, int(topOf(row) - verticalOffset()), viewport()->width(), m_heights[std::size_t(row)]);
}

QModelIndex MessageListView::indexAt(const QPoint &point) const
{
    if (!m_model || layoutPending() || point.x() < 0 || point.x() >= viewport()->width())
        return {};
    const int row = rowAtContentY(qint64(point.y()) + verticalOffset());
    return row < 0 || row >= m_model->rowCount() ? QModelIndex() : m_model->index(row);
}

void MessageListView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    if (!index.isValid() || layoutPending())
        return;
    // The rows around the target get their real heights first, so it lands where asked.
    measureRowsAround(index.row());
    const qint64 top = topOf(index.row());
    const qint64 bottom = top + m_heights[std::size_t(index.row())];
    const int page = viewport()->height();
    QScrollBar *bar = verticalScrollBar();
    qint64 value = bar->value();
    switch (hint) {
    case PositionAtTop:
        value = top;
        break;
    case PositionAtBottom:
        value = bottom - page;
        break;
    case PositionAtCenter:
        value = top - (page - (bottom - top)) / 2;
        break;
    case EnsureVisible:
        if (top < value)
            value = top;
        else if (bottom > value + page)
            value = bottom - page;
        break;
    }
    bar->setValue(int(std::clamp<qint64>(value, 0, bar->maximum())));
}

void MessageListView::setTopInset(int pixels)
{
    setViewportMargins(sideMargin, verticalPadding + std::max(pixels, 0), sideMargin, verticalPadding);
}

bool MessageListView::scrollToEnd()
{
    layoutNow();
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->maximum());
    // The value may have been there already, so the scroll did not measure the rows.
    if (measureRowsOnScreen())
        viewport()->update();
    return isAtEnd();
}

void MessageListView::startAtEndOnNextReset()
{
    KeyedAnchor end;
    end.atEnd = true;
    m_resetAnchor = std::move(end);
}

bool MessageListView::isAtEnd() const
{
    const QScrollBar *bar = verticalScrollBar();
    return bar->value() >= bar->maximum();
}

int MessageListView::scrollOffset() const
{
    return verticalScrollBar()->value();
}

int MessageListView::maxScrollOffset() const
{
    return verticalScrollBar()->maximum();
}

QModelIndex MessageListView::indexAtViewport(const QPoint &position) const
{
    return indexAt(position);
}

QString MessageListView::rowKeyAt(const QPoint &viewportPosition) const
{
    const QModelIndex index = indexAt(viewportPosition);
    return index.isValid() ? index.data(MessageListModel::RowKeyRole).toString() : QString();
}

void MessageListView::settleVisibleRows()
{
    if (!m_model || m_model->rowCount() == 0)
        return;
    layoutNow();
    applyHeightCorrections();
    if (measureRowsOnScreen())
        viewport()->update();
}

MessageListView::Anchor MessageListView::currentAnchor(bool keepEnd) const
{
    // The row under the top edge is the reader's place: after the change it stands
    // where it stands now. A list at its end whose rows only changed height stays there;
    // so does one that fits on screen, which shows its end as well.
    Anchor anchor;
    if (!m_model || m_heights.empty())
        return anchor;
    anchor.atEnd = keepEnd && isAtEnd();
    const qint64 offset = verticalOffset();
    anchor.row = rowAtContentY(offset);
    anchor.within = anchor.row >= 0 ? offset - topOf(anchor.row) : 0;
    return anchor;
}

void MessageListView::restoreAnchor(const Anchor &anchor)
{
    QScrollBar *bar = verticalScrollBar();
    if (anchor.atEnd)
        bar->setValue(bar->maximum());
    else if (anchor.row >= 0 && anchor.row < int(m_heights.size()))
        bar->setValue(int(std::clamp<qint64>(topOf(anchor.row) + anchor.within, 0, bar->maximum())));
}

void MessageListView::onRowHeightCorrected(int row)
{
    m_firstCorrectedRow = m_firstCorrectedRow < 0 ? row : std::min(m_firstCorrectedRow, row);
    if (!m_correctionTimer.isActive())
        m_correctionTimer.start();
}

void MessageListView::applyHeightCorrections()
{
    m_correctionTimer.stop();
    if (m_firstCorrectedRow < 0 || !m_model)
        return;
    const int first = m_firstCorrectedRow;
    m_firstCorrectedRow = -1;
    if (layoutPending() || int(m_heights.size()) != m_model->rowCount())
        return;
    const Anchor anchor = currentAnchor(true);
    // The delegate keeps each row's measured height; only the rows it measured differ.
    const qint64 bottom = qint64(verticalOffset()) + 2 * viewport()->height();
    bool changed = false;
    for (int row = first; row < int(m_heights.size()); ++row) {
        // Rows at the placeholder height wait for their estimate (asked here, every one
        // of them after the first would count as changed).
        const int height = MessageBubbleDelegate::hintedHeight(m_model->layoutHint(row));
        if (height > 0 && height != m_heights[std::size_t(row)]) {
            m_heights[std::size_t(row)] = height;
            invalidateTopsFrom(row);
            changed = true;
        } else if (topOf(row) > bottom) {
            break;
        }
    }
    if (!changed)
        return;
    updateGeometries();
    restoreAnchor(anchor);
    viewport()->update();
}

void MessageListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QAbstractItemView::rowsInserted(parent, start, end);
    const int count = end - start + 1;
    if (!layoutPending() && m_model && int(m_heights.size()) + count == m_model->rowCount()) {
        // The layout still describes the list before the insertion: the reading position
        // is taken from it, then only the new rows are measured.
        Anchor anchor = currentAnchor(false);
        if (anchor.row >= start)
            anchor.row += count;
        std::vector<int> added(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            added[std::size_t(i)] = rowHeightOf(start + i);
        m_heights.insert(m_heights.begin() + start, added.begin(), added.end());
        invalidateTopsFrom(start);
        if (start < m_estimateCursor)
            m_estimateCursor += count;
        showChangedLayout(anchor);
    } else {
        layoutAllLater();
    }
    updateEmptyState();
    if (m_model)
        announceArrivals(start, std::min(end, m_model->rowCount() - 1));
}

void MessageListView::showChangedLayout(const Anchor &anchor)
{
    updateGeometries();
    restoreAnchor(anchor);
    viewport()->update();
}

void MessageListView::layoutAllLater()
{
    m_needsFullLayout = true;
    scheduleDelayedItemsLayout();
}

void MessageListView::onRowsRemoved(const QModelIndex &, int start, int end)
{
    const int count = end - start + 1;
    if (!layoutPending() && m_model && int(m_heights.size()) - count == m_model->rowCount()) {
        Anchor anchor = currentAnchor(false);
        if (anchor.row > end) {
            anchor.row -= count;
        } else if (anchor.row >= start) {
            anchor.row = start;
            anchor.within = 0;
        }
        m_heights.erase(m_heights.begin() + start, m_heights.begin() + end + 1);
        invalidateTopsFrom(start);
        if (start < m_estimateCursor)
            m_estimateCursor = std::max(start, m_estimateCursor - count);
        if (m_firstCorrectedRow > start)
            m_firstCorrectedRow = start;
        if (anchor.row >= int(m_heights.size()))
            anchor = Anchor{int(m_heights.size()) - 1, 0, true};
        showChangedLayout(anchor);
    } else {
        layoutAllLater();
    }
    updateEmptyState();
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    const int width = m_delegate->maxBubbleWidth();
    // A list at its end stays there when the view gets shorter (the input area grows by a
    // line, the window is made smaller): the newest row is not left under the bottom edge.
    const bool atEnd = m_model && m_model->rowCount() > 0 && !layoutPending() && isAtEnd();
    QAbstractItemView::resizeEvent(event);
    if (width != m_laidOutBubbleWidth) {
        m_laidOutBubbleWidth = width;
        m_delegate->invalidateLayout();
        m_needsFullLayout = true;
        doItemsLayout();
    } else {
        updateGeometries();
    }
    if (atEnd && !isAtEnd()) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        if (measureRowsOnScreen())
            viewport()->update();
    }
    if (m_emptyState)
        m_emptyState->setGeometry(rect());
}
