/*
 * Checks HistoryStore::project, which turns the relay's list of sealed clips into history items,
 * newest first and at most 25 under the default limit, opening through the group's CryptoBox only
 * the clips it has not cached. CountingBox wraps the real box to count batches and record the
 * hashes asked for, and a Gate can hold one batch so that two projections overlap. RecordingWriter
 * captures what applyItem writes. init gives every slot a fresh box, writer and store, so counters
 * and cache start empty.
 */
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/history/history_store.h"
#include "core/history/sealed_picture.h"
#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"
#include "support/await.h"
#include "support/old_form.h"

#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorosignal.h>

using namespace dovrel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// Two different pairing payloads: a clip sealed under the second cannot be opened by the first
// group's box.
const QString groupPayload = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString otherPayload = QStringLiteral("HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo=");
// A fixed base time keeps every clip's timestamp the same on each run.
const Timestamp base = Timestamp::fromMicros(1'767'323'045'000'000);

/// Opens a batch only when released, so a test can make a projection take its time.
class Gate : public QObject {
    Q_OBJECT
signals:
    void released();
};

/// The group's real box, counting what it is asked to open.
class CountingBox final : public CryptoBox {
public:
    // Shares the real box, so the new counting wrapper made in each init seals and opens with the
    // same key.
    explicit CountingBox(std::shared_ptr<const CryptoBox> real)
        : _real(std::move(real)) {}

    QCoro::Task<EncryptedClip> sealClip(QString plaintext, ClipDetails details) const override {
        return _real->sealClip(std::move(plaintext), std::move(details));
    }
    QCoro::Task<OpenedClip> openClip(RemoteClip clip) const override {
        return _real->openClip(std::move(clip));
    }
    QCoro::Task<QList<OpenedClip>> openAllClips(QList<RemoteClip> clips) const override {
        // Counts and hashes are recorded before any wait, so a held batch already shows in them.
        ++batches;
        opened += clips.size();
        for (const RemoteClip &clip : std::as_const(clips)) {
            asked.append(clip.hash);
        }
        Gate *gate = holdNext;
        // Clearing the gate first means only the next batch waits; later ones go straight through.
        holdNext = nullptr;
        if (gate) {
            co_await qCoro(gate, &Gate::released);
        }
        // The real box opens the batch only after the gate is released.
        co_return co_await _real->openAllClips(std::move(clips));
    }
    QCoro::Task<QString> fingerprint(QString plaintext) const override {
        return _real->fingerprint(std::move(plaintext));
    }
    QCoro::Task<QString> fingerprintFiles(QString base64Content) const override {
        return _real->fingerprintFiles(std::move(base64Content));
    }
    OpenedClip openClipNow(const RemoteClip &clip) const override {
        return _real->openClipNow(clip);
    }

    // Mutable because the CryptoBox methods that update them are const.
    mutable int batches = 0;
    mutable qsizetype opened = 0;
    /// The hash of every clip asked for, in order.
    mutable QStringList asked;
    /// The next batch waits for this gate.
    mutable Gate *holdNext = nullptr;

private:
    std::shared_ptr<const CryptoBox> _real;
};

class RecordingWriter final : public ClipboardWriter {
public:
    // Records both parts of each write in order; a plain text item passes empty HTML.
    QCoro::Task<> setText(QString text, QString html) override {
        written.append(text);
        writtenHtml.append(html);
        co_return;
    }
    QStringList written;
    QStringList writtenHtml;
};

// test::await runs the key's cryptoBox task to completion.
std::shared_ptr<const CryptoBox> boxOf(const QString &payload) {
    return test::await(PairingKey::fromQrPayload(payload).cryptoBox());
}

/// A clip as the relay reports it, its details sealed.
RemoteClip sealedBy(const CryptoBox &box, const QString &text, Timestamp ts,
                    const QString &kind = clipkind::text, const QString &mime = QString(),
                    const QString &source = QStringLiteral("dev-abc123"),
                    const QString &device = QStringLiteral("Laptop")) {
    // EncryptedClip carries no timestamp, so the relay's time is supplied as ts.
    const EncryptedClip sealed =
        test::await(box.sealClip(text, ClipDetails{source, device, kind, mime}));
    return RemoteClip(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source, sealed.device,
                      sealed.kind, sealed.mime, ts);
}

/// Flips one byte of the cipher field, keeping it valid base64.
RemoteClip damaged(RemoteClip clip) {
    QByteArray bytes = QByteArray::fromBase64(clip.ciphertext);
    // Flipping the lowest bit of the first byte keeps the field valid base64 while changing what
    // was sealed.
    bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
    clip.ciphertext = bytes.toBase64();
    return clip;
}

QStringList textsOf(const QList<HistoryItem> &items) {
    QStringList texts;
    for (const HistoryItem &item : items) {
        texts.append(item.text);
    }
    return texts;
}

} // namespace

