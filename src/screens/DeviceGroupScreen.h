#pragma once

#include "models/DeviceGroupScreenState.h"

#include <QWidget>

class ModalDialog;
class QLabel;
class QMenu;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

// The device group screen of the route "device-group/:groupId": the group's card and
// its devices as the server lists them, with marks for this device and the owner. The
// title bar reloads (also F5) and offers leaving the group.
class DeviceGroupScreen : public QWidget
{
    Q_OBJECT
public:
    explicit DeviceGroupScreen(QString groupId, QWidget *parent = nullptr);
    DeviceGroupScreen(DeviceGroupScreenState *state, QWidget *parent = nullptr);

    DeviceGroupScreenState *state() const { return m_state; }
    QToolButton *refreshButton() const { return m_refresh; }
    QMenu *optionsMenu() const { return m_menu; }
    QWidget *content() const { return m_content; }
    QString titleText() const;

    ModalDialog *showLeaveGroupDialog();
    ModalDialog *showRemoveDeviceDialog(const QJsonObject &device);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void build();
    void rebuild();
    QWidget *buildDeviceCard(const QJsonObject &device);

    DeviceGroupScreenState *m_state = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_refresh = nullptr;
    QMenu *m_menu = nullptr;
    QStackedLayout *m_body = nullptr;
    QWidget *m_spinnerPage = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_pageLayout = nullptr;
};
