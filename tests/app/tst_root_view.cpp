// The root's screens as QML shows them, driven through a real Root with a key store in
// memory and a loopback relay: progress, pairing, home, and back to pairing.
#include "app/clip_controller.h"
#include "app/home_body_state.h"
#include "app/pairing_model.h"
#include "app/root.h"
#include "app/start_at_login.h"
#include "app/theme_controller.h"
#include "app/update_controller.h"
#include "http_test_server.h"
#include "platform/fake_clipboard.h"
#include "platform/secure_key_store.h"
#include "support/await.h"
#include "support/loopback_relay.h"
#include "support/memory_preferences.h"
#include "support/quick_items.h"
#include "support/release_signer.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>

// Links the statically built QML module, so that import Dovrel resolves in the components created
// below.
Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

namespace {

// A key store in memory that never refuses: load parses the stored payload, save overwrites it and
// remove clears it.
class MemoryKeyStore final : public SecureKeyStore {
public:
    QCoro::Task<std::optional<PairingKey>> load() const override {
        if (!entry) {
            co_return std::nullopt;
        }
        co_return PairingKey::fromQrPayload(*entry);
    }
    QCoro::Task<> save(PairingKey key) const override {
        entry = key.toQrPayload();
        co_return;
    }
    QCoro::Task<> remove() const override {
        entry.reset();
        co_return;
    }
    // Tests read this directly to see whether pairing stored a key and unpairing removed it.
    mutable std::optional<QString> entry;
};

} // namespace

// The room, clipboard and key store live as long as this object, with no reset between tests, so a
// key saved by one test is still there for the next; this is why later tests pair only when
// bootstrap leaves the root unpaired.
class TestRootView : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    test::FakeClipboard _clipboard;
    test::LoopbackRoom _room;
    MemoryKeyStore _keys;

    /// The page the root view shows now.
    static QQuickItem *page(QObject *window) {
        // The object named rootPage exposes the page now shown through its item property; this
        // returns null while there is no such object or no page.
        auto *loader = window->findChild<QObject *>(QStringLiteral("rootPage"));
        return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    }
    // Pages are told apart by object name; empty when no page is shown.
    static QString pageName(QObject *window) {
        QQuickItem *item = page(window);
        return item ? item->objectName() : QString();
    }

    // Wraps a name in a task that completes at once, the shape the controller's deviceName
    // dependency takes.
    static QCoro::Task<QString> fixedName(QString name) { co_return name; }
    /// Controllers of the root: on the loopback room and the fake clipboard, under a
    /// fixed device name.
    Root::ControllerFactory controllerFactory(std::shared_ptr<Preferences> prefs, QString name) {
        // prefs and name are captured by value, so every controller made later, including after
        // unpairing and pairing again, gets the same ones.
        return [this, prefs, name](QString id) {
            ClipController::Dependencies deps;
            deps.clipboard = &_clipboard;
            deps.preferences = prefs;
            deps.deviceName = [name] { return fixedName(name); };
            deps.storeFactory = [this](QString token) {
                // Each store reaches the loopback room under the token the controller supplies.
                return std::make_unique<WebSocketClipStore>(token, _room.factory());
            };
            return std::make_unique<ClipController>(id, deps);
        };
    }

    /// What the program gives its update controller, with the releases at `relay`.
    static UpdateController::Dependencies updateDependencies(std::shared_ptr<Preferences> prefs,
                                                             const QUrl &relay) {
        UpdateController::Dependencies deps;
        deps.preferences = std::move(prefs);
        deps.relayEndpoint = relay;
        // Build 1 and version 1.0.0, below the build 4 manifest that
        // mainWindowOffersUpdatesAndStacksSettings serves.
        deps.currentVersion = [] { return CurrentVersion{1, QStringLiteral("1.0.0")}; };
        deps.platformUpdater = [] { return PlatformUpdater::forCurrent(); };
        deps.releaseKeys = releaseKeys();
        return deps;
    }
    /// The program's window (Main.qml) over these objects; null, with the component's
    /// errors, when it cannot be made.
    static std::unique_ptr<QObject> createMainWindow(QQmlEngine &engine, QVariantMap properties,
                                                     QString &errors) {
        // The import path lets Main.qml find the Dovrel module among the resources.
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Dovrel/Main.qml")));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
        // Read before the component is destroyed; empty when creation succeeded.
        errors = component.errorString();
        return object;
    }

