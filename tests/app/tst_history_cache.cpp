/*
 * Tests the history cache's JSON form, its per-room preference key, the held-clips view over
 * stored preferences, and the clipboard concealment markers. encode turns clips into a JSON array,
 * optionally cut down to the clips behind the history items a projection showed, and decode reads
 * that array back; the round trip leaves out clips whose ciphertext is longer than 64,000
 * characters. decode throws Error on damaged input, while held wraps a shared preferences object
 * and a key, so its list and find reflect whatever string is stored at the moment of each call and
 * report nothing when that string is unreadable.
 */
#include "app/history_cache.h"
#include "core/models/errors.h"
#include "platform/privacy.h"
#include "support/memory_preferences.h"

#include <QMimeData>
#include <QTest>
#include <memory>

using namespace dovrel;

namespace {

// Builds a clip whose ciphertext is exactly ciphertextLength copies of 'c', so each test sets its
// size precisely; only the hash and timestamp vary, and the device name carries quotes to exercise
// JSON escaping.
RemoteClip clipOf(const QString &hash, qsizetype ciphertextLength, qint64 micros) {
    return RemoteClip(QString(ciphertextLength, u'c'), QStringLiteral("iv"), hash,
                      QStringLiteral("dev-aaaaaa"), QStringLiteral("Desk \"A\""),
                      QStringLiteral("image"), QStringLiteral("image/png"),
                      Timestamp::fromMicros(micros));
}

} // namespace

