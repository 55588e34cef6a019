#pragma once

#include "models/FilePreviewOrder.h"
#include "widgets/MessageBubbleDelegate.h"

#include <QHash>
#include <QPointer>

class ChatScreenState;
class QAbstractItemView;
class PreviewImages;

// The bubbles with their file previews: a present file as an image tile, a video tile
// or a document line; a missing one as one of the placeholders (loading, preparing the
// download, queued, downloading, failed, not found); beneath it the upload or download
// panel while a transfer runs. The choice comes from the screen's state; pictures come
// from PreviewImages, made off the event loop, so painting never decodes.
class FilePreviewDelegate : public MessageBubbleDelegate
{
    Q_OBJECT
public:
    static constexpr int previewMaxWidth = 200;
    static constexpr int imageTileHeight = 150;
    static constexpr int imageTileMaxWidth = 500;
    static constexpr int imagePlaceholderWidth = 100;
    static constexpr int videoTileHeight = 150;
    static constexpr int documentLineHeight = 48;
    static constexpr int placeholderHeight = 80;
    static constexpr int failedHeight = 120;
    static constexpr int panelGap = 12;
    static constexpr int panelHeight = 72;
    static constexpr int previewRadius = 12;

    FilePreviewDelegate(QAbstractItemView *view, ChatScreenState *state, PreviewImages *images);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize fileContentSize(const QModelIndex &index, int maxWidth) const override;
    void paintFileContent(QPainter *painter, const QRect &rect, const QModelIndex &index) const override;
    QString fileActionAt(const QRect &fileRect, const QModelIndex &index, const QPoint &position) const override;
    QString fileStateText(const QModelIndex &index) const override;

    // The choice last painted for a message id (none before its first paint).
    std::optional<FilePreviewChoice> shownChoice(const QString &id) const;
    // What moves on screen (the rings, a download's elapsed minutes): the rects of the
    // rows on screen to repaint for the next step, in viewport coordinates. A row that
    // left the screen is dropped until it is painted again.
    QList<QRect> animatedRects();
    // The rows on screen whose last paint showed the file at path (its picture arrived).
    QList<QRect> rowsShowing(const QString &path) const;

Q_SIGNALS:
    // A paint drew something that moves.
    void animationShown() const;

public:
    // The box of an image tile for a picture of size (w, h): 150 high and as wide as the
    // picture's proportion asks, unless that exceeds 500: then 500 wide.
    static QSizeF imageTileBox(const QSizeF &pictureSize);
    // The image tile's size in a row whose file part is at most `bound` wide.
    static QSize imageTileSize(const QSize &pictureSize, int bound);
    // The name a document line shows: the name the file was sent under, else the path's
    // last part, else the address's without its query, else the catalogue's "file".
    static QString fileNameOf(const QString &fileName, const QString &path, const QString &fileUrl);

private:
    struct Parts
    {
        FilePreviewChoice choice;
        QSize preview; // the preview's box
        QSize total;   // with the panels
        bool uploadPanel = false;
        bool downloadPanel = false;
    };
    Parts partsFor(const QModelIndex &index, int maxWidth, bool exact) const;
    FilePreviewChoice estimateChoice(const ChatMessageRecord &record) const;
    QSize previewSize(const FilePreviewChoice &choice, const ChatMessageRecord &record, int maxWidth) const;
    void paintPresent(QPainter *painter, const QRect &rect, const FilePreviewChoice &choice,
                      const ChatMessageRecord &record) const;
    void paintPlaceholder(QPainter *painter, const QRect &rect, const FilePreviewChoice &choice,
                          const ChatMessageRecord &record) const;
    void paintPanel(QPainter *painter, const QRect &rect, bool upload, const ChatMessageRecord &record) const;
    void paintRing(QPainter *painter, const QPointF &centre, double radius, const QColor &colour) const;
    void markAnimated(QPainter *painter, const QRectF &rect) const;
    bool paintTile(QPainter *painter, const QRect &rect, const FilePreviewChoice &choice,
                   const ChatMessageRecord &record) const;
    QPixmap iconPixmap(const QString &name, QRgb colour, int size, qreal ratio) const;
    // The hit boxes inside a placeholder or panel, relative to the file part's rect.
    QRect refreshButtonRect(const QRect &preview) const;
    QRect retryButtonRect(const QRect &preview) const;
    QRect detailsButtonRect(const QRect &preview) const;
    QRect panelCloseRect(const QRect &panel) const;
    bool forceRetryOffered(const FilePreviewChoice &choice) const;

    QPointer<ChatScreenState> m_state;
    QPointer<PreviewImages> m_images;
    mutable QHash<QString, FilePreviewChoice> m_choices;
    mutable QHash<QString, QSize> m_measuredSizes; // the file part's size the row was last measured with
    mutable QHash<QString, QPixmap> m_iconCache;
    QPointer<QAbstractItemView> m_listView;
    // The moving parts by row id, relative to the row's top left; the row being painted.
    mutable QHash<QString, QRect> m_animated;
    mutable QString m_paintingId;
    mutable QPoint m_paintingOrigin;
};
