#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

class QMimeData;

// The files someone copied in a file manager, as the clipboard names them. The
// clipboard of our own process (QClipboard, X11 and Wayland alike) is asked first;
// where it holds no file, the "xclip" reader is, for clipboards that only an X11
// program can see. Nothing here throws: every failure answers an empty list.
namespace ClipboardFiles {

// The local paths of a "text/uri-list" text, in line order: lines split at CR and LF,
// trimmed, blank lines and "#" comments skipped, only "file:" addresses kept, each
// percent-decoded into a local path ("file:///tmp/a%20b.txt" is "/tmp/a b.txt").
// Whether the files exist is not checked here.
QStringList parseUriList(const QByteArray &uriList);

// The paths of the clipboard data that exist as files: its "text/uri-list" when it
// has one, else the addresses it reports otherwise (a file manager's own format).
QStringList filesOf(const QMimeData *data);

// The files of the clipboard: our own clipboard first, the reader second. Existing
// files only, in the clipboard's order.
QCoro::Task<QStringList> read();

// The reader program, by name on PATH or by path; tests point it at a fake one. An
// empty name restores "xclip".
void setReaderProgram(const QString &program);

} // namespace ClipboardFiles
