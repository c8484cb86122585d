// Two devices of one group, each a `dovrel-cli daemon` with a fresh configuration on an
// X display of its own (a private Xvfb each), and one real relay: xclip plays the other
// programs of each desktop, and a relay client in the test watches the room's order.

#include "core/backend/websocket_clip_store.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/pairing/pairing_key.h"
#include "relay/relay_fixture.h"
#include "support/daemon_process.h"
#include "support/x11_clipboard.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

struct Seen {
    QString source;
    QString text;
    Timestamp ts;
};

QString utf8Target() {
    return QStringLiteral("UTF8_STRING");
}

} // namespace

class TestDaemonsE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _firstDir;
    QTemporaryDir _secondDir;
    test::XvfbServer _firstDisplay;
    test::XvfbServer _secondDisplay;
    relaytest::RelayProcess _relay;
    PairingKey _key = PairingKey::generate();
    std::shared_ptr<const AesGcmCryptoBox> _box = AesGcmCryptoBox::fromMasterKeySync(_key.bytes());
    test::DaemonProcess _first{_firstDir.path(), _key};
    test::DaemonProcess _second{_secondDir.path(), _key};
    std::unique_ptr<WebSocketClipStore> _watcher;
    /// Every clip of the room as the relay stamped it, in its order.
    QList<Seen> _room;

    QByteArray pasteOn(const test::XvfbServer &display) {
        return test::xclipOut(utf8Target(), display.display());
    }

    [[nodiscard]] bool roomHas(const QString &text) const {
        return std::any_of(_room.cbegin(), _room.cend(),
                           [&](const Seen &seen) { return seen.text == text; });
    }

    void startDaemon(test::DaemonProcess &daemon, const test::XvfbServer &display) {
        daemon.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        daemon.environment().insert(QStringLiteral("DISPLAY"), display.display());
        daemon.start(QStringLiteral(DOVREL_CLI_BINARY), _relay.url());
    }

private Q_SLOTS:
    void initTestCase() {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
            QSKIP("needs Xvfb and xclip");
        }
        QVERIFY(_firstDisplay.start());
        QVERIFY(_secondDisplay.start());
        QVERIFY(_relay.start());
        _watcher = WebSocketClipStore::connectTo(_relay.url(), _key.roomTokenNow());
        connect(_watcher.get(), &WebSocketClipStore::incoming, this,
                [this](const RemoteClip &clip) {
                    const OpenedClip opened = _box->openClipNow(clip);
                    _room.append(Seen{opened.clip.source, opened.text, clip.ts});
                });
        QTRY_VERIFY_WITH_TIMEOUT(_watcher->isConnected(), 10000);
        startDaemon(_first, _firstDisplay);
        startDaemon(_second, _secondDisplay);
        QTRY_VERIFY_WITH_TIMEOUT(_first.running(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(_second.running(), 20000);
    }

    void cleanupTestCase() {
        _watcher.reset();
        QVERIFY(_first.stop());
        QVERIFY(_second.stop());
    }

    void copiesCrossBothWays() {
        test::XclipCopy(_firstDisplay.display()).copy("copied on the first display");
        QTRY_COMPARE_WITH_TIMEOUT(pasteOn(_secondDisplay),
                                  QByteArray("copied on the first display"), 20000);
        test::XclipCopy(_secondDisplay.display()).copy("copied on the second display");
        QTRY_COMPARE_WITH_TIMEOUT(pasteOn(_firstDisplay),
                                  QByteArray("copied on the second display"), 20000);

        // Each daemon made its device's id on first need: two devices, two sources, and
        // neither a fixed one.
        QCOMPARE(_room.size(), 2);
        const QRegularExpression id(QStringLiteral("^dev-[0-9a-z]{6}$"));
        QVERIFY2(id.match(_room.at(0).source).hasMatch(), qPrintable(_room.at(0).source));
        QVERIFY2(id.match(_room.at(1).source).hasMatch(), qPrintable(_room.at(1).source));
        QVERIFY(_room.at(0).source != _room.at(1).source);
    }

    void copiesMadeAtOnceSettleOnTheNewest() {
        for (int round = 0; round < 20; ++round) {
            const QByteArray first = "first display, round " + QByteArray::number(round);
            const QByteArray second = "second display, round " + QByteArray::number(round);
            // Both xclips are up and waiting: the two copies are made within microseconds
            // of each other.
            test::XclipCopy onFirst(_firstDisplay.display());
            test::XclipCopy onSecond(_secondDisplay.display());
            onFirst.copy(first);
            onSecond.copy(second);

            // When the dust settles, both hold the newest clip in the room's order (a copy
            // taken over before its daemon read it never reaches the room).
            const auto settled = [&] {
                if (_room.isEmpty()) {
                    return false;
                }
                const QByteArray newest = _room.last().text.toUtf8();
                return (newest == first || newest == second) && pasteOn(_firstDisplay) == newest &&
                       pasteOn(_secondDisplay) == newest;
            };
            QVERIFY2(QTest::qWaitFor(settled, 15000),
                     qPrintable(QStringLiteral("round %1: the first display holds \"%2\", the "
                                               "second \"%3\", the room's newest is \"%4\"")
                                    .arg(round)
                                    .arg(QString::fromUtf8(pasteOn(_firstDisplay)),
                                         QString::fromUtf8(pasteOn(_secondDisplay)),
                                         _room.isEmpty() ? QString() : _room.last().text)));
            // And it stays so once the later copy is in too: no device is left behind.
            QTest::qWait(300);
            QVERIFY2(QTest::qWaitFor(settled, 5000),
                     qPrintable(QStringLiteral("round %1 did not stay settled").arg(round)));
        }
    }

    void keyAndBlankCopiesStayOnTheDevice_data() {
        QTest::addColumn<QByteArray>("copied");
        const QByteArray key = _key.toQrPayload().toLatin1();
        QTest::newRow("the key from a password manager") << QByteArray(" \n" + key + "\n\t");
        QTest::newRow("the key alone") << key;
        QTest::newRow("blanks") << QByteArray("   ");
        QTest::newRow("blank lines") << QByteArray("\n \n\t\n");
        QTest::newRow("no-break spaces") << QByteArray("\xc2\xa0\xc2\xa0");
    }

    void keyAndBlankCopiesStayOnTheDevice() {
        QFETCH(QByteArray, copied);
        const qsizetype before = _room.size();
        test::XclipCopy(_firstDisplay.display()).copy(copied);
        QTRY_COMPARE_WITH_TIMEOUT(pasteOn(_firstDisplay), copied, 5000);
        // Time for the daemon to see the copy before the next one replaces it.
        QTest::qWait(1500);
        const QByteArray after = "copied after: " + QByteArray(QTest::currentDataTag());
        test::XclipCopy(_firstDisplay.display()).copy(after);
        QTRY_VERIFY_WITH_TIMEOUT(roomHas(QString::fromUtf8(after)), 20000);
        QCOMPARE(_room.size(), before + 1);
        QTRY_COMPARE_WITH_TIMEOUT(pasteOn(_secondDisplay), after, 20000);
        // Nor does the key reach a log.
        QVERIFY(!_first.said().contains(_key.toQrPayload().toLatin1()));
    }
};

QTEST_GUILESS_MAIN(TestDaemonsE2e)
#include "tst_daemons_e2e.moc"
