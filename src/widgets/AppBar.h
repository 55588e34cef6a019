#pragma once

#include <QWidget>

class QLabel;
class QToolButton;

// The top bar of a pushed page: a back arrow (which runs the navigator's back action)
// and the page title, on white, 48 high.
class AppBar : public QWidget
{
    Q_OBJECT
public:
    explicit AppBar(const QString &title, bool showBack = true, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    QToolButton *backButton() const { return m_back; }

Q_SIGNALS:
    void backRequested();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_title = nullptr;
    QToolButton *m_back = nullptr;
};
