/*
 * Shows an icon above a line of text, both centred horizontally. With stretch set, equal stretches
 * above and below centre them vertically too; otherwise they start 24 px from the top.
 */
#include "widgets/EmptyState.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"

#include <QLabel>
#include <QVBoxLayout>

EmptyState::EmptyState(const QString &icon, int iconSize, const QString &text, bool stretch, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, stretch ? 0 : 24, 0, 0);
    if (stretch)
        layout->addStretch(1);
    auto *iconLabel = new QLabel(this);
    // Rendered for the device pixel ratio at construction, so the icon is sharp on high-density
    // screens.
    iconLabel->setPixmap(Icons::pixmap(icon, AppColors::color(AppColors::textFaint), iconSize, devicePixelRatioF()));
    layout->addWidget(iconLabel, 0, Qt::AlignHCenter);
    auto *textLabel = new QLabel(text, this);
    textLabel->setFont(AppTheme::fontOf(14, 500));
    AppTheme::setTextColour(textLabel, AppColors::textSecondary);
    layout->addWidget(textLabel, 0, Qt::AlignHCenter);
    if (stretch)
        layout->addStretch(1);
    setAccessibleName(text);
}