// QTest runs each private slot as its own test case, in declaration order; a slot ending in _data
// supplies the rows for the slot of the same name without the suffix.
class TestHistoryCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // keyFor prefixes "dovrel.clips." to a 16-hex-digit hash of the given string, so each room
    // gets its own preference entry.
    void keyIsStableAcrossRuns() {
        // Fixed values (FNV-1a 64 computed outside this code): a change would orphan
        // every user's cache.
        QCOMPARE(
            historycache::keyFor(QStringLiteral("NhICIYjk_SvR5lUDvbU9U2TF3Hts_KIg_qT0qS0iJCI=")),
            QStringLiteral("dovrel.clips.2da20498c612c069"));
        QCOMPARE(historycache::keyFor(QStringLiteral("a")),
                 QStringLiteral("dovrel.clips.af63dc4c8601ec8c"));
    }

    void roundTripLeavesOutLargeClips() {
        // The sizes straddle the limit: 10 and 64,000 characters are kept and 64,001 is dropped,
        // so a clip of exactly 64,000 still fits.
        const QList<RemoteClip> clips{
            clipOf(QStringLiteral("h1"), 10, 1'767'323'045'123'456),
            clipOf(QStringLiteral("big"), 64'001, 1'767'323'046'000'000),
            clipOf(QStringLiteral("edge"), 64'000, 1'767'323'047'000'000)};
        const QString json = historycache::encode(clips);
        // The expected prefix pins the field names and order, the escaped quotes in the device
        // name, and ts as UTC with six fractional digits: 1,767,323,045,123,456 microseconds
        // prints as 2026-01-02T03:04:05.123456Z.
        const QString expectedStart = QStringLiteral(
            "[{\"ciphertext\":\"cccccccccc\",\"iv\":\"iv\",\"hash\":\"h1\",\"source\":\"dev-"
            "aaaaaa\","
            "\"device\":\"Desk \\\"A\\\"\",\"kind\":\"image\",\"mime\":\"image/png\","
            "\"ts\":\"2026-01-02T03:04:05.123456Z\"},");
        // On failure, the first 220 characters of the actual JSON are printed to show where it
        // differs.
        QVERIFY2(json.startsWith(expectedStart), qPrintable(json.left(220)));
        const QList<RemoteClip> back = historycache::decode(json);
        // Only h1 and edge come back, in their original order, so index 1 is compared with
        // clips[2].
        QCOMPARE(back.size(), 2);
        QCOMPARE(back.at(0), clips.at(0));
        QCOMPARE(back.at(1), clips.at(2));
    }

    void onlyTheClipsBehindShownItemsAreKept() {
        // The report, oldest first: A, A, B, X (did not open), A again later, C.
        const QList<RemoteClip> report{
            clipOf(QStringLiteral("A"), 10, 1'000), clipOf(QStringLiteral("A"), 10, 2'000),
            clipOf(QStringLiteral("B"), 10, 3'000), clipOf(QStringLiteral("X"), 10, 4'000),
            clipOf(QStringLiteral("A"), 10, 5'000), clipOf(QStringLiteral("C"), 10, 6'000)};
        // What the projection showed, newest first, limited to three: C, A, B. X did not
        // open; the older A's made no item of their own.
        auto shownOf = [](const RemoteClip &clip) {
            // A shown item copies the hash, device, kind, mime and timestamp of its clip; its text
            // is a fixed placeholder.
            return HistoryItem(QStringLiteral("text"), clip.hash, clip.device, clip.kind, clip.mime,
                               std::nullopt, clip.ts);
        };
        // report[5] is C, report[4] the latest A and report[2] B; the A's at 1,000 and 2,000
        // micros share a hash with report[4] but are not kept, so a shared hash alone does not
        // keep a clip.
        const QList<HistoryItem> shown{shownOf(report[5]), shownOf(report[4]), shownOf(report[2])};
        const QList<RemoteClip> kept = historycache::decode(historycache::encode(report, shown));
        // In the report's order, one per item.
        QCOMPARE(kept, (QList<RemoteClip>{report[2], report[4], report[5]}));

        // With no items shown, no clip is kept.
        QVERIFY(historycache::decode(historycache::encode(report, {})).isEmpty());
        // A clip too large for the cache stays out even when shown.
        const QList<RemoteClip> big{clipOf(QStringLiteral("big"), 64'001, 7'000)};
        // Being shown does not override the size limit: 64,001 characters is still left out.
        QVERIFY(historycache::decode(historycache::encode(big, {shownOf(big[0])})).isEmpty());
    }

    // What a join may name is read from the cache when asked: a clip the cache has let go
    // of since is not found, and an unreadable cache holds nothing.
    void heldClipsAreReadWhenAsked() {
        // Preferences in memory; the test rewrites their stored string and sets their failure flag
        // between reads.
        auto prefs = std::make_shared<test::MemoryPreferences>();
        const QString key = historycache::keyFor(QStringLiteral("room"));
        // held is made once, before anything is stored, and each later call reads the current
        // value under key.
        const HeldClips held = historycache::held(prefs, key);
        QVERIFY(held.list().isEmpty());

        const RemoteClip image = clipOf(QStringLiteral("img"), 5000, 1'767'323'045'000'000);
        prefs->setString(key, historycache::encode({clipOf(QStringLiteral("txt"), 300, 1), image}));
        // listed keeps the encoded order, and each entry's size is its ciphertext length: 5000 for
        // img.
        const QList<HeldClip> listed = held.list();
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[1].hash, QStringLiteral("img"));
        QCOMPARE(listed[1].size, 5000);
        // find returns the whole clip, equal to the one encoded.
        QCOMPARE(held.find(QStringLiteral("img")), std::optional(image));

        // Once the cache is rewritten without img, the same held object no longer finds it.
        prefs->setString(key, historycache::encode({clipOf(QStringLiteral("txt"), 300, 1)}));
        QVERIFY(!held.find(QStringLiteral("img")));
        // Truncated JSON gives an empty list here, where decode on its own would throw.
        prefs->setString(key, QStringLiteral("[{"));
        QVERIFY(held.list().isEmpty());
        // With the preferences failing, both list and find report nothing rather than throwing.
        prefs->failing = true;
        QVERIFY(held.list().isEmpty());
        QVERIFY(!held.find(QStringLiteral("txt")));
    }

    // Each row is an input that decode must refuse by throwing Error.
    void damagedCacheIsRefused_data() {
        QTest::addColumn<QString>("json");
        QTest::newRow("not JSON") << QStringLiteral("{{");
        QTest::newRow("an object") << QStringLiteral("{}");
        QTest::newRow("element not an object") << QStringLiteral("[1]");
        QTest::newRow("no ts") << QStringLiteral(
            "[{\"ciphertext\":\"c\",\"iv\":\"i\",\"hash\":\"h\",\"source\":\"s\"}]");
        QTest::newRow("bad ts") << QStringLiteral(
            "[{\"ciphertext\":\"c\",\"iv\":\"i\",\"hash\":\"h\",\"source\":\"s\",\"ts\":\"x\"}]");
        QTest::newRow("missing source") << QStringLiteral(
            "[{\"ciphertext\":\"c\",\"iv\":\"i\",\"hash\":\"h\",\"ts\":\"2026-01-01T00:00:00Z\"}]");
    }

    void damagedCacheIsRefused() {
        QFETCH(QString, json);
        // The (void) discards the returned list; only the throw matters.
        QVERIFY_THROWS_EXCEPTION(Error, (void)historycache::decode(json));
    }

    // Each row names a clipboard format, its bytes, and whether that marker must conceal the data.
    void passwordManagerMarkers_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("concealed");
        // clang-format off
        QTest::newRow("KDE hint secret") << QStringLiteral("x-kde-passwordManagerHint") << QByteArray("secret") << true;
        QTest::newRow("KDE hint other")  << QStringLiteral("x-kde-passwordManagerHint") << QByteArray("public") << false;
        QTest::newRow("Windows exclude") << QStringLiteral("application/x-qt-windows-mime;value=\"ExcludeClipboardContentFromMonitorProcessing\"") << QByteArray("1") << true;
        // CanIncludeInClipboardHistory is read as four bytes: all zeros conceals, while bytes 01
        // 00 00 00 leave the data visible.
        QTest::newRow("Windows history 0") << QStringLiteral("application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"") << QByteArray(4, '\0') << true;
        QTest::newRow("Windows history 1") << QStringLiteral("application/x-qt-windows-mime;value=\"CanIncludeInClipboardHistory\"") << QByteArray("\x01\0\0\0", 4) << false;
        // The macOS concealed type conceals by its presence alone, with an empty value.
        QTest::newRow("macOS concealed") << QStringLiteral("application/x-qt-mime-type-name;value=\"org.nspasteboard.ConcealedType\"") << QByteArray() << true;
        // A format that is no marker leaves the data unconcealed.
        QTest::newRow("plain text only") << QStringLiteral("text/html") << QByteArray("<b>hi</b>") << false;
        // clang-format on
    }

    void passwordManagerMarkers() {
        QFETCH(QString, format);
        QFETCH(QByteArray, value);
        QFETCH(bool, concealed);
        QMimeData data;
        // Every row also carries text, so the result depends only on the marker format and its
        // value.
        data.setText(QStringLiteral("hunter2"));
        data.setData(format, value);
        QCOMPARE(isConcealed(&data), concealed);
    }

    // The key the user copies to pair another device pastes as plain text but is kept
    // out of the shared history and of clipboard history tools.
    void copiedKeyIsConcealedText() {
        const QString key = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
        // concealedText hands over a new QMimeData, which this unique_ptr owns and frees.
        const std::unique_ptr<QMimeData> data(concealedText(key));
        QVERIFY(data->hasText());
        QCOMPARE(data->text(), key);
        QVERIFY(isConcealed(data.get()));
    }
};

// Creates a QCoreApplication without a GUI, which is all QMimeData and the cache need here.
QTEST_GUILESS_MAIN(TestHistoryCache)
#include "tst_history_cache.moc"
