#pragma once

#include <QSlider>

// A horizontal slider for a position in a clip: a click on the groove moves the handle to
// where it lands (the style's default moves a click by one page step, towards it).
class SeekBar : public QSlider
{
    Q_OBJECT
public:
    explicit SeekBar(QWidget *parent = nullptr);
};
