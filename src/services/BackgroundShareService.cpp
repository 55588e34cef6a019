/*
 * Carries shared text or files from the platform channel to a group's chat on the server and
 * records them in local storage. handleShareIntent() detects and fetches the share, trying again
 * when detection throws, and hands the data to handleShareInBackground(), which settles the
 * identity and the group before it sends. After an accepted send a record is appended to the
 * stored chat; trouble at that point is logged and does not undo the send. The steps are
 * coroutines awaited one after another, and progress goes to the caller through the callback.
 */
#include "services/BackgroundShareService.h"

#include "config/AppSettings.h"
#include "config/PreferenceKeys.h"
#include "net/HttpClient.h"
#include "platform/Preferences.h"
#include "platform/ShareMethodChannel.h"
#include "services/DeviceAuthService.h"
#include "services/LocalStorageService.h"
#include "services/MessageKeys.h"
#include "services/RestSupport.h"
#include "utils/AppError.h"
#include "utils/Clock.h"
#include "utils/IdText.h"
#include "utils/IsoTime.h"
#include "utils/Log.h"
#include "utils/Redact.h"
#include "utils/SharedFileName.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariantList>

namespace {

// Handed to updateChatMessages() with the record changes made here.
const QString writerName = QStringLiteral("share");

// Logs the step first, then calls the callback synchronously. An empty callback is allowed, so the
// steps can report without testing for one.
void report(const ShareProgressCallback &onProgress, const QString &status, const QString &detail)
{
    Log::print(QStringLiteral("📤 分享进度: ") + status + QStringLiteral(" | ") + detail);
    if (onProgress)
        onProgress(status, detail);
}

// The group id goes through pathSegment() because it becomes part of the address. Group 7 with
// kind "text" ends in /messages/group/7/text.
QString groupMessagesPath(const QString &groupId, const QString &kind)
{
    return AppSettings::instance().restBase() + QStringLiteral("/messages/group/") + RestSupport::pathSegment(groupId)
           + u'/' + kind;
}

// HTTP 200 and 201 are a send's success; anything else is logged with the prefix.
bool isAccepted(const HttpResponse &response, const QString &failurePrefix)
{
    // Without a status there is no number to judge, so the reason comes from failureText()
    // instead.
    if (!response.hasStatus()) {
        Log::print(failurePrefix + response.failureText());
        return false;
    }
    // The match is exact: a 204, though also a 2xx status, counts as a failed send.
    if (response.status == 200 || response.status == 201)
        return true;
    Log::print(failurePrefix + QStringLiteral("状态码=") + QString::number(response.status));
    return false;
}

// The reply read as a map; no reply data when it is not one.
QJsonObject replyData(const QByteArray &body)
{
    // Used after the server has accepted the message, so an unreadable body is no reason to fail.
    // The empty object makes the record builders fall back to a generated id and local values.
    // Valid JSON that is an array is turned away too.
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Log::print(QStringLiteral("⚠️ 发送响应不是JSON对象"));
        return {};
    }
    return document.object();
}

// A parse error is logged and does not stop the caller; without an id the record stores JSON null
// as its source device.
QJsonValue storedDeviceId()
{
    QString error;
    const std::optional<QString> id = RestSupport::storedServerDeviceId(&error);
    if (!error.isEmpty())
        Log::print(QStringLiteral("⚠️ 解析设备信息失败: ") + error);
    return id ? QJsonValue(*id) : QJsonValue(QJsonValue::Null);
}

// A linear scan. Ids are compared in the text form idText() gives, the same form appendRecord()
// uses for the new record's id.
bool hasRecord(const ChatMessageList &messages, const QString &id)
{
    for (const ChatMessageRecord &record : messages) {
        if (idText(record.value(MessageKeys::id)) == id)
            return true;
    }
    return false;
}

// Appends the record unless one with its id is stored; answers whether it did.
QCoro::Task<bool> appendRecord(QString groupId, ChatMessageRecord record)
{
    const QString id = idText(record.value(MessageKeys::id));
    bool appended = false;
    // The duplicate test sits inside the change function, so it looks at the very list being
    // updated and not at an earlier read. The id and record are captured by value; appended is
    // captured by reference, which holds because this frame awaits the update before reading it.
    const auto change = [&appended, id, record](const ChatMessageList &stored) {
        if (hasRecord(stored, id))
            return stored;
        appended = true;
        ChatMessageList messages = stored;
        messages.append(record);
        return messages;
    };
    QCoro::Task<bool> saving =
        LocalStorageService::instance().updateChatMessages(QStringLiteral("group_") + groupId, change, writerName);
    const bool saved = co_await saving;
    // Looked at before saved, because for a duplicate the save result says nothing about the new
    // record.
    if (!appended) {
        Log::print(QStringLiteral("⚠️ 消息已存在，跳过保存: ") + id);
        co_return false;
    }
    // A failed write is logged and the answer stays true: the result tells whether the record was
    // new, and saveSharedFileAsLocalMessage() goes on to the cache mapping on that answer.
    if (!saved)
        Log::print(QStringLiteral("⚠️ 分享消息写入对话文件失败，已保存到备用位置: ") + id);
    co_return true;
}

