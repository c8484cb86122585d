// Text that comes from outside the program (device names set by any device, clip texts,
// the update manifest's version and notes, a pasted key) is shown as plain text on every
// screen that shows it: markup is drawn literally, and an image it names is never
// fetched. The markup names an image on a server of the test's own, which counts every
// connection.
#include "app/text_styles.h"
#include "app/update_controller.h"
#include "support/images.h"
#include "support/memory_preferences.h"
#include "support/still_clip_source.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <memory>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

class TestOutsideText : public QObject {
    Q_OBJECT

    QTcpServer _server;
    int _connections = 0;

    /// Markup that a rich-text renderer would turn into a request to the test's server.
    QString markup() const {
        return QStringLiteral("<img src=\"http://127.0.0.1:%1/x\">").arg(_server.serverPort());
    }

    /// The first shown item under `from` along a path of object names, outermost first.
    static QQuickItem *findShown(QQuickItem *from, QStringList path) {
        if (!from || !from->isVisible() || path.isEmpty()) {
            return nullptr;
        }
        if (from->objectName() == path.first()) {
            path.removeFirst();
            if (path.isEmpty()) {
                return from;
            }
        }
        for (QQuickItem *child : from->childItems()) {
            if (QQuickItem *found = findShown(child, path)) {
                return found;
            }
        }
        return nullptr;
    }

