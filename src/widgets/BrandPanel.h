#pragma once

#include <QFrame>

// A panel filled with the brand gradient, with rounded corners and, when given, a
// white icon in its middle (the logo square, the badges, the group card).
class BrandPanel : public QFrame
{
public:
    explicit BrandPanel(double radius, QWidget *parent = nullptr, const QString &icon = {}, int iconSize = 0);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_radius;
    QString m_icon;
    int m_iconSize;
};
