#include "widgets/FilePreviewDelegate.h"

#include "config/AppSettings.h"
#include "l10n/AppLocalizations.h"
#include "models/ChatScreenState.h"
#include "models/MessageListModel.h"
#include "services/MessageKeys.h"
#include "theme/AppColors.h"
#include "theme/Icons.h"
#include "utils/ChatFormat.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "widgets/PreviewImages.h"
#include "widgets/RoundedBox.h"
#include "widgets/TextShaping.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFontMetrics>
#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>
#include <QUrl>

#include <cmath>

namespace {

constexpr QRgb videoBackground = 0xFF1F2937;
constexpr QRgb downloadBlue = 0xFF3B82F6;
constexpr QRgb trackGrey = 0xFFE2E8F0;
constexpr QRgb placeholderFill = 0xFFF8FAFC;
constexpr QRgb imagePlaceholderFill = 0xFFE5E7EB;
constexpr QRgb notFoundFill = 0xFFFFF7ED;

QString textValue(const ChatMessageRecord &record, QAnyStringView key)
{
    const QJsonValue value = record.value(key);
    return value.isString() ? value.toString() : QString();
}

double numberValue(const ChatMessageRecord &record, QAnyStringView key, double fallback)
{
    const QJsonValue value = record.value(key);
    return value.isDouble() ? value.toDouble() : fallback;
}

bool hasNumber(const ChatMessageRecord &record, QAnyStringView key)
{
    return record.value(key).isDouble();
}

QFont sized(const QFont &base, int pixelSize, bool bold = false)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

void drawElided(QPainter *painter, const QRect &rect, const QString &text, int flags = Qt::AlignLeft | Qt::AlignVCenter)
{
    TextShaping::drawOneLine(painter, QRectF(rect), text, Qt::ElideRight, Qt::Alignment(flags));
}

// Draws the picture over the whole box, in its rounded corners, scaled to cover it:
// centred, cut at the sides or at top and bottom, never stretched.
void drawCovering(QPainter *painter, const QRect &box, const QImage &picture)
{
    const QSizeF source = picture.size();
    const double scale = std::max(box.width() / source.width(), box.height() / source.height());
    const QSizeF used(box.width() / scale, box.height() / scale);
    const QRectF from((source.width() - used.width()) / 2, (source.height() - used.height()) / 2, used.width(),
                      used.height());
    RoundedBox::inBands(painter, box, [&] { painter->drawImage(QRectF(box), picture, from); });
}

} // namespace

FilePreviewDelegate::FilePreviewDelegate(QAbstractItemView *view, ChatScreenState *state, PreviewImages *images)
    : MessageBubbleDelegate(view), m_state(state), m_images(images), m_listView(view)
{
}

QList<QRect> FilePreviewDelegate::animatedRects()
{
    QList<QRect> rects;
    const auto *model = m_listView ? qobject_cast<const MessageListModel *>(m_listView->model()) : nullptr;
    if (!model) {
        m_animated.clear();
        return rects;
    }
    const QRect visible = m_listView->viewport()->rect();
    for (auto it = m_animated.begin(); it != m_animated.end();) {
        const int row = model->rowOf(it.key());
        const QRect rowRect = row >= 0 ? m_listView->visualRect(model->index(row)) : QRect();
        const QRect moving = it->translated(rowRect.topLeft());
        if (row < 0 || !moving.intersects(visible)) {
            it = m_animated.erase(it);
            continue;
        }
        rects.append(moving);
        ++it;
    }
    return rects;
}

QList<QRect> FilePreviewDelegate::rowsShowing(const QString &path) const
{
    QList<QRect> rects;
    const auto *model = m_listView ? qobject_cast<const MessageListModel *>(m_listView->model()) : nullptr;
    if (!model)
        return rects;
    const QRect visible = m_listView->viewport()->rect();
    const QModelIndex first = m_listView->indexAt(QPoint(visible.width() / 2, 0));
    for (int row = first.isValid() ? first.row() : 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row);
        const QRect rect = m_listView->visualRect(index);
        if (rect.top() > visible.bottom())
            break;
        const auto shown = m_choices.constFind(index.data(MessageListModel::IdRole).toString());
        if (shown != m_choices.cend() && shown->path == path)
            rects.append(rect);
    }
    return rects;
}

