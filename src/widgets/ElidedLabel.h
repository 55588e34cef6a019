#pragma once

#include <QLabel>

// A one-line label that cuts its text with an ellipsis when it does not fit. The text
// is first cut to DisplayText::kOneLineChars, so a huge one costs no more than that.
// It is drawn as names are (TextShaping::drawOneLine): on one line, in the order its
// characters are stored, emoji sequences whole.
class ElidedLabel : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(const QString &text = {}, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    QString fullText() const { return m_fullText; }
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void elide();

    QString m_fullText;
};
