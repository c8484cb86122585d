// Two devices of one group, each a ClipController with its own clipboard and
// preferences, syncing through a real relay process.

#include "app/clip_controller.h"
#include "app/history_cache.h"
#include "core/pairing/pairing_key.h"
#include "platform/fake_clipboard.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/images.h"

#include <QBuffer>
#include <QImage>
#include <QMimeData>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

namespace {

// Gives the PNG bytes on the fake clipboard, or an empty array when it holds no MIME data, so a
// QTRY_COMPARE with the expected PNG keeps polling until the image lands.
QByteArray clipboardPng(const test::FakeClipboard &clipboard) {
    const QMimeData *data = clipboard.mimeData();
    return data ? data->data(QStringLiteral("image/png")) : QByteArray();
}

// One simulated device. The controller is declared last, so it is destroyed first, while the
// clipboard it holds a pointer to and the preferences it shares still exist.
struct Device {
    test::FakeClipboard clipboard;
    std::shared_ptr<SettingsPreferences> prefs;
    std::unique_ptr<ClipController> controller;
    int uploads = 0;
};

} // namespace

class TestSyncE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Shared by both tests and started once; restartShowsTheCachedListFirst stops it, which costs
    // no later test anything because QTest runs the slots in declaration order and that one is
    // last.
    relaytest::RelayProcess _relay;
    PairingKey _key = PairingKey::generate();

    // Preferences live in a file named after the id, so reusing an id reopens what that device
    // stored. Only start() is awaited, not a connection; callers poll connected() themselves.
    std::unique_ptr<Device> device(const QString &id, const QString &name) {
        auto d = std::make_unique<Device>();
        d->prefs =
            std::make_shared<SettingsPreferences>(_dir.filePath(id + QStringLiteral(".conf")));
        ClipController::Dependencies deps;
        deps.clipboard = &d->clipboard;
        deps.preferences = d->prefs;
        deps.relayUrl = _relay.url();
        deps.deviceName = [name]() -> QCoro::Task<QString> { co_return name; };
        d->controller = std::make_unique<ClipController>(id, deps);
        test::await(d->controller->start(_key));
        return d;
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(
            _relay.start({QStringLiteral("--store"),
                          QStringLiteral("sqlite:") + _dir.filePath(QStringLiteral("relay.db"))}));
    }

    void twoDevicesStayInStep() {
        auto a = device(QStringLiteral("dev-aaaa01"), QStringLiteral("Desk"));
        auto b = device(QStringLiteral("dev-bbbb01"), QStringLiteral("Laptop"));
        QTRY_VERIFY(a->controller->connected() && b->controller->connected());

        // Text: lands on B, is not echoed back.
        a->clipboard.setText(QStringLiteral("hello through the relay"));
        QTRY_COMPARE(b->clipboard.text(), QStringLiteral("hello through the relay"));
        QTRY_COMPARE(a->controller->items().size(), 1);
        QTRY_COMPARE(b->controller->items().size(), 1);
        QCOMPARE(b->controller->items().front().device, QStringLiteral("Desk"));

        // Image: lands on B as the same PNG; B's write is not sent back.
        const QByteArray png = test::pngOf(Qt::darkCyan, 64, 48);
        auto data = std::make_unique<QMimeData>();
        data->setData(QStringLiteral("image/png"), png);
        a->clipboard.setMimeData(std::move(data));
        QTRY_COMPARE(clipboardPng(b->clipboard), png);
        QTRY_COMPARE(b->controller->items().size(), 2);
        QTRY_COMPARE(a->controller->items().size(), 2);
        QVERIFY(b->controller->items().front().isImage());
        // A QTRY check would pass at once here, so a fixed wait gives any echo of B's write time
        // to arrive before the counts are read again.
        QTest::qWait(300);
        QCOMPARE(a->controller->items().size(), 2);
        QCOMPARE(a->clipboard.writes, 2); // only the two copies made on A itself

        // B answers with a text: it reaches A.
        b->clipboard.setText(QStringLiteral("from the laptop"));
        QTRY_COMPARE(a->clipboard.text(), QStringLiteral("from the laptop"));
        QTRY_COMPARE(a->controller->items().size(), 3);

        // Delete on A reaches B; clear on B reaches A.
        test::await(a->controller->deleteItems({a->controller->items().back()}));
        QTRY_COMPARE(b->controller->items().size(), 2);
        test::await(b->controller->clearAll());
        QTRY_COMPARE(a->controller->items().size(), 0);
        QTRY_COMPARE(b->controller->items().size(), 0);
    }

    void restartShowsTheCachedListFirst() {
        auto a = device(QStringLiteral("dev-aaaa02"), QStringLiteral("Desk"));
        QTRY_VERIFY(a->controller->connected());
        a->clipboard.setText(QStringLiteral("remember me"));
        QTRY_COMPARE(a->controller->items().size(), 1);

        auto b = device(QStringLiteral("dev-bbbb02"), QStringLiteral("Laptop"));
        QTRY_COMPARE(b->controller->items().size(), 1);
        // Destroys B's controller; its preferences file stays on disk for the rebuilt device
        // below.
        b.reset();

        // With the relay gone, B's list comes from its cache alone.
        _relay.stop();
        // Rebuilt by hand on B's id and preferences file, with no device name, so the controller
        // finds what B left there.
        auto again = std::make_unique<Device>();
        again->prefs =
            std::make_shared<SettingsPreferences>(_dir.filePath(QStringLiteral("dev-bbbb02.conf")));
        ClipController::Dependencies deps;
        deps.clipboard = &again->clipboard;
        deps.preferences = again->prefs;
        deps.relayUrl = _relay.url();
        again->controller = std::make_unique<ClipController>(QStringLiteral("dev-bbbb02"), deps);
        test::await(again->controller->start(_key));
        // start() has been awaited, so items() is already filled; no connection can exist since
        // nothing listens at the relay's URL any more.
        QVERIFY(!again->controller->connected());
        QCOMPARE(again->controller->items().size(), 1);
        QCOMPARE(again->controller->items().front().text, QStringLiteral("remember me"));
    }
};

QTEST_MAIN(TestSyncE2e)
#include "tst_sync_e2e.moc"