void FilePreviewDelegate::markAnimated(QPainter *painter, const QRectF &rect) const
{
    if (m_paintingId.isEmpty())
        return;
    const QRect onDevice = painter->transform().mapRect(rect).toAlignedRect().adjusted(-2, -2, 2, 2);
    QRect &entry = m_animated[m_paintingId];
    entry =
        entry.isNull() ? onDevice.translated(-m_paintingOrigin) : entry.united(onDevice.translated(-m_paintingOrigin));
    Q_EMIT animationShown();
}

QSizeF FilePreviewDelegate::imageTileBox(const QSizeF &pictureSize)
{
    if (pictureSize.width() <= 0 || pictureSize.height() <= 0)
        return QSizeF(imagePlaceholderWidth, imageTileHeight);
    double height = imageTileHeight;
    double width = imageTileHeight * pictureSize.width() / pictureSize.height();
    if (width > imageTileMaxWidth) {
        width = imageTileMaxWidth;
        height = imageTileMaxWidth * pictureSize.height() / pictureSize.width();
    }
    return QSizeF(width, height);
}

QSize FilePreviewDelegate::imageTileSize(const QSize &pictureSize, int bound)
{
    const QSizeF box = imageTileBox(QSizeF(pictureSize));
    return QSize(std::min(bound, int(std::lround(box.width()))), std::max(1, int(std::lround(box.height()))));
}

QString FilePreviewDelegate::fileNameOf(const QString &fileName, const QString &path, const QString &fileUrl)
{
    // The local copy may carry a cache name of its own ("notes_1718….pdf"); the record
    // keeps the name the file was sent under.
    if (!fileName.trimmed().isEmpty())
        return fileName;
    if (!path.isEmpty()) {
        const QString name = path.section(QLatin1Char('/'), -1);
        if (!name.isEmpty())
            return name;
    }
    if (!fileUrl.isEmpty()) {
        const QString withoutQuery = fileUrl.section(QLatin1Char('?'), 0, 0);
        const QString name = withoutQuery.section(QLatin1Char('/'), -1);
        if (!name.isEmpty())
            return name;
    }
    return AppLocalizations::current().file();
}

std::optional<FilePreviewChoice> FilePreviewDelegate::shownChoice(const QString &id) const
{
    const auto found = m_choices.constFind(id);
    if (found == m_choices.cend())
        return std::nullopt;
    return *found;
}

FilePreviewChoice FilePreviewDelegate::estimateChoice(const ChatMessageRecord &record) const
{
    // Before a row is painted its height comes from the record alone (no file system):
    // a file with a local path is taken as present, anything else as a placeholder.
    FilePreviewChoice choice;
    const QString local = textValue(record, MessageKeys::localFilePath);
    const QString path = textValue(record, MessageKeys::filePath);
    if (!local.isEmpty() || !path.isEmpty()) {
        choice.kind = FilePreviewKind::present;
        choice.path = !local.isEmpty() ? local : path;
    } else if (record.value(MessageKeys::downloadFailed) == QJsonValue(true)) {
        choice.kind = FilePreviewKind::failed;
    } else {
        choice.kind = FilePreviewKind::loading;
    }
    return choice;
}

QSize FilePreviewDelegate::previewSize(const FilePreviewChoice &choice, const ChatMessageRecord &record,
                                       int maxWidth) const
{
    const int bound = std::min(previewMaxWidth, maxWidth);
    switch (choice.kind) {
    case FilePreviewKind::present: {
        const QString type = textValue(record, MessageKeys::fileType);
        if (type == QLatin1String("image")) {
            const std::optional<QSize> picture = m_images ? m_images->imageSize(choice.path) : std::nullopt;
            return imageTileSize(picture.value_or(QSize()), bound);
        }
        if (type == QLatin1String("video"))
            return QSize(bound, videoTileHeight);
        return QSize(bound, documentLineHeight);
    }
    case FilePreviewKind::failed:
        return QSize(maxWidth, failedHeight);
    default:
        return QSize(maxWidth, placeholderHeight);
    }
}