class TestHistoryStore : public QObject {
    Q_OBJECT

    std::shared_ptr<const CryptoBox> _real = boxOf(groupPayload);
    // Clips sealed with this box come from another group and cannot be opened by the store.
    std::shared_ptr<const CryptoBox> _foreign = boxOf(otherPayload);
    std::shared_ptr<CountingBox> _box;
    std::shared_ptr<RecordingWriter> _writer;
    // Held by pointer so a test can destroy the store while projections are under way.
    std::unique_ptr<HistoryStore> _store;

    /// Clips "t0" .. "t(n-1)", "t0" the oldest, one second apart.
    QList<RemoteClip> numbered(int count) {
        QList<RemoteClip> clips;
        for (int i = 0; i < count; ++i) {
            // t0 lies at base and each next clip one second later.
            clips.append(sealedBy(*_real, QStringLiteral("t%1").arg(i), base + i * 1s));
        }
        return clips;
    }

    QList<HistoryItem> project(const QList<RemoteClip> &clips) {
        // Awaits the projection to its end before returning.
        return test::await(_store->project(clips));
    }

    /// Runs a projection in the background and records its result when it ends.
    struct Outcome {
        // Stays empty when the projection throws.
        std::optional<QStringList> texts;
        bool failed = false;
        // 1 for the first projection to finish, 2 for the second.
        int finishedAs = 0;
    };
    int _finished = 0;
    // Catching Error records a failed projection in the outcome just as a result is recorded.
    QCoro::Task<> projectInto(QList<RemoteClip> clips, Outcome *outcome) {
        try {
            const QList<HistoryItem> items = co_await _store->project(std::move(clips));
            outcome->texts = textsOf(items);
        } catch (const Error &) {
            outcome->failed = true;
        }
        // One counter shared by both projections gives their finishing order.
        outcome->finishedAs = ++_finished;
    }

private Q_SLOTS:
    // Qt Test runs this before each test slot, so counts start at zero and the cache is empty.
    void init() {
        _box = std::make_shared<CountingBox>(_real);
        _writer = std::make_shared<RecordingWriter>();
        _store = std::make_unique<HistoryStore>(_box, _writer);
        _finished = 0;
    }

    void emptyListOpensNothingAndEmptiesTheCache() {
        // The first projection fills the cache with three items.
        QCOMPARE(project(numbered(3)).size(), 3);
        QCOMPARE(_store->cacheSize(), 3);
        QVERIFY(project({}).isEmpty());
        // The empty list opens no batch, so the count stays at the first one, and the cache is
        // emptied: it keeps only clips the latest list still holds.
        QCOMPARE(_box->batches, 1);
        QCOMPARE(_store->cacheSize(), 0);
    }

    void keepsTheNewestInOrder() {
        QList<RemoteClip> clips = numbered(30);
        std::reverse(clips.begin(), clips.end());
        std::swap(clips[3], clips[17]); // any order in, newest first out
        const QList<HistoryItem> items = project(clips);
        // Of 30 clips only the newest 25 are kept, t29 down to t5, and only those 25 are opened.
        QCOMPARE(items.size(), 25);
        QCOMPARE(items.front().text, QStringLiteral("t29"));
        QCOMPARE(items.back().text, QStringLiteral("t5"));
        for (qsizetype i = 1; i < items.size(); ++i) {
            QVERIFY(items[i - 1].ts > items[i].ts);
        }
        QCOMPARE(_box->opened, 25);
        QCOMPARE(_store->cacheSize(), 25);
        QCOMPARE(items.front().device, QStringLiteral("Laptop"));
        // After reversing, t29 is first and the swap does not touch it, so its hash is the one
        // reported.
        QCOMPARE(items.front().hash, clips.front().hash);
    }

