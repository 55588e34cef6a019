#pragma once

// Records and helpers shared by the tests of ChatMessageRecord and of its JSON text.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace ChatMessageSamples {

// JSON texts written with single quotes, for legibility here.
inline QByteArray J(const char *text)
{
    return QByteArray(text).replace('\'', '"');
}

inline QJsonObject objectOf(const QByteArray &json)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    [&] { QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), json.constData()); }();
    return document.object();
}

inline QByteArray compactText(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// Every key a stored message takes, with the JSON types the program writes.
inline const QByteArray fullRecord =
    J("{'id':'67a1f0c2e4b0a1d2c3f4e5a6','text':'晚上好！今天的照片发你了 🌇','fileType':'image',"
    "'fileName':'sunset 日落.png','fileUrl':'/api/files/9f8e7d6c','fileSize':48230,"
    "'timestamp':'2024-06-01T18:30:05.123Z','isMe':false,'status':'sent','sourceDeviceId':'dev-23',"
    "'filePath':'/home/u/.local/share/velmora/files_cache/sunset_1717266605123.png',"
    "'localFilePath':'/home/u/Pictures/sunset.png','uploadProgress':1,'downloadProgress':0.375,"
    "'isLocalSent':true,'downloadFailed':false,'downloadCompleted':true,'transferSpeed':'1.2 MB/s',"
    "'eta':'3s','failureReason':'网络不可用','isTemporary':false,'groupId':'g-1','type':'group'}");

} // namespace ChatMessageSamples
