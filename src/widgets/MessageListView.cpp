#include "widgets/MessageListView.h"

#include "l10n/AppLocalizations.h"
#include "models/MessageListModel.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/MessageBubbleDelegate.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QVBoxLayout>

MessageListView::MessageListView(QWidget *parent)
    : QListView(parent)
{
    setObjectName(QStringLiteral("messageList"));
    setAccessibleName(QStringLiteral("Messages"));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setUniformItemSizes(false);
    setLayoutMode(QListView::SinglePass);
    setResizeMode(QListView::Adjust);
    setMouseTracking(true);
    setAutoScroll(false);
    setViewportMargins(sideMargin, verticalPadding, sideMargin, verticalPadding);
    verticalScrollBar()->setSingleStep(24);
    // A click on the list takes the keyboard focus from the input field; the keys it
    // does not use go on to the screen around it.
    setFocusPolicy(Qt::ClickFocus);
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Base, AppColors::color(AppColors::fieldFill));
    page.setColor(QPalette::Window, AppColors::color(AppColors::fieldFill));
    setPalette(page);
    viewport()->setPalette(page);

    m_delegate = new MessageBubbleDelegate(this);
    setItemDelegate(m_delegate);
    connect(m_delegate, &MessageBubbleDelegate::rowHeightCorrected, this, &MessageListView::onRowHeightCorrected);

    m_relayoutTimer.setSingleShot(true);
    m_relayoutTimer.setInterval(0);
    connect(&m_relayoutTimer, &QTimer::timeout, this, &MessageListView::relayoutKeepingPosition);

    m_longPressTimer.setSingleShot(true);
    m_longPressTimer.setInterval(longPressMs);
    connect(&m_longPressTimer, &QTimer::timeout, this, &MessageListView::onLongPress);

    m_emptyState = buildEmptyState(this);
    m_spinnerClock.start();
    updateEmptyState();
}

MessageListView::~MessageListView() = default;

void MessageListView::setMessageModel(MessageListModel *model)
{
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    setModel(model);
    if (model) {
        connect(model, &QAbstractItemModel::modelReset, this, &MessageListView::updateEmptyState);
        connect(model, &QAbstractItemModel::rowsInserted, this, &MessageListView::updateEmptyState);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &MessageListView::updateEmptyState);
        // Rows coming or going above the reading position must not move it.
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] { captureAnchor(false); });
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { captureAnchor(false); });
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
            m_anchorPending = false;
            m_anchor = Anchor();
        });
    }
    updateEmptyState();
}

void MessageListView::onRowHeightCorrected()
{
    captureAnchor(true);
    if (!m_relayoutTimer.isActive())
        m_relayoutTimer.start();
}

void MessageListView::setBubbleDelegate(MessageBubbleDelegate *delegate)
{
    if (!delegate || delegate == m_delegate)
        return;
    MessageBubbleDelegate *old = m_delegate;
    m_delegate = delegate;
    delegate->setParent(this);
    connect(m_delegate, &MessageBubbleDelegate::rowHeightCorrected, this, &MessageListView::onRowHeightCorrected);
    setItemDelegate(delegate);
    m_delegate->invalidateLayout();
    delete old;
    scheduleDelayedItemsLayout();
}

QWidget *MessageListView::buildEmptyState(QWidget *parent)
{
    const AppLocalizations &l10n = AppLocalizations::of(parent);
    auto *placeholder = new QWidget(parent);
    placeholder->setObjectName(QStringLiteral("emptyState"));
    placeholder->setAutoFillBackground(true);
    QPalette palette = placeholder->palette();
    palette.setColor(QPalette::Window, AppColors::color(AppColors::fieldFill));
    placeholder->setPalette(palette);

    auto *layout = new QVBoxLayout(placeholder);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(0);

    auto *tile = new QLabel(placeholder);
    tile->setObjectName(QStringLiteral("emptyStateIcon"));
    tile->setFixedSize(64, 64);
    tile->setAlignment(Qt::AlignCenter);
    AppTheme::setStyle(tile, {.background = AppColors::withOpacity(AppColors::brand, 0.1), .radius = 16});
    tile->setPixmap(Icons::pixmap(QStringLiteral("chat_bubble_outline"), AppColors::color(AppColors::brand), 32,
                                  parent ? parent->devicePixelRatioF() : 1.0));
    layout->addWidget(tile, 0, Qt::AlignHCenter);
    layout->addSpacing(16);

    auto *title = new QLabel(l10n.startConversation(), placeholder);
    title->setObjectName(QStringLiteral("emptyStateTitle"));
    title->setFont(AppTheme::fontOf(16, 600));
    AppTheme::setTextColour(title, AppColors::textPrimary);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addSpacing(6);

    auto *subtitle = new QLabel(l10n.sendMessageOrFileToStart(), placeholder);
    subtitle->setObjectName(QStringLiteral("emptyStateSubtitle"));
    subtitle->setFont(AppTheme::fontOf(13, 400));
    AppTheme::setTextColour(subtitle, AppColors::textSecondary);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle, 0, Qt::AlignHCenter);
    return placeholder;
}

