#include "widgets/SeekBar.h"

#include <QProxyStyle>

namespace {

// The application's style with one difference: the left button sets the slider's
// position directly.
class ClickSeekStyle : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

} // namespace

SeekBar::SeekBar(QWidget *parent) : QSlider(Qt::Horizontal, parent)
{
    auto *style = new ClickSeekStyle;
    style->setParent(this);
    setStyle(style);
}
