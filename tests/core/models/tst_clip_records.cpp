/*
 * Checks the clip record types: the ordered map form of EncryptedClip and its copyWith, what
 * RemoteClip::fromMap accepts and refuses, equality by instant, HistoryItem's image test, and the
 * send limits with their fixed-wording messages. A parsed clip takes its timestamp from the
 * argument given to fromMap, not from the map, so one fixed someTime serves most cases. Refusals
 * arrive as exceptions: TypeError for a member of the wrong type or a required one missing or
 * null, and FormatError for a member over its length limit.
 */
#include "core/models/clip_records.h"
#include "core/models/errors.h"

#include <QJsonDocument>
#include <QLocale>
#include <QTest>

using namespace dovrel;

namespace {

// Parses the text as JSON and takes the top-level object; text that is not a JSON object gives an
// empty object.
QJsonObject json(const char *text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// A fixed instant with a non-zero microsecond part, so a round trip that lost sub-millisecond
// precision would show.
const Timestamp someTime = Timestamp::fromMicros(1'700'000'000'123'456);

} // namespace

class TestClipRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // toMap yields key/value pairs in a fixed order rather than sorted as a QJsonObject would hold
    // them; the test collects the keys in turn and then checks that the seventh pair carries the
    // mime.
    void toMapKeepsWireOrder() {
        const EncryptedClip clip(QStringLiteral("c"), QStringLiteral("i"), QStringLiteral("h"),
                                 QStringLiteral("s"), QStringLiteral("d"), QStringLiteral("image"),
                                 QStringLiteral("image/png"));
        QStringList keys;
        for (const auto &[key, value] : clip.toMap()) {
            keys << key;
        }
        QCOMPARE(keys, QStringList({QStringLiteral("ciphertext"), QStringLiteral("iv"),
                                    QStringLiteral("hash"), QStringLiteral("source"),
                                    QStringLiteral("device"), QStringLiteral("kind"),
                                    QStringLiteral("mime")}));
        QCOMPARE(clip.toMap().at(6).second, QStringLiteral("image/png"));
    }

    void copyWith() {
        const EncryptedClip clip(QStringLiteral("c"), QStringLiteral("i"), QStringLiteral("h"),
                                 QStringLiteral("s"), QString(), QStringLiteral("text"), QString());
        // With no arguments copyWith gives back an equal clip with an equal hash.
        QCOMPARE(clip.copyWith(), clip);
        QCOMPARE(qHash(clip.copyWith()), qHash(clip));

        // The first argument sets the device; passing an empty QString clears it again, which
        // gives back the original clip.
        const EncryptedClip named = clip.copyWith(QStringLiteral("Laptop"));
        QCOMPARE(named.device, QStringLiteral("Laptop"));
        QCOMPARE(named.copyWith(QString()), clip);
        QVERIFY(named != clip);

        // std::nullopt leaves the device as it was, while the next two arguments set kind and
        // mime; the hash stays the same.
        const EncryptedClip image =
            clip.copyWith(std::nullopt, QStringLiteral("image"), QStringLiteral("image/jpeg"));
        QVERIFY(image.isImage());
        QCOMPARE(image.device, QString());
        QCOMPARE(image.hash, clip.hash);
    }

    // Each row gives a JSON object and whether fromMap accepts it, and for accepted rows the
    // device, kind and mime expected. Absent or null optional members read as an empty device and
    // mime and a kind of "text". The rows refuse a required member that is missing, null or a
    // number, and an optional member that is a number, an object or a bool.
    void fromMap_data() {
        QTest::addColumn<QByteArray>("map");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("mime");

        // clang-format off
        QTest::newRow("optional members absent")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s"})")
            << true << QString() << QStringLiteral("text") << QString();
        QTest::newRow("optional members null")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s","device":null,"kind":null,"mime":null})")
            << true << QString() << QStringLiteral("text") << QString();
        // The timestamp member is ignored; the clip's time comes from the argument to fromMap.
        QTest::newRow("all members, extra ignored")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s","device":"Phone","kind":"image","mime":"image/png","timestamp":"x"})")
            << true << QStringLiteral("Phone") << QStringLiteral("image") << QStringLiteral("image/png");
        // An unknown kind is kept as given rather than replaced by text, and isImage is then
        // false.
        QTest::newRow("unknown kind kept") 
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s","kind":"video"})")
            << true << QString() << QStringLiteral("video") << QString();
        QTest::newRow("ciphertext a number")
            << QByteArray(R"({"ciphertext":1,"iv":"i","hash":"h","source":"s"})") << false << QString() << QString() << QString();
        QTest::newRow("source missing")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h"})") << false << QString() << QString() << QString();
        QTest::newRow("hash null")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":null,"source":"s"})") << false << QString() << QString() << QString();
        QTest::newRow("device a number")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s","device":5})") << false << QString() << QString() << QString();
        QTest::newRow("kind an object")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s","kind":{}})") << false << QString() << QString() << QString();
        QTest::newRow("mime a bool")
            << QByteArray(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s","mime":false})") << false << QString() << QString() << QString();
        // clang-format on
    }

    // Refused rows must throw TypeError; accepted ones are checked member by member, including
    // that isImage follows the kind.
    void fromMap() {
        QFETCH(QByteArray, map);
        QFETCH(bool, valid);
        const QJsonObject object = json(map.constData());
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(TypeError, RemoteClip::fromMap(object, someTime));
            return;
        }
        const RemoteClip clip = RemoteClip::fromMap(object, someTime);
        // The ciphertext is kept as the raw characters of the string.
        QCOMPARE(clip.ciphertext, QByteArray("c"));
        QCOMPARE(clip.source, QStringLiteral("s"));
        QFETCH(QString, device);
        QFETCH(QString, kind);
        QFETCH(QString, mime);
        QCOMPARE(clip.device, device);
        QCOMPARE(clip.kind, kind);
        QCOMPARE(clip.mime, mime);
        QCOMPARE(clip.ts, someTime);
        QCOMPARE(clip.isImage(), kind == QStringLiteral("image"));
    }

    // For each length-limited member there is one row at its limit, which is accepted, and one a
    // character over, which is refused. A far-over device and a large ciphertext, which has no
    // limit here, complete the rows.
    void fromMapBoundsClearFields_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<bool>("accepted");

        // The limits come from cliplimits, so the rows follow any change to a limit.
        const std::pair<const char *, qsizetype> limits[] = {
            {"iv", cliplimits::iv},     {"hash", cliplimits::hash}, {"source", cliplimits::source},
            {"kind", cliplimits::kind}, {"mime", cliplimits::mime}, {"device", cliplimits::device}};
        for (const auto &[member, limit] : limits) {
            QTest::addRow("%s at its limit", member)
                << QString::fromLatin1(member) << limit << true;
            QTest::addRow("%s one over", member)
                << QString::fromLatin1(member) << limit + 1 << false;
        }
        // 1 << 20 is 1,048,576 characters, far beyond any device limit tested above.
        QTest::newRow("device of 1 MB") << QStringLiteral("device") << qsizetype(1 << 20) << false;
        // Bounded by the size of the message that carries it, not here.
        QTest::newRow("ciphertext of 1 MB")
            << QStringLiteral("ciphertext") << qsizetype(1 << 20) << true;
    }

    void fromMapBoundsClearFields() {
        QFETCH(QString, member);
        QFETCH(qsizetype, length);
        QFETCH(bool, accepted);
        // The member under test is written over a minimal valid clip, replacing its short value or
        // adding device, kind or mime.
        QJsonObject map = json(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s"})");
        map.insert(member, QString(length, u'x'));
        if (accepted) {
            // An accepted clip converts back to all seven map entries.
            QCOMPARE(RemoteClip::fromMap(map, someTime).toMap().size(), 7);
            return;
        }
        try {
            (void)RemoteClip::fromMap(map, someTime);
            QFAIL("an over-long member was accepted");
        } catch (const FormatError &error) {
            // Names the member and the limit; never the text itself.
            QVERIFY(error.message().startsWith(
                QStringLiteral("clip member \"%1\" is longer than").arg(member)));
            // A run of x's in the message would mean the refused text was echoed back.
            QVERIFY(!error.message().contains(u"xx"));
        }
    }

    // Two ISO strings for one instant, 10:00:00.5 UTC and 12:00:00.500 at +02:00, must give equal
    // clips with equal hashes, while a clip one microsecond later must not compare equal.
    void remoteEqualityComparesInstants() {
        const QJsonObject map = json(R"({"ciphertext":"c","iv":"i","hash":"h","source":"s"})");
        const RemoteClip a =
            RemoteClip::fromMap(map, *Timestamp::parseIso(u"2026-01-01T10:00:00.5Z"));
        const RemoteClip b =
            RemoteClip::fromMap(map, *Timestamp::parseIso(u"2026-01-01T12:00:00.500+02:00"));
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        const RemoteClip c = RemoteClip::fromMap(map, a.ts + std::chrono::microseconds(1));
        QVERIFY(!(a == c));
    }

    void historyItemIsImage_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("image");
        QTest::newRow("text") << QStringLiteral("text") << false;
        QTest::newRow("image") << QStringLiteral("image") << true;
        QTest::newRow("video") << QStringLiteral("video") << false;
        QTest::newRow("Image (case matters)") << QStringLiteral("Image") << false;
    }

    // isImage goes by the kind alone and only an exact "image" counts, so "Image" is not an image.
    void historyItemIsImage() {
        QFETCH(QString, kind);
        QFETCH(bool, image);
        // An image whose text was not valid base64 carries no bytes but is still an image.
        const HistoryItem item(QStringLiteral("not base64!"), QStringLiteral("h"), QString(), kind,
                               QString(), std::nullopt, someTime);
        QCOMPARE(item.isImage(), image);
        QVERIFY(!item.bytes.has_value());
    }

    // The limits every client refuses a copy by, and the words it says so in. The
    // largest image is the last size whose ciphertext (base64 of the image, sealed with
    // a 16-byte tag, base64 again) stays within 64,000,000 characters:
    // 35,999,988 bytes -> 47,999,984 -> 48,000,000 -> 64,000,000.
    void sendLimits_data() {
        // Each row gives a kind, a size in bytes and the refusal text expected.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("message"); // empty: within the limit

        const QString text = clipkind::text;
        const QString image = clipkind::image;
        // clang-format off
        QTest::newRow("text at the limit") << text << qint64(102'400) << QString();
        QTest::newRow("text a byte over") << text << qint64(102'401)
            << QStringLiteral("Not sent: the text is 102,401 bytes, over the limit of 102,400 bytes.");
        QTest::newRow("text of 1 MB") << text << qint64(1'000'000)
            << QStringLiteral("Not sent: the text is 1,000,000 bytes, over the limit of 102,400 bytes.");
        QTest::newRow("text of 20 MB") << text << qint64(20'000'000)
            << QStringLiteral("Not sent: the text is 20,000,000 bytes, over the limit of 102,400 bytes.");
        QTest::newRow("image at the limit") << image << qint64(35'999'988) << QString();
        QTest::newRow("image a byte over") << image << qint64(35'999'989)
            << QStringLiteral("Not sent: the image is 35,999,989 bytes, over the limit of 35,999,988 bytes.");
        QTest::newRow("image of 60 MB") << image << qint64(60'000'000)
            << QStringLiteral("Not sent: the image is 60,000,000 bytes, over the limit of 35,999,988 bytes.");
        // Limits depend on the kind: an image of 102,401 bytes is over the text limit but still
        // fits.
        QTest::newRow("image as large as the text limit") << image << qint64(102'401) << QString();
        // clang-format on
    }
    void sendLimits() {
        QFETCH(QString, kind);
        QFETCH(qint64, bytes);
        QFETCH(QString, message);
        // fits must agree with whether a refusal message is expected.
        QCOMPARE(sendlimits::fits(kind, bytes), message.isEmpty());
        if (!message.isEmpty()) {
            // In these words whatever the user's locale.
            QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
            QCOMPARE(sendlimits::notSentMessage(kind, bytes), message);
            // Resets the default locale to C before the next row runs.
            QLocale::setDefault(QLocale::c());
        }
    }
};

QTEST_GUILESS_MAIN(TestClipRecords)
#include "tst_clip_records.moc"