void MessageListView::updateEmptyState()
{
    const bool empty = !m_model || m_model->rowCount() == 0;
    m_emptyState->setGeometry(rect());
    m_emptyState->setVisible(empty);
    if (empty)
        m_emptyState->raise();
}

bool MessageListView::scrollToEnd()
{
    executeDelayedItemsLayout();
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->maximum());
    return isAtEnd();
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
    executeDelayedItemsLayout();
    const QRect area = viewport()->rect();
    QModelIndex index = indexAt(QPoint(area.width() / 2, 0));
    if (!index.isValid())
        index = m_model->index(0);
    bool corrected = false;
    for (int row = index.row(); row < m_model->rowCount(); ++row) {
        const QModelIndex current = m_model->index(row);
        const QRect rect = visualRect(current);
        if (rect.top() > area.bottom())
            break;
        corrected = m_delegate->measureExactly(current) || corrected;
    }
    if (corrected)
        relayoutKeepingPosition();
}

MessageListView::Anchor MessageListView::currentAnchor(bool keepEnd) const
{
    // The row under the top edge is the reader's place: after the next layout it stands
    // where it stands now. A list at its end whose rows only changed height stays there.
    Anchor anchor;
    if (!m_model || m_model->rowCount() == 0)
        return anchor;
    anchor.atEnd = keepEnd && isAtEnd() && verticalScrollBar()->maximum() > 0;
    anchor.index = indexAt(QPoint(viewport()->width() / 2, 0));
    anchor.top = anchor.index.isValid() ? visualRect(anchor.index).top() : 0;
    return anchor;
}

void MessageListView::captureAnchor(bool keepEnd)
{
    if (m_anchorPending)
        return;
    m_anchor = currentAnchor(keepEnd);
    m_anchorPending = m_anchor.atEnd || m_anchor.index.isValid();
}

void MessageListView::doItemsLayout()
{
    QListView::doItemsLayout();
    ++m_layoutCount;
    if (!m_anchorPending)
        return;
    m_anchorPending = false;
    QScrollBar *bar = verticalScrollBar();
    if (m_anchor.atEnd) {
        bar->setValue(bar->maximum());
    } else if (m_anchor.index.isValid()) {
        const int shift = visualRect(m_anchor.index).top() - m_anchor.top;
        if (shift != 0)
            bar->setValue(bar->value() + shift);
    }
    m_anchor = Anchor();
}

void MessageListView::relayoutKeepingPosition()
{
    m_relayoutTimer.stop();
    captureAnchor(true);
    doItemsLayout();
    viewport()->update();
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    const int width = m_delegate->maxBubbleWidth();
    if (width != m_laidOutBubbleWidth) {
        m_laidOutBubbleWidth = width;
        m_delegate->invalidateLayout();
    }
    QListView::resizeEvent(event);
    m_emptyState->setGeometry(rect());
}

void MessageListView::paintEvent(QPaintEvent *event)
{
    QListView::paintEvent(event);
    updateSpinners();
}

void MessageListView::updateSpinners()
{
    // The spinner turns only while an uploading row is on screen.
    if (!m_model || m_model->rowCount() == 0) {
        m_spinnerTimer.stop();
        return;
    }
    bool spinning = false;
    const QRect area = viewport()->rect();
    const QModelIndex first = indexAt(QPoint(area.width() / 2, 0));
    for (int row = first.isValid() ? first.row() : 0; row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row);
        if (visualRect(index).top() > area.bottom())
            break;
        if (index.data(MessageListModel::StatusMarkRole).toInt() == int(MessageStatusMark::uploading)) {
            spinning = true;
            break;
        }
    }
    if (spinning && !m_spinnerTimer.isActive())
        m_spinnerTimer.start(spinnerFrameMs, this);
    else if (!spinning)
        m_spinnerTimer.stop();
}

void MessageListView::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_spinnerTimer.timerId()) {
        QListView::timerEvent(event);
        return;
    }
    m_delegate->setSpinnerAngle(int((m_spinnerClock.elapsed() * 360 / 1000) % 360));
    const QRect area = viewport()->rect();
    const QModelIndex first = indexAt(QPoint(area.width() / 2, 0));
    for (int row = first.isValid() ? first.row() : 0; m_model && row < m_model->rowCount(); ++row) {
        const QModelIndex index = m_model->index(row);
        const QRect rect = visualRect(index);
        if (rect.top() > area.bottom())
            break;
        if (index.data(MessageListModel::StatusMarkRole).toInt() == int(MessageStatusMark::uploading)) {
            const MessageBubbleDelegate::RowGeometry g = m_delegate->geometry(rect, index);
            viewport()->update(g.mark.adjusted(-1, -1, 1, 1));
        }
    }
}

