/*
 * Checks how a JSON id, which may come as a string or a number, becomes text, one table row per
 * kind of value.
 */
#include "support/TestRegistry.h"
#include "utils/IdText.h"

#include <QTest>

class IdTextTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void textForm_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("string") << QJsonValue(QStringLiteral("abc-1")) << QStringLiteral("abc-1");
        QTest::newRow("integer") << QJsonValue(42) << QStringLiteral("42");
        QTest::newRow("integral double") << QJsonValue(1.0) << QStringLiteral("1");
        // JSON numbers are doubles, so thirteen digits must come out in full, without an exponent
        // or a decimal point.
        QTest::newRow("large integer") << QJsonValue(1234567890123.0) << QStringLiteral("1234567890123");
        QTest::newRow("negative") << QJsonValue(-7) << QStringLiteral("-7");
        // Values that are neither string nor number give an empty text.
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QString();
        QTest::newRow("bool") << QJsonValue(true) << QString();
    }
    void textForm()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, expected);
        QCOMPARE(idText(value), expected);
    }
};

VELMORA_TEST(IdTextTest)
#include "IdTextTest.moc"
