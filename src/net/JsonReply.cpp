#include "net/JsonReply.h"

#include <QString>

namespace JsonReply {

QJsonDocument parse(const QByteArray &bytes, QJsonParseError *error)
{
    QJsonDocument document = QJsonDocument::fromJson(bytes, error);
    if (error->error != QJsonParseError::IllegalUTF8String)
        return document;
    // Decoding as text replaces each bad sequence; the copy is made only for such a reply.
    *error = {};
    return QJsonDocument::fromJson(QString::fromUtf8(bytes).toUtf8(), error);
}

} // namespace JsonReply
