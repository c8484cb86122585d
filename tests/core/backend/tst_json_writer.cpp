/*
 * Checks JsonWriter's two visible behaviours: quote() escaping text the way a standard JSON
 * encoder does, and the chained builder writing members in call order. Each quoting row is
 * compared byte for byte with its expected literal. It is then parsed back with QJsonDocument to
 * prove it is valid JSON, and only rows whose text survives UTF-8 are compared after that round
 * trip. The builder test also shows that take() hands over the text built so far and leaves the
 * writer empty.
 */
#include "core/backend/json_writer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace dovrel;

class TestJsonWriter : public QObject {
    Q_OBJECT
private slots:
    void quotesLikeAStandardEncoder_data();
    void quotesLikeAStandardEncoder();
    void keepsMemberOrder();
};

void TestJsonWriter::quotesLikeAStandardEncoder_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // A lone surrogate cannot be carried by UTF-8, so it does not come back as it was.
    QTest::addColumn<bool>("roundTrips");

    // clang-format off
    QTest::newRow("plain") << QStringLiteral("abc+/=") << QStringLiteral(R"("abc+/=")") << true;
    // A null QString quotes to the same two quote marks as an empty one.
    QTest::newRow("empty") << QString() << QStringLiteral(R"("")") << true;
    QTest::newRow("quote and backslash") << QStringLiteral(R"(a"b\c)") << QStringLiteral(R"("a\"b\\c")") << true;
    QTest::newRow("short escapes") << QStringLiteral("\b\f\n\r\t") << QStringLiteral(R"("\b\f\n\r\t")") << true;
    QTest::newRow("other controls") << QString(QChar(0x01)) + QChar(0x1f) << QStringLiteral(R"("\u0001\u001f")") << true;
    // Only code units below 0x20 are escaped, so '/' and DEL (0x7f) pass through unchanged.
    QTest::newRow("slash and DEL as they are") << QStringLiteral("/\x7f") << QStringLiteral("\"/\x7f\"") << true;
    QTest::newRow("non-ASCII as it is") << QStringLiteral("Küche ✂") << QStringLiteral("\"Küche ✂\"") << true;
    QTest::newRow("surrogate pair as it is") << QStringLiteral("😀") << QStringLiteral("\"😀\"") << true;
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D)) + u'x' << QStringLiteral(R"("\ud83dx")") << false;
    QTest::newRow("lone low surrogate") << u'x' + QString(QChar(0xDE00)) << QStringLiteral(R"("x\ude00")") << false;
    QTest::newRow("high surrogate at the end") << u'x' + QString(QChar(0xDBFF)) << QStringLiteral(R"("x\udbff")") << false;
    // clang-format on
}

void TestJsonWriter::quotesLikeAStandardEncoder() {
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(bool, roundTrips);
    const QString quoted = JsonWriter::quote(text);
    QCOMPARE(quoted, expected);

    // What is written is valid JSON that a reader turns back into the text.
    const QString wrapped = u'[' + quoted + u']';
    // The quoted string is wrapped in an array because QJsonDocument accepts only an object or an
    // array at the top level.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(wrapped.toUtf8(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    // For lone surrogates the text is lost in toUtf8, so those rows check only that the output
    // parses.
    if (roundTrips) {
        QCOMPARE(doc.array().at(0).toString(), text);
    }
}

void TestJsonWriter::keepsMemberOrder() {
    JsonWriter w;
    w.beginObject()
        .member(u"type", u"delete")
        .key(u"hashes")
        .beginArray()
        .value(u"b")
        .value(u"a")
        .endArray()
        .key(u"nested")
        .beginObject()
        .member(u"z", true)
        .member(u"a", false)
        .endObject()
        .key(u"empty")
        .beginArray()
        .endArray()
        .member(u"before", u"t")
        .endObject();
    // Members come out in call order rather than key order ('z' before 'a' in nested), and an
    // array with no values comes out as [].
    QCOMPARE(w.take(),
             QStringLiteral(R"({"type":"delete","hashes":["b","a"],"nested":{"z":true,"a":false},)"
                            R"("empty":[],"before":"t"})"));
    // take() moves the text out, so a second call returns an empty string.
    QVERIFY(w.take().isEmpty());
}

QTEST_GUILESS_MAIN(TestJsonWriter)
#include "tst_json_writer.moc"