FilePreviewDelegate::Parts FilePreviewDelegate::partsFor(const QModelIndex &index, int maxWidth, bool exact) const
{
    Parts parts;
    const ChatMessageRecord record = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>();
    const QString id = index.data(MessageListModel::IdRole).toString();
    if (exact && m_state) {
        parts.choice = m_state->filePreviewFor(record);
        m_choices.insert(id, parts.choice);
    } else if (const auto found = m_choices.constFind(id); found != m_choices.cend()) {
        parts.choice = *found;
    } else {
        parts.choice = estimateChoice(record);
    }
    parts.preview = previewSize(parts.choice, record, maxWidth);
    const QString status =
        record.value(MessageKeys::status).isString() ? textValue(record, MessageKeys::status) : QStringLiteral("sent");
    parts.uploadPanel =
        status == QLatin1String("uploading") && numberValue(record, MessageKeys::uploadProgress, 1.0) < 1.0;
    parts.downloadPanel = hasNumber(record, MessageKeys::downloadProgress)
                          && numberValue(record, MessageKeys::downloadProgress, 1.0) < 1.0;
    int height = parts.preview.height();
    int width = parts.preview.width();
    const int panels = (parts.uploadPanel ? 1 : 0) + (parts.downloadPanel ? 1 : 0);
    if (panels > 0) {
        height += panels * (panelGap + panelHeight);
        width = maxWidth;
    }
    parts.total = QSize(width, height);
    return parts;
}

QSize FilePreviewDelegate::fileContentSize(const QModelIndex &index, int maxWidth) const
{
    if (!m_state)
        return MessageBubbleDelegate::fileContentSize(index, maxWidth);
    return partsFor(index, std::min(maxFileWidth, maxWidth), false).total;
}

void FilePreviewDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    m_paintingId.clear();
    if (m_state && index.data(MessageListModel::HasFileRole).toBool()) {
        // The choice is made afresh for every paint (the file may have come or gone); when
        // its box differs from what the row was laid out with, the row is measured again.
        const QString id = index.data(MessageListModel::IdRole).toString();
        // What moves in this row is found again while it paints.
        m_animated.remove(id);
        m_paintingId = id;
        m_paintingOrigin = painter->transform().map(option.rect.topLeft());
        const int width = std::min(maxFileWidth, maxBubbleWidth() - 2 * filePadding);
        const QSize now = partsFor(index, width, true).total;
        const auto measured = m_measuredSizes.constFind(id);
        if (measured == m_measuredSizes.cend() || *measured != now) {
            m_measuredSizes.insert(id, now);
            if (measureExactly(index, true))
                Q_EMIT rowHeightCorrected(index.row());
        }
    }
    MessageBubbleDelegate::paint(painter, option, index);
    m_paintingId.clear();
}

QString FilePreviewDelegate::fileStateText(const QModelIndex &index) const
{
    if (!m_state)
        return MessageBubbleDelegate::fileStateText(index);
    // The first line the file part shows: a transfer's panel, else the placeholder's
    // headline; a file shown as itself says nothing more than its name.
    const AppLocalizations &l10n = AppLocalizations::current();
    const Parts parts = partsFor(index, maxBubbleWidth(), false);
    const ChatMessageRecord record = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>();
    if (parts.uploadPanel || parts.downloadPanel) {
        const bool upload = parts.uploadPanel;
        const double p = std::clamp(
            numberValue(record, upload ? MessageKeys::uploadProgress : MessageKeys::downloadProgress, 0.0), 0.0, 1.0);
        return (upload ? l10n.upload() : l10n.download()) + QStringLiteral("中 ") + QString::number(int(p * 100))
               + QLatin1Char('%');
    }
    switch (parts.choice.kind) {
    case FilePreviewKind::loading:
        return QStringLiteral("加载中...");
    case FilePreviewKind::prepareDownload:
        return QStringLiteral("正在准备下载...");
    case FilePreviewKind::queued:
        return l10n.queuing() + QStringLiteral(" (") + QString::number(parts.choice.queuePosition) + QLatin1Char(')');
    case FilePreviewKind::downloading:
        return l10n.downloading();
    case FilePreviewKind::failed:
        return l10n.downloadFailed();
    case FilePreviewKind::notFound:
        return QStringLiteral("点击重试下载");
    case FilePreviewKind::present:
        break;
    }
    return {};
}

