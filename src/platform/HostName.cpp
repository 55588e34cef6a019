/*
 * Gives the machine's host name, from an installed reader if there is one and otherwise from Qt,
 * and treats an empty name as a failure.
 */
#include "platform/HostName.h"

#include <QSysInfo>

namespace {

HostName::Reader &installedReader()
{
    static HostName::Reader reader;
    return reader;
}

} // namespace

namespace HostName {

std::optional<QString> read(QString *error)
{
    if (installedReader())
        return installedReader()(error);
    const QString name = QSysInfo::machineHostName();
    if (name.isEmpty()) {
        // Callers that do not need the reason pass null.
        if (error)
            *error = QStringLiteral("主机名不可用");
        return std::nullopt;
    }
    return name;
}

void setReader(Reader reader)
{
    installedReader() = std::move(reader);
}

} // namespace HostName