    void onlyNeighboursAreMerged() {
        // Newest first: A, A, B, A.
        const QList<RemoteClip> clips = {
            sealedBy(*_real, QStringLiteral("A"), base + 4s),
            sealedBy(*_real, QStringLiteral("A"), base + 3s),
            sealedBy(*_real, QStringLiteral("B"), base + 2s),
            sealedBy(*_real, QStringLiteral("A"), base + 1s),
        };
        const QList<HistoryItem> items = project(clips);
        // Only neighbours with the same text merge: the two newest A's become one, kept at the
        // newest time, while the A after B stays apart.
        QCOMPARE(textsOf(items), QStringList({u"A"_s, u"B"_s, u"A"_s}));
        QCOMPARE(items.front().ts, base + 4s);
        // Each "A" sealed its own details, which only opening it tells.
        QCOMPARE(_store->cacheSize(), 3);
    }

    void eachClipShowsTheDetailsItsSealHeld_data() {
        QTest::addColumn<bool>("oldForm");
        QTest::newRow("sealed form") << false;
        QTest::newRow("older form, details in clear") << true;
    }

    void eachClipShowsTheDetailsItsSealHeld() {
        QFETCH(bool, oldForm);
        const PairingKey key = PairingKey::fromQrPayload(groupPayload);
        // Builds each clip either sealed or in the older form with its details in clear, so both
        // forms must give the same items.
        const auto clipOf = [&](const QString &text, const ClipDetails &details, Timestamp ts) {
            return oldForm ? test::oldFormClip(key, text, details, ts)
                           : sealedBy(*_real, text, ts, details.kind, details.mime, details.source,
                                      details.device);
        };
        const ClipDetails phone{u"dev-phone1"_s, u"Anna's phone"_s, clipkind::text, {}};
        const ClipDetails laptop{u"dev-lap001"_s, u"Work laptop"_s, clipkind::text, {}};
        const ClipDetails picture{u"dev-lap001"_s, u"Work laptop"_s, clipkind::image,
                                  u"image/jpeg"_s};
        // The same content from two devices, apart: one item each, under its own name.
        const QList<HistoryItem> items = project({
            clipOf(u"same words"_s, phone, base + 3s),
            clipOf(u"/9j/4AAQ"_s, picture, base + 2s),
            clipOf(u"same words"_s, laptop, base + 1s),
        });
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0].device, phone.device);
        QCOMPARE(items[0].source, phone.source);
        QVERIFY(!items[0].isImage());
        QCOMPARE(items[1].device, picture.device);
        QVERIFY(items[1].isImage());
        QCOMPARE(items[1].mime, picture.mime);
        // An image clip's text is its base64 content, and the item holds the decoded bytes.
        QCOMPARE(items[1].bytes, std::optional(QByteArray::fromBase64("/9j/4AAQ")));
        QCOMPARE(items[2].device, laptop.device);
        QCOMPARE(items[2].source, laptop.source);
        QCOMPARE(items[2].text, u"same words"_s);
    }

    void formattedTextsKeepTheirHtmlBesideTheText() {
        const ClipDetails formatted{u"dev-phone1"_s, u"Anna's phone"_s, clipkind::text,
                                    u"text/html"_s, u"<p>Hello, <b>bold</b></p>"_s};
        const EncryptedClip sealed = test::await(_real->sealClip(u"Hello, bold"_s, formatted));
        // The clear details are all empty, so what the item shows can only come from the seal.
        const RemoteClip clip(sealed.ciphertext, sealed.iv, sealed.hash, {}, {}, {}, {}, base);
        // Projected twice: the second time from what the first one kept.
        for (int round = 0; round < 2; ++round) {
            const QList<HistoryItem> items = project({clip});
            QCOMPARE(items.size(), 1);
            QCOMPARE(items[0].text, u"Hello, bold"_s);
            QCOMPARE(items[0].html, formatted.html);
            QCOMPARE(items[0].mime, u"text/html"_s);
            QVERIFY(!items[0].isImage());
        }
        // applyItem writes the HTML next to the text.
        test::await(_store->applyItem(project({clip}).front()));
        QCOMPARE(_writer->written, QStringList{u"Hello, bold"_s});
        QCOMPARE(_writer->writtenHtml, QStringList{formatted.html});
    }

    void opensOnlyWhatIsNotCached() {
        QList<RemoteClip> clips = numbered(25);
        project(clips);
        // The second projection of the same list finds everything cached and opens no batch.
        project(clips);
        QCOMPARE(_box->batches, 1);

        clips.append(sealedBy(*_real, QStringLiteral("new"), base + 100s));
        const QList<HistoryItem> items = project(clips);
        QCOMPARE(_box->batches, 2);
        // The new clip is opened in a batch of its own: 25 plus 1.
        QCOMPARE(_box->opened, 26);
        QCOMPARE(items.front().text, QStringLiteral("new"));
        // "t0" fell out of the 25 and out of the cache.
        QCOMPARE(_store->cacheSize(), 25);
    }

    void imageItems_data() {
        QTest::addColumn<HistoryStore::Pictures>("pictures");
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QByteArray>>("bytes");
        QTest::addColumn<QString>("keptText");
        const QString png = QStringLiteral("iVBORw0KGgo=");
        const std::optional<QByteArray> pngBytes(QByteArray("\x89PNG\r\n\x1a\n"));
        // Each picture mode gets a row whose text is valid base64, expecting those bytes and no
        // kept text, and one whose text is not, expecting no picture and the text kept as it is.
        for (const auto pictures : {HistoryStore::Pictures::Held, HistoryStore::Pictures::Sealed}) {
            const char *mode = pictures == HistoryStore::Pictures::Held ? "held" : "sealed";
            QTest::addRow("valid base64, %s", mode) << pictures << png << pngBytes << QString();
            QTest::addRow("not base64, %s", mode)
                << pictures << QStringLiteral("not base64!") << std::optional<QByteArray>()
                << QStringLiteral("not base64!");
        }
    }

    void imageItems() {
        QFETCH(HistoryStore::Pictures, pictures);
        QFETCH(QString, text);
        QFETCH(std::optional<QByteArray>, bytes);
        QFETCH(QString, keptText);
        // A store of its own, so the picture mode can differ from the store made in init.
        HistoryStore store(_box, _writer, HistoryStore::defaultLimit, pictures);
        const QList<HistoryItem> items = test::await(store.project(
            {sealedBy(*_real, text, base, clipkind::image, QStringLiteral("image/png"))}));
        QCOMPARE(items.size(), 1);
        const HistoryItem &item = items.front();
        QVERIFY(item.isImage());
        QCOMPARE(item.text, keptText);
        QCOMPARE(item.mime, QStringLiteral("image/png"));
        // The picture's presence and size agree with the expected bytes in both modes.
        QCOMPARE(item.hasPicture(), bytes.has_value());
        QCOMPARE(item.pictureSize(), bytes.value_or(QByteArray()).size());
        // Held: the bytes sit in the item and there is no sealed picture.
        if (pictures == HistoryStore::Pictures::Held) {
            QCOMPARE(item.bytes, bytes);
            QVERIFY(!item.picture);
            return;
        }
        // Kept sealed: no bytes held, the same bytes each time it is opened, here or on
        // a worker.
        QCOMPARE(item.bytes, std::optional<QByteArray>());
        QCOMPARE(bool(item.picture), bytes.has_value());
        if (item.picture) {
            QCOMPARE(item.picture->open(), *bytes);
            QCOMPARE(test::await(SealedPicture::openOnWorker(item.picture)), *bytes);
        }
    }

    void clipsThatCannotBeOpenedAreLeftOut_data() {
        QTest::addColumn<int>("bad");
        QTest::addColumn<QString>("diagnostic");
        // The warning counts clips that could not be opened apart from those whose opened content
        // does not match its fingerprint.
        const QString unopened = u"HistoryStore: left out 1 clip(s) that cannot be opened and 0 "
                                 u"whose content does not match its fingerprint"_s;
        QTest::newRow("sealed under another key") << 0 << unopened;
        QTest::newRow("damaged cipher field") << 1 << unopened;
        QTest::newRow("cipher field not base64") << 2 << unopened;
        QTest::newRow("old content under a new hash")
            << 3
            << u"HistoryStore: left out 0 clip(s) that cannot be opened and 1 whose content "
               u"does not match its fingerprint"_s;
    }

    void clipsThatCannotBeOpenedAreLeftOut() {
        QFETCH(int, bad);
        QFETCH(QString, diagnostic);
        QList<RemoteClip> clips = numbered(4);
        // By default the odd clip is sealed under the other group's key and dated between t2 and
        // t3.
        RemoteClip odd = sealedBy(*_foreign, QStringLiteral("intruder"), base + 2500ms);
        if (bad == 1) {
            odd = damaged(sealedBy(*_real, QStringLiteral("broken"), base + 2500ms));
        } else if (bad == 2) {
            odd.ciphertext = "%%%";
        } else if (bad == 3) {
            // What the relay could make of an old clip: it opens, but is not "fresh".
            odd = sealedBy(*_real, QStringLiteral("old secret"), base - 3600s);
            // Its hash becomes the fingerprint of other text, so it opens but its content does not
            // match.
            odd.hash = test::await(_real->fingerprint(QStringLiteral("fresh")));
            // The clip keeps the old content but gets a time among the others.
            odd.ts = base + 2500ms;
        }
        clips.insert(2, odd);

        // The warning is expected twice: the bad clip is not cached, so the second projection
        // opens it again and warns again.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(diagnostic));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(diagnostic));
        const QList<HistoryItem> items = project(clips);
        QCOMPARE(textsOf(items), QStringList({u"t3"_s, u"t2"_s, u"t1"_s, u"t0"_s}));
        // The cache holds only the four good clips.
        QCOMPARE(_store->cacheSize(), 4);

        // The good ones are kept; only the bad one is tried again.
        _box->asked.clear();
        QCOMPARE(textsOf(project(clips)).size(), 4);
        QVERIFY(!_box->asked.isEmpty());
        // Every hash asked for the second time is the odd clip's.
        QCOMPARE(_box->asked.count(odd.hash), _box->asked.size());
    }

    void leftOutClipsDoNotCostPlaces() {
        // Newest first: A, X, A, then 25 more. X cannot be opened, so the two A's become
        // neighbours and merge, and the 25th place goes to the next clip down the list.
        QList<RemoteClip> clips = numbered(25);
        // The A's at 100s and 102s surround X at 101s, all newer than t24.
        clips.append(sealedBy(*_real, QStringLiteral("A"), base + 100s));
        clips.append(sealedBy(*_foreign, QStringLiteral("X"), base + 101s));
        clips.append(sealedBy(*_real, QStringLiteral("A"), base + 102s));
        const QList<HistoryItem> items = project(clips);
        QCOMPARE(items.size(), 25);
        QCOMPARE(items[0].text, QStringLiteral("A"));
        QCOMPARE(items[1].text, QStringLiteral("t24"));
        // The merged A plus t24 down to t1 fill the 25 places, so only t0 drops out.
        QCOMPARE(items.back().text, QStringLiteral("t1"));
    }

    void overlappingProjectionsEndInOrder() {
        const QList<RemoteClip> older = numbered(3);
        QList<RemoteClip> newer = older;
        newer.append(sealedBy(*_real, QStringLiteral("newest"), base + 60s));

        Gate gate;
        // Only the first batch, the older list's, waits on the gate.
        _box->holdNext = &gate;
        Outcome first;
        Outcome second;
        // Both tasks start at once; the variables keep them alive until they end.
        auto slow = projectInto(older, &first);
        auto fast = projectInto(newer, &second);

        // The newer report waits for its turn while the older batch is held.
        QCoreApplication::processEvents();
        QCOMPARE(_finished, 0);
        // Only one batch has begun: the second projection waits for the first before opening
        // anything.
        QCOMPARE(_box->batches, 1);

        // Releasing the gate lets the first projection end, then the second.
        emit gate.released();
        QTRY_COMPARE(_finished, 2);
        // They finish in the order they began, though the second list is newer.
        QCOMPARE(first.finishedAs, 1);
        QCOMPARE(second.finishedAs, 2);
        QCOMPARE(first.texts->size(), 3);
        QCOMPARE(second.texts->front(), QStringLiteral("newest"));
        // The newer projection started from the older one's cache: one clip opened.
        QCOMPARE(_box->opened, 4);
        QCOMPARE(_store->cacheSize(), 4);
    }

    void closingWithProjectionsUnderWay() {
        Gate gate;
        _box->holdNext = &gate;
        Outcome running;
        Outcome waiting;
        auto a = projectInto(numbered(2), &running);
        auto b = projectInto(numbered(3), &waiting);
        // The store is destroyed while one projection holds its batch and the other waits; the box
        // lives on in _box, so the gate can still be released.
        _store.reset();
        emit gate.released();
        QTRY_COMPARE(_finished, 2);
        // Both projections end with an Error instead of a result.
        QVERIFY(running.failed);
        QVERIFY(waiting.failed);
    }

    void applyItemWritesTheText() {
        const QList<HistoryItem> items = project(numbered(1));
        test::await(_store->applyItem(items.front()));
        QCOMPARE(_writer->written, QStringList{u"t0"_s});
        // A plain text item is written with empty HTML.
        QCOMPARE(_writer->writtenHtml, QStringList{QString()});

        // A store without a writer cannot apply an item and throws.
        HistoryStore readOnly(_box, nullptr);
        QVERIFY_THROWS_EXCEPTION(Error, test::await(readOnly.applyItem(items.front())));
    }
};

QTEST_GUILESS_MAIN(TestHistoryStore)
#include "tst_history_store.moc"