void FilePreviewDelegate::paintFileContent(QPainter *painter, const QRect &rect, const QModelIndex &index) const
{
    if (!m_state) {
        MessageBubbleDelegate::paintFileContent(painter, rect, index);
        return;
    }
    const ChatMessageRecord record = index.data(MessageListModel::RecordRole).value<ChatMessageRecord>();
    const Parts parts = partsFor(index, rect.width(), false);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QRect preview(rect.topLeft(), parts.preview);
    if (parts.choice.kind == FilePreviewKind::present && paintTile(painter, preview, parts.choice, record)) {
        // Drawn as made, rounded corners included.
    } else {
        painter->save();
        QPainterPath clip;
        clip.addRoundedRect(QRectF(preview), previewRadius, previewRadius);
        painter->setClipPath(clip);
        if (parts.choice.kind == FilePreviewKind::present)
            paintPresent(painter, preview, parts.choice, record);
        else
            paintPlaceholder(painter, preview, parts.choice, record);
        painter->restore();
    }
    int y = preview.bottom() + 1;
    if (parts.uploadPanel) {
        paintPanel(painter, QRect(rect.left(), y + panelGap, rect.width(), panelHeight), true, record);
        y += panelGap + panelHeight;
    }
    if (parts.downloadPanel)
        paintPanel(painter, QRect(rect.left(), y + panelGap, rect.width(), panelHeight), false, record);
    painter->restore();
}

QPixmap FilePreviewDelegate::iconPixmap(const QString &name, QRgb colour, int size, qreal ratio) const
{
    const QString key =
        name + u'|' + QString::number(colour, 16) + u'|' + QString::number(size) + u'|' + QString::number(ratio);
    auto it = m_iconCache.constFind(key);
    if (it != m_iconCache.cend())
        return *it;
    const QPixmap pixmap = Icons::pixmap(name, AppColors::color(colour), size, ratio);
    m_iconCache.insert(key, pixmap);
    return pixmap;
}

bool FilePreviewDelegate::paintTile(QPainter *painter, const QRect &rect, const FilePreviewChoice &choice,
                                    const ChatMessageRecord &record) const
{
    // A picture's tile is made once per size off the event loop; until it is there the
    // decoded picture is scaled here, as it comes.
    if (!m_images || textValue(record, MessageKeys::fileType) != QLatin1String("image"))
        return false;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const int bound = std::min(previewMaxWidth, std::min(maxFileWidth, maxBubbleWidth() - 2 * filePadding));
    const QPixmap tile = m_images->tile(choice.path, bound, ratio, previewRadius);
    if (tile.isNull() || tile.deviceIndependentSize().toSize() != rect.size())
        return false;
    // Put down pixel for pixel it needs no filtering; filtered, the engine blends it
    // through its worker threads and waits for them.
    const bool exact = painter->deviceTransform().mapRect(QRectF(rect)).size() == QSizeF(tile.size());
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform, !exact);
    painter->drawPixmap(rect.topLeft(), tile);
    painter->restore();
    return true;
}