// Binary megabytes with one decimal: 1572864 bytes give 1.5, and 10240 bytes round down to 0.0.
QString sizeInMiB(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0 / 1024.0, 'f', 1);
}

// The detection: isShareIntent, then getSharedData. None when the road has ended (with
// its report); throws when the channel fails or answers with the wrong kind.
QCoro::Task<std::optional<QVariantMap>> detectShare(ShareProgressCallback onProgress, bool *ended)
{
    ShareMethodChannel &channel = ShareMethodChannel::instance();
    QCoro::Task<std::optional<QVariant>> askingIntent =
        channel.invokeMethodWithin(QStringLiteral("isShareIntent"), BackgroundShareService::shareIntentLimitMs);
    // Two layers of absence: an empty optional is a timeout, while an invalid or null variant is
    // an answer without a value. Both leave isShare false and end the road.
    const std::optional<QVariant> intent = co_await askingIntent;
    bool isShare = false;
    if (!intent) {
        Log::print(QStringLiteral("❌ 检查分享Intent超时"));
    } else if (intent->isValid() && !intent->isNull()) {
        // An answer of the wrong type throws instead of counting as no, so handleShareIntent()
        // makes another attempt while it has one left.
        if (intent->typeId() != QMetaType::Bool)
            throw AppError(QStringLiteral("isShareIntent 的回答不是布尔值"));
        isShare = intent->toBool();
    }
    if (!isShare) {
        report(onProgress, QStringLiteral("❌ No share content detected"), QStringLiteral("Please try sharing again"));
        *ended = true;
        co_return std::nullopt;
    }
    report(onProgress, QStringLiteral("Share content detected"), QStringLiteral("Getting shared data..."));
    QCoro::Task<std::optional<QVariant>> askingData =
        channel.invokeMethodWithin(QStringLiteral("getSharedData"), BackgroundShareService::sharedDataLimitMs);
    const std::optional<QVariant> data = co_await askingData;
    if (!data)
        Log::print(QStringLiteral("❌ 获取分享数据超时"));
    // A timeout and an empty answer get the same report and both set ended, so neither is tried
    // again; the extra log line above tells them apart.
    if (!data || !data->isValid() || data->isNull()) {
        report(onProgress, QStringLiteral("❌ Failed to get share data"),
               QStringLiteral("No valid share content detected"));
        *ended = true;
        co_return std::nullopt;
    }
    // toMap() on a value of another kind could quietly give an empty map, so the type is checked
    // first.
    if (data->typeId() != QMetaType::QVariantMap)
        throw AppError(QStringLiteral("getSharedData 的回答不是映射"));
    co_return data->toMap();
}

// The outcome of ensureIdentity(). When ok is false the token is empty and the failure has already
// been reported, so the caller can simply return.
struct Identity
{
    bool ok = false;
    QString token;
};

// Takes the token from the stored data, or registers the device when the token or the device data
// is missing. A stored token without device data therefore leads to a registration as well.
// Registration errors are caught and reported here and do not reach the caller as exceptions.
QCoro::Task<Identity> ensureIdentity(ShareProgressCallback onProgress)
{
    report(onProgress, QStringLiteral("Verifying user identity..."), QStringLiteral("Checking login status"));
    Preferences &preferences = Preferences::instance();
    std::optional<QString> token = RestSupport::storedToken();
    const std::optional<QString> device = preferences.getString(PreferenceKeys::serverDeviceData);
    // Logs whether the two values exist, not the values themselves.
    Log::print(QStringLiteral("🔐 认证令牌: ") + (token ? QStringLiteral("存在") : QStringLiteral("不存在"))
               + QStringLiteral(", 设备信息: ") + (device ? QStringLiteral("存在") : QStringLiteral("不存在")));
    if (!token || !device) {
        report(onProgress, QStringLiteral("Registering device..."), QStringLiteral("Setting up authentication"));
        try {
            DeviceAuthService auth(AppSettings::instance().restBase());
            QCoro::Task<RegisterResponse> registering = auth.registerDevice();
            const RegisterResponse registered = co_await registering;
            // A reply whose token is not a string leaves none at all, even if an older one was
            // stored; the test after the branches then reports the failure.
            const QJsonValue newToken = registered.value(QStringLiteral("token"));
            token = newToken.isString() ? std::optional<QString>(newToken.toString()) : std::nullopt;
            if (registered.value(QStringLiteral("device")).isObject()) {
                // Written under the same key that was read at the top, so a later run finds the
                // device data there. If the write fails, this run still goes on with the token it
                // holds.
                const QByteArray json =
                    QJsonDocument(registered.value(QStringLiteral("device")).toObject()).toJson(QJsonDocument::Compact);
                if (!preferences.setString(PreferenceKeys::serverDeviceData, QString::fromUtf8(json)))
                    Log::print(QStringLiteral("⚠️ 保存设备信息失败"));
            }
            report(onProgress, QStringLiteral("Device registered successfully"),
                   QStringLiteral("Authentication ready"));
        } catch (...) {
            Log::print(QStringLiteral("❌ 设备注册失败: ") + currentErrorText(std::current_exception()));
            report(onProgress, QStringLiteral("❌ Device registration failed"), QStringLiteral("Please login first"));
            co_return Identity{};
        }
    } else {
        // Both values are present, so nothing has to be fetched. The id is read for the log alone,
        // and a parse error does not stop the road.
        QString error;
        const std::optional<QString> id = RestSupport::storedServerDeviceId(&error);
        if (!error.isEmpty())
            Log::print(QStringLiteral("⚠️ 解析设备信息失败: ") + error);
        else
            Log::print(QStringLiteral("📱 服务器设备ID: ") + id.value_or(QStringLiteral("null")));
    }
    // True only after a registration whose reply held no token, as the other branch is entered
    // with one.
    if (!token) {
        report(onProgress, QStringLiteral("❌ Authentication failed"), QStringLiteral("Please try again later"));
        co_return Identity{};
    }
    co_return Identity{true, *token};
}

