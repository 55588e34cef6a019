/*
 * Builds a bottom sheet with a column of tappable rows from a list of options. showOptionSheet
 * wraps each option's action so that it closes the sheet first, then hands the options to
 * OptionList, which makes one OptionRow for each. A row keeps its own copy of the action and runs
 * it on click, and it paints its icon, label and tint itself. The wrapping has to come before the
 * rows are built, because a row copies the action in its constructor.
 */
#include "widgets/OptionSheet.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/ModalDialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int rowHeight = 48;
constexpr int rowIconSize = 20;
constexpr int sidePadding = 16;
constexpr int iconGap = 16;

} // namespace

OptionRow::OptionRow(const SheetOption &option, QWidget *parent)
    : QAbstractButton(parent)
    , m_iconName(option.iconName)
    , m_color(option.color.isValid() ? option.color : QColor(AppColors::textPrimary))
{
    setObjectName(QStringLiteral("sheetOption"));
    setText(option.label);
    setAccessibleName(option.label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Fixed height makes the layout keep to the hint's 48 pixels, while the width fills the sheet.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(AppTheme::fontOf(16, 400));
    // The action is captured by value, so the option passed in may go away once the row exists. An
    // empty action is allowed.
    connect(this, &QAbstractButton::clicked, this, [action = option.action]() {
        if (action)
            action();
    });
}

QSize OptionRow::sizeHint() const
{
    const int textWidth = QFontMetrics(font()).horizontalAdvance(text());
    // A label 100 pixels wide gives 16 * 2 + 20 + 16 + 100 = 168 by 48.
    return {sidePadding * 2 + rowIconSize + iconGap + textWidth, rowHeight};
}

void OptionRow::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void OptionRow::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void OptionRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pressed wins over hover and focus, which share one weaker tint. At 0 no background is drawn.
    const double tint = isDown() ? 0.14 : (m_hovered || hasFocus()) ? 0.06 : 0.0;
    if (tint > 0) {
        painter.setPen(Qt::NoPen);
        // The tint is the row's own colour made translucent, so a coloured row also gets a
        // background in that colour.
        painter.setBrush(AppColors::withOpacity(m_color.rgba(), tint));
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    const int iconTop = (height() - rowIconSize) / 2;
    painter.drawPixmap(QRect(sidePadding, iconTop, rowIconSize, rowIconSize),
                       Icons::pixmap(m_iconName, m_color, rowIconSize, devicePixelRatioF()));
    painter.setPen(m_color);
    painter.setFont(font());
    // In a row 360 wide the text starts at x = 52 and has 292 pixels; a longer label ends in an
    // ellipsis.
    const QRect textRect(sidePadding + rowIconSize + iconGap, 0, width() - sidePadding * 2 - rowIconSize - iconGap,
                         height());
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textRect.width()));
}

OptionList::OptionList(const QList<SheetOption> &options, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (const SheetOption &option : options) {
        auto *row = new OptionRow(option, this);
        layout->addWidget(row);
        // The rows belong to this widget as children; the list only refers to them, in the order
        // of the options.
        m_rows.append(row);
    }
}

QWidget *buildGrabHandle(QWidget *parent)
{
    auto *holder = new QWidget(parent);
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *handle = new QFrame(holder);
    handle->setObjectName(QStringLiteral("grabHandle"));
    handle->setFixedSize(36, 4);
    AppTheme::setStyle(handle, {.background = AppColors::color(AppColors::border), .radius = 2});
    // Equal stretches on both sides keep the handle centred at any sheet width.
    layout->addStretch(1);
    layout->addWidget(handle);
    layout->addStretch(1);
    return holder;
}

BottomSheet *showOptionSheet(QWidget *context, const QString &title, QList<SheetOption> options)
{
    auto *sheet = new BottomSheet(context);
    QPointer<BottomSheet> guard(sheet);
    for (SheetOption &option : options) {
        // The wrapper lives in a row inside the sheet, so it holds the sheet weakly. The old
        // action is moved into the capture before the assignment replaces it.
        option.action = [guard, action = std::move(option.action)]() {
            if (guard)
                guard->done(true);
            if (action)
                action();
        };
    }
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(buildGrabHandle(content));
    // The title stands below the handle, so it is part of the content here.
    if (!title.isEmpty()) {
        auto *heading = new QLabel(title, content);
        heading->setObjectName(QStringLiteral("sheetTitle"));
        heading->setFont(AppTheme::font(TextStyle::titleLarge));
        AppTheme::setTextColour(heading, AppColors::textPrimary);
        heading->setAlignment(Qt::AlignCenter);
        layout->addWidget(heading);
        // Without a title the sheet gets no accessible name here.
        sheet->setAccessibleName(title);
    }
    layout->addWidget(new OptionList(options, content));
    sheet->setContent(content);
    sheet->open();
    return sheet;
}
