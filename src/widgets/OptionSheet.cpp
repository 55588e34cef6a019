#include "widgets/OptionSheet.h"

#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "widgets/ModalDialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

OptionList::OptionList(const QList<SheetOption> &options, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QFont font = AppTheme::font(TextStyle::bodyLarge);
    font.setPixelSize(16);
    font.setWeight(QFont::Normal);
    for (const SheetOption &option : options) {
        const QColor color = option.color.isValid() ? option.color : QColor(AppColors::textPrimary);
        auto *row = new QPushButton(Icons::icon(option.iconName, color), option.label, this);
        row->setObjectName(QStringLiteral("sheetOption"));
        row->setAccessibleName(option.label);
        row->setIconSize(QSize(20, 20));
        row->setFont(font);
        row->setCursor(Qt::PointingHandCursor);
        row->setMinimumHeight(48);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The gap between icon and label comes from the label's leading padding.
        row->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                                          " text-align: left; padding: 12px 16px; border-radius: 8px; }"
                                          "QPushButton:hover { background: %2; }"
                                          "QPushButton:pressed { background: %3; }"
                                          "QPushButton:focus { background: %2; }")
                               .arg(AppColors::css(color), AppColors::css(AppColors::withOpacity(color.rgba(), 0.06)),
                                    AppColors::css(AppColors::withOpacity(color.rgba(), 0.14))));
        row->setText(QStringLiteral("    ") + option.label);
        connect(row, &QPushButton::clicked, this, [action = option.action]() {
            if (action)
                action();
        });
        layout->addWidget(row);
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
    handle->setStyleSheet(QStringLiteral("QFrame#grabHandle { background: %1; border-radius: 2px; }")
                              .arg(AppColors::css(AppColors::border)));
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
        heading->setStyleSheet(QStringLiteral("color: %1;").arg(AppColors::css(AppColors::textPrimary)));
        heading->setAlignment(Qt::AlignCenter);
        layout->addWidget(heading);
        sheet->setAccessibleName(title);
    }
    layout->addWidget(new OptionList(options, content));
    sheet->setContent(content);
    sheet->open();
    return sheet;
}
