#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

// Opens the folder that holds a file in the desktop's file manager: "xdg-open" with
// the folder, or, where that program cannot be started, "nautilus" with it. Each is
// run with the folder as its single argument (never through a shell) and waited for;
// their exit codes say nothing reliable and are not examined.
namespace FolderOpener {

// True when one of the programs ran; false when none could be started.
QCoro::Task<bool> openContainingFolder(QString filePath);

// The programs tried in order, looked up on PATH; tests give their own. Empty
// restores "xdg-open", "nautilus".
void setPrograms(const QStringList &programs);

} // namespace FolderOpener