void FilePreviewDelegate::paintRing(QPainter *painter, const QPointF &centre, double radius, const QColor &colour) const
{
    markAnimated(painter, QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius));
    painter->save();
    QPen pen(colour, 2.5);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    const int angle = int((QDateTime::currentMSecsSinceEpoch() / 4) % 360);
    painter->drawArc(QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius), -angle * 16, 270 * 16);
    painter->restore();
}

void FilePreviewDelegate::paintPresent(QPainter *painter, const QRect &rect, const FilePreviewChoice &choice,
                                       const ChatMessageRecord &record) const
{
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QString type = textValue(record, MessageKeys::fileType);
    if (type == QLatin1String("image")) {
        const QImage picture = m_images ? m_images->image(choice.path) : QImage();
        if (picture.isNull()) {
            painter->fillRect(rect, AppColors::color(imagePlaceholderFill));
            if (!m_images || !m_images->imageFailed(choice.path))
                paintRing(painter, QRectF(rect).center(), 10, AppColors::color(AppColors::textFaint));
            return;
        }
        drawCovering(painter, rect, picture);
        return;
    }
    if (type == QLatin1String("video")) {
        painter->fillRect(rect, AppColors::color(videoBackground));
        const PreviewImages::VideoState state =
            m_images ? m_images->videoState(choice.path) : PreviewImages::VideoState::failed;
        if (state == PreviewImages::VideoState::loading) {
            paintRing(painter, QRectF(rect).center(), 9, Qt::white);
            return;
        }
        const QImage picture =
            state == PreviewImages::VideoState::ready ? m_images->videoThumbnail(choice.path) : QImage();
        if (picture.isNull()) {
            painter->drawPixmap(QRect(rect.center() - QPoint(16, 16), QSize(32, 32)),
                                iconPixmap(QStringLiteral("videocam_off"), 0xB3FFFFFF, 32, ratio));
            return;
        }
        // Across the tile's width, centred in its height.
        drawCovering(painter, rect, picture);
        RoundedBox::fillRect(painter, rect, QColor(0, 0, 0, 77));
        painter->drawPixmap(QRect(rect.center() - QPoint(24, 24), QSize(48, 48)),
                            iconPixmap(QStringLiteral("play_circle"), 0xFFFFFFFF, 48, ratio));
        return;
    }
    // A document line.
    RoundedBox::outline(painter, rect, 6, AppColors::color(AppColors::lightGrey), AppColors::color(AppColors::border));
    const QString icon = type == QLatin1String("document") ? QStringLiteral("description")
                         : type == QLatin1String("audio")  ? QStringLiteral("music_note")
                                                           : QStringLiteral("attach_file");
    painter->drawPixmap(QRect(rect.left() + 10, rect.center().y() - 11, 22, 22),
                        iconPixmap(icon, AppColors::brand, 22, ratio));
    painter->setPen(AppColors::color(AppColors::textPrimary));
    painter->setFont(sized(textFont(), 13));
    drawElided(
        painter, QRect(rect.left() + 40, rect.top(), rect.width() - 48, rect.height()),
        fileNameOf(textValue(record, MessageKeys::fileName), choice.path, textValue(record, MessageKeys::fileUrl)));
}

bool FilePreviewDelegate::forceRetryOffered(const FilePreviewChoice &choice) const
{
    if (!m_state || choice.kind != FilePreviewKind::downloading)
        return false;
    const auto started = m_state->downloads().downloadStartTimes().constFind(choice.address);
    if (started == m_state->downloads().downloadStartTimes().cend())
        return false;
    return started->secsTo(Clock::currentDateTime()) / 60 >= 1;
}

QRect FilePreviewDelegate::refreshButtonRect(const QRect &preview) const
{
    return QRect(preview.right() - 28, preview.top() + 6, 22, 22);
}

QRect FilePreviewDelegate::retryButtonRect(const QRect &preview) const
{
    const int width = (preview.width() - 36) / 2;
    return QRect(preview.left() + 12, preview.bottom() - 36, width, 28);
}

QRect FilePreviewDelegate::detailsButtonRect(const QRect &preview) const
{
    const int width = (preview.width() - 36) / 2;
    return QRect(preview.left() + 24 + width, preview.bottom() - 36, width, 28);
}

