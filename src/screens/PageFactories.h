#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

class QWidget;

// Pages that other parts of the program provide for the shell to open: the screen that
// owns a page registers its factory by name, and the shell asks for it when the user
// gets there. Names in use: "messagesTab" (the home screen's conversation pane),
// "joinGroup", "groupManagement" {"group"}, "deviceGroup" {"groupId"}, "qrScan".
namespace PageFactories {

using Factory = std::function<QWidget *(const QJsonObject &arguments)>;

void set(const QString &name, Factory factory);
bool has(const QString &name);
// A new page, or nullptr when nothing provides that name.
QWidget *create(const QString &name, const QJsonObject &arguments = {});

} // namespace PageFactories
