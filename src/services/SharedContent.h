#pragma once

#include <QList>
#include <QString>

#include <optional>

// The kind of a piece of content shared into the running application. Consumers tell
// apart three cases: text, the four single-file kinds, and several files.
enum class SharedContentType { text, image, video, audio, file, files };

// "SharedContentType." followed by the value's name.
QString toString(SharedContentType type);

// One file of a multi-file share: the copy under shared_files/, the shared name and the
// entry's MIME type as the share gave it.
struct SharedFile
{
    QString path;
    QString name;
    std::optional<QString> mimeType;

    // "SharedFile{path: ..., name: ..., mimeType: ...}"
    QString toString() const;
};

// One incoming share, fixed at creation. For text: text. For one file: filePath (the
// copy), fileName and mimeType. For several files: files (at least one).
struct SharedContent
{
    SharedContentType type = SharedContentType::text;
    std::optional<QString> text;
    std::optional<QString> filePath;
    std::optional<QString> fileName;
    std::optional<QString> mimeType;
    std::optional<QList<SharedFile>> files;

    // "SharedContent{type: ..., text: ..., filePath: ..., fileName: ..., mimeType: ..., files: <count>}"
    QString toString() const;
    // The copies this share made under shared_files/.
    QStringList copyPaths() const;
};