// Uses the stored current group, or the first group of the profile when none is stored. That
// choice is saved as the current group, so a share can set it for other readers of the key. An
// empty result means the failure has already been reported.
QCoro::Task<std::optional<QString>> chooseGroup(ShareProgressCallback onProgress)
{
    report(onProgress, QStringLiteral("Getting target group..."), QStringLiteral("Checking current group settings"));
    Preferences &preferences = Preferences::instance();
    std::optional<QString> groupId = preferences.getString(PreferenceKeys::currentGroupId);
    if (!groupId) {
        report(onProgress, QStringLiteral("Finding available group..."), QStringLiteral("Looking for device group"));
        ProfileResponse profile;
        // Caught here so that the user gets a report that fits; the handler in
        // handleShareInBackground() writes to the log alone.
        try {
            DeviceAuthService auth(AppSettings::instance().restBase());
            QCoro::Task<ProfileResponse> loading = auth.getProfile();
            profile = co_await loading;
        } catch (...) {
            Log::print(QStringLiteral("❌ 获取群组失败: ") + currentErrorText(std::current_exception()));
            report(onProgress, QStringLiteral("❌ Failed to get groups"), QStringLiteral("Please try again later"));
            co_return std::nullopt;
        }
        // A missing value or one that is not an array becomes an empty array, so it is reported as
        // having no groups.
        const QJsonArray groups = profile.value(QStringLiteral("groups")).toArray();
        if (groups.isEmpty()) {
            report(onProgress, QStringLiteral("❌ No available groups"), QStringLiteral("Please create a group first"));
            co_return std::nullopt;
        }
        const QString id = idText(groups.first().toObject().value(QStringLiteral("id")));
        // The first group decides; when it has no usable id the road ends without trying the later
        // ones.
        if (id.isEmpty()) {
            report(onProgress, QStringLiteral("❌ Invalid group data"), QStringLiteral("Group ID is missing"));
            co_return std::nullopt;
        }
        // A failed write is not fatal: this run uses the id it has, and a later run looks the
        // group up again.
        if (!preferences.setString(PreferenceKeys::currentGroupId, id))
            Log::print(QStringLiteral("⚠️ 保存当前群组失败"));
        groupId = id;
        report(onProgress, QStringLiteral("Group selected automatically"),
               QStringLiteral("Using first available group"));
    }
    report(onProgress, QStringLiteral("Preparing to send content..."), QStringLiteral("Target group confirmed"));
    co_return groupId;
}

