#pragma once

#include <QString>

#include <functional>
#include <optional>

// The machine's host name, which the local device id is derived from.
namespace HostName {

// The host name, or none when it cannot be read; *error then says why.
std::optional<QString> read(QString *error = nullptr);

// Tests replace the platform's answer (an empty function restores it).
using Reader = std::function<std::optional<QString>(QString *error)>;
void setReader(Reader reader);

} // namespace HostName
