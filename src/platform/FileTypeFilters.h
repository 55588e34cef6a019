#pragma once

#include <QString>
#include <QStringList>

// What the open-file dialog of the attachment sheet offers for each row of the sheet.
enum class FilePickKind { image, video, audio, any };

// The type filters of the open-file dialog. The desktop's file dialogs compare name
// patterns with the letter case as written on Linux ("*.jpg" hides "PHOTO.JPG"), so
// each extension becomes a pattern that matches it in any case ("*.[jJ][pP][gG]"),
// which Qt's own dialog and the desktop portals both understand.
namespace FileTypeFilters {

// The extensions of a kind, in lower case; empty for any (no filter).
QStringList extensionsFor(FilePickKind kind);
// "*.[jJ][pP][gG]" for "jpg"; characters without case stay as they are.
QString caseInsensitivePattern(const QString &extension);
// The dialog's name filters for a kind: one filter with every pattern after its label,
// e.g. "Image (*.[bB][mM][pP] *.[gG][iI][fF] ...)"; empty for any. The patterns are for
// the dialog to match with, not to be read: a dialog shows the label alone
// (QFileDialog::HideNameFilterDetails).
QStringList nameFiltersFor(FilePickKind kind, const QString &label = QString());
// Whether a chosen file's name passes the kind's filter (extensions compared without
// regard to case); every name passes any.
bool accepts(FilePickKind kind, const QString &fileName);

} // namespace FileTypeFilters