// Sends the entries in order, one at a time, and answers true when no file failed. A failed file
// does not stop the loop, but an entry that is not a map throws and ends it. The optional
// delivered list takes the zero-based index of each file sent here, while the progress texts count
// from 1.
QCoro::Task<bool> runFileLoop(QString groupId, QString token, QVariantList entries, ShareProgressCallback onProgress,
                              QList<int> *delivered)
{
    const int total = int(entries.size());
    int sent = 0;
    bool anyFailed = false;
    for (int index = 0; index < total; ++index) {
        const int number = index + 1;
        const QString k = QString::number(number);
        const QVariant &value = entries.at(index);
        if (value.typeId() != QMetaType::QVariantMap)
            throw AppError(QStringLiteral("第") + k + QStringLiteral("个文件的数据不是映射"));
        const QVariantMap entry = value.toMap();
        const bool hasName = entry.contains(QStringLiteral("name"));
        // The cleaned name is the one shown, uploaded and recorded; the raw one serves below to
        // find the type.
        const QString name = SharedFileName::safeName(entry.value(QStringLiteral("name")).toString());
        report(onProgress, QStringLiteral("Sending file ") + k + QStringLiteral("..."),
               hasName ? name : QStringLiteral("Unknown file"));
        // Sent earlier in this run (before an error made the road start over).
        if (delivered && delivered->contains(index)) {
            ++sent;
            continue;
        }
        // The entry's own type wins, and the ending of the raw name is the fallback when it is
        // empty. With no name at all the fallback gives the general binary type.
        QString mimeType = entry.value(QStringLiteral("type")).toString();
        if (mimeType.isEmpty())
            mimeType = BackgroundShareService::mimeTypeFromFileName(
                hasName ? entry.value(QStringLiteral("name")).toString() : QString());
        const QString path = entry.value(QStringLiteral("path")).toString();
        // Tests for the keys, not for their contents: an empty path passes here and is caught by
        // the isFile() test that follows.
        if (!entry.contains(QStringLiteral("path")) || !hasName) {
            report(onProgress, QStringLiteral("❌ File ") + k + QStringLiteral(" data error"),
                   QStringLiteral("File information incomplete"));
            anyFailed = true;
            continue;
        }
        const QFileInfo info(path);
        // False for a missing path and for a directory. Testing before the send loop spends no
        // tries or pauses on a file that is not there.
        if (!info.isFile()) {
            report(onProgress, QStringLiteral("File ") + k + QStringLiteral(" not found"),
                   name + QStringLiteral(" file path invalid"));
            anyFailed = true;
            continue;
        }
        report(onProgress,
               QStringLiteral("Sending file ") + k + QStringLiteral(" (") + sizeInMiB(info.size())
                   + QStringLiteral("MB)"),
               name);
        bool ok = false;
        // Stops at the first success or after fileTries sends. The pause comes ahead of a retry
        // and not behind a failure, so nothing is waited for after the last try.
        for (int attempt = 1; attempt <= BackgroundShareService::fileTries && !ok; ++attempt) {
            if (attempt > 1) {
                // The text counts retries, not sends: the second send is shown as Attempt 1.
                report(onProgress, QStringLiteral("Retrying file ") + k,
                       QStringLiteral("Attempt ") + QString::number(attempt - 1) + QStringLiteral(" - ") + name);
                QCoro::Task<> pausing = Clock::sleep(BackgroundShareService::retryPauseMs);
                co_await pausing;
            }
            // Each try goes through the whole of sendFileMessage(), including a new copy of the
            // file.
            QCoro::Task<bool> sending = BackgroundShareService::sendFileMessage(groupId, path, name, mimeType, token);
            ok = co_await sending;
        }
        if (ok) {
            ++sent;
            if (delivered)
                delivered->append(index);
            report(onProgress, QStringLiteral("✅ File ") + k + QStringLiteral(" sent successfully"),
                   QStringLiteral("Completed ") + QString::number(sent) + u'/' + QString::number(total)
                       + QStringLiteral(" files"));
            // The pause separates a sent file from the next one. Three files sent without a
            // failure give two pauses, and the last file ends without one.
            if (number < total) {
                report(onProgress, QStringLiteral("Waiting for server processing..."),
                       QStringLiteral("Ensuring file is completely uploaded"));
                QCoro::Task<> pausing = Clock::sleep(BackgroundShareService::serverPauseMs);
                co_await pausing;
            }
        } else {
            report(onProgress, QStringLiteral("❌ File ") + k + QStringLiteral(" failed to send"),
                   name + QStringLiteral(" failed after ") + QString::number(BackgroundShareService::fileTries)
                       + QStringLiteral(" retries"));
            anyFailed = true;
        }
    }
    if (!anyFailed) {
        report(onProgress, QStringLiteral("✅ All files sent successfully!"),
               QStringLiteral("Sent ") + QString::number(total) + QStringLiteral(" files to current group"));
        co_return true;
    }
    // A partly sent list answers false just as a wholly failed one does; the figures in the report
    // tell them apart. With two of three files sent they read 2/3.
    report(onProgress, QStringLiteral("⚠️ Some files sent successfully"),
           QStringLiteral("Success: ") + QString::number(sent) + u'/' + QString::number(total)
               + QStringLiteral(" files"));
    co_return false;
}

} // namespace

// Sorts a MIME type into the kinds the server and the chat records use. The prefixes are tested
// first, then words anywhere in the type: application/pdf gives document, and so do the long
// officedocument types, while application/zip matches nothing and gives file. The comparison is
// case-sensitive.
QString BackgroundShareService::getFileTypeFromMimeType(const QString &mimeType)
{
    if (mimeType.startsWith(QLatin1String("image/")))
        return QStringLiteral("image");
    if (mimeType.startsWith(QLatin1String("video/")))
        return QStringLiteral("video");
    if (mimeType.startsWith(QLatin1String("audio/")))
        return QStringLiteral("audio");
    if (mimeType.startsWith(QLatin1String("text/")))
        return QStringLiteral("document");
    for (const char *word : {"pdf", "document", "spreadsheet", "presentation"}) {
        if (mimeType.contains(QLatin1String(word)))
            return QStringLiteral("document");
    }
    return QStringLiteral("file");
}

