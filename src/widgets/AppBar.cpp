/*
 * Lays out a fixed-height bar with an optional back button and a title label, and paints its own
 * background. Title text passes through the same one-line reduction at construction and on later
 * changes, and the label is the only place it is kept. A click on the button emits the signal
 * first and then asks the enclosing navigator, if there is one, to pop.
 */
#include "widgets/AppBar.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/DisplayText.h"
#include "widgets/Navigator.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

AppBar::AppBar(const QString &title, bool showBack, QWidget *parent) : QWidget(parent)
{
    setFixedHeight(AppTheme::toolbarHeight);
    setAutoFillBackground(false);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 16, 0);
    layout->setSpacing(8);
    if (showBack) {
        // Made only here, so backButton() returns null for a bar without the arrow.
        m_back = new QToolButton(this);
        m_back->setIcon(Icons::icon(QStringLiteral("arrow_back"), AppColors::color(AppColors::textPrimary)));
        m_back->setIconSize(QSize(22, 22));
        m_back->setFixedSize(36, 36);
        m_back->setToolTip(tr("Back"));
        m_back->setAccessibleName(tr("Back"));
        m_back->setCursor(Qt::PointingHandCursor);
        connect(m_back, &QToolButton::clicked, this, [this]() {
            Q_EMIT backRequested();
            if (Navigator *navigator = Navigator::of(this))
                navigator->maybePop();
        });
        layout->addWidget(m_back);
    } else {
        layout->addSpacing(8);
    }
    // Titles can carry a server's group or device name.
    m_title = new QLabel(DisplayText::oneLine(title), this);
    QFont font = AppTheme::fontOf(16, 500, -0.1);
    m_title->setFont(font);
    AppTheme::setTextColour(m_title, AppColors::textPrimary);
    m_title->setAccessibleName(m_title->text());
    layout->addWidget(m_title, 1);
}

void AppBar::setTitle(const QString &title)
{
    m_title->setText(DisplayText::oneLine(title));
    m_title->setAccessibleName(m_title->text());
}

QString AppBar::title() const
{
    // Gives the reduced text on display, which can differ from the string passed in.
    return m_title->text();
}

void AppBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // Drawn after the white fill, which would cover it; in a bar 48 high it is pixel row 47.
    painter.fillRect(QRect(0, height() - 1, width(), 1), AppColors::color(AppColors::divider));
}