private Q_SLOTS:
    void pairAndUnpairSwitchPages() {
        auto prefs = std::make_shared<SettingsPreferences>(_dir.filePath(QStringLiteral("p.conf")));
        // The controller factory is given the same preferences object the root uses.
        Root root(_keys, prefs, controllerFactory(prefs, QStringLiteral("Test")));
        RootPairer pairer(root);

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // A bare window around RootView, with root and pairer set at creation as required
        // properties.
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dovrel\n"
                          "Window { id: w; width: 420; height: 900; visible: true\n"
                          "  required property Root root\n"
                          "  required property Pairer pairer\n"
                          "  RootView { anchors.fill: parent; root: w.root;"
                          " pairer: w.pairer } }",
                          QUrl(QStringLiteral("tst_root_view.qml")));
        std::unique_ptr<QObject> window(component.createWithInitialProperties(
            {{QStringLiteral("root"), QVariant::fromValue(&root)},
             {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))}}));
        QVERIFY2(window, qPrintable(component.errorString()));

        // Before bootstrap the root is still booting, so the progress page shows.
        QCOMPARE(pageName(window.get()), QStringLiteral("progressPage"));
        test::await(root.bootstrap());
        // This test runs first, with the key store still empty, so bootstrap leaves the root
        // unpaired.
        QCOMPARE(pageName(window.get()), QStringLiteral("pairingPage"));

        // The test drives the pairing page through its model rather than by clicking.
        auto *model = page(window.get())->property("model").value<PairingModel *>();
        QVERIFY(model);
        model->generate();
        // After generate, keyText is the payload that pair stores in the key store.
        const QString payload = model->keyText();
        model->pair();
        // QTRY because pairing completes asynchronously after pair() returns.
        QTRY_COMPARE(pageName(window.get()), QStringLiteral("homePage"));
        QCOMPARE(_keys.entry, std::optional(payload));
        auto *status = page(window.get())->findChild<QObject *>(QStringLiteral("status"));
        QVERIFY(status);
        // Synced shows once the new controller has reached the loopback room.
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("Synced"));
        const QString deviceId = root.controller()->deviceId();

        test::await(root.onUnpair());
        // Unpairing switches the page by the time the await returns, with no waiting needed.
        QCOMPARE(pageName(window.get()), QStringLiteral("pairingPage"));
        // A new pairing page: idle, with an empty field.
        model = page(window.get())->property("model").value<PairingModel *>();
        QVERIFY(model->keyField().isEmpty());
        QVERIFY(!model->busy());

        model->generate();
        model->pair();
        QTRY_COMPARE(pageName(window.get()), QStringLiteral("homePage"));
        // The device id survives unpairing, so the second pairing reuses it.
        QCOMPARE(root.controller()->deviceId(), deviceId);
    }

    // The home page on a real controller: a copied text shows up as a card, its copy
    // button puts it back on the clipboard, and delete and clear reach the relay.
    void homeShowsHistoryAndReachesTheController() {
        // home.conf is a different file from p.conf, so this root starts with no saved device id.
        auto prefs =
            std::make_shared<SettingsPreferences>(_dir.filePath(QStringLiteral("home.conf")));
        Root root(_keys, prefs, controllerFactory(prefs, QStringLiteral("Desk")));
        RootPairer pairer(root);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dovrel\n"
                          "Window { id: w; width: 420; height: 900; visible: true\n"
                          "  required property Root root\n"
                          "  required property Pairer pairer\n"
                          "  RootView { anchors.fill: parent; root: w.root;"
                          " pairer: w.pairer } }",
                          QUrl(QStringLiteral("tst_root_view_home.qml")));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{QStringLiteral("root"), QVariant::fromValue(&root)},
             {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))}}));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window));

        test::await(root.bootstrap());
        // A key left by an earlier test makes bootstrap pair straight away; otherwise pair with a
        // new key.
        if (root.state() != Root::State::Paired) {
            test::await(root.onPaired(PairingKey::generate()));
        }
        QTRY_COMPARE(pageName(window), QStringLiteral("homePage"));
        // The home page is handed the same key payload the root holds.
        QCOMPARE(page(window)->property("pairingKey").toString(), root.keyPayload());

        // Where other programs' copies are seen only while Dovrel is in front, a line
        // along the bottom says so, and the history ends above it.
        auto *frontOnly = test::findItem(window->contentItem(), QStringLiteral("frontOnlyNotice"));
        QVERIFY(frontOnly);
        // Hidden by default; the notice shows only while setCopiesSeenOnlyInFront is true.
        QVERIFY(!frontOnly->isVisible());
        root.setCopiesSeenOnlyInFront(true);
        QTRY_VERIFY(frontOnly->isVisible());
        QVERIFY(frontOnly->height() > 0);
        const QList<QQuickItem *> texts = frontOnly->childItems();
        QVERIFY(!texts.isEmpty());
        QCOMPARE(
            texts.first()->property("text").toString(),
            QStringLiteral("Copies made in other apps are only seen while Dovrel is in front"));
        auto *body = test::findItem(window->contentItem(), QStringLiteral("homeBodyLoader"));
        QVERIFY(body);
        // The body's bottom edge meets the notice's top edge, so no history is drawn under the
        // notice.
        QTRY_COMPARE(body->y() + body->height(), frontOnly->y());
        root.setCopiesSeenOnlyInFront(false);
        QTRY_VERIFY(!frontOnly->isVisible());

        HomeBodyState *state = nullptr;
        // The state object is found by type and name under the home page; QTRY waits for it to be
        // created.
        QTRY_VERIFY((state = page(window)->findChild<HomeBodyState *>(
                         QStringLiteral("homeBodyState"))) != nullptr);
        const auto cardOf = [&](const QString &hash) {
            return test::findItem(window->contentItem(), QStringLiteral("card-") + hash);
        };
        // Clicks at the item's centre, mapped to scene coordinates, after checking that the item
        // exists and shows.
        const auto click = [&](QQuickItem *item) {
            QVERIFY(item);
            QVERIFY(item->isVisible());
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        };

        // Counts start from the clips already in the room, which lives across tests.
        const int before = int(_room.clips.size());
        _clipboard.setText(QStringLiteral("first clip"));
        QTRY_COMPARE(root.controller()->items().size(), before + 1);
        // items() lists the newest clip first, so first() is the clip just copied.
        const QString first = root.controller()->items().first().hash;
        QTRY_VERIFY(cardOf(first));
        _clipboard.setText(QStringLiteral("second clip"));
        QTRY_COMPARE(root.controller()->items().size(), before + 2);
        const QString second = root.controller()->items().first().hash;
        QTRY_VERIFY(cardOf(second));

        // The copy button of the older card puts its text back on the fake clipboard.
        click(test::findItem(cardOf(first), QStringLiteral("copyButton")));
        QTRY_COMPARE(_clipboard.text(), QStringLiteral("first clip"));
        auto *snack = page(window)->findChild<QObject *>(QStringLiteral("snack"));
        QVERIFY(snack);
        QTRY_COMPARE(snack->property("current").toString(), QStringLiteral("Copied to clipboard"));

        // Deleting goes through the state's deleteOne, called by name, instead of a card button.
        QMetaObject::invokeMethod(state, "deleteOne", Q_ARG(QString, second));
        QTRY_VERIFY(!cardOf(second));
        // The delete reaches the relay: the room no longer holds a clip with that hash.
        QTRY_VERIFY(std::none_of(_room.clips.begin(), _room.clips.end(), [&](const QJsonObject &c) {
            return c.value(QStringLiteral("hash")).toString() == second;
        }));
        QTRY_COMPARE(snack->property("current").toString(), QStringLiteral("Clip deleted"));

        // Clear all first asks for confirmation, with nothing removed yet.
        click(window->findChild<QQuickItem *>(QStringLiteral("clearAllChip")));
        QTRY_VERIFY(state->confirming());
        QQuickItem *confirm = nullptr;
        QTRY_VERIFY(
            (confirm = test::findItem(window->contentItem(), QStringLiteral("confirmButton"))) &&
            confirm->isVisible());
        click(confirm);
        // Confirming empties both the relay room and the controller's list, and then the
        // empty-history item shows.
        QTRY_VERIFY(_room.clips.isEmpty());
        QTRY_VERIFY(root.controller()->items().isEmpty());
        auto *empty = window->findChild<QQuickItem *>(QStringLiteral("emptyHistory"));
        QVERIFY(empty);
        QTRY_VERIFY(empty->isVisible());

        // Unpairing from the header asks first, then goes back to the pairing page.
        click(window->findChild<QQuickItem *>(QStringLiteral("unpairButton")));
        QTRY_VERIFY(state->confirming());
        QCOMPARE(state->confirmTitle(), QStringLiteral("Unpair this device?"));
        QTRY_VERIFY(
            (confirm = test::findItem(window->contentItem(), QStringLiteral("confirmButton"))) &&
            confirm->isVisible());
        // While the question is open, the page and the stored key stay.
        QCOMPARE(pageName(window), QStringLiteral("homePage"));
        QVERIFY(_keys.entry);
        click(confirm);
        QTRY_COMPARE(pageName(window), QStringLiteral("pairingPage"));
        // Confirming unpairs: the key is removed and the pairing page returns.
        QVERIFY(!_keys.entry);
    }

    // In the program's window: Ctrl+, opens the settings, whose "Start Dovrel when you
    // log in" writes and removes the autostart entry.
    void settingsSwitchStartAtLogin() {
        auto prefs = std::make_shared<test::MemoryPreferences>();
        // The update controller points at a local port on which the test runs no server; this test
        // never checks for updates.
        UpdateController updater(
            updateDependencies(prefs, QUrl(QStringLiteral("ws://127.0.0.1:9/"))));
        ThemeController theme(prefs);
        QTemporaryDir dir;
        // The autostart entry goes into a temporary directory, which is removed with dir at the
        // end of the test.
        const QString entryPath = dir.filePath(QStringLiteral("autostart/dovrel.desktop"));
        // Only the file's presence is checked, not its contents.
        StartAtLogin startAtLogin(AutostartEntry(entryPath, QStringLiteral("/usr/bin/dovrel")),
                                  prefs);

        Root root(_keys, prefs, controllerFactory(prefs, QStringLiteral("Desk")));
        RootPairer pairer(root);
        QQmlEngine engine;
        QString errors;
        const auto object = createMainWindow(
            engine,
            {{QStringLiteral("themeController"), QVariant::fromValue(&theme)},
             {QStringLiteral("root"), QVariant::fromValue(&root)},
             {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))},
             {QStringLiteral("updater"), QVariant::fromValue(&updater)},
             {QStringLiteral("startAtLogin"), QVariant::fromValue(&startAtLogin)}},
            errors);
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY2(window, qPrintable(errors));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Waiting for activation lets the Ctrl+, shortcut reach the window.
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto *pages = window->findChild<QQuickItem *>(QStringLiteral("pages"));
        QVERIFY(pages);
        test::await(root.bootstrap());
        if (root.state() != Root::State::Paired) {
            test::await(root.onPaired(PairingKey::generate()));
        }
        QTRY_COMPARE(pageName(window), QStringLiteral("homePage"));

        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        // Ctrl+, pushes the settings page, so the stack named pages goes from depth 1 to 2.
        QTRY_COMPARE(pages->property("depth").toInt(), 2);
        // Waiting until the stack is not busy lets the push transition end, so item positions are
        // final before clicking.
        QTRY_VERIFY(!pages->property("busy").toBool());
        QQuickItem *row = nullptr;
        QTRY_VERIFY(
            (row = test::findItem(window->contentItem(), QStringLiteral("startAtLoginRow"))) &&
            row->isVisible());
        const auto click = [&] {
            const QPointF centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        };
        // The row starts off; each click toggles it, writing or removing the entry file and
        // recording on or off under choiceKey.
        QVERIFY(!row->property("on").toBool());
        click();
        QTRY_VERIFY(row->property("on").toBool());
        QVERIFY(QFile::exists(entryPath));
        QCOMPARE(prefs->getString(StartAtLogin::choiceKey), QStringLiteral("on"));
        click();
        QTRY_VERIFY(!row->property("on").toBool());
        QVERIFY(!QFile::exists(entryPath));
        QCOMPARE(prefs->getString(StartAtLogin::choiceKey), QStringLiteral("off"));
        // Unpairing at the end empties the key store before the next test.
        test::await(root.onUnpair());
    }

    // The program's window: the banner offers the release the update controller found,
    // the gear pushes the settings page over the home page, "Add another device" opens
    // the home page's key dialog over it, back (the button, Escape, Alt+Left) returns
    // home, and unpairing from the settings asks, then takes both pages away.
    void mainWindowOffersUpdatesAndStacksSettings() {
        // A local HTTP server serves the manifest and its signature, made by the test's release
        // signer, which the update controller must accept for the banner to show.
        test::HttpTestServer server;
        const QByteArray manifest =
            R"({"version":"9.1.0","build":4,"expires":"2999-01-01T00:00:00Z"})";
        server.route(QStringLiteral("/version.json"), test::HttpResponse::text(manifest));
        server.route(QStringLiteral("/version.json.minisig"),
                     test::HttpResponse::text(test::signRelease(manifest)));
        auto prefs = std::make_shared<test::MemoryPreferences>();
        // The relay endpoint carries the HTTP server's port, and the controller fetches the
        // manifest from there.
        UpdateController updater(updateDependencies(
            prefs, QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.port()))));
        ThemeController theme(prefs);

        Root root(_keys, prefs, controllerFactory(prefs, QStringLiteral("Desk")));
        RootPairer pairer(root);
        QQmlEngine engine;
        QString errors;
        const auto object = createMainWindow(
            engine,
            {{QStringLiteral("themeController"), QVariant::fromValue(&theme)},
             {QStringLiteral("root"), QVariant::fromValue(&root)},
             {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))},
             {QStringLiteral("updater"), QVariant::fromValue(&updater)}},
            errors);
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY2(window, qPrintable(errors));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto *pages = window->findChild<QQuickItem *>(QStringLiteral("pages"));
        QVERIFY(pages);
        const auto depth = [&] { return pages->property("depth").toInt(); };
        // Waits for the page stack's transition to end before the next click or check.
        const auto settle = [&] { QTRY_VERIFY(!pages->property("busy").toBool()); };
        // Waits until an item with that object name exists and shows, then clicks its centre.
        const auto click = [&](const QString &name) {
            QQuickItem *item = nullptr;
            QTRY_VERIFY((item = test::findItem(window->contentItem(), name)) && item->isVisible());
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        };

        test::await(root.bootstrap());
        if (root.state() != Root::State::Paired) {
            test::await(root.onPaired(PairingKey::generate()));
        }
        QTRY_COMPARE(pageName(window), QStringLiteral("homePage"));

        // checkOnStartup fetches and checks the manifest; the banner then offers v9.1.0.
        test::await(updater.checkOnStartup());
        QQuickItem *bannerText = nullptr;
        QTRY_VERIFY(
            (bannerText = test::findItem(window->contentItem(), QStringLiteral("bannerText"))) &&
            bannerText->isVisible());
        QCOMPARE(bannerText->property("text").toString(),
                 QStringLiteral("Update available — v9.1.0"));

        click(QStringLiteral("settingsButton"));
        QTRY_COMPARE(depth(), 2);
        settle();
        // The key dialog opens over the settings; depth stays 2 because a dialog is not a page on
        // the stack.
        click(QStringLiteral("addDeviceRow"));
        auto *keyDialog = window->findChild<QObject *>(QStringLiteral("addDeviceDialog"));
        QVERIFY(keyDialog);
        QTRY_VERIFY(keyDialog->property("opened").toBool());
        QCOMPARE(depth(), 2);
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!keyDialog->property("visible").toBool());
        QCOMPARE(depth(), 2); // the dialog took the key

        // "Copy key" there: the notice is raised by the home page underneath and still
        // shows, drawn over the settings page and inside the window.
        click(QStringLiteral("addDeviceRow"));
        QTRY_VERIFY(keyDialog->property("opened").toBool());
        click(QStringLiteral("copyKeyButton"));
        QTRY_VERIFY(!keyDialog->property("visible").toBool());
        // Copy key uses the system clipboard, not the fake one, and puts the root's key payload
        // there.
        QCOMPARE(QGuiApplication::clipboard()->text(), root.keyPayload());
        QCOMPARE(depth(), 2);
        QQuickItem *notice = nullptr;
        QTRY_VERIFY((notice = test::findItem(window->contentItem(), QStringLiteral("snackBox"))) &&
                    notice->isVisible());
        QQuickItem *noticeText = test::findItem(window->contentItem(), QStringLiteral("snackText"));
        QVERIFY(noticeText && noticeText->isVisible());
        QCOMPARE(noticeText->property("text").toString(), QStringLiteral("Key copied"));
        // The notice's rectangle in scene coordinates must be non-empty and lie inside the window.
        const QRectF box = notice->mapRectToScene(QRectF(0, 0, notice->width(), notice->height()));
        QVERIFY(!box.isEmpty());
        QVERIFY(QRectF(QPointF(0, 0), window->size()).contains(box));
        const QImage shot = window->grabWindow();
        // A point 5 units in from the notice's left edge, at mid-height, lies in its padding;
        // scaled by the device pixel ratio, its pixel must have the notice's colour, which shows
        // the notice is drawn over the settings page.
        const QPointF inPadding(box.left() + 5, box.center().y());
        QCOMPARE(shot.pixelColor((inPadding * shot.devicePixelRatio()).toPoint()).rgb(),
                 notice->property("color").value<QColor>().rgb());

        // The back button pops the settings page, returning to depth 1 and the home page.
        click(QStringLiteral("backButton"));
        QTRY_COMPARE(depth(), 1);
        settle();
        QCOMPARE(pageName(window), QStringLiteral("homePage"));

        // The keys that close a preview leave the settings too.
        const QList<std::pair<Qt::Key, Qt::KeyboardModifiers>> backKeys{
            {Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_Left, Qt::AltModifier}};
        // Escape and then Alt+Left each open the settings and must pop them again.
        for (const auto &[key, modifiers] : backKeys) {
            click(QStringLiteral("settingsButton"));
            QTRY_COMPARE(depth(), 2);
            settle();
            QTest::keyClick(window, key, modifiers);
            QTRY_COMPARE(depth(), 1);
            settle();
        }

        click(QStringLiteral("settingsButton"));
        QTRY_COMPARE(depth(), 2);
        settle();
        auto *confirmDialog = window->findChild<QObject *>(QStringLiteral("confirmDialog"));
        QVERIFY(confirmDialog);
        // Unpairing from the settings opens the confirmation dialog instead of acting at once.
        click(QStringLiteral("unpairRow"));
        QTRY_VERIFY(confirmDialog->property("opened").toBool());
        // Escape answers the question, and the settings stay.
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!confirmDialog->property("visible").toBool());
        QCOMPARE(depth(), 2);
        // pageName reads the root view's page, which stays homePage while the settings sit above
        // it on the stack.
        QCOMPARE(pageName(window), QStringLiteral("homePage"));
        QVERIFY(_keys.entry);

        click(QStringLiteral("unpairRow"));
        QTRY_VERIFY(confirmDialog->property("opened").toBool());
        QQuickItem *title = test::findItem(window->contentItem(), QStringLiteral("confirmTitle"));
        QVERIFY(title);
        QCOMPARE(title->property("text").toString(), QStringLiteral("Unpair this device?"));
        // Confirming unpairs: the root view switches to pairing, the settings page goes, and the
        // stored key is removed.
        click(QStringLiteral("confirmButton"));
        QTRY_COMPARE(pageName(window), QStringLiteral("pairingPage"));
        QTRY_COMPARE(depth(), 1);
        QVERIFY(!_keys.entry);
    }
};

// Creates a GUI application, which the windows, clipboard and input events here need.
QTEST_MAIN(TestRootView)
#include "tst_root_view.moc"
