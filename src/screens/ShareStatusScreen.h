#pragma once

#include "models/ShareStatusScreenState.h"

#include <QWidget>

class QLabel;
class QVariantAnimation;

// The screen shown in place of the current page when the program was started to share
// something: it shows each step of the launch road, then the outcome with its icon, and
// closes the application 5 s later. It has no controls.
class ShareStatusScreenSimple : public QWidget
{
    Q_OBJECT
public:
    // road and finish as ShareStatusScreenState takes them (tests give their own).
    explicit ShareStatusScreenSimple(ShareStatusScreenState::Road road = {}, ShareStatusScreenState::Finish finish = {},
                                     QWidget *parent = nullptr);
    ~ShareStatusScreenSimple() override;

    ShareStatusScreenState *state() const { return m_state; }
    QString statusText() const;
    QString detailText() const;
    bool isDetailShown() const;
    bool isTurning() const;

private:
    void refresh();
    void drawIcon();

    ShareStatusScreenState *m_state = nullptr;
    QLabel *m_icon = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_detail = nullptr;
    QVariantAnimation *m_animation = nullptr;
    qreal m_angle = 0;
};