// Guesses by the text after the last dot, in lower case: Photo.JPG gives image/jpg. The extension
// itself becomes the subtype, so the result need not be a registered name; it serves to choose the
// kind in getFileTypeFromMimeType(), as the upload part has a fixed type of its own.
QString BackgroundShareService::mimeTypeFromFileName(const QString &name)
{
    if (name.isEmpty())
        return QStringLiteral("application/octet-stream");
    // A name without a dot is its own last part, so "readme" is looked up as an extension and ends
    // as the general binary type.
    const QString extension = name.toLower().split(u'.').last();
    static const QStringList images{"jpg", "jpeg", "png", "gif", "webp"};
    static const QStringList videos{"mp4", "avi", "mov", "mkv"};
    static const QStringList audios{"mp3", "wav", "flac"};
    if (images.contains(extension))
        return QStringLiteral("image/") + extension;
    if (videos.contains(extension))
        return QStringLiteral("video/") + extension;
    if (audios.contains(extension))
        return QStringLiteral("audio/") + extension;
    if (extension == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (extension == QLatin1String("doc") || extension == QLatin1String("docx"))
        return QStringLiteral("application/msword");
    if (extension == QLatin1String("xls") || extension == QLatin1String("xlsx"))
        return QStringLiteral("application/vnd.ms-excel");
    return QStringLiteral("application/octet-stream");
}

// One minute up to and including largeFileBytes, five minutes from one byte more.
int BackgroundShareService::uploadTimeLimitMs(qint64 fileBytes)
{
    return fileBytes <= largeFileBytes ? 60000 : 300000;
}

// Runs the road from detection to sending. False stands for no share, a failed step and a failed
// send alike; the progress reports carry the difference. The callback is taken by value, so it
// stays alive while the coroutine is suspended.
QCoro::Task<bool> BackgroundShareService::handleShareIntent(ShareProgressCallback onProgress)
{
    // The host hands each share out once, so the data and what was sent of it are kept
    // for the attempts that follow an error: a new attempt neither asks for a share that
    // is gone nor sends a delivered file again.
    std::optional<QVariantMap> fetched;
    QList<int> delivered;
    for (int attempt = 1; attempt <= detectionAttempts; ++attempt) {
        try {
            if (attempt == 1)
                report(onProgress, QStringLiteral("正在检测分享内容..."), QStringLiteral("检查是否为分享Intent"));
            else
                report(onProgress, QStringLiteral("正在检测分享内容..."),
                       QStringLiteral("重新检测中 (%1/%2)").arg(attempt).arg(detectionAttempts));
            // Each attempt waits before it asks: 1 s at first, 2 s on a later one. Three attempts
            // would add up to 5 s of waiting.
            const int pauseMs = attempt == 1 ? 1000 : 2000;
            QCoro::Task<> pausing = Clock::sleep(pauseMs);
            co_await pausing;
            if (!fetched) {
                bool ended = false;
                QCoro::Task<std::optional<QVariantMap>> detecting = detectShare(onProgress, &ended);
                std::optional<QVariantMap> data = co_await detecting;
                // detectShare() has already reported why it stopped, so this return is final;
                // another attempt follows an exception, not a plain negative answer.
                if (ended || !data)
                    co_return false;
                fetched = std::move(data);
            }
            // The data is copied into the call, while delivered goes by address, which stays valid
            // because this frame awaits the call before it ends.
            QCoro::Task<bool> handling = handleShareInBackground(*fetched, onProgress, &delivered);
            co_return co_await handling;
        } catch (...) {
            const QString error = currentErrorText(std::current_exception());
            Log::print(QStringLiteral("❌ 分享检测出错 (") + QString::number(attempt) + QStringLiteral("): ") + error);
            // Earlier attempts leave their error in the log and go round the loop; the last one
            // also shows it to the user.
            if (attempt == detectionAttempts) {
                report(onProgress, QStringLiteral("❌ Share processing failed"), QStringLiteral("Error: ") + error);
                co_return false;
            }
        }
    }
    // Reached only if detectionAttempts were below 1, since the last attempt returns on both of
    // its paths.
    co_return false;
}

// Settles the identity, then the group, then picks the send by the share's type: text, a list of
// files or a single file. The first two steps report their own failures, so a plain false is
// enough here. An exception on the way is logged and answered with false. The delivered list
// concerns file lists and may be null.
QCoro::Task<bool> BackgroundShareService::handleShareInBackground(QVariantMap data, ShareProgressCallback onProgress,
                                                                  QList<int> *delivered)
{
    try {
        QCoro::Task<Identity> identifying = ensureIdentity(onProgress);
        const Identity identity = co_await identifying;
        if (!identity.ok)
            co_return false;
        QCoro::Task<std::optional<QString>> choosing = chooseGroup(onProgress);
        const std::optional<QString> groupId = co_await choosing;
        if (!groupId)
            co_return false;

        const QString type = data.value(QStringLiteral("type")).toString();
        // A text/ type is taken as inline text: the content comes from the text key, and a path in
        // the data is not looked at.
        if (type.startsWith(QLatin1String("text/"))) {
            const QString text = data.value(QStringLiteral("text")).toString();
            if (text.isEmpty()) {
                report(onProgress, QStringLiteral("❌ Invalid share data"),
                       QStringLiteral("Text content is missing or invalid"));
                co_return false;
            }
            report(onProgress, QStringLiteral("Sending message..."), QStringLiteral("Uploading text content"));
            QCoro::Task<bool> sending = sendTextMessage(*groupId, text, identity.token);
            const bool sent = co_await sending;
            if (sent)
                report(onProgress, QStringLiteral("✅ Text sent successfully!"),
                       QStringLiteral("Content sent to group"));
            else
                report(onProgress, QStringLiteral("❌ Text send failed"), QStringLiteral("Please try again later"));
            co_return sent;
        }
        if (type == QLatin1String("multiple")) {
            const QVariant files = data.value(QStringLiteral("files"));
            // The type id is tested first, so a missing key counts as no files. A QStringList is
            // turned down as well, although toList() could convert it.
            if (files.typeId() != QMetaType::QVariantList || files.toList().isEmpty()) {
                report(onProgress, QStringLiteral("❌ No files to send"), QStringLiteral("Share data is empty"));
                co_return false;
            }
            const QVariantList entries = files.toList();
            report(onProgress, QStringLiteral("Preparing to send files..."),
                   QString::number(entries.size()) + QStringLiteral(" files to be sent"));
            QCoro::Task<bool> sendingFiles = runFileLoop(*groupId, identity.token, entries, onProgress, delivered);
            co_return co_await sendingFiles;
        }
        // The type is not guessed from the name for a single file, unlike for a list entry: it
        // must begin with one of these four prefixes, so font/ttf ends as unsupported.
        const bool fileKind = type.startsWith(QLatin1String("image/")) || type.startsWith(QLatin1String("video/"))
                              || type.startsWith(QLatin1String("audio/"))
                              || type.startsWith(QLatin1String("application/"));
        // A file type without a path or a name falls through to the unsupported report below.
        if (fileKind && data.contains(QStringLiteral("path")) && data.contains(QStringLiteral("name"))) {
            const QString name = SharedFileName::safeName(data.value(QStringLiteral("name")).toString());
            report(onProgress, QStringLiteral("Sending file..."), name);
            const QString path = data.value(QStringLiteral("path")).toString();
            // Sent once; the repeated tries belong to runFileLoop().
            QCoro::Task<bool> sending = sendFileMessage(*groupId, path, name, type, identity.token);
            const bool sent = co_await sending;
            if (sent)
                report(onProgress, QStringLiteral("✅ File sent successfully!"),
                       name + QStringLiteral(" sent to group"));
            else
                report(onProgress, QStringLiteral("❌ File send failed"), name + QStringLiteral(" upload failed"));
            co_return sent;
        }
        report(onProgress, QStringLiteral("❌ Unsupported share type"),
               QStringLiteral("Cannot handle this type of content"));
        co_return false;
    } catch (...) {
        Log::print(QStringLiteral("❌ 后台处理分享数据失败: ") + currentErrorText(std::current_exception()));
    }
    co_return false;
}

// Posts the text and answers whether the server took it. The parameters are copies, so they
// outlive the suspension points whatever the caller does with its own.
QCoro::Task<bool> BackgroundShareService::sendTextMessage(QString groupId, QString text, QString token)
{
    try {
        HttpHeaders headers;
        headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
        headers.append({QByteArray("Authorization"), "Bearer " + token.toUtf8()});
        const QUrl url(groupMessagesPath(groupId, QStringLiteral("text")));
        RestSupport::Request request;
        request.verb = "POST";
        request.url = url;
        request.headers = headers;
        request.body = QJsonObject{{QStringLiteral("content"), text}};
        request.timeoutMs = textLimitMs;
        request.requestLogPrefix = QStringLiteral("📤 分享文本: ");
        request.responseLogPrefix = QStringLiteral("📥 分享文本响应");
        auto exchange = RestSupport::exchange(request);
        const HttpResponse response = co_await exchange;
        if (!isAccepted(response, QStringLiteral("❌ 分享文本发送失败: ")))
            co_return false;
        // A separate handler, because the message is already on the server: letting a storage
        // error reach the outer one would report a delivered text as failed.
        try {
            QCoro::Task<> saving = saveSharedTextAsLocalMessage(groupId, text, response.body);
            co_await saving;
        } catch (...) {
            Log::print(QStringLiteral("⚠️ 保存分享文本为本地消息失败: ")
                       + currentErrorText(std::current_exception()));
        }
        co_return true;
    } catch (...) {
        Log::print(QStringLiteral("❌ 分享文本发送出错: ") + currentErrorText(std::current_exception()));
    }
    co_return false;
}

// Copies the file, uploads the copy, then keeps or discards it and records the message. The answer
// tells whether the server accepted the upload; the local record has no say in it. Both the single
// send and the list loop come through here.
QCoro::Task<bool> BackgroundShareService::sendFileMessage(QString groupId, QString filePath, QString fileName,
                                                          QString mimeType, QString token)
{
    try {
        if (!QFileInfo(filePath).isFile())
            co_return false;
        // The copy stays unfinished until the server has taken the file: a run stopped
        // during the upload leaves none behind for good.
        LocalStorageService &storage = LocalStorageService::instance();
        QCoro::Task<std::optional<QString>> copying = storage.copyFileForUpload(filePath, fileName);
        const std::optional<QString> copy = co_await copying;
        // Making the copy may fail without ending the send: the shared file itself is then
        // uploaded.
        const QString uploaded = copy && !copy->isEmpty() ? *copy : filePath;
        // Measured on the shared file and used to choose the time limit alone.
        const qint64 length = QFileInfo(filePath).size();
        HttpHeaders headers;
        headers.append({QByteArray("Authorization"), "Bearer " + token.toUtf8()});
        MultipartFile part;
        part.fieldName = QStringLiteral("file");
        part.filePath = uploaded;
        // The part carries the name of the file on disk, which for a copy may differ from the
        // shared name; that one travels in the fileName field below.
        part.fileName = QFileInfo(uploaded).fileName();
        part.mimeType = QStringLiteral("application/octet-stream");
        const QList<QPair<QString, QString>> fields{{QStringLiteral("fileName"), fileName},
                                                    {QStringLiteral("fileType"), getFileTypeFromMimeType(mimeType)}};
        const QUrl url(groupMessagesPath(groupId, QStringLiteral("file")));
        QCoro::Task<HttpResponse> uploading =
            HttpClient::uploadFile(url, headers, fields, part, uploadTimeLimitMs(length));
        const HttpResponse response = co_await uploading;
        if (response.hasStatus())
            RestSupport::logResponse(response, QStringLiteral("📥 分享文件响应"));
        if (!isAccepted(response, QStringLiteral("❌ 分享文件发送失败: "))) {
            if (response.failure == HttpFailure::Timeout)
                Log::print(QStringLiteral("❌ 上传超时，可能是文件太大或网络不稳定"));
            // Without a copy there is nothing to remove, and the shared file itself is left alone.
            if (copy)
                storage.discardUploadCopy(*copy);
            co_return false;
        }
        // Into the cache before the record names it; a copy that cannot be kept leaves
        // the record naming the shared file itself.
        const QString recorded = copy ? storage.keepUploadedCopy(*copy).value_or(filePath) : filePath;
        // As with text, a storage error must not become a failed send; runFileLoop() would then
        // upload a file the server already has.
        try {
            QCoro::Task<> saving = saveSharedFileAsLocalMessage(groupId, fileName, recorded, mimeType, response.body);
            co_await saving;
        } catch (...) {
            Log::print(QStringLiteral("⚠️ 保存分享文件为本地消息失败: ")
                       + currentErrorText(std::current_exception()));
        }
        co_return true;
    } catch (...) {
        Log::print(QStringLiteral("❌ 分享文件发送出错: ") + currentErrorText(std::current_exception()));
    }
    co_return false;
}

// Builds the chat record for a sent text from the text and the server's reply. The file keys are
// present with null values and not left out, so a reader finds them in text and file records
// alike.
ChatMessageRecord BackgroundShareService::sharedTextRecord(const QString &text, const QJsonObject &reply)
{
    const QString replyId = idText(reply.value(QStringLiteral("id")));
    ChatMessageRecord record;
    // The server's id is preferred, since appendRecord() recognises a stored message by it.
    // Without one the time serves: at 1000 ms the id is shared_text_1000.
    record.insert(MessageKeys::id,
                  replyId.isEmpty() ? QStringLiteral("shared_text_") + QString::number(Clock::currentMs()) : replyId);
    record.insert(MessageKeys::text, text);
    record.insert(MessageKeys::fileType, QJsonValue::Null);
    record.insert(MessageKeys::fileName, QJsonValue::Null);
    record.insert(MessageKeys::fileUrl, QJsonValue::Null);
    record.insert(MessageKeys::fileSize, QJsonValue::Null);
    record.insert(MessageKeys::timestamp, IsoTime::nowUtcIso());
    record.insert(MessageKeys::isMe, true);
    record.insert(MessageKeys::status, QStringLiteral("sent"));
    record.insert(MessageKeys::sourceDeviceId, storedDeviceId());
    record.insert(QStringLiteral("isSharedText"), true);
    return record;
}

// Builds the chat record for an uploaded file. The address and the size come from the reply when
// they have the right type; the name, kind and path come from the caller. The path is the cache
// copy, or the shared file when no copy was kept.
ChatMessageRecord BackgroundShareService::sharedFileRecord(const QString &fileName, const QString &filePath,
                                                           const QString &fileType, const QJsonObject &reply)
{
    const QString replyId = idText(reply.value(QStringLiteral("id")));
    const QJsonValue fileUrl = reply.value(MessageKeys::fileUrl);
    const QJsonValue fileSize = reply.value(MessageKeys::fileSize);
    ChatMessageRecord record;
    record.insert(MessageKeys::id,
                  replyId.isEmpty() ? QStringLiteral("shared_") + QString::number(Clock::currentMs()) : replyId);
    record.insert(MessageKeys::text, QString());
    record.insert(MessageKeys::fileType, fileType);
    record.insert(MessageKeys::fileName, fileName);
    // A value that is not a string is stored as null, so the record holds either text or nothing.
    record.insert(MessageKeys::fileUrl, fileUrl.isString() ? fileUrl : QJsonValue(QJsonValue::Null));
    // The server's number wins; otherwise the file on disk is measured, which gives 0 if it is
    // gone. JSON numbers are doubles, so the byte count is converted, exact up to 2 to the power
    // of 53.
    record.insert(MessageKeys::fileSize,
                  fileSize.isDouble() ? fileSize : QJsonValue(double(QFileInfo(filePath).size())));
    record.insert(MessageKeys::filePath, filePath);
    record.insert(MessageKeys::timestamp, IsoTime::nowUtcIso());
    record.insert(MessageKeys::isMe, true);
    record.insert(MessageKeys::status, QStringLiteral("sent"));
    record.insert(MessageKeys::sourceDeviceId, storedDeviceId());
    record.insert(MessageKeys::isLocalSent, true);
    record.insert(MessageKeys::isTemporary, false);
    return record;
}

// Gives callers of the class the file-local appendRecord() with the same answer: true for a new
// record, false for an id already stored.
QCoro::Task<bool> BackgroundShareService::appendSharedRecord(QString groupId, ChatMessageRecord record)
{
    QCoro::Task<bool> appending = appendRecord(groupId, std::move(record));
    co_return co_await appending;
}

// Parses the reply and appends the record. The answer of the append is ignored, because a text
// already stored needs no further step.
QCoro::Task<> BackgroundShareService::saveSharedTextAsLocalMessage(QString groupId, QString text,
                                                                   QByteArray responseBody)
{
    const ChatMessageRecord record = sharedTextRecord(text, replyData(responseBody));
    QCoro::Task<bool> appending = appendRecord(groupId, record);
    co_await appending;
}

// Appends the record, ties the file's server address to the local copy, then notes the time and
// group of the share. The record comes first because a duplicate ends the work there, leaving the
// mapping and the notes as they were.
QCoro::Task<> BackgroundShareService::saveSharedFileAsLocalMessage(QString groupId, QString fileName,
                                                                   QString uploadedPath, QString mimeType,
                                                                   QByteArray responseBody)
{
    const QJsonObject reply = replyData(responseBody);
    const QJsonValue fileUrl = reply.value(MessageKeys::fileUrl);
    const ChatMessageRecord record = sharedFileRecord(fileName, uploadedPath, getFileTypeFromMimeType(mimeType), reply);
    QCoro::Task<bool> appending = appendRecord(groupId, record);
    const bool appended = co_await appending;
    if (!appended)
        co_return;

    // Without an address there is no key to map the file under; the notes at the end are still
    // written.
    if (fileUrl.isString() && !fileUrl.toString().isEmpty()) {
        // Handled on its own so that a cache error does not skip the notes below or reach the
        // caller.
        try {
            const QString address = AppSettings::instance().completeFileUrl(fileUrl.toString());
            LocalStorageService &storage = LocalStorageService::instance();
            // The uploaded copy is already in the cache: map the address to it rather
            // than reading it into memory and writing it once more.
            QCoro::Task<bool> mapping = storage.mapFileToCache(address, uploadedPath, fileName);
            const bool mapped = co_await mapping;
            // When mapping does not succeed, the file is copied into storage under the same
            // address. If that fails too, the exception goes no further than the handler below and
            // becomes a log line.
            if (!mapped) {
                QCoro::Task<std::optional<QString>> copying =
                    storage.copyFileToPermanentStorage(uploadedPath, fileName, address);
                const std::optional<QString> copied = co_await copying;
                if (!copied)
                    throw AppError(QStringLiteral("无法把文件放入缓存"));
            }
            // Looks the address up again for the log alone; an entry that is not found is logged
            // and nothing more is done about it.
            QCoro::Task<std::optional<QString>> confirming = storage.getFileFromCache(address);
            const std::optional<QString> confirmed = co_await confirming;
            Log::print(confirmed ? QStringLiteral("✅ 文件URL映射已建立: ") + *confirmed
                                 : QStringLiteral("⚠️ 文件URL映射未找到: ") + Redact::address(address));
        } catch (...) {
            Log::print(QStringLiteral("⚠️ 建立文件URL映射失败: ")
                       + currentErrorText(std::current_exception()));
        }
    }
    Preferences &preferences = Preferences::instance();
    // The || stops at the first failure, so the group is written only after the time was. A
    // failure can leave a new time beside an old group, but not an old time beside a new group.
    if (!preferences.setString(PreferenceKeys::lastSharedFileTime, IsoTime::nowLocalIso())
        || !preferences.setString(PreferenceKeys::lastSharedFileGroup, groupId))
        Log::print(QStringLiteral("⚠️ 保存分享标记失败"));
}
