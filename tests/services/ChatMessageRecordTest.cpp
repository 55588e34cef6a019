/*
 * Checks that a ChatMessageRecord behaves like the QJsonObject it was made from. Several tests
 * keep the two side by side, apply the same change to both and compare them as values and as JSON
 * text. Copies taken before a change are compared as well, so that a change which reached shared
 * data would show. Other tests cover lookups by key, heads of texts, ids as text and the time key
 * used for sorting, and the last one sends records through LocalStorageService to a file and back.
 * Three _data slots share one table of texts, so a row added there reaches three tests.
 */
#include "platform/AppPaths.h"
#include "services/ChatMessageRecord.h"
#include "services/ChatMessageSamples.h"
#include "services/LocalStorageService.h"
#include "support/TestEnvironment.h"
#include "support/TestRegistry.h"
#include "utils/IsoTime.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <limits>

#include <qcoro/qcorotask.h>

using namespace ChatMessageSamples;

// Records are built anew in each slot and row, so a change in one does not reach the next.
// storedConversationRoundTrip alone writes a file, and it clears the application data before and
// after.
class ChatMessageRecordTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void roundTripKeepsEveryKeyAndType_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("every key") << fullRecord;
        QTest::newRow("keys of later versions")
            << QByteArray(J("{'id':'m1','text':'hi','links':[{'url':'https://example.org','title':'例'}],"
                          "'share':{'from':'launch','count':2},'reactions':['👍'],'edited':null,'v':3}"));
        QTest::newRow("number id") << QByteArray(J("{'id':1717266605123,'text':'n'}"));
        // A key holding null is present: contains() is true for it and value() has type Null,
        // whereas an absent key gives Undefined.
        QTest::newRow("null id and nulls") << QByteArray(
            J("{'id':null,'text':null,'fileType':null,'fileName':null,'fileUrl':null,'fileSize':null,'status':null}"));
        QTest::newRow("texts where numbers are usual")
            << QByteArray(J("{'id':'s','fileSize':'1048576','isMe':'true','uploadProgress':'50%'}"));
        QTest::newRow("large and fractional numbers")
            << QByteArray(J("{'id':'big','fileSize':9007199254740993,'downloadProgress':0.1,'eta':-2.5e-7}"));
        QTest::newRow("arrays and objects under known keys")
            << QByteArray(J("{'id':'o','status':{'code':2},'text':['a','b'],'fileUrl':[]}"));
        QTest::newRow("empty texts") << QByteArray(J("{'id':'','text':'','fileName':'','status':''}"));
        QTest::newRow("a lone surrogate") << QByteArray(J("{'id':'u','text':'x\\ud800y','fileName':'\\udfff'}"));
        // One repeat is 16 UTF-16 units or 24 bytes of UTF-8, so the text has 32000 units in 48000
        // bytes, and a length counted in one form is wrong in the other.
        QTest::newRow("long text")
            << (QByteArray(J("{'id':'long','text':'")) + QByteArray("长文本🙂 long text ").repeated(2000) + "\"}");
        QTest::newRow("no keys") << QByteArray("{}");
    }
    void roundTripKeepsEveryKeyAndType()
    {
        QFETCH(QByteArray, json);
        const QJsonObject object = objectOf(json);
        const ChatMessageRecord record(object);

        QCOMPARE(record.toJson(), object);
        QCOMPARE(record.size(), object.size());
        QCOMPARE(record.isEmpty(), object.isEmpty());
        QStringList keys = record.keys();
        // QJsonObject::keys() is sorted; the order of the record's own keys is not part of what is
        // checked, so it is sorted away first.
        keys.sort();
        QCOMPARE(keys, object.keys());
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            QVERIFY2(record.contains(it.key()), qPrintable(it.key()));
            QCOMPARE(record.value(it.key()).type(), it.value().type());
            QCOMPARE(record.value(it.key()), it.value());
            // Keys given as Latin-1 and as UTF-8 find the same values.
            const QByteArray latin = it.key().toLatin1();
            // For an ASCII key the Latin-1 and UTF-8 bytes are the same, so one buffer serves both
            // lookups. A row with a key beyond ASCII would fail in at least one of them; such keys
            // belong in keysAreToldApart.
            QCOMPARE(record.value(QLatin1String(latin)), it.value());
            QCOMPARE(record.value(latin.constData()), it.value());
        }
        QVERIFY(record.value("absent").isUndefined());
        QVERIFY(!record.contains("absent"));

        // What is written is what the same object wrote before, byte for byte, and it reads back equal.
        const QByteArray written = compactText(chatMessagesToJson({record}));
        QCOMPARE(written, compactText(QJsonArray{object}));
        QCOMPARE(chatMessagesToJsonText({record}), written);
        QCOMPARE(record.toJsonText(), QJsonDocument(object).toJson(QJsonDocument::Compact));
        const ChatMessageList reread = chatMessagesFromJson(QJsonDocument::fromJson(written).array());
        QCOMPARE(reread.size(), 1);
        QCOMPARE(reread.first(), record);
        QCOMPARE(reread.first().toJson(), object);
    }

    // A key is found only as itself, however it is given: keys that share a known key's
    // length and letters, differ from it in case or in one letter, or hold a letter
    // beyond ASCII are other keys, kept apart from it.
    void keysAreToldApart()
    {
        QJsonObject object = objectOf(fullRecord);
        // éta has as many UTF-16 units as eta but one byte more in UTF-8, and typ€ matches type in
        // units but takes 6 bytes against 4, so a comparison by length has to measure both sides
        // in the same form. fileTyme and fileNamE differ from fileType and fileName in one letter
        // or its case alone.
        const QStringList lookalikes = {
            "FileName", "fileNamE", "filename", "fileNam", "fileNamee", "fil\u00e9Name", "fileTyme", "fileSiz\u00e9",
            "typ\u20ac", "\u00e9ta", "et", "e", "Id", "ID", "texts", "isme", "localFilePatH", "sourceDeviceID",
            "downloadProgres", "x"};
        for (const QString &key : lookalikes)
            object.insert(key, QStringLiteral("other ") + key);
        const ChatMessageRecord record(object);
        QCOMPARE(record.toJson(), object);
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const QString key = it.key();
            QCOMPARE(record.value(key), it.value());
            const QByteArray utf8 = key.toUtf8();
            QCOMPARE(record.value(QUtf8StringView(utf8)), it.value());
            const QByteArray latin = key.toLatin1();
            // typ€ has no Latin-1 form: what toLatin1() gives no longer reads back as the key, so
            // that lookup is left out for it.
            if (QString::fromLatin1(latin) == key)
                QCOMPARE(record.value(QLatin1String(latin)), it.value());
        }
        // Now the lookalikes are not stored, and a lookup that settled for a near match would
        // return the value of the known key.
        const ChatMessageRecord plain(objectOf(fullRecord));
        for (const QString &key : lookalikes) {
            QVERIFY2(!plain.contains(key), qPrintable(key));
            const QByteArray utf8 = key.toUtf8();
            QVERIFY(!plain.contains(QUtf8StringView(utf8)));
            QVERIFY(plain.value(key).isUndefined());
        }
    }

    void idTextSharesTheStoredText_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text") << QByteArray(J("{'id':'msg_1'}")) << QStringLiteral("msg_1");
        QTest::newRow("integer") << QByteArray(J("{'id':1717266605123}")) << QStringLiteral("1717266605123");
        QTest::newRow("null") << QByteArray(J("{'id':null}")) << QString();
        QTest::newRow("absent") << QByteArray(J("{'text':'t'}")) << QString();
    }
    void idTextSharesTheStoredText()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const ChatMessageRecord record(objectOf(json));
        QCOMPARE(record.idText(), expected);
        // Both temporary strings live until the comparison is done, so texts made afresh by each
        // call would have different addresses; equal ones mean the two calls return the same
        // buffer. An id that is not a text is left out.
        if (record.value("id").isString())
            QCOMPARE(record.idText().constData(), record.idText().constData());
    }

    void changesTouchOnlyTheirKeyAndTheirCopy()
    {
        const QJsonObject object = objectOf(fullRecord);
        ChatMessageRecord record(object);
        // Taken before the first change, so any change that wrote into data the two share would
        // show up in this copy.
        const ChatMessageRecord before = record;

        record.insert("status", "read");
        record.insert("uploadProgress", 0.5);
        record.insert("links", QJsonArray{"https://example.org"});
        record.remove("filePath");
        record.insert("eta", QJsonValue(QJsonValue::Undefined)); // as QJsonObject: removes
        QJsonObject expected = object;
        expected.insert("status", "read");
        expected.insert("uploadProgress", 0.5);
        expected.insert("links", QJsonArray{"https://example.org"});
        expected.remove("filePath");
        expected.remove("eta");
        QCOMPARE(record.toJson(), expected);
        QCOMPARE(before.toJson(), object); // the copy made before is unchanged
        QVERIFY(record != before);

        // A key may change its type and back.
        record.insert("id", 42);
        QCOMPARE(record.value("id"), QJsonValue(42));
        QCOMPARE(record.idText(), QStringLiteral("42"));
        record.insert("status", QJsonObject{{"code", 1}});
        QCOMPARE(record.value("status"), QJsonValue(QJsonObject{{"code", 1}}));
        record.insert("id", "back");
        record.insert("status", "sent");
        QCOMPARE(record.value("id"), QJsonValue("back"));
        QCOMPARE(record.value("status"), QJsonValue("sent"));
        QCOMPARE(record.take("text"), object.value("text"));
        QVERIFY(!record.contains("text"));

        // Removing every key leaves an empty record, equal to a new one.
        for (const QString &key : record.keys())
            record.remove(key);
        QVERIFY(record.isEmpty());
        QCOMPARE(record, ChatMessageRecord());
    }

    // Every key of a full record set again (changing its value, keeping it, or giving a
    // new one), and set into the record without it: the result reads as the object
    // changed the same way, other keys byte for byte as they were.
    void insertAtEveryPosition_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("text") << QJsonValue(QStringLiteral("新的 value ✓"));
        QTest::newRow("integer") << QJsonValue(7);
        QTest::newRow("double") << QJsonValue(0.25);
        QTest::newRow("true") << QJsonValue(true);
        QTest::newRow("null") << QJsonValue(QJsonValue::Null);
        QTest::newRow("array") << QJsonValue(QJsonArray{1, "x"});
    }
    void insertAtEveryPosition()
    {
        QFETCH(QJsonValue, value);
        const QJsonObject object = objectOf(fullRecord);
        for (const QString &key : object.keys()) {
            // With false the key is there and its value is replaced; with true it is taken out
            // first, so the insert has to add it again. The values in the table differ in kind and
            // length, so the other keys have to come through whether the new value needs more room
            // than the old one or less.
            for (const bool without : {false, true}) {
                QJsonObject expected = object;
                ChatMessageRecord record(object);
                if (without) {
                    expected.remove(key);
                    record.remove(key);
                    QVERIFY(!record.contains(key));
                }
                const ChatMessageRecord before = record;
                expected.insert(key, value);
                record.insert(key, value);
                QCOMPARE(record.toJson(), expected);
                QVERIFY2(record.contains(key), qPrintable(key));
                QCOMPARE(record.value(key), value);
                // A record changed step by step has to equal one made in one go from the final
                // object, with nothing left of the value it held or of the removal.
                QCOMPARE(record, ChatMessageRecord(expected));
                QCOMPARE(chatMessagesToJsonText({record}), compactText(QJsonArray{expected}));
                QCOMPARE(before.toJson(), without ? [&] { QJsonObject o = object; o.remove(key); return o; }() : object);
                // The value set back as it was gives the record it was.
                if (!without) {
                    record.insert(key, object.value(key));
                    QCOMPARE(record.toJson(), object);
                    QCOMPARE(chatMessagesToJsonText({record}), compactText(QJsonArray{object}));
                }
            }
        }
    }

    // The head of a text as a row shows it: the same units the whole text starts with,
    // whichever way the record holds it (UTF-8, UTF-16, a text kept apart because of a
    // lone surrogate), a pair of surrogates split only where left() splits it.
    void textHeadIsTheStartOfTheText_data()
    {
        QTest::addColumn<QJsonValue>("text");
        QTest::addColumn<int>("units");
        const QString emoji = QStringLiteral("🌇");
        const QString latin = QString(5000, u'a');
        const QString cjk = QString(5000, u'晚');
        QString emojis;
        for (int i = 0; i < 2000; ++i)
            emojis += emoji;
        // x takes 1 unit, the 2000 emoji 4000 and the last two letters 2, so this text has 4003
        // units. A cut at 2 keeps x and half of the first pair; a cut at size() - 1, which is
        // 4002, drops only 晚.
        const QString mixed = QStringLiteral("x") + emojis + QStringLiteral("é晚");
        QTest::newRow("latin, cut") << QJsonValue(latin) << 3001;
        QTest::newRow("latin, whole") << QJsonValue(latin) << 6000;
        QTest::newRow("latin, exactly") << QJsonValue(latin) << 5000;
        QTest::newRow("cjk (UTF-16), cut") << QJsonValue(cjk) << 3001;
        QTest::newRow("cjk (UTF-16), whole") << QJsonValue(cjk) << 9000;
        // Each emoji is 2 units, so 3001 units end after the first half of the 1501st emoji and
        // 3000 after the whole 1500th. left() counts units and keeps that half, and textHead() has
        // to do the same.
        QTest::newRow("emoji (UTF-8), cut inside a pair") << QJsonValue(emojis) << 3001;
        QTest::newRow("emoji (UTF-8), cut after a pair") << QJsonValue(emojis) << 3000;
        QTest::newRow("mixed, cut inside a pair") << QJsonValue(mixed) << 2;
        QTest::newRow("mixed, cut at the end") << QJsonValue(mixed) << int(mixed.size()) - 1;
        QTest::newRow("nothing asked") << QJsonValue(latin) << 0;
        QTest::newRow("empty") << QJsonValue(QString()) << 10;
        // The lone surrogate is unit 300 counted from zero, so a head of 400 holds it with 99
        // letters after it.
        QTest::newRow("lone surrogate") << QJsonValue(QString(300, u'b') + QChar(0xD800) + QString(300, u'c')) << 400;
        // QJsonValue::toString() is empty for anything but a text, so a number has an empty head,
        // unlike idText(), which writes a numeric id as digits.
        QTest::newRow("a number") << QJsonValue(42) << 10;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << 10;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << 10;
    }

    void textHeadIsTheStartOfTheText()
    {
        QFETCH(QJsonValue, text);
        QFETCH(int, units);
        ChatMessageRecord record(objectOf(fullRecord));
        record.insert("text", text);
        QCOMPARE(record.textHead("text", units), text.toString().left(units));
        // Another key changed after it leaves the text as it was.
        record.insert("status", "read");
        QCOMPARE(record.value("text"), text);
        QCOMPARE(record.textHead("text", units), text.toString().left(units));
        // A key that is not packed, and the id.
        record.insert("note", text);
        QCOMPARE(record.textHead("note", units), text.toString().left(units));
        // This rests on the id in fullRecord starting with 67a, and has to change with it.
        QCOMPARE(record.textHead("id", 3), QStringLiteral("67a"));
    }

    // The text of a key is what value() holds as a text, whichever way the record holds
    // it; a key of another type, or none, has no text.
    void textIsTheValuesText_data() { textHeadIsTheStartOfTheText_data(); }

    void textIsTheValuesText()
    {
        QFETCH(QJsonValue, text);
        ChatMessageRecord record(objectOf(fullRecord));
        record.insert("filePath", text);
        record.insert("note", text);
        // An empty text is still a text: its row expects an optional that holds an empty string,
        // and only the rows with a number, null or nothing expect nullopt.
        const std::optional<QString> expected = text.isString() ? std::optional(text.toString()) : std::nullopt;
        QCOMPARE(record.text("filePath").has_value(), expected.has_value());
        QCOMPARE(record.text("filePath").value_or("none"), expected.value_or("none"));
        QCOMPARE(record.text("note").value_or("none"), expected.value_or("none"));
        QCOMPARE(record.text("note").has_value(), expected.has_value());
        QCOMPARE(record.text("id").value_or("none"), record.value("id").toString());
        QVERIFY(!ChatMessageRecord().text("filePath"));
    }

    // A packed value copied to another key gives the record that inserting it would, the
    // target present or not, before or after the source, in a record of every key.
    void copyPackedIsAnInsert_data() { textHeadIsTheStartOfTheText_data(); }

    void copyPackedIsAnInsert()
    {
        QFETCH(QJsonValue, text);
        const std::pair<const char *, const char *> pairs[] = {
            {"localFilePath", "filePath"}, {"filePath", "localFilePath"}, {"text", "fileName"}, {"fileSize", "text"}};
        for (const auto &[from, to] : pairs) {
            for (const bool targetPresent : {true, false}) {
                ChatMessageRecord record(objectOf(fullRecord));
                // The target goes before the source is set, so in this pass the copy has to add
                // the key instead of overwriting it.
                if (!targetPresent)
                    record.remove(to);
                record.insert(from, text);
                ChatMessageRecord expected = record;
                expected.insert(to, record.value(from));
                const ChatMessageRecord before = record;
                const bool copied = record.copyPacked(from, to);
                // copyPacked() keeps one of two promises: true means the record is now what the
                // insert would give, false means nothing in it changed and the caller still has
                // the copy to make. In these rows a number, null and a text of valid UTF-16 must
                // end in true.
                if (copied) {
                    QCOMPARE(record.toJson(), expected.toJson());
                    QVERIFY(record == expected);
                    QCOMPARE(chatMessagesToJsonText({record}), chatMessagesToJsonText({expected}));
                } else {
                    QCOMPARE(record.toJson(), before.toJson());
                    // Only what the record does not pack (a lone surrogate) or holds no value for.
                    QVERIFY(text.isUndefined() || (text.isString() && !text.toString().isValidUtf16()));
                }
            }
        }
        QVERIFY(!ChatMessageRecord().copyPacked("localFilePath", "filePath"));
        ChatMessageRecord record(objectOf(fullRecord));
        // note is refused as a target and as a source, so both ends have to be keys the record
        // packs.
        QVERIFY(!record.copyPacked("localFilePath", "note"));
        QVERIFY(!record.copyPacked("note", "filePath"));
    }

    // A change of one key keeps every other value as it was, also texts of every form
    // before and after it and a long one.
    void aChangeKeepsTheOtherValues()
    {
        // 100000 letters, then 2 units for the emoji and 1 for 晚: 100003 units, or 100007 bytes of
        // UTF-8.
        QString longText = QString(100000, u'y') + QStringLiteral("🌇晚");
        QJsonObject object = objectOf(fullRecord);
        object.insert("text", longText);
        object.insert("fileName", QString(10, u'晚'));
        ChatMessageRecord record(object);
        const ChatMessageRecord copy = record;
        // Object and record change in step, so each pass checks the earlier changes again along
        // with the new one. The long text has to outlast the change of isMe before it is itself
        // replaced by a short one, and the other values have to survive that too.
        for (const char *key : {"isMe", "text", "fileSize", "type", "status"}) {
            record.insert(QLatin1String(key), QStringLiteral("changed"));
            object.insert(QLatin1String(key), QStringLiteral("changed"));
            QCOMPARE(record.toJson(), object);
        }
        record.remove("timestamp");
        object.remove("timestamp");
        QCOMPARE(record.toJson(), object);
        QCOMPARE(copy.value("text").toString(), longText);
        QCOMPARE(copy.value("fileName").toString(), QString(10, u'晚'));
    }

    // Two records are equal when they hold the same keys with equal values. A missing key makes
    // them differ, and so does a key such as x with another value; whether a number came as
    // integer or double does not, so a test that cares about the type has to compare it apart.
    void equalityFollowsTheValues()
    {
        const ChatMessageRecord integer(QJsonObject{{"id", "a"}, {"fileSize", qint64(3)}});
        const ChatMessageRecord real(QJsonObject{{"id", "a"}, {"fileSize", 3.0}});
        QCOMPARE(integer, real); // as QJsonObject compares them
        QVERIFY(integer != ChatMessageRecord(QJsonObject{{"id", "a"}, {"fileSize", 4}}));
        QVERIFY(integer != ChatMessageRecord(QJsonObject{{"id", "b"}, {"fileSize", 3}}));
        QVERIFY(integer != ChatMessageRecord(QJsonObject{{"id", "a"}}));
        QVERIFY(ChatMessageRecord(QJsonObject{{"x", 1}}) != ChatMessageRecord(QJsonObject{{"x", 2}}));
    }

    // A conversation file written before records were packed loads, and what is saved
    // afterwards is read by the same plain JSON reading older versions did.
    // An id in every form a server or an earlier version gives it keeps its JSON type,
    // its text form and its text, made, read from a stored text and changed.
    void idKeepsItsForm_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("idText");
        QTest::newRow("text") << J("{'id':'67a1f0c2','text':'a'}") << QStringLiteral("67a1f0c2");
        QTest::newRow("counted") << J("{'id':48230,'text':'a'}") << QStringLiteral("48230");
        QTest::newRow("zero") << J("{'id':0,'text':'a'}") << QStringLiteral("0");
        QTest::newRow("negative") << J("{'id':-17,'text':'a'}") << QStringLiteral("-17");
        QTest::newRow("largest exact") << J("{'id':9007199254740991,'text':'a'}") << QStringLiteral("9007199254740991");
        // 9007199254740993 is 2^53 + 1 and has no double of its own; the nearest one is
        // 9007199254740992. The text form of the id is expected to show that rounded number, while
        // value() and the JSON text have to match what the object holds.
        QTest::newRow("beyond exact") << J("{'id':9007199254740993,'text':'a'}") << QStringLiteral("9007199254740992");
        QTest::newRow("fraction") << J("{'id':12.5,'text':'a'}") << QStringLiteral("12.5");
        QTest::newRow("with other keys") << J("{'id':31,'later':[1,2],'text':'a'}") << QStringLiteral("31");
    }
    void idKeepsItsForm()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, idText);
        const QJsonObject object = objectOf(json);
        const QByteArray expected = compactText({object});
        const ChatMessageRecord made(object);
        QCOMPARE(made.value("id"), object.value("id"));
        QCOMPARE(made.idText(), idText);
        // hasIdText() has to agree with idText() in every row, the rounded one included.
        QVERIFY(made.hasIdText(idText));
        QVERIFY(made.contains("id"));
        QCOMPARE(made.toJson(), object);
        QCOMPARE(chatMessagesToJsonText({made}), expected);
        const std::optional<ChatMessageList> read = chatMessagesFromJsonText(expected);
        QVERIFY(read && read->size() == 1);
        QCOMPARE(read->constFirst().value("id"), object.value("id"));
        QCOMPARE(read->constFirst().idText(), idText);
        QCOMPARE(read->constFirst(), made);
        // Another key changed: the id stays as it was.
        ChatMessageRecord changed = read->constFirst();
        changed.insert("status", "read");
        changed.insert("links", QJsonArray{1});
        QCOMPARE(changed.value("id"), object.value("id"));
        QCOMPARE(changed.idText(), idText);
        QJsonObject changedObject = object;
        changedObject.insert("status", "read");
        changedObject.insert("links", QJsonArray{1});
        QCOMPARE(changed.toJson(), changedObject);
        changed.remove("id");
        QVERIFY(!changed.contains("id"));
        QVERIFY(changed.idText().isEmpty());
    }

    // The sort's key of every form a stored "timestamp" takes is the time its text reads
    // as (UTC when it has no zone), now when it is absent or null, and after every
    // readable time when it cannot be read.
    void timeKeyOfEveryTimestampForm_data()
    {
        QTest::addColumn<QJsonValue>("timestamp");
        QTest::addColumn<qint64>("expected");
        // In microseconds: 1717266605 seconds and 123 milliseconds is 2024-06-01T18:30:05.123Z.
        // The test slot repeats this constant and passes it as the current time, so both have to
        // change together or the null and absent rows fail.
        constexpr qint64 now = 1717266605123000;
        // The largest qint64 sorts after any time that can be read, so messages with an unreadable
        // time come last in ascending order.
        constexpr qint64 unreadable = std::numeric_limits<qint64>::max();
        // The parsed time is dereferenced directly, so this may only be given texts parseMicros()
        // can read; the other rows use the constants.
        const auto read = [](const char *text) { return *IsoTime::parseMicros(QString::fromLatin1(text), IsoTime::ZonelessAs::Utc); };
        QTest::newRow("as written") << QJsonValue("2024-06-01T18:30:05.123Z") << read("2024-06-01T18:30:05.123Z");
        QTest::newRow("microseconds") << QJsonValue("2024-06-01T18:30:05.123456Z") << read("2024-06-01T18:30:05.123456Z");
        QTest::newRow("no zone") << QJsonValue("2024-06-01T18:30:05") << read("2024-06-01T18:30:05Z");
        QTest::newRow("offset") << QJsonValue("2024-06-01T20:30:05+02:00") << read("2024-06-01T18:30:05Z");
        QTest::newRow("date only") << QJsonValue("2024-06-01") << read("2024-06-01T00:00:00Z");
        QTest::newRow("not a time") << QJsonValue("yesterday") << unreadable;
        QTest::newRow("empty") << QJsonValue("") << unreadable;
        QTest::newRow("day out of range") << QJsonValue("2024-02-30T00:00:00.000Z") << unreadable;
        QTest::newRow("non-ASCII digits") << QJsonValue(QStringLiteral("２０２４-06-01T18:30:05Z")) << unreadable;
        QTest::newRow("longer than a time") << QJsonValue(QString(100, u'9')) << unreadable;
        // Would be a time if taken as milliseconds, but a timestamp given as a number counts as
        // unreadable.
        QTest::newRow("a number") << QJsonValue(qint64(1717266605123)) << unreadable;
        QTest::newRow("a boolean") << QJsonValue(true) << unreadable;
        QTest::newRow("an object") << QJsonValue(QJsonObject{{"at", "2024-06-01T18:30:05.123Z"}}) << unreadable;
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << now;
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << now;
    }
    void timeKeyOfEveryTimestampForm()
    {
        QFETCH(QJsonValue, timestamp);
        QFETCH(qint64, expected);
        constexpr qint64 now = 1717266605123000;
        ChatMessageRecord record{{"id", "t1"}, {"text", "时间"}};
        if (!timestamp.isUndefined())
            record.insert("timestamp", timestamp);
        QCOMPARE(chatMessageTimeKey(record, now), expected);
        // Read back from a stored text, the same.
        const std::optional<ChatMessageList> read = chatMessagesFromJsonText(compactText({record.toJson()}));
        QVERIFY(read && read->size() == 1);
        QCOMPARE(chatMessageTimeKey(read->constFirst(), now), expected);
    }

    void storedConversationRoundTrip()
    {
        // A failed check leaves the slot before the wipe at its end, so this one clears what such
        // a run left behind.
        TestEnvironment::wipeAppData();
        const QJsonArray older{objectOf(fullRecord),
                               objectOf(J("{'id':7,'text':'旧版本的消息','timestamp':'2023-01-01T00:00:00.000Z',"
                                        "'isMe':true,'status':'sent','unknownKey':{'nested':[1,2.5,null]}}")),
                               objectOf(J("{'id':'m3','fileName':null,'links':['https://example.org']}"))};
        // The file name comes from the service itself, so that the file written here lies where
        // loadChatMessages() looks for group_round.
        const QString path = AppPaths::dataDir() + QStringLiteral("/chat_data/")
            + LocalStorageService::conversationFileName(QStringLiteral("group_round"));
        // Opening a file for writing does not create its directory, and the wipe may have taken it
        // away.
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            // The block closes the file at its end, so its bytes are written out before the
            // service opens it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(compactText(older));
        }
        auto &storage = LocalStorageService::instance();
        // waitFor() runs an event loop until the coroutine has finished, so the loaded list is
        // complete on the next line.
        ChatMessageList loaded = QCoro::waitFor(storage.loadChatMessages(QStringLiteral("group_round")));
        QCOMPARE(loaded.size(), older.size());
        for (qsizetype i = 0; i < older.size(); ++i)
            QCOMPARE(loaded.at(i).toJson(), older.at(i).toObject());

        const QJsonObject added{{"id", "m4"}, {"text", "新"}, {"timestamp", "2024-07-01T00:00:00.000Z"},
                                {"isMe", false}, {"status", "sent"}, {"later", true}};
        loaded.append(ChatMessageRecord(added));
        // One message is changed, two stay as loaded and one is new, so the save has to handle all
        // three cases.
        loaded[0].insert("status", "read");
        QVERIFY(QCoro::waitFor(storage.saveChatMessages(QStringLiteral("group_round"), loaded)));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QJsonArray expected = older;
        QJsonObject first = expected.at(0).toObject();
        first.insert("status", "read");
        expected.replace(0, first);
        expected.append(added);
        // The file is parsed by QJsonDocument alone and compared as a whole array, so a lost,
        // doubled or reordered message fails, and so does a change to the nested values of
        // unknownKey.
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).array(), expected);
        TestEnvironment::wipeAppData();
    }
};

VELMORA_TEST(ChatMessageRecordTest)
#include "ChatMessageRecordTest.moc"
