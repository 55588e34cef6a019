/*
 * Builds two dialogs and a bottom sheet that show storage figures, a failed download and
 * maintenance entries. The work behind the buttons comes from the caller as callbacks, and each
 * button goes through closingThen, which closes the dialog before calling back. The storage dialog
 * takes its text from storageLines and styles it by line number, so those two functions must
 * change together. Each show function opens its dialog and returns the pointer without waiting for
 * an answer.
 */
#include "widgets/DownloadDiagnosticsDialogs.h"

#include "l10n/AppLocalizations.h"
#include "theme/AppColors.h"
#include "theme/AppTheme.h"
#include "theme/Icons.h"
#include "utils/ChatFormat.h"
#include "utils/Clock.h"
#include "widgets/ModalDialog.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace DownloadDiagnosticsDialogs {

namespace {

// Closes the dialog, then acts: an action may open another dialog or a notice.
std::function<void()> closingThen(ModalDialog *dialog, std::function<void()> action)
{
    // The returned function may be called when the dialog is already gone; closing is then
    // skipped, but the action still runs.
    QPointer<ModalDialog> guard(dialog);
    return [guard, action = std::move(action)]() {
        if (guard)
            guard->done();
        // Calling an empty std::function throws. The close buttons pass an empty one, and a caller
        // may leave a callback unset.
        if (action)
            action();
    };
}

// Makes a wrapping, selectable label without a parent; the layout it is added to gives it one. The
// gap above is part of the label's own margins, because the layouts here use little or no spacing.
QLabel *line(const QString &text, int size = 14, int weight = 400, int topGap = 0)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    label->setFont(AppTheme::fontOf(size, weight));
    label->setContentsMargins(0, topGap, 0, 2);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// One row of the details dialog: the label in a column 70 px wide, the value beside it
// on at most three lines.
QWidget *buildDetailRow(const QString &label, const QString &value)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(0);
    auto *name = new QLabel(label + QLatin1Char(':'));
    name->setFixedWidth(70);
    name->setFont(AppTheme::fontOf(12, 500));
    AppTheme::setTextColour(name, AppColors::textSecondary);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto *text = new QLabel;
    text->setFont(AppTheme::fontOf(12, 400));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // At most three lines, cut with an ellipsis.
    const QFontMetrics metrics(text->font());
    // Both the width used for measuring and the minimum width set on the label below. A wider
    // column breaks the text into fewer lines, so the limit of three holds there too.
    const int width = 260;
    QString shown = value;
    if (metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, value).height() > metrics.lineSpacing() * 3) {
        // Cuts about a twentieth per pass and measures again with the ellipsis included, so the
        // final text fits with it. A value of 200 characters loses 10, then 9 of the remaining
        // 190. Below 20 characters the division gives 0, and qMax keeps the loop moving by cutting
        // one. The steps are coarse, so slightly more may go than strictly needed, in return for
        // far fewer measurements of a long value.
        while (
            !shown.isEmpty()
            && metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap, shown + QStringLiteral("…")).height()
                   > metrics.lineSpacing() * 3)
            shown.chop(qMax<qsizetype>(1, shown.size() / 20));
        shown += QStringLiteral("…");
    }
    text->setText(shown);
    // The tooltip holds the whole value, so what the ellipsis cut off can still be read.
    text->setToolTip(value);
    text->setMinimumWidth(width);
    // Both cells are aligned to the top, which keeps the label level with the first line of a
    // wrapped value.
    layout->addWidget(name, 0, Qt::AlignTop);
    layout->addWidget(text, 1, Qt::AlignTop);
    return row;
}

} // namespace

