/*
 * Checks MessageFilter with tables of rows, each run by the test function of the same name.
 * Records and parameters are written as JSON text and parsed by one helper, so a row shows the
 * data much as the filter receives it. The three tables cover matching a record, telling whether a
 * filter is active, and reading a filter from parameters and writing it back. The tests share no
 * state, so rows can be added or moved freely.
 */
#include "models/MessageFilter.h"
#include "support/TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// Text that does not parse, or is not an object, gives an empty object and no error, so a typo in
// a row shows up only as an odd test result.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace

// The filter's rules: when it is active, which records match, how a record's kind is
// read, and the hand-over form the home screen keeps.
class MessageFilterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The kind is passed as an int and cast back in the test. The document record has "photo" in
    // its name on purpose, so that a keyword hit alone can be told from a hit with the right kind.
    void matches_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<bool>("matches");
        using T = MessageFilterType;
        const QJsonObject text = json(R"({"text":"周末去 Hiking 吗？"})");
        const QJsonObject image = json(R"({"fileType":"image","fileName":"report_photo.JPG"})");
        const QJsonObject document = json(R"({"fileType":"document","fileName":"photo list.pdf","text":""})");
        QTest::newRow("nothing set passes all") << int(T::all) << "" << text << true;
        QTest::newRow("text kind") << int(T::text) << "" << text << true;
        QTest::newRow("text kind refuses an image") << int(T::text) << "" << image << false;
        // The kind comes from fileType alone: a name ending in .png does not turn the record into
        // an image.
        QTest::newRow("no fileType is text, also with a file name")
            << int(T::text) << "" << json(R"({"fileName":"a.png"})") << true;
        QTest::newRow("image kind") << int(T::image) << "" << image << true;
        QTest::newRow("video kind") << int(T::video) << "" << json(R"({"fileType":"video"})") << true;
        QTest::newRow("audio counts as document") << int(T::document) << "" << json(R"({"fileType":"audio"})") << true;
        QTest::newRow("other counts as document") << int(T::document) << "" << json(R"({"fileType":"other"})") << true;
        QTest::newRow("the share road's file counts as document")
            << int(T::document) << "" << json(R"({"fileType":"file"})") << true;
        QTest::newRow("null fileType is text") << int(T::text) << "" << json(R"({"fileType":null})") << true;
        QTest::newRow("keyword in capitals finds small letters in the name")
            << int(T::all) << "PHOTO" << image << true;
        // Kind and keyword must both hold. "photo" is found in "photo list.pdf", but the kind is
        // document, so the record is refused.
        QTest::newRow("keyword and image kind refuse a document with the word")
            << int(T::image) << "photo" << document << false;
        QTest::newRow("keyword in the text, Chinese") << int(T::all) << "周末" << text << true;
        QTest::newRow("keyword mixed case in the text") << int(T::text) << "hiking" << text << true;
        QTest::newRow("keyword missing") << int(T::all) << "sunset" << text << false;
        // The keyword spans both fields: "a" and "b" are searched as "a b", which neither field
        // contains by itself.
        QTest::newRow("text and name are joined by one space")
            << int(T::all) << "a b" << json(R"({"text":"a","fileName":"b","fileType":"image"})") << true;
        QTest::newRow("a numeric text is read as text")
            << int(T::all) << "42" << json(R"({"text":42})") << true;
    }
    void matches()
    {
        QFETCH(int, type);
        QFETCH(QString, keyword);
        QFETCH(QJsonObject, record);
        QFETCH(bool, matches);
        const MessageFilter filter(MessageFilterType(type), keyword);
        QCOMPARE(filter.matchesMessage(record), matches);
    }

    // Either a kind or a keyword is enough to make the filter active; only the pair of 0 and an
    // empty keyword is inactive.
    void active_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<bool>("active");
        QTest::newRow("all, empty") << 0 << "" << false;
        QTest::newRow("a kind") << 2 << "" << true;
        QTest::newRow("a word") << 0 << "x" << true;
    }
    void active()
    {
        QFETCH(int, type);
        QFETCH(QString, keyword);
        QFETCH(bool, active);
        QCOMPARE(MessageFilter(MessageFilterType(type), keyword).hasActiveFilters(), active);
    }

    // Bad kinds fall back to 0 instead of being repaired: 9 is not clamped, the string "2" is not
    // converted, and 2.5 is not cut to 2.
    void params_data()
    {
        QTest::addColumn<QJsonObject>("params");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("keyword");
        QTest::newRow("empty") << QJsonObject() << 0 << "";
        QTest::newRow("video and a word") << json(R"({"type":3,"searchKeyword":"猫"})") << 3 << "猫";
        QTest::newRow("index out of range") << json(R"({"type":9})") << 0 << "";
        QTest::newRow("index as text") << json(R"({"type":"2"})") << 0 << "";
        QTest::newRow("fraction") << json(R"({"type":2.5})") << 0 << "";
    }
    void params()
    {
        QFETCH(QJsonObject, params);
        QFETCH(int, type);
        QFETCH(QString, keyword);
        const MessageFilter filter = MessageFilter::fromParams(params);
        QCOMPARE(int(filter.type()), type);
        QCOMPARE(filter.searchKeyword(), keyword);
        // Compares filters rather than JSON, since bad input is not written back as it came:
        // {"type":9} reads as kind 0, and it is that filter which must survive the round trip.
        QCOMPARE(MessageFilter::fromParams(filter.toParams()), filter);
    }
};

VELMORA_TEST(MessageFilterTest)
#include "MessageFilterTest.moc"
