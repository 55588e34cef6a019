#include "widgets/CenteredPlaceholder.h"

#include "theme/AppColors.h"
#include "theme/Icons.h"

#include <QLabel>
#include <QVBoxLayout>

QWidget *buildCenteredPlaceholder(QWidget *parent, const QString &iconName, int tileSize, const QString &title,
                                  const QString &hint)
{
    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->addStretch(1);
    auto *tile = new QLabel(page);
    tile->setFixedSize(tileSize, tileSize);
    tile->setAlignment(Qt::AlignCenter);
    tile->setPixmap(Icons::icon(iconName, AppColors::color(AppColors::brand)).pixmap(tileSize / 2, tileSize / 2));
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: %2px;")
                            .arg(AppColors::css(AppColors::withOpacity(AppColors::brand, 0.1)))
                            .arg(tileSize / 4));
    layout->addWidget(tile, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    auto *titleLabel = new QLabel(title, page);
    titleLabel->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600; color: %1;")
                                  .arg(AppColors::css(AppColors::textPrimary)));
    layout->addWidget(titleLabel, 0, Qt::AlignHCenter);
    layout->addSpacing(8);
    auto *hintLabel = new QLabel(hint, page);
    hintLabel->setStyleSheet(
        QStringLiteral("font-size: 13px; color: %1;").arg(AppColors::css(AppColors::textSecondary)));
    layout->addWidget(hintLabel, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    return page;
}