QStringList storageLines(const StorageDiagnostics &figures, const QDateTime &now)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    QStringList lines{
        l10n.permanentStorageDirectory(),
        figures.storagePath,
        l10n.storageUsage(),
        l10n.chatData(ChatFormat::formatBytes(figures.storage.chatSize)),
        l10n.memoryData(ChatFormat::formatBytes(figures.storage.memorySize)),
        l10n.userData(ChatFormat::formatBytes(figures.storage.userDataSize)),
        l10n.fileCache(ChatFormat::formatBytes(figures.storage.fileCacheSize)),
        l10n.totalSize(ChatFormat::formatBytes(figures.storage.totalSize)),
        l10n.fileCacheStats(),
        l10n.totalFiles(int(figures.fileCache.totalFiles)),
        l10n.validFiles(int(figures.fileCache.validFiles)),
        l10n.invalidFiles(int(figures.fileCache.invalidFiles)),
        l10n.deduplicationDiagnostics(),
        l10n.processedMessageIds(figures.processedMessageIds),
        l10n.timestampRecords(figures.timestampRecords),
        l10n.interfaceMessages(figures.interfaceMessages),
        l10n.websocketConnectionStatus(figures.websocketConnected ? l10n.websocketConnected()
                                                                  : l10n.websocketDisconnected()),
    };
    // Added last because it is optional: its absence moves no other line. The age is in whole
    // minutes with the rest dropped, so 150 seconds give 2 and 59 give 0. The caller passes the
    // present time in, so the result depends on the arguments and the current language alone.
    if (figures.lastMessageAt)
        lines.append(l10n.lastMessageReceived(int(figures.lastMessageAt->secsTo(now) / 60)));
    return lines;
}

ModalDialog *showStorageInfo(QWidget *context, const StorageDiagnostics &figures, StorageActions actions)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    auto *dialog = new ModalDialog(context);
    dialog->setObjectName(QStringLiteral("storageInfoDialog"));
    dialog->setTitle(l10n.debugInfoTitle());
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    const QStringList lines = storageLines(figures, Clock::currentDateTime());
    for (int i = 0; i < lines.size(); ++i) {
        // Section heads after a gap; the path in a monospace font; the total in bold.
        const bool head = i == 2 || i == 8 || i == 12;
        QLabel *label = line(lines.at(i), head ? 14 : 13, head || i == 0 || i == 7 ? 600 : 400, head ? 12 : 0);
        if (i == 1) {
            QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            mono.setPixelSize(12);
            label->setFont(mono);
        }
        layout->addWidget(label);
    }
    dialog->setContent(content);
    // The actions arrived by value and each is used for one button, so they can be moved out.
    QPushButton *reset = dialog->addButton(QStringLiteral("重置下载状态"), QStringLiteral("text"),
                                           closingThen(dialog, std::move(actions.resetDownloads)));
    reset->setIcon(Icons::icon(QStringLiteral("refresh"), AppColors::color(AppColors::orange)));
    reset->setIconSize(QSize(16, 16));
    AppTheme::setTextColour(reset, AppColors::orange);
    dialog->addButton(l10n.clearDeduplicationRecords(), QStringLiteral("text"),
                      closingThen(dialog, std::move(actions.clearDeduplicationRecords)));
    // With an empty action the button does nothing but close.
    dialog->addButton(l10n.close(), QStringLiteral("text"), closingThen(dialog, {}));
    dialog->open();
    return dialog;
}

