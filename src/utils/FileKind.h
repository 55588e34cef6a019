#pragma once

#include <QString>

// The file kind of a file name by its extension (the text after the last ".", the whole
// name when there is none, in lower case): "image", "video", "document", "audio" or
// "other" (also for an empty name). One rule for every place that names a file's kind:
// the stored records, the sync merge and the chat screen.
QString fileKindOfName(const QString &fileName);
