#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPixmap>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

class QFrame;
class QHBoxLayout;
class QLabel;
class QToolButton;

// The message field of the chat screen. Enter (the main one, not the keypad's) sends
// and inserts nothing; Shift+Enter inserts a line break; Control+V (with no other
// modifier) asks for the screen's paste of files or text instead of the field's own
// paste. Files dragged onto the field are not taken as text: the drag passes on to
// the screen, which adds them to the pending strip. A long press opens the screen's
// maintenance sheet. The field grows from one to four lines and then scrolls.
class ChatInputField : public QTextEdit
{
    Q_OBJECT
public:
    static constexpr int maxVisibleLines = 4;
    static constexpr int longPressMs = 500;

    explicit ChatInputField(QWidget *parent = nullptr);

    QString text() const { return toPlainText(); }
    // The hint shown while the field is empty. It stays on one line: cut with an
    // ellipsis where the field is too narrow for it (placeholderText() is what shows).
    void setHint(const QString &hint);
    QString hint() const { return m_hint; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void sendRequested();
    void pasteRequested();
    void longPressed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    int heightForLines(int lines) const;
    void fitToContent();
    void fitHint();

    QString m_hint;
    QTimer m_longPress;
    QPoint m_pressPosition;
};

// The bottom of the chat screen: the strip of files waiting to be sent (shown while
// there are any), then the attach button, the message field and the send button.
// It draws what the screen's state holds and forwards what the user does; the strip's
// entries are the state's pending-file entries ("name", "size", "type", "id" and, for
// images, "thumbnail": the file's bytes, as base64 text in the JSON entry).
//
// hasText() follows the screen's rule: the trimmed text is not empty or files are
// pending. It colours the send button (accent with a white icon, else grey), which can
// always be pressed.
class ChatInputArea : public QWidget
{
    Q_OBJECT
public:
    static constexpr int buttonSize = 32;
    static constexpr int rowSpacing = 6;
    static constexpr int stripListHeight = 80;
    static constexpr int cardWidth = 120;
    static constexpr int badgeSize = 16;

    explicit ChatInputArea(QWidget *parent = nullptr);

    ChatInputField *textField() const { return m_field; }
    QToolButton *attachButton() const { return m_attach; }
    QToolButton *sendButton() const { return m_send; }
    // The strip of pending files, made when files first wait (or when asked for).
    QWidget *pendingStrip();

    QString text() const;
    void setText(const QString &text);
    // Appends at the end of the text, not at the cursor (a pasted text).
    void appendText(const QString &text);

    // The strip shows the entries while showFilePreview is true and entries remain.
    void setPendingFiles(const QList<QJsonObject> &entries, bool showFilePreview = true);
    const QList<QJsonObject> &pendingFiles() const { return m_entries; }
    bool isStripShown() const;
    // The card of the entry with that id, or nullptr.
    QWidget *pendingCard(const QString &id) const;
    QToolButton *removeButton(const QString &id) const;
    // The strip's close icon; none before the strip is made.
    QToolButton *clearStripButton() const { return m_clearStrip; }

    bool hasText() const { return m_hasText; }

Q_SIGNALS:
    // Enter in the field or the send button.
    void sendRequested();
    void attachRequested();
    // Control+V in the field: the screen tries the clipboard's files, then its text.
    void pasteRequested();
    // Every edit of the field, with its whole text.
    void textEdited(const QString &text);
    void removePendingFileRequested(const QString &id);
    // The strip's close icon: every pending file goes.
    void clearPendingFilesRequested();
    void maintenanceMenuRequested();
    void hasTextChanged(bool hasText);

private:
    QWidget *buildStrip();
    QWidget *buildCard(const QJsonObject &entry);
    void rebuildStrip();
    void recomputeHasText();
    void updateSendButton();
    void updateHint();
    QPixmap thumbnailFor(const QJsonObject &entry);

    ChatInputField *m_field = nullptr;
    QToolButton *m_attach = nullptr;
    QToolButton *m_send = nullptr;
    QWidget *m_strip = nullptr;
    QLabel *m_stripTitle = nullptr;
    QToolButton *m_clearStrip = nullptr;
    QWidget *m_cards = nullptr;
    QHBoxLayout *m_cardLayout = nullptr;
    QList<QJsonObject> m_entries;
    bool m_showFilePreview = false;
    bool m_hasText = false;
    bool m_settingText = false;
    // Decoded thumbnails by entry id, so a change of the strip decodes nothing again.
    QHash<QString, QPixmap> m_thumbnails;
};
