#pragma once

#include <QString>

class QWidget;

// A page that says there is nothing to show yet: centred, a rounded tile tinted with the
// brand colour holding an icon in it, a title and a smaller grey hint below.
QWidget *buildCenteredPlaceholder(QWidget *parent, const QString &iconName, int tileSize, const QString &title,
                                  const QString &hint);
