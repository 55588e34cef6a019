#pragma once

#include <QString>

// UUIDs as this program writes them: 36-character lower-case hyphenated text.
namespace Uuid {

// A random UUID (version 4).
QString random();
// The name-based UUID (version 5, SHA-1) of a name's UTF-8 bytes in the RFC 4122 OID
// namespace 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
QString nameBasedInOidNamespace(const QString &name);

} // namespace Uuid
