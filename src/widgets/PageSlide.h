#pragma once

#include <QPixmap>
#include <QWidget>

// The slide between two pages: the page left and the page come side by side on black,
// moved across by the progress (0: the old page alone, 1: the new one). Forward the
// new page comes from the right, backward from the left. It lies over the pages and
// under the bars, and lets every press through to the page beneath.
class PageSlide : public QWidget
{
public:
    explicit PageSlide(QWidget *parent);

    void start(const QPixmap &from, const QPixmap &to, int direction);
    // The new page drew itself anew (its picture arrived) while sliding in.
    void setTo(const QPixmap &to);
    void setProgress(double progress);
    void clear();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QPixmap m_from;
    QPixmap m_to;
    int m_direction = 1;
    double m_progress = 0;
};
