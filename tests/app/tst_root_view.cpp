// The root's screens as QML shows them, driven through a real Root with a key store in
// memory and a loopback relay: progress, pairing, home, and back to pairing.
#include "app/clip_controller.h"
#include "app/home_body_state.h"
#include "app/pairing_model.h"
#include "app/root.h"
#include "platform/fake_clipboard.h"
#include "platform/secure_key_store.h"
#include "support/await.h"
#include "support/loopback_relay.h"

#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

namespace {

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
    mutable std::optional<QString> entry;
};

} // namespace

class TestRootView : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    test::FakeClipboard _clipboard;
    test::LoopbackRoom _room;
    MemoryKeyStore _keys;

    /// The page the root view shows now.
    static QQuickItem *page(QObject *window) {
        auto *loader = window->findChild<QObject *>(QStringLiteral("rootPage"));
        return loader ? loader->property("item").value<QQuickItem *>() : nullptr;
    }
    /// An item of the visual tree by name: list rows and popups are not QObject children.
    static QQuickItem *findItem(QQuickItem *from, const QString &name) {
        if (!from) {
            return nullptr;
        }
        if (from->objectName() == name) {
            return from;
        }
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = findItem(child, name)) {
                return found;
            }
        }
        return nullptr;
    }
    static QString pageName(QObject *window) {
        QQuickItem *item = page(window);
        return item ? item->objectName() : QString();
    }

private Q_SLOTS:
    void pairAndUnpairSwitchPages() {
        auto prefs = std::make_shared<SettingsPreferences>(_dir.filePath(QStringLiteral("p.conf")));
        Root root(_keys, prefs, [this, prefs](QString id) {
            ClipController::Dependencies deps;
            deps.clipboard = &_clipboard;
            deps.preferences = prefs;
            deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("Test"); };
            deps.storeFactory = [this](QString token) {
                return std::make_unique<WebSocketClipStore>(token, _room.factory());
            };
            return std::make_unique<ClipController>(id, deps);
        });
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
                          QUrl(QStringLiteral("tst_root_view.qml")));
        std::unique_ptr<QObject> window(component.createWithInitialProperties(
            {{QStringLiteral("root"), QVariant::fromValue(&root)},
             {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))}}));
        QVERIFY2(window, qPrintable(component.errorString()));

        QCOMPARE(pageName(window.get()), QStringLiteral("progressPage"));
        test::await(root.bootstrap());
        QCOMPARE(pageName(window.get()), QStringLiteral("pairingPage"));

        auto *model = page(window.get())->property("model").value<PairingModel *>();
        QVERIFY(model);
        model->generate();
        const QString payload = model->keyText();
        model->pair();
        QTRY_COMPARE(pageName(window.get()), QStringLiteral("homePage"));
        QCOMPARE(_keys.entry, std::optional(payload));
        auto *status = page(window.get())->findChild<QObject *>(QStringLiteral("status"));
        QVERIFY(status);
        QTRY_COMPARE(status->property("text").toString(), QStringLiteral("Synced"));
        const QString deviceId = root.controller()->deviceId();

        test::await(root.onUnpair());
        QCOMPARE(pageName(window.get()), QStringLiteral("pairingPage"));
        // A new pairing page: idle, with an empty field.
        model = page(window.get())->property("model").value<PairingModel *>();
        QVERIFY(model->keyField().isEmpty());
        QVERIFY(!model->busy());

        model->generate();
        model->pair();
        QTRY_COMPARE(pageName(window.get()), QStringLiteral("homePage"));
        QCOMPARE(root.controller()->deviceId(), deviceId);
    }

    // The home page on a real controller: a copied text shows up as a card, its copy
    // button puts it back on the clipboard, and delete and clear reach the relay.
    void homeShowsHistoryAndReachesTheController() {
        auto prefs =
            std::make_shared<SettingsPreferences>(_dir.filePath(QStringLiteral("home.conf")));
        Root root(_keys, prefs, [this, prefs](QString id) {
            ClipController::Dependencies deps;
            deps.clipboard = &_clipboard;
            deps.preferences = prefs;
            deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("Desk"); };
            deps.storeFactory = [this](QString token) {
                return std::make_unique<WebSocketClipStore>(token, _room.factory());
            };
            return std::make_unique<ClipController>(id, deps);
        });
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
        if (root.state() != Root::State::Paired) {
            test::await(root.onPaired(PairingKey::generate()));
        }
        QTRY_COMPARE(pageName(window), QStringLiteral("homePage"));
        QCOMPARE(page(window)->property("pairingKey").toString(), root.keyPayload());
        HomeBodyState *state = nullptr;
        QTRY_VERIFY((state = page(window)->findChild<HomeBodyState *>(
                         QStringLiteral("homeBodyState"))) != nullptr);
        const auto cardOf = [&](const QString &hash) {
            return findItem(window->contentItem(), QStringLiteral("card-") + hash);
        };
        const auto click = [&](QQuickItem *item) {
            QVERIFY(item);
            QVERIFY(item->isVisible());
            const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        };

        const int before = int(_room.clips.size());
        _clipboard.setText(QStringLiteral("first clip"));
        QTRY_COMPARE(root.controller()->items().size(), before + 1);
        const QString first = root.controller()->items().first().hash;
        QTRY_VERIFY(cardOf(first));
        _clipboard.setText(QStringLiteral("second clip"));
        QTRY_COMPARE(root.controller()->items().size(), before + 2);
        const QString second = root.controller()->items().first().hash;
        QTRY_VERIFY(cardOf(second));

        click(findItem(cardOf(first), QStringLiteral("copyButton")));
        QTRY_COMPARE(_clipboard.text(), QStringLiteral("first clip"));
        auto *snack = page(window)->findChild<QObject *>(QStringLiteral("snack"));
        QVERIFY(snack);
        QTRY_COMPARE(snack->property("current").toString(), QStringLiteral("Copied to clipboard"));

        QMetaObject::invokeMethod(state, "deleteOne", Q_ARG(QString, second));
        QTRY_VERIFY(!cardOf(second));
        QTRY_VERIFY(std::none_of(_room.clips.begin(), _room.clips.end(), [&](const QJsonObject &c) {
            return c.value(QStringLiteral("hash")).toString() == second;
        }));
        QTRY_COMPARE(snack->property("current").toString(), QStringLiteral("Clip deleted"));

        click(window->findChild<QQuickItem *>(QStringLiteral("clearAllChip")));
        QTRY_VERIFY(state->confirming());
        QQuickItem *confirm = nullptr;
        QTRY_VERIFY((confirm = findItem(window->contentItem(), QStringLiteral("confirmButton"))) &&
                    confirm->isVisible());
        click(confirm);
        QTRY_VERIFY(_room.clips.isEmpty());
        QTRY_VERIFY(root.controller()->items().isEmpty());
        auto *empty = window->findChild<QQuickItem *>(QStringLiteral("emptyHistory"));
        QVERIFY(empty);
        QTRY_VERIFY(empty->isVisible());

        // Unpairing from the header goes back to the pairing page at once.
        click(window->findChild<QQuickItem *>(QStringLiteral("unpairButton")));
        QTRY_COMPARE(pageName(window), QStringLiteral("pairingPage"));
    }
};

QTEST_MAIN(TestRootView)
#include "tst_root_view.moc"
