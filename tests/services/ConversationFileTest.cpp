#include "services/ChatMessageRecord.h"
#include "services/ConversationFile.h"
#include "services/ChatMessageSamples.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QUtf8StringView>

#include <algorithm>

using namespace ChatMessageSamples;

namespace {

constexpr qsizetype fiveMegabytes = 5 * 1024 * 1024;

QString everyControlCharacter()
{
    QString text;
    for (char16_t c = 0; c < 0x20; ++c)
        text.append(QChar(c));
    text.append(QChar(0x7f));
    return text;
}

// A text of about five megabytes made of piece, over and over.
QString repeatedToFiveMegabytes(const QString &piece)
{
    return piece.repeated(std::max<qsizetype>(1, fiveMegabytes / std::max<qsizetype>(1, piece.toUtf8().size())));
}

// The conversation a stored file holds when one message carries text under key (and,
// for a key of its own, a key spelled with the text as well).
ChatMessageList conversationWith(const QString &key, const QString &text)
{
    ChatMessageRecord before{{"id", "m-1"}, {"text", "你好"}, {"timestamp", "2024-01-01T00:00:00.000Z"}};
    ChatMessageRecord hostile{{"id", "m-2"}, {"timestamp", "2024-01-01T00:00:01.000Z"}, {"isMe", true}};
    hostile.insert(key, text);
    if (key == QLatin1String("custom"))
        hostile.insert(QStringLiteral("k") + text.left(64), 1);
    return {before, hostile};
}

// What makes a text a JSON text any reader takes: strict UTF-8 (which has no encoded
// surrogate), no control character outside an escape, and QJsonDocument parses it
// without an error.
void verifyValidJson(const QByteArray &json)
{
    QVERIFY2(QUtf8StringView(json).isValidUtf8(), "not UTF-8");
    const char *const begin = json.constData();
    const char *const end = begin + json.size();
    const char *const control = std::find_if(begin, end, [](char c) { return quint8(c) < 0x20; });
    QVERIFY2(control == end, qPrintable(QStringLiteral("a raw control character at %1").arg(control - begin)));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QVERIFY(document.isArray());
}

} // namespace

// Whatever a message holds, the conversation file written for it is valid JSON, the same
// bytes QJsonDocument writes for those records, and it reads back as QJsonDocument reads
// its own text: texts no person types (lone surrogates, NULs, every control character)
// and texts of megabytes included.
class ConversationFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void writtenTextIsValidJson_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("NUL") << QString(QChar(0));
        QTest::newRow("NULs around a text") << QString(QChar(0)) + QStringLiteral("消息") + QString(3, QChar(0));
        QTest::newRow("every control character") << everyControlCharacter();
        QTest::newRow("lone high surrogate at the end") << QStringLiteral("末尾") + QChar(0xd83d);
        QTest::newRow("lone high surrogate inside") << QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b");
        QTest::newRow("lone low surrogate") << QString(QChar(0xdc00)) + QStringLiteral("x");
        QTest::newRow("surrogates the wrong way round") << QString(QChar(0xde42)) + QChar(0xd83d);
        QTest::newRow("quotes, backslashes, separators")
            << QStringLiteral("\"\\/ ") + QChar(0x2028) + QChar(0x2029) + QChar(0xfffe) + QChar(0xffff);
        QTest::newRow("5 MB of ASCII with escapes") << repeatedToFiveMegabytes(QStringLiteral("ab\"c\\d\n"));
        QTest::newRow("5 MB of Chinese and emoji") << repeatedToFiveMegabytes(QStringLiteral("界面🎉"));
        QTest::newRow("5 MB of control characters") << repeatedToFiveMegabytes(everyControlCharacter());
        QTest::newRow("5 MB with lone surrogates")
            << repeatedToFiveMegabytes(QStringLiteral("文字") + QChar(0xd800) + QStringLiteral("x") + QChar(0xdfff));
    }
    void writtenTextIsValidJson()
    {
        QFETCH(QString, text);
        // A packed key, "id" (held apart from the packed values), and a key of its own (kept
        // in the record's object of other keys); a short text under a second packed key too.
        QStringList keys{QStringLiteral("text"), QStringLiteral("id"), QStringLiteral("custom")};
        if (text.size() < 1000)
            keys.append(QStringLiteral("fileName"));
        for (const QString &key : std::as_const(keys)) {
            const ChatMessageList messages = conversationWith(key, text);
            const QByteArray documentText = compactText(chatMessagesToJson(messages));
            // A whole save, and a save that adds the message behind the stored text.
            const QByteArray whole = ConversationFile::encodeConversation(messages, {}, {});
            const ChatMessageList stored = messages.mid(0, 1);
            const QByteArray appended =
                ConversationFile::encodeConversation(messages, stored, chatMessagesToJsonText(stored));
            for (const QByteArray &json : {whole, appended}) {
                verifyValidJson(json);
                if (QTest::currentTestFailed())
                    QFAIL(qPrintable(QStringLiteral("under the key %1").arg(key)));
                QVERIFY2(json == documentText, qPrintable(QStringLiteral("under the key %1").arg(key)));
                const ConversationFile::DecodedConversation decoded = ConversationFile::decodeConversation(json);
                QCOMPARE(decoded.error, QString());
                const ChatMessageList expected = chatMessagesFromJson(QJsonDocument::fromJson(json).array());
                QCOMPARE(decoded.messages, expected);
            }
        }
    }
};

VELMORA_TEST(ConversationFileTest)
#include "ConversationFileTest.moc"
