#pragma once

#include <QString>

// Log forms of credentials. A join code (typed, or inside a scanned invitation) lets
// anyone who reads it into the group, so the log shows only enough to tell two
// attempts apart: its first character and its length.
namespace Redact {

// "A•••••• (8)" for "ABCD2345"; "•" for each character of a text of up to 3.
QString secret(const QString &text);
// An invitation's text with its "joinCode" masked and the rest readable; any other
// text is masked whole.
QString invitation(const QString &text);

// A JSON text (a reply body) with the value of every "joinCode" key masked, wherever
// it stands; the rest unchanged.
QString joinCodes(const QString &jsonText);

} // namespace Redact
