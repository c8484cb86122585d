// The release record read from the manifest, and the version comparison.
#include "core/models/errors.h"
#include "core/update/update_info.h"

#include <QJsonDocument>
#include <QTest>

using namespace dovrel;

namespace {

UpdateInfo parse(const QByteArray &json) {
    return UpdateInfo::fromJson(QJsonDocument::fromJson(json).object());
}

} // namespace

class TstUpdateInfo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Rows give both operands and the sign of the result; compareSemver() also runs them swapped,
    // so each row checks two orderings.
    void compareSemver_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // clang-format off
        QTest::newRow("numeric, not textual") << "1.10.0" << "1.9.9" << 1;
        QTest::newRow("older") << "1.9.9" << "1.10.0" << -1;
        // "1.5" is padded to three pieces, so it equals "1.5.0".
        QTest::newRow("missing piece is 0") << "1.5" << "1.5.0" << 0;
        // Only the first three pieces are compared, so the trailing 9 against 1 changes nothing.
        QTest::newRow("fourth piece ignored") << "1.2.3.9" << "1.2.3.1" << 0;
        QTest::newRow("plus suffix ignored") << "2.0.0+7" << "2.0.0" << 0;
        QTest::newRow("plus suffix on both") << "2.0.0+9" << "2.0.0+1" << 0;
        // The expected 0 means "1.2.3-beta" compares like "1.2.0": the unreadable third piece
        // weighs as 0.
        QTest::newRow("unparsable third piece") << "1.2.3-beta" << "1.2.0" << 0;
        QTest::newRow("unparsable second piece") << "1.x" << "1.0.0" << 0;
        QTest::newRow("major decides first") << "2.0.0" << "1.99.99" << 1;
        // A leading minus is read as a negative number: -1 < 0 in the second piece gives -1.
        QTest::newRow("signed piece") << "1.-1.0" << "1.0.0" << -1;
        // Empty text compares equal to "0.0.0", so every piece defaults to 0.
        QTest::newRow("empty text") << "" << "0.0.0" << 0;
        QTest::newRow("patch") << "1.2.4" << "1.2.3" << 1;
        // clang-format on
    }
    // Besides the row's expectation, this checks that swapping the operands negates the result. An
    // equal pair therefore has to give 0 both ways.
    void compareSemver() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(dovrel::compareSemver(a, b), expected);
        QCOMPARE(dovrel::compareSemver(b, a), -expected);
    }

    // The version decides first, and the build only breaks a tie between equal versions. A
    // manifest without "build" is read as build 0.
    void isNewerThan_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("currentVersion");
        QTest::addColumn<qint64>("currentBuild");
        QTest::addColumn<bool>("newer");
        // clang-format off
        QTest::newRow("same version and build") << QByteArray(R"({"version":"1.4.2","build":37})") << "1.4.2" << qint64(37) << false;
        QTest::newRow("same version, higher build") << QByteArray(R"({"version":"1.4.2","build":38})") << "1.4.2" << qint64(37) << true;
        QTest::newRow("same version, lower build") << QByteArray(R"({"version":"1.4.2","build":36})") << "1.4.2" << qint64(37) << false;
        QTest::newRow("no build is 0") << QByteArray(R"({"version":"1.4.2"})") << "1.4.2" << qint64(0) << false;
        // 1.5.0 beats 1.4.2, so build 1 against 37 is never looked at.
        QTest::newRow("newer version, lower build") << QByteArray(R"({"version":"1.5.0","build":1})") << "1.4.2" << qint64(37) << true;
        // 1.4.1 is older than 1.4.2, so build 99 is never looked at.
        QTest::newRow("older version, higher build") << QByteArray(R"({"version":"1.4.1","build":99})") << "1.4.2" << qint64(37) << false;
        // "1.5" pads to "1.5.0", so the tie goes to the build, and 3 > 2.
        QTest::newRow("equal by padding, build decides") << QByteArray(R"({"version":"1.5","build":3})") << "1.5.0" << qint64(2) << true;
        // Both suffixes are dropped, leaving 2.0.0 build 1 against 2.0.0 build 1, which is not
        // newer.
        QTest::newRow("suffix never counts") << QByteArray(R"({"version":"2.0.0+9","build":1})") << "2.0.0+1" << qint64(1) << false;
        // clang-format on
    }
    void isNewerThan() {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, currentVersion);
        QFETCH(qint64, currentBuild);
        QFETCH(bool, newer);
        QCOMPARE(parse(manifest).isNewerThan(currentVersion, currentBuild), newer);
    }

    // Non-string entries in the note lists become their JSON text: 3 → "3", true → "true", null →
    // "null", 1.5 → "1.5", and an object → its compact form. The unknown "extra" member is
    // ignored. A non-empty features list makes the release not a bug update. The dismissal key
    // joins version and build with '+'.
    void fullManifest() {
        const UpdateInfo info = parse(R"({
            "version": "1.4.2", "build": 37,
            "notes": {"features": ["Sync images", 3, true, null, {"a": [1, "x"]}, 1.5],
                      "improvements": ["Faster start"], "fixes": ["Tray icon", "Echo"]},
            "android": "a.apk", "macos": "m.dmg", "windows": "downloads/setup.exe",
            "linux": "downloads/dovrel.deb", "extra": {"ignored": [1, 2]},
            "sha256": {"android": "aa", "macos": "bb", "windows": "cc", "linux": "dd"}})");
        QCOMPARE(info.version(), QStringLiteral("1.4.2"));
        QCOMPARE(info.build(), 37);
        QCOMPARE(info.features(),
                 (QStringList{QStringLiteral("Sync images"), QStringLiteral("3"),
                              QStringLiteral("true"), QStringLiteral("null"),
                              QStringLiteral(R"({"a":[1,"x"]})"), QStringLiteral("1.5")}));
        QCOMPARE(info.improvements(), QStringList{QStringLiteral("Faster start")});
        QCOMPARE(info.fixes(), (QStringList{QStringLiteral("Tray icon"), QStringLiteral("Echo")}));
        QCOMPARE(info.androidUrl(), QStringLiteral("a.apk"));
        QCOMPARE(info.macosUrl(), QStringLiteral("m.dmg"));
        QCOMPARE(info.windowsUrl(), QStringLiteral("downloads/setup.exe"));
        QCOMPARE(info.linuxUrl(), QStringLiteral("downloads/dovrel.deb"));
        QCOMPARE(info.androidSha256(), QStringLiteral("aa"));
        QCOMPARE(info.macosSha256(), QStringLiteral("bb"));
        QCOMPARE(info.windowsSha256(), QStringLiteral("cc"));
        QCOMPARE(info.linuxSha256(), QStringLiteral("dd"));
        // The per-platform lookups return the same values as the named getters.
        QCOMPARE(info.urlFor(UpdatePlatform::Windows), info.windowsUrl());
        QCOMPARE(info.sha256For(UpdatePlatform::Linux), info.linuxSha256());
        QVERIFY(!info.isBugUpdate());
        QCOMPARE(info.dismissalKey(), QStringLiteral("1.4.2+37"));
    }

    // RFC 3339 in the forms a release tool may write; the instant is what counts.
    void expiry_data() {
        QTest::addColumn<QByteArray>("expires");
        QTest::addColumn<QString>("utc"); // ISO form in UTC, or "!" for a FormatError
        // clang-format off
        QTest::newRow("Z") << QByteArray("2027-03-01T00:00:00Z") << "2027-03-01T00:00:00.000Z";
        // The offset is subtracted: 01:30 at +01:30 is 00:00 UTC.
        QTest::newRow("offset") << QByteArray("2027-03-01T01:30:00+01:30") << "2027-03-01T00:00:00.000Z";
        // 19:00 at -05:00 rolls over to the next day, 00:00 UTC.
        QTest::newRow("negative offset") << QByteArray("2027-02-28T19:00:00-05:00") << "2027-03-01T00:00:00.000Z";
        QTest::newRow("lower-case t and z") << QByteArray("2027-03-01t00:00:00z") << "2027-03-01T00:00:00.000Z";
        QTest::newRow("milliseconds") << QByteArray("2027-03-01T00:00:00.250Z") << "2027-03-01T00:00:00.250Z";
        // Digits after the third are dropped: .123456 keeps .123.
        QTest::newRow("microseconds") << QByteArray("2027-03-01T00:00:00.123456Z") << "2027-03-01T00:00:00.123Z";
        // Without Z or an offset the instant is ambiguous, so parsing throws.
        QTest::newRow("no offset") << QByteArray("2027-03-01T00:00:00") << "!";
        QTest::newRow("date only") << QByteArray("2027-03-01") << "!";
        // February 30 does not exist, so a well-formed stamp is still refused.
        QTest::newRow("no such day") << QByteArray("2027-02-30T00:00:00Z") << "!";
        QTest::newRow("words") << QByteArray("next spring") << "!";
        // clang-format on
    }
    void expiry() {
        QFETCH(QByteArray, expires);
        QFETCH(QString, utc);
        // The expiry is spliced into a minimal manifest. The tested text sits inside a JSON
        // string, so every row must avoid quotes.
        const QByteArray json =
            QByteArray("{\"version\":\"1.0.0\",\"expires\":\"") + expires + "\"}";
        if (utc == QStringLiteral("!")) {
            QVERIFY_THROWS_EXCEPTION(FormatError, (void)parse(json));
            return;
        }
        const UpdateInfo info = parse(json);
        // Whatever offset the text carried, the stored time is converted to UTC.
        QCOMPARE(info.expires().timeSpec(), Qt::UTC);
        QCOMPARE(info.expires().toString(Qt::ISODateWithMs), utc);
    }

    // Absent and null members fall back to defaults: build 0, no notes, no URL, no digest.
    // "bugUpdate" is expected true exactly when the features list is empty.
    void optionalMembers_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<qint64>("build");
        QTest::addColumn<bool>("bugUpdate");
        // clang-format off
        QTest::newRow("version only") << QByteArray(R"({"version":"1.0.0"})") << qint64(0) << true;
        QTest::newRow("nulls everywhere") << QByteArray(R"({"version":"1.0.0","build":null,"notes":null,"windows":null,"sha256":null})") << qint64(0) << true;
        QTest::newRow("null inside containers") << QByteArray(R"({"version":"1.0.0","notes":{"features":null},"sha256":{"windows":null}})") << qint64(0) << true;
        // A fractional build is truncated: 12.9 → 12.
        QTest::newRow("fraction truncated") << QByteArray(R"({"version":"1.0.0","build":12.9})") << qint64(12) << true;
        // Truncation goes toward zero, not down: -3.7 → -3, not -4.
        QTest::newRow("negative fraction toward zero") << QByteArray(R"({"version":"1.0.0","build":-3.7})") << qint64(-3) << true;
        // Improvements and fixes do not count as features, so this is still a bug update.
        QTest::newRow("improvements alone are a bug update") << QByteArray(R"({"version":"1.0.0","notes":{"improvements":["x"],"fixes":["y"]}})") << qint64(0) << true;
        QTest::newRow("empty features") << QByteArray(R"({"version":"1.0.0","notes":{"features":[]}})") << qint64(0) << true;
        // Even one empty-string feature makes the features list non-empty, so it is not a bug
        // update.
        QTest::newRow("one feature") << QByteArray(R"({"version":"1.0.0","notes":{"features":[""]}})") << qint64(0) << false;
        // clang-format on
    }
    void optionalMembers() {
        QFETCH(QByteArray, manifest);
        QFETCH(qint64, build);
        QFETCH(bool, bugUpdate);
        const UpdateInfo info = parse(manifest);
        QCOMPARE(info.build(), build);
        QCOMPARE(info.isBugUpdate(), bugUpdate);
        // windowsUrl() and windowsSha256() test false when absent or null, here in every row.
        QVERIFY(!info.windowsUrl());
        QVERIFY(!info.windowsSha256());
    }

    // Unlike null in optionalMembers, a member of the wrong JSON type is rejected outright. A
    // version that is missing, null or a number also throws.
    void wrongTypes_data() {
        QTest::addColumn<QByteArray>("manifest");
        // clang-format off
        QTest::newRow("no version") << QByteArray(R"({"build":1})");
        QTest::newRow("null version") << QByteArray(R"({"version":null})");
        QTest::newRow("number version") << QByteArray(R"({"version":1.4})");
        // A numeric string is not coerced: "12" is refused where 12 would be read.
        QTest::newRow("string build") << QByteArray(R"({"version":"1.0.0","build":"12"})");
        QTest::newRow("bool build") << QByteArray(R"({"version":"1.0.0","build":true})");
        QTest::newRow("array notes") << QByteArray(R"({"version":"1.0.0","notes":[]})");
        QTest::newRow("string features") << QByteArray(R"({"version":"1.0.0","notes":{"features":"x"}})");
        QTest::newRow("object fixes") << QByteArray(R"({"version":"1.0.0","notes":{"fixes":{}}})");
        QTest::newRow("number improvements") << QByteArray(R"({"version":"1.0.0","notes":{"improvements":1}})");
        QTest::newRow("object windows") << QByteArray(R"({"version":"1.0.0","windows":{}})");
        QTest::newRow("number android") << QByteArray(R"({"version":"1.0.0","android":1})");
        QTest::newRow("array macos") << QByteArray(R"({"version":"1.0.0","macos":[]})");
        QTest::newRow("bool linux") << QByteArray(R"({"version":"1.0.0","linux":false})");
        QTest::newRow("string sha256") << QByteArray(R"({"version":"1.0.0","sha256":"ab"})");
        // Digest values are type-checked one by one, inside the sha256 object too.
        QTest::newRow("number digest") << QByteArray(R"({"version":"1.0.0","sha256":{"windows":12}})");
        QTest::newRow("array digest") << QByteArray(R"({"version":"1.0.0","sha256":{"linux":[]}})");
        // clang-format on
    }
    void wrongTypes() {
        QFETCH(QByteArray, manifest);
        QVERIFY_THROWS_EXCEPTION(TypeError, parse(manifest));
    }
};

QTEST_GUILESS_MAIN(TstUpdateInfo)
#include "tst_update_info.moc"