QRect FilePreviewDelegate::panelCloseRect(const QRect &panel) const
{
    return QRect(panel.right() - 30, panel.top() + 8, 22, 22);
}

void FilePreviewDelegate::paintPlaceholder(QPainter *painter, const QRect &rect, const FilePreviewChoice &choice,
                                           const ChatMessageRecord &record) const
{
    const AppLocalizations &l10n = AppLocalizations::current();
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QFont main = sized(textFont(), 13, true);
    const QFont small = sized(textFont(), 11);
    const QColor secondary = AppColors::color(AppColors::textSecondary);
    auto iconAndLines = [&](const QString &icon, QRgb colour, const QString &first, const QString &second, bool ring) {
        const int left = rect.left() + 16;
        if (ring)
            paintRing(painter, QPointF(left + 12, rect.center().y()), 10, AppColors::color(colour));
        else
            painter->drawPixmap(QRect(left, rect.center().y() - 12, 24, 24), iconPixmap(icon, colour, 24, ratio));
        const QRect text(left + 36, rect.top(), rect.right() - left - 44, rect.height());
        painter->setFont(main);
        painter->setPen(AppColors::color(AppColors::textPrimary));
        if (second.isEmpty()) {
            drawElided(painter, text, first);
            return;
        }
        drawElided(painter, QRect(text.left(), rect.center().y() - 19, text.width(), 20), first);
        painter->setFont(small);
        painter->setPen(secondary);
        drawElided(painter, QRect(text.left(), rect.center().y() + 1, text.width(), 18), second);
    };

    switch (choice.kind) {
    case FilePreviewKind::loading:
        painter->fillRect(rect, AppColors::color(placeholderFill));
        iconAndLines({}, AppColors::textFaint, QStringLiteral("加载中..."), QStringLiteral("点击可选择重试"), true);
        break;
    case FilePreviewKind::prepareDownload:
        painter->fillRect(rect, AppColors::color(placeholderFill));
        iconAndLines(QStringLiteral("cloud_download"), downloadBlue, QStringLiteral("正在准备下载..."),
                     QStringLiteral("点击手动重试"), false);
        break;
    case FilePreviewKind::queued:
        painter->fillRect(rect, AppColors::color(placeholderFill));
        iconAndLines(QStringLiteral("schedule"), AppColors::orange,
                     l10n.queuing() + QStringLiteral(" (") + QString::number(choice.queuePosition) + QLatin1Char(')'),
                     {}, false);
        break;
    case FilePreviewKind::downloading: {
        painter->fillRect(rect, AppColors::color(placeholderFill));
        QString elapsed;
        if (m_state) {
            const auto started = m_state->downloads().downloadStartTimes().constFind(choice.address);
            if (started != m_state->downloads().downloadStartTimes().cend()) {
                // The elapsed minutes and, after a minute, the refresh button.
                markAnimated(painter, QRectF(rect));
                elapsed = l10n.timeElapsed() + QStringLiteral(": ")
                          + QString::number(started->secsTo(Clock::currentDateTime()) / 60) + l10n.minutes();
            }
        }
        iconAndLines({}, downloadBlue, l10n.downloading(), elapsed, true);
        if (forceRetryOffered(choice)) {
            const QRect button = refreshButtonRect(rect);
            painter->setPen(Qt::NoPen);
            painter->setBrush(AppColors::color(AppColors::orange));
            painter->drawEllipse(button);
            painter->drawPixmap(button.adjusted(4, 4, -4, -4),
                                iconPixmap(QStringLiteral("refresh"), 0xFFFFFFFF, 14, ratio));
        }
        break;
    }
    case FilePreviewKind::failed: {
        painter->fillRect(rect, AppColors::color(AppColors::lightRed));
        const int left = rect.left() + 12;
        painter->drawPixmap(QRect(left, rect.top() + 10, 20, 20),
                            iconPixmap(QStringLiteral("error"), AppColors::red, 20, ratio));
        painter->setFont(main);
        painter->setPen(AppColors::color(AppColors::darkRed));
        drawElided(painter, QRect(left + 28, rect.top() + 10, rect.width() - 52, 20), l10n.downloadFailed());
        painter->setFont(small);
        painter->setPen(secondary);
        const QString name = textValue(record, MessageKeys::fileName);
        drawElided(painter, QRect(left, rect.top() + 34, rect.width() - 24, 16),
                   name.isEmpty() ? QStringLiteral("unknown_file") : name);
        const int retries = m_state ? m_state->downloads().downloadRetryCounts().value(choice.address, 0) : 0;
        if (retries >= 1) {
            drawElided(painter, QRect(left, rect.top() + 52, rect.width() - 24, 16),
                       l10n.retried() + QLatin1Char(' ') + QString::number(retries) + QStringLiteral("/3")
                           + QLatin1Char(' ') + l10n.times());
        }
        auto button = [&](const QRect &box, const QString &label, QRgb fill, QRgb text) {
            RoundedBox::fill(painter, box, 6, AppColors::color(fill));
            painter->setPen(AppColors::color(text));
            painter->setFont(sized(textFont(), 12, true));
            painter->drawText(box, Qt::AlignCenter, label);
        };
        button(retryButtonRect(rect), l10n.retry(), AppColors::red, 0xFFFFFFFF);
        button(detailsButtonRect(rect), l10n.details(), AppColors::surface, AppColors::darkRed);
        break;
    }
    case FilePreviewKind::notFound: {
        RoundedBox::outline(painter, rect, previewRadius, AppColors::color(notFoundFill),
                            AppColors::withOpacity(AppColors::orange, 0.6));
        iconAndLines(QStringLiteral("refresh"), AppColors::orange, QStringLiteral("点击重试下载"),
                     QStringLiteral("文件可能暂时不可用"), false);
        break;
    }
    case FilePreviewKind::present:
        break;
    }
}