void MessageListView::mousePressEvent(QMouseEvent *event)
{
    m_longPressFired = false;
    m_pressPosition = event->position().toPoint();
    m_pressIndex = indexAt(m_pressPosition);
    if (event->button() == Qt::LeftButton && m_pressIndex.isValid())
        m_longPressTimer.start();
    // Not QListView's press: it would select and move the current row.
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void MessageListView::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint position = event->position().toPoint();
    if (m_longPressTimer.isActive() && (position - m_pressPosition).manhattanLength() > QApplication::startDragDistance())
        m_longPressTimer.stop();
    const QModelIndex index = indexAt(position);
    const bool overFile = index.isValid()
        && m_delegate->hitTest(visualRect(index), index, position) == MessageBubbleDelegate::Area::file;
    const bool overLink = index.isValid() && !m_delegate->linkAt(visualRect(index), index, position).isEmpty();
    viewport()->setCursor(overFile || overLink ? Qt::PointingHandCursor : Qt::ArrowCursor);
    event->accept();
}

void MessageListView::mouseReleaseEvent(QMouseEvent *event)
{
    m_longPressTimer.stop();
    const QPoint position = event->position().toPoint();
    if (event->button() == Qt::LeftButton && !m_longPressFired && m_pressIndex.isValid()
        && indexAt(position) == m_pressIndex) {
        const QModelIndex index = m_pressIndex;
        const MessageBubbleDelegate::Area area = m_delegate->hitTest(visualRect(index), index, position);
        if (area == MessageBubbleDelegate::Area::file)
            Q_EMIT fileActivated(index.data(MessageListModel::IdRole).toString());
        else if (area == MessageBubbleDelegate::Area::text) {
            const QString address = m_delegate->linkAt(visualRect(index), index, position);
            if (!address.isEmpty())
                Q_EMIT linkActivated(index.data(MessageListModel::IdRole).toString(), address);
        }
    }
    m_pressIndex = QPersistentModelIndex();
    event->accept();
}

void MessageListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
}

void MessageListView::onLongPress()
{
    if (!m_pressIndex.isValid())
        return;
    m_longPressFired = true;
    const QModelIndex index = m_pressIndex;
    const QPoint global = viewport()->mapToGlobal(m_pressPosition);
    switch (m_delegate->hitTest(visualRect(index), index, m_pressPosition)) {
    case MessageBubbleDelegate::Area::text:
        showTextMenu(index, global);
        break;
    case MessageBubbleDelegate::Area::file:
        Q_EMIT fileContextMenuRequested(index.data(MessageListModel::IdRole).toString(), global);
        break;
    case MessageBubbleDelegate::Area::bubble:
    case MessageBubbleDelegate::Area::row:
        Q_EMIT actionMenuRequested(index.data(MessageListModel::IdRole).toString(),
                                   index.data(MessageListModel::IsMeRole).toBool(), global);
        break;
    case MessageBubbleDelegate::Area::none:
        break;
    }
}

void MessageListView::contextMenuEvent(QContextMenuEvent *event)
{
    // Context menus of the viewport arrive here in its coordinates.
    const QPoint position = event->pos();
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) {
        event->ignore();
        return;
    }
    switch (m_delegate->hitTest(visualRect(index), index, position)) {
    case MessageBubbleDelegate::Area::text:
        showTextMenu(index, event->globalPos());
        break;
    case MessageBubbleDelegate::Area::file:
        Q_EMIT fileContextMenuRequested(index.data(MessageListModel::IdRole).toString(), event->globalPos());
        break;
    default:
        break;
    }
    event->accept();
}

void MessageListView::showTextMenu(const QModelIndex &index, const QPoint &globalPosition)
{
    const AppLocalizations &l10n = AppLocalizations::of(this);
    const QString id = index.data(MessageListModel::IdRole).toString();
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (index.data(MessageListModel::HasFileRole).toBool()) {
        menu->addAction(l10n.openFileLocation(), this, [this, id] { Q_EMIT openFileLocationRequested(id); });
    }
    menu->addAction(l10n.delete_(), this, [this, id] { Q_EMIT deleteMessageRequested(id); });
    menu->popup(globalPosition);
}

void MessageListView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    QListView::rowsInserted(parent, start, end);
    updateEmptyState();
}

void MessageListView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    if (m_pressIndex.isValid() && m_pressIndex.row() >= start && m_pressIndex.row() <= end)
        m_longPressTimer.stop();
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

void MessageListView::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    const Anchor before = currentAnchor(true);
    QListView::dataChanged(topLeft, bottomRight, roles);
    // A changed record may take another height (a text edited, a file part appearing);
    // measure it again and lay the list out only when its height moved.
    bool corrected = false;
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        corrected = m_delegate->measureExactly(m_model->index(row), true) || corrected;
    if (corrected && !m_anchorPending) {
        m_anchor = before;
        m_anchorPending = before.atEnd || before.index.isValid();
    }
    if (corrected)
        relayoutKeepingPosition();
}
