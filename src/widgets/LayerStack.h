#pragma once

#include <QWidget>

// Layers on top of one another, each as large as the stack: the first child at the
// bottom, later ones above it (a camera view, its frame, an overlay).
class LayerStack : public QWidget
{
public:
    using QWidget::QWidget;

    QWidget *addLayer(QWidget *layer)
    {
        layer->setParent(this);
        layer->setGeometry(rect());
        layer->raise();
        return layer;
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        for (QObject *child : children()) {
            if (auto *widget = qobject_cast<QWidget *>(child); widget && !widget->isWindow())
                widget->setGeometry(rect());
        }
    }
};
