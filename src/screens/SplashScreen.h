#pragma once

#include <QWidget>

// The start screen, shown at "/" while the login notifier loads: the logo, the
// product name and slogan, and a spinning ring on the brand gradient.
class SplashScreen : public QWidget
{
    Q_OBJECT
public:
    explicit SplashScreen(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};