    /// What the screens read: a history whose text clip, image clip and device name are
    /// the markup, and a release whose version and note are.
    QVariantMap fixture(QObject *owner) const {
        const Timestamp now = Timestamp::now();
        auto *source = new test::StillClipSource(owner);
        const QByteArray png = test::pngOf(QColor(0x3d, 0x6e, 0x8c));
        source->history = {
            HistoryItem(markup(), QStringLiteral("t1"), markup(), clipkind::text, QString(),
                        std::nullopt, now - std::chrono::minutes(5)),
            HistoryItem(QString::fromLatin1(png.toBase64()), QStringLiteral("i1"), markup(),
                        clipkind::image, QStringLiteral("image/png"), png,
                        now - std::chrono::minutes(9)),
        };

        UpdateController::Dependencies deps;
        deps.preferences = std::make_shared<test::MemoryPreferences>();
        deps.relayEndpoint = QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(_server.serverPort()));
        deps.currentVersion = [] { return CurrentVersion{1, QStringLiteral("1.0.0")}; };
        deps.platformUpdater = [] { return PlatformUpdater::forCurrent(); };
        deps.releaseKeys = releaseKeys();
        auto *controller = new UpdateController(std::move(deps), owner);
        const QJsonObject manifest{
            {QStringLiteral("version"), markup()},
            {QStringLiteral("build"), 2},
            {QStringLiteral("notes"),
             QJsonObject{{QStringLiteral("features"), QJsonArray{markup()}}}},
        };
        return {{QStringLiteral("source"), QVariant::fromValue<QObject *>(source)},
                {QStringLiteral("controller"), QVariant::fromValue(controller)},
                {QStringLiteral("release"),
                 QVariant::fromValue(UpdateRelease(UpdateInfo::fromJson(manifest)))}};
    }

    /// Fails unless the item draws its text as it stands: a text edit holds exactly its
    /// text, a text is as wide as a plain text of the same font with the same content.
    static void verifyDrawnLiterally(QQuickItem *item, QQmlEngine &engine) {
        const QString text = item->property("text").toString();
        if (item->inherits("QQuickTextEdit")) {
            QString held;
            QVERIFY(QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, held),
                                              Q_ARG(int, 0),
                                              Q_ARG(int, item->property("length").toInt())));
            QCOMPARE(held, text);
            return;
        }
        QVERIFY(item->inherits("QQuickText"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nText { textFormat: Text.PlainText }", QUrl());
        std::unique_ptr<QObject> plain(component.createWithInitialProperties(
            {{QStringLiteral("font"), item->property("font")}, {QStringLiteral("text"), text}}));
        QVERIFY2(plain, qPrintable(component.errorString()));
        QCOMPARE(item->implicitWidth(), qobject_cast<QQuickItem *>(plain.get())->implicitWidth());
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_server.listen(QHostAddress::LocalHost));
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++_connections;
                socket->abort();
                socket->deleteLater();
            }
        });
        Ct::loadFonts();
    }

    void shownAsPlainText_data() {
        QTest::addColumn<QByteArray>("screen");
        // A clip whose preview is opened first, or none.
        QTest::addColumn<QString>("preview");
        // The item that shows the outside text: object names from the window down.
        QTest::addColumn<QStringList>("path");

        const QByteArray home = "HomePage { anchors.fill: parent; source: fixture.source }";
        const QByteArray sheet = "UpdateSheet { controller: fixture.controller;"
                                 " release: fixture.release;"
                                 " Component.onCompleted: Qt.callLater(open) }";
        const auto path = [](std::initializer_list<const char *> names) {
            QStringList list;
            for (const char *name : names) {
                list.append(QString::fromLatin1(name));
            }
            return list;
        };
        QTest::newRow("group header") << home << QString() << path({"groupLabel"});
        QTest::newRow("clip card") << home << QString() << path({"card-t1", "cardTitle"});
        // Of the two previews only the open one is shown.
        QTest::newRow("text preview, meta line")
            << home << QStringLiteral("t1") << path({"previewMeta"});
        QTest::newRow("text preview, text")
            << home << QStringLiteral("t1") << path({"previewText"});
        QTest::newRow("image preview, meta line")
            << home << QStringLiteral("i1") << path({"previewMeta"});
        QTest::newRow("update sheet, title") << sheet << QString() << path({"sheetTitle"});
        QTest::newRow("update sheet, version") << sheet << QString() << path({"sheetVersion"});
        QTest::newRow("update sheet, note") << sheet << QString() << path({"note"});
        QTest::newRow("update banner")
            << QByteArray("UpdateBanner { width: parent.width; controller: fixture.controller;"
                          " release: fixture.release }")
            << QString() << path({"bannerText"});
        QTest::newRow("pairing key field")
            << QByteArray("PairingPage { anchors.fill: parent;"
                          " Component.onCompleted: model.keyField = fixture.key }")
            << QString() << path({"keyField"});
    }

    void shownAsPlainText() {
        QFETCH(QByteArray, screen);
        QFETCH(QString, preview);
        QFETCH(QStringList, path);
        _connections = 0;
        QObject owner;
        QVariantMap data = fixture(&owner);
        data.insert(QStringLiteral("key"), markup());

        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dovrel\n"
                          "Window { width: 800; height: 900; visible: true\n"
                          "  property var fixture\n" +
                              screen + "\n}",
                          QUrl(QStringLiteral("tst_outside_text.qml")));
        std::unique_ptr<QObject> object(
            component.createWithInitialProperties({{QStringLiteral("fixture"), data}}));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window));

        if (!preview.isEmpty()) {
            QObject *state = nullptr;
            QTRY_VERIFY((state = window->findChild<QObject *>(QStringLiteral("homeBodyState"))));
            QVERIFY(QMetaObject::invokeMethod(state, "openPreview", Q_ARG(QString, preview)));
        }
        QQuickItem *item = nullptr;
        QTRY_VERIFY2((item = findShown(window->contentItem(), path)),
                     qPrintable(path.join(QLatin1Char('/'))));
        // The group header shows the device in capitals.
        QVERIFY2(item->property("text").toString().contains(markup(), Qt::CaseInsensitive),
                 qPrintable(item->property("text").toString()));

        // Time for a request to reach the server, had the markup named one.
        QTest::qWait(1000);
        QCOMPARE(_connections, 0);
        verifyDrawnLiterally(item, engine);
    }

    // While searching, a text card's title is styled text with the matches highlighted:
    // the clip's markup must still be inert, shown as the characters it is.
    void searchHighlightsKeepMarkupInert() {
        _connections = 0;
        QObject owner;
        const QVariantMap data = fixture(&owner);
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dovrel\n"
                          "Window { width: 800; height: 900; visible: true\n"
                          "  property var fixture\n"
                          "HomePage { anchors.fill: parent; source: fixture.source }\n}",
                          QUrl(QStringLiteral("tst_outside_text.qml")));
        std::unique_ptr<QObject> object(
            component.createWithInitialProperties({{QStringLiteral("fixture"), data}}));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY2(window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject *state = nullptr;
        QTRY_VERIFY((state = window->findChild<QObject *>(QStringLiteral("homeBodyState"))));
        state->setProperty("searchText", QStringLiteral("src"));

        QQuickItem *title = nullptr;
        QTRY_VERIFY((title = findShown(window->contentItem(),
                                       {QStringLiteral("card-t1"), QStringLiteral("cardTitle")})));
        QTRY_VERIFY(title->property("text").toString().contains(QStringLiteral("</b>")));
        const QString shown = title->property("text").toString();
        QVERIFY2(!shown.contains(QStringLiteral("<img")), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("&lt;img ")), qPrintable(shown));
        QTest::qWait(1000);
        QCOMPARE(_connections, 0);
    }
};

QTEST_MAIN(TestOutsideText)
#include "tst_outside_text.moc"
