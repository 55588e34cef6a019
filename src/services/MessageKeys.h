#pragma once

#include <QJsonValue>
#include <QLatin1StringView>

// Every key of a chat message record (ChatMessageRecord), spelled once. The texts are
// what stored conversations and the server's messages hold, so they never change; a new
// key is added here, not at its use.
//
// The keys are constant views, built at compile time, so a static initialiser elsewhere
// may use them in any order. ChatMessageRecord and QJsonObject look them up without a
// copy; where a QString is needed (the pairs of an initialiser list) one converts
// implicitly.
namespace MessageKeys {

inline constexpr QLatin1StringView id{"id"};
inline constexpr QLatin1StringView text{"text"};
inline constexpr QLatin1StringView timestamp{"timestamp"};
inline constexpr QLatin1StringView isMe{"isMe"};
inline constexpr QLatin1StringView status{"status"};
inline constexpr QLatin1StringView sourceDeviceId{"sourceDeviceId"};
inline constexpr QLatin1StringView groupId{"groupId"};
inline constexpr QLatin1StringView type{"type"};

// The file a message carries: its kind, its name, its address on the server (may begin
// with the server's address or be relative to it), its size in bytes.
inline constexpr QLatin1StringView fileType{"fileType"};
inline constexpr QLatin1StringView fileName{"fileName"};
inline constexpr QLatin1StringView fileUrl{"fileUrl"};
inline constexpr QLatin1StringView fileSize{"fileSize"};
// Where the file lies on this device: the sent original and the downloaded copy.
inline constexpr QLatin1StringView filePath{"filePath"};
inline constexpr QLatin1StringView localFilePath{"localFilePath"};

// A message of this device shown before the server has it.
inline constexpr QLatin1StringView isLocalSent{"isLocalSent"};
inline constexpr QLatin1StringView isTemporary{"isTemporary"};

// Transfer state, shown while a file goes up or comes down.
inline constexpr QLatin1StringView uploadProgress{"uploadProgress"};
inline constexpr QLatin1StringView downloadProgress{"downloadProgress"};
inline constexpr QLatin1StringView transferSpeed{"transferSpeed"};
inline constexpr QLatin1StringView eta{"eta"};
inline constexpr QLatin1StringView downloadCompleted{"downloadCompleted"};
inline constexpr QLatin1StringView downloadFailed{"downloadFailed"};
inline constexpr QLatin1StringView failureReason{"failureReason"};
inline constexpr QLatin1StringView downloadCancelled{"downloadCancelled"};

} // namespace MessageKeys

// hasValue (ChatMessageRecord.h) for these keys, looked up without a copy: true when the
// key holds a value, neither absent nor null.
template <typename Object>
bool hasValue(const Object &object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return !value.isUndefined() && !value.isNull();
}