void FilePreviewDelegate::paintPanel(QPainter *painter, const QRect &rect, bool upload,
                                     const ChatMessageRecord &record) const
{
    const AppLocalizations &l10n = AppLocalizations::current();
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QRgb colour = upload ? AppColors::brand : downloadBlue;
    const double p = std::clamp(
        numberValue(record, upload ? MessageKeys::uploadProgress : MessageKeys::downloadProgress, 0.0), 0.0, 1.0);
    const QString name = textValue(record, MessageKeys::fileName);
    const bool sizeKnown = hasNumber(record, MessageKeys::fileSize);
    const qint64 fileSize = sizeKnown ? qint64(record.value(MessageKeys::fileSize).toDouble()) : 0;
    const double speed = numberValue(record, MessageKeys::transferSpeed, 0.0);
    const bool etaKnown = hasNumber(record, MessageKeys::eta);

    RoundedBox::fill(painter, rect, 10, AppColors::withOpacity(colour, 0.06));

    const int left = rect.left() + 10;
    painter->drawPixmap(
        QRect(left, rect.top() + 9, 20, 20),
        iconPixmap(upload ? QStringLiteral("cloud_upload") : QStringLiteral("cloud_download"), colour, 20, ratio));
    const QRect close = panelCloseRect(rect);
    const QString percent = QString::number(int(p * 100)) + QLatin1Char('%');
    painter->setFont(sized(textFont(), 12, true));
    const int percentWidth = QFontMetrics(painter->font()).horizontalAdvance(percent) + 4;
    painter->setPen(AppColors::color(colour));
    painter->drawText(QRect(close.left() - 6 - percentWidth, rect.top() + 6, percentWidth, 28),
                      Qt::AlignRight | Qt::AlignVCenter, percent);
    painter->setPen(AppColors::color(AppColors::textPrimary));
    painter->setFont(sized(textFont(), 12, true));
    const int textWidth = close.left() - 12 - percentWidth - (left + 26);
    drawElided(painter, QRect(left + 26, rect.top() + 5, textWidth, 16),
               name.isEmpty() ? QStringLiteral("unknown_file") : name);
    painter->setFont(sized(textFont(), 10));
    painter->setPen(AppColors::color(AppColors::textSecondary));
    drawElided(painter, QRect(left + 26, rect.top() + 21, textWidth, 14),
               (upload ? l10n.upload() : l10n.download()) + QStringLiteral("中"));
    painter->setPen(Qt::NoPen);
    painter->setBrush(AppColors::color(AppColors::red));
    painter->drawEllipse(close);
    painter->drawPixmap(close.adjusted(5, 5, -5, -5), iconPixmap(QStringLiteral("close"), 0xFFFFFFFF, 12, ratio));

    const QRectF track(left, rect.top() + 40, rect.width() - 20, 8);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, 4, 4);
    painter->fillPath(trackPath, AppColors::color(trackGrey));
    if (p > 0) {
        QPainterPath filled;
        filled.addRoundedRect(QRectF(track.left(), track.top(), track.width() * p, track.height()), 4, 4);
        painter->fillPath(filled, AppColors::color(colour));
    }

    painter->setFont(sized(textFont(), 10));
    painter->setPen(AppColors::color(AppColors::textSecondary));
    const QRect line(left, rect.top() + 52, rect.width() - 20, 14);
    if (sizeKnown) {
        painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                          ChatFormat::formatBytes(qint64(double(fileSize) * p)) + QStringLiteral(" / ")
                              + ChatFormat::formatBytes(fileSize));
    }
    if (speed > 0) {
        QString right = ChatFormat::formatTransferSpeed(speed);
        if (etaKnown)
            right += QStringLiteral(" • ") + ChatFormat::formatEta(int(record.value(MessageKeys::eta).toDouble()));
        const int width = QFontMetrics(painter->font()).horizontalAdvance(right);
        painter->drawText(line, Qt::AlignRight | Qt::AlignVCenter, right);
        painter->drawPixmap(QRect(line.right() - width - 16, line.top(), 13, 13),
                            iconPixmap(QStringLiteral("speed"), AppColors::textSecondary, 13, ratio));
    }
}

