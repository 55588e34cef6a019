/*
 * Builds a page as a vertical column of tile, title and hint, and returns it owned by the given
 * parent through Qt's object tree.
 */
#include "widgets/CenteredPlaceholder.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"

#include <QLabel>
#include <QVBoxLayout>

QWidget *buildCenteredPlaceholder(QWidget *parent, const QString &iconName, int tileSize, const QString &title,
                                  const QString &hint)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    // This stretch and the equal one after the hint share the spare height, which keeps the group
    // in the vertical middle.
    layout->addStretch(1);
    auto *tile = new QLabel(page);
    tile->setFixedSize(tileSize, tileSize);
    tile->setAlignment(Qt::AlignCenter);
    // Icon and corners scale with the tile: a tileSize of 72 gives a 36 icon and a radius of 18.
    tile->setPixmap(Icons::icon(iconName, AppColors::color(AppColors::brand)).pixmap(tileSize / 2, tileSize / 2));
    AppTheme::setStyle(tile, {.background = AppColors::withOpacity(AppColors::brand, 0.1), .radius = tileSize / 4});
    layout->addWidget(tile, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    auto *titleLabel = new QLabel(title, page);
    AppTheme::setStyle(titleLabel,
                       {.text = AppColors::color(AppColors::textPrimary), .fontSize = 16, .fontWeight = 600});
    layout->addWidget(titleLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    auto *hintLabel = new QLabel(hint, page);
    AppTheme::setStyle(hintLabel, {.text = AppColors::color(AppColors::textSecondary), .fontSize = 13});
    layout->addWidget(hintLabel, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}
