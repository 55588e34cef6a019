#pragma once

#include "platform/ShareOutcome.h"
#include "services/ChatMessageRecord.h"

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class PageSlide;
class QAbstractAnimation;
class QAudioOutput;
class QGraphicsOpacityEffect;
class QLabel;
class QMediaPlayer;
class QPropertyAnimation;
class QSlider;
class QStackedLayout;
class QToolButton;
class QVariantAnimation;
class VideoPicture;
class ZoomableImage;

// The full-screen page over a conversation's pictures and videos, one at a time: steps
// with the arrows, the keys or a swipe; a picture shown whole and zoomable (0.5 to 5
// times); a video played with play and pause and a position bar once its player is
// ready. Over it the top bar (back, the file's name, more) and the bottom bar (previous,
// the position, next) fade in and out with a tap; a long press or "more" opens the menu
// (save locally, share, save to the gallery). At most one video player exists: every
// page change releases the previous one before preparing the next.
//
// A page change takes effect at once (the index, the bars, the page behind), and the
// pages slide across the viewer over 300 ms, painted from pictures of the page left and
// the page come; a step while a slide runs ends that slide first.
class MediaViewer : public QWidget
{
    Q_OBJECT
public:
    static constexpr int barFadeMs = 300;
    static constexpr int slideMs = 300;
    static constexpr double minZoom = 0.5;
    static constexpr double maxZoom = 5.0;

    MediaViewer(ChatMessageList mediaItems, int initialIndex, QWidget *parent = nullptr);
    ~MediaViewer() override;

    // Opens the viewer as a full-screen page over the context's window.
    static MediaViewer *open(QWidget *context, const ChatMessageList &mediaItems, int initialIndex);

    const ChatMessageList &mediaItems() const { return m_items; }
    int currentIndex() const { return m_currentIndex; }
    bool hasPrevious() const { return m_currentIndex >= 1; }
    bool hasNext() const { return m_currentIndex < int(m_items.size()) - 1; }
    QString positionText() const;
    QString titleText() const;
    bool showUI() const { return m_showUI; }
    // What the page shown is: "image", "video", "error" (with errorText()) or "loading".
    QString pageKind() const { return m_pageKind; }
    QString errorText() const { return m_errorText; }
    QMediaPlayer *videoPlayer() const { return m_player; }
    QToolButton *previousButton() const { return m_previous; }
    QToolButton *nextButton() const { return m_next; }
    QToolButton *playButton() const { return m_play; }
    QSlider *positionBar() const { return m_position; }
    // The played and whole time under the bar ("0:01 / 0:02").
    QString timeText() const;
    VideoPicture *videoPicture() const { return m_video; }
    double zoom() const;
    // The picture the image page shows (null before one is read).
    QImage picture() const;
    // The slide between pages: running while the pages move (its finished signal tells
    // when the new page stands alone).
    QAbstractAnimation *pageSlide() const;
    bool isSliding() const;

    // The local file of a record: localFilePath when that file exists, else filePath when
    // that exists, else localFilePath when present, else filePath (maybe none).
    static std::optional<QString> getMediaFilePath(const ChatMessageRecord &record);
    // The menu's entries for a record (saveToLocal, share, saveToGallery for pictures and videos).
    static QStringList actionMenuEntries(const ChatMessageRecord &record);

    void nextMedia();
    void previousMedia();
    void onPageChanged(int index);
    void toggleUI();
    void showActionMenu();
    // The menu's actions on a record.
    void saveToLocal(const ChatMessageRecord &record);
    void shareToSystem(const ChatMessageRecord &record);
    void saveToGallery(const ChatMessageRecord &record);
    void close();

    // The share road for one file: the desktop's share sheet over the viewer; tests
    // replace it. It answers what it did and throws when that failed.
    using ShareFile =
        std::function<QCoro::Task<ShareOutcome>(QPointer<QWidget> context, QString path, QString subject)>;
    static void setShareFile(ShareFile share);

Q_SIGNALS:
    // The page shown was drawn anew (its picture loaded, its player ready, or a page change).
    void pageShown();
    void closed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void build();
    void showPage();
    void showError(const QString &text);
    void initializeMedia();
    void releasePlayer();
    void updateBars();
    void placeBars();
    void showSnackBar(const QString &text);
    void loadPicture(const QString &path);
    QPixmap pagePicture() const;
    void startSlide(const QPixmap &from, int direction);
    void finishSlide();

    ChatMessageList m_items;
    int m_currentIndex = 0;
    bool m_showUI = true;
    QString m_pageKind;
    QString m_errorText;
    QStackedLayout *m_pages = nullptr;
    ZoomableImage *m_image = nullptr;
    QWidget *m_videoPage = nullptr;
    VideoPicture *m_video = nullptr;
    QWidget *m_videoControls = nullptr;
    QToolButton *m_play = nullptr;
    QSlider *m_position = nullptr;
    QLabel *m_time = nullptr;
    QWidget *m_loadingPage = nullptr;
    QWidget *m_errorPage = nullptr;
    QLabel *m_errorLabel = nullptr;
    QWidget *m_topBar = nullptr;
    QWidget *m_bottomBar = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_positionLabel = nullptr;
    QToolButton *m_back = nullptr;
    QToolButton *m_more = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    QGraphicsOpacityEffect *m_topFade = nullptr;
    QGraphicsOpacityEffect *m_bottomFade = nullptr;
    QPropertyAnimation *m_topAnimation = nullptr;
    QPropertyAnimation *m_bottomAnimation = nullptr;
    PageSlide *m_slide = nullptr;
    QVariantAnimation *m_slideAnimation = nullptr;
    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_audio = nullptr;
    bool m_playerReady = false;
    bool m_closed = false;
    quint64 m_pageSerial = 0;
    QPoint m_pressPosition;
    qint64 m_pressTime = 0;
    bool m_pressed = false;
};