QString FilePreviewDelegate::fileActionAt(const QRect &fileRect, const QModelIndex &index, const QPoint &position) const
{
    if (!m_state)
        return MessageBubbleDelegate::fileActionAt(fileRect, index, position);
    const Parts parts = partsFor(index, fileRect.width(), false);
    const QRect preview(fileRect.topLeft(), parts.preview);
    int y = preview.bottom() + 1;
    for (const bool upload : {true, false}) {
        if (upload ? !parts.uploadPanel : !parts.downloadPanel)
            continue;
        const QRect panel(fileRect.left(), y + panelGap, fileRect.width(), panelHeight);
        if (panelCloseRect(panel).adjusted(-4, -4, 4, 4).contains(position))
            return upload ? QStringLiteral("cancelUpload") : QStringLiteral("cancelDownload");
        y += panelGap + panelHeight;
    }
    if (!preview.contains(position))
        return {};
    switch (parts.choice.kind) {
    case FilePreviewKind::present:
        return QStringLiteral("open");
    case FilePreviewKind::loading:
        return QStringLiteral("loadingDialog");
    case FilePreviewKind::prepareDownload:
        return QStringLiteral("triggerDownload");
    case FilePreviewKind::queued:
        return {};
    case FilePreviewKind::downloading:
        return forceRetryOffered(parts.choice) && refreshButtonRect(preview).adjusted(-4, -4, 4, 4).contains(position)
                   ? QStringLiteral("forceRetry")
                   : QString();
    case FilePreviewKind::failed:
        if (retryButtonRect(preview).contains(position))
            return QStringLiteral("retry");
        if (detailsButtonRect(preview).contains(position))
            return QStringLiteral("details");
        return {};
    case FilePreviewKind::notFound:
        return QStringLiteral("notFoundRetry");
    }
    return {};
}