ModalDialog *showDownloadErrorDetails(QWidget *context, const DownloadErrorDetails &details, DetailsActions actions)
{
    const AppLocalizations &l10n = AppLocalizations::current();
    auto *dialog = new ModalDialog(context);
    dialog->setObjectName(QStringLiteral("downloadErrorDetailsDialog"));
    dialog->setTitle(l10n.downloadErrorDetails(), QStringLiteral("error"), AppColors::color(AppColors::red));
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildDetailRow(QStringLiteral("文件名"), details.fileName));
    // The 3 is fixed text and only the count comes from the details: a count of 2 shows as "2/3".
    layout->addWidget(buildDetailRow(QStringLiteral("重试次数"), QStringLiteral("%1/3").arg(details.retryCount)));
    // Without a time for the last retry, the row is left out instead of being shown blank.
    if (details.lastRetryAt)
        layout->addWidget(buildDetailRow(QStringLiteral("最后重试"), ChatFormat::formatTime(*details.lastRetryAt)));
    layout->addWidget(buildDetailRow(QStringLiteral("错误原因"), details.failureReason));
    layout->addSpacing(12);
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("availableActions"));
    AppTheme::setStyle(
        box, {.background = AppColors::color(AppColors::lightGrey), .radius = 4, .padding = QMargins(8, 8, 8, 8)});
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(8, 8, 8, 8);
    boxLayout->setSpacing(2);
    boxLayout->addWidget(line(QStringLiteral("可用操作:"), 12, 700));
    // These are plain lines of text, not controls. The buttons below carry out the retry and the
    // reset; checking the network is left to the user.
    for (const QString &entry :
         {QStringLiteral("• 手动重试下载"), QStringLiteral("• 重置所有下载状态"), QStringLiteral("• 检查网络连接")})
        boxLayout->addWidget(line(entry, 11));
    layout->addWidget(box);
    dialog->setContent(content);
    dialog->addButton(QStringLiteral("关闭"), QStringLiteral("textGrey"), closingThen(dialog, {}));
    QPushButton *reset = dialog->addButton(QStringLiteral("重置所有下载"), QStringLiteral("text"),
                                           closingThen(dialog, std::move(actions.resetDownloads)));
    AppTheme::setTextColour(reset, AppColors::orange);
    dialog->addButton(QStringLiteral("重试下载"), QStringLiteral("raised"),
                      closingThen(dialog, std::move(actions.retryDownload)));
    dialog->open();
    return dialog;
}

ModalDialog *showMaintenanceSheet(QWidget *context, MaintenanceActions actions)
{
    auto *sheet = new ModalDialog(context, ModalDialog::Placement::bottom);
    sheet->setObjectName(QStringLiteral("maintenanceSheet"));
    // The sheet adds no close button, so this gives a way out without choosing an entry.
    sheet->setBarrierDismissible(true);
    auto *list = new QWidget;
    auto *layout = new QVBoxLayout(list);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    struct Entry
    {
        QString icon;
        QRgb colour;
        QString title;
        QString subtitle;
        std::function<void()> action;
    };
    const QList<Entry> entries{
        {QStringLiteral("refresh"), AppColors::orange, QStringLiteral("重置所有下载状态"),
         QStringLiteral("清理所有卡住的下载状态"), std::move(actions.resetDownloads)},
        {QStringLiteral("info"), AppColors::blue, QStringLiteral("调试信息"), QStringLiteral("查看存储和下载状态详情"),
         std::move(actions.showDiagnostics)},
        {QStringLiteral("sync"), AppColors::green, QStringLiteral("清理重复记录"), QStringLiteral("重启消息同步机制"),
         std::move(actions.clearDuplicates)},
    };
    for (const Entry &entry : entries) {
        auto *button = new QPushButton(entry.title + QLatin1Char('\n') + entry.subtitle, list);
        // The button's text joins title and subtitle with a line break; set separately here, a
        // screen reader gets the title as the name and the subtitle as the description.
        button->setAccessibleName(entry.title);
        button->setAccessibleDescription(entry.subtitle);
        button->setProperty("variant", QStringLiteral("plain"));
        button->setIcon(Icons::icon(entry.icon, AppColors::color(entry.colour)));
        button->setIconSize(QSize(24, 24));
        button->setCursor(Qt::PointingHandCursor);
        AppTheme::setStyle(button, {.padding = QMargins(8, 10, 8, 10), .fontSize = 14});
        // The action is copied out of the const list, which ends with this function while the
        // button keeps its handler. With the sheet as context, Qt drops the connection when the
        // sheet is destroyed.
        QObject::connect(button, &QPushButton::clicked, sheet, closingThen(sheet, entry.action));
        layout->addWidget(button);
    }
    sheet->setContent(list);
    sheet->open();
    return sheet;
}

} // namespace DownloadDiagnosticsDialogs
