/*
 * Runs chat message JSON through two routes and compares where they end: QJsonDocument with
 * chatMessagesFromJson on one side, chatMessagesFromJsonText and chatMessagesToJsonText on the
 * other. The first test starts from JSON bytes, so it reads and then writes; the second starts
 * from values placed in a record, so it writes and then reads. Qt Test calls each test once for
 * every row its _data slot adds. The rows hold inputs only, since the expected side is worked out
 * by way of Qt's JSON classes while the test runs, so a new case needs no result written by hand.
 */
#include "services/ChatMessageRecord.h"
#include "services/ChatMessageSamples.h"
#include "support/TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>

using namespace ChatMessageSamples;

// The text writer and reader work on the packed values themselves: what they write
// is what QJsonDocument writes for the same records, and what they read is what a
// record made from QJsonDocument's reading holds, value for value and type for type.
class ChatMessageJsonTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void textFormMatchesTheDocument_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("every key") << QByteArray("[" + fullRecord + "]");
        QTest::newRow("empty list") << QByteArray("[]");
        QTest::newRow("empty record") << QByteArray("[{},{'id':'a'}]").replace('\'', '"');
        QTest::newRow("escapes") << J("[{'id':'e\\\"1','text':'a\\\\b\\/c\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\\u00e9\\u4e2d'}]");
        QTest::newRow("raw specials") << QByteArray("[{\"id\":\"r\",\"text\":\"\x7f \xe2\x80\xa8 \xef\xbf\xbd \xf0\x9f\x99\x82\"}]");
        QTest::newRow("mostly Chinese (UTF-16 packed)")
            << J("[{'id':'消息_1','text':'今天的会议记录已经整理好了，请查收附件🙂','fileName':'照片.jpg'}]");
        QTest::newRow("surrogate escapes") << J("[{'id':'s','text':'\\ud83d\\ude42 and \\ud800 alone'}]");
        QTest::newRow("noncharacters") << QByteArray("[{\"id\":\"n\",\"text\":\"\xef\xbf\xbe \xef\xb7\x90\"}]");
        // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992, so a reader
        // that took every number through double would lose the last digit.
        QTest::newRow("numbers") << J("[{'id':'n','fileSize':0,'eta':-7,'uploadProgress':0.5,'downloadProgress':1.0,"
                                      "'transferSpeed':1e3,'fileName':123456789012345678,'fileUrl':1234567890123456789,"
                                      "'text':-0,'status':2.5e-7,'type':9007199254740993}]");
        QTest::newRow("white space") << QByteArray("[ {\n\t\"id\" : \"w\" ,\r\n \"isMe\" :true , \"text\":null } ]");
        // No winner is named here: the reader has to keep the same one of the two texts as
        // QJsonDocument.
        QTest::newRow("duplicate key") << J("[{'id':'d','text':'first','text':'second'}]");
        QTest::newRow("other keys and kinds")
            << J("[{'id':7,'text':'n'},{'id':'x','links':['u'],'text':'t'},{'id':'y','status':{'a':1}},{'id':null}]");
        QTest::newRow("keys with escapes") << J("[{'\\u0069d':'k','te\\u0078t':'t'}]");
        QTest::newRow("non-ASCII key") << J("[{'id':'k','标签':'t','Zeta':1,'_under':true}]");
    }
    void textFormMatchesTheDocument()
    {
        QFETCH(QByteArray, json);
        QJsonParseError error{};
        const QJsonArray array = QJsonDocument::fromJson(json, &error).array();
        // A mistyped row would give an empty array, and the loop below would then check nothing.
        QCOMPARE(error.error, QJsonParseError::NoError);
        const ChatMessageList expected = chatMessagesFromJson(array);

        const std::optional<ChatMessageList> read = chatMessagesFromJsonText(json);
        QVERIFY(read);
        QCOMPARE(read->size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const ChatMessageRecord &record = read->at(i);
            QCOMPARE(record, expected.at(i));
            QCOMPARE(record.toJson(), array.at(i).toObject());
            const QJsonObject object = array.at(i).toObject();
            // Equality takes the integer 3 and the double 3.0 as the same, so the QVariant types
            // are compared too: qlonglong for one, double for the other.
            for (auto it = object.constBegin(); it != object.constEnd(); ++it)
                QCOMPARE(record.value(it.key()).toVariant().typeId(), expected.at(i).value(it.key()).toVariant().typeId());
        }
        QCOMPARE(chatMessagesToJsonText(*read), compactText(array));
        QCOMPARE(chatMessagesToJsonText(expected), compactText(array));
    }

    // Values set by the program rather than read: numbers of every kind, texts the
    // reader never meets.
    void textFormOfSetValues_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("whole double") << QJsonValue(3.0);
        QTest::newRow("large whole double") << QJsonValue(1e15);
        QTest::newRow("beyond exact integers") << QJsonValue(1e16);
        QTest::newRow("huge") << QJsonValue(4611686018427387904.0);
        QTest::newRow("fraction") << QJsonValue(0.1 + 0.2);
        QTest::newRow("negative zero") << QJsonValue(-0.0);
        QTest::newRow("tiny") << QJsonValue(5e-324);
        // JSON has no such numbers and QJsonDocument writes null for them, so what is read back
        // differs from what was set.
        QTest::newRow("not a number") << QJsonValue(std::nan(""));
        QTest::newRow("infinite") << QJsonValue(-std::numeric_limits<double>::infinity());
        QTest::newRow("largest integer") << QJsonValue(std::numeric_limits<qint64>::max());
        QTest::newRow("smallest integer") << QJsonValue(std::numeric_limits<qint64>::min());
        // Built from a QChar because a C string would end at the NUL.
        QTest::newRow("NUL in a text") << QJsonValue(QString(QChar(0)) + QStringLiteral("x"));
        QTest::newRow("every control character") << QJsonValue([] {
            QString text;
            for (char16_t c = 0; c < 0x20; ++c)
                text.append(QChar(c));
            return text;
        }());
        QTest::newRow("lone surrogate") << QJsonValue(QString(QChar(0xd800)));
        QTest::newRow("object") << QJsonValue(QJsonObject{{"b", 1}, {"a", QJsonArray{1.5, "x"}}});
    }
    void textFormOfSetValues()
    {
        QFETCH(QJsonValue, value);
        // id is already in the record, so that pass replaces a value where text adds one.
        const QStringList keys{"text", "fileSize", "downloadProgress", "custom", "id"};
        for (const QString &key : keys) {
            ChatMessageRecord record{{"id", "v"}, {"timestamp", "2024-01-01T00:00:00.000Z"}};
            record.insert(key, value);
            const QByteArray expected = compactText(QJsonArray{record.toJson()});
            QCOMPARE(chatMessagesToJsonText({record}), expected);
            // Read back as the document reads it.
            const std::optional<ChatMessageList> read = chatMessagesFromJsonText(expected);
            QVERIFY(read);
            QCOMPARE(read->constFirst(), chatMessagesFromJson(QJsonDocument::fromJson(expected).array()).constFirst());
        }
    }
};

VELMORA_TEST(ChatMessageJsonTest)
#include "ChatMessageJsonTest.moc"
