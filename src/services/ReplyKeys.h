#pragma once

#include <QLatin1StringView>

// The keys of the server's replies and socket events that the chat reads in more than
// one place, spelled once, as MessageKeys spells a record's. The texts are the server's,
// so they never change.
namespace ReplyKeys {

// A socket event's payload.
inline constexpr QLatin1StringView data{"data"};
// The server's messages: a history reply's list, or a sync event's in its payload.
inline constexpr QLatin1StringView messages{"messages"};
// The id the server gave a sent message: in a send's reply and a confirmation's payload.
inline constexpr QLatin1StringView messageId{"messageId"};

} // namespace ReplyKeys
