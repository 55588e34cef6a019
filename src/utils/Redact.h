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

// An address for the log: a server's file address may carry the token in its query
// ("?token=..."), a link its user's password. The user info goes, every query value is
// masked (a bare item whole) and the fragment goes; the rest stays as it was written.
QString address(const QString &text);

} // namespace Redact
