// Qt Quick tests of the update sheet, the update banner and the settings page
// (qml/tst_*.qml), over a real update controller that reads its manifest from an HTTP
// server on 127.0.0.1 and installs through an updater the test drives by hand.
#include "app/text_styles.h"
#include "app/theme_controller.h"
#include "app/update_controller.h"
#include "http_test_server.h"
#include "platform/updater/update_errors.h"
#include "support/memory_preferences.h"
#include "support/release_signer.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

namespace {

class UpdateFixture;

/// Installs nothing: reports what the fixture says, then fails or succeeds on command.
class HandUpdater final : public PlatformUpdater {
public:
    explicit HandUpdater(UpdateFixture *fixture)
        : _fixture(fixture) {}
    QCoro::Task<> update(QUrl artifact, ProgressCallback progress,
                         ExpectedArtifact expected) override;

private:
    UpdateFixture *_fixture;
};

/// What a QML test works with: an update controller, a theme controller, the manifest
/// server, and the hand of the updater.
class UpdateFixture : public QObject {
    Q_OBJECT
    Q_PROPERTY(dovrel::UpdateController *controller READ controller CONSTANT)
    Q_PROPERTY(dovrel::ThemeController *theme READ theme CONSTANT)
    Q_PROPERTY(int updates MEMBER updates NOTIFY updatesChanged)
    Q_PROPERTY(int startupChecksDone MEMBER startupChecksDone NOTIFY startupCheckDone)
    Q_PROPERTY(int themeWrites READ themeWrites)
    Q_PROPERTY(int manifestRequests READ manifestRequests NOTIFY manifestRequested)

public:
    explicit UpdateFixture(QObject *parent = nullptr)
        : QObject(parent)
        , _prefs(std::make_shared<test::MemoryPreferences>())
        , _theme(_prefs) {
        UpdateController::Dependencies deps;
        deps.preferences = _prefs;
        deps.relayEndpoint = QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(_server.port()));
        deps.currentVersion = [] { return CurrentVersion{37, QStringLiteral("1.4.2")}; };
        deps.platform = UpdatePlatform::Linux;
        deps.platformUpdater = [this] { return std::make_unique<HandUpdater>(this); };
        deps.releaseKeys = releaseKeys();
        _controller = std::make_unique<UpdateController>(std::move(deps));
        connect(&_server, &test::HttpTestServer::requested, this,
                &UpdateFixture::manifestRequested);
    }

    UpdateController *controller() const { return _controller.get(); }
    ThemeController *theme() { return &_theme; }
    int themeWrites() const { return _prefs->writes; }

    /// The release as a verified manifest gives it: with an expiry, and a size beside
    /// each digest, unless the test names its own.
    Q_INVOKABLE dovrel::UpdateRelease release(const QString &json) const {
        return UpdateRelease(
            UpdateInfo::fromJson(QJsonDocument::fromJson(complete(json)).object()));
    }
    /// Serves the manifest, completed as above, with its signature by the release key.
    Q_INVOKABLE void serveManifest(const QString &json) {
        const QByteArray manifest = complete(json);
        _server.route(QStringLiteral("/version.json"), test::HttpResponse::text(manifest));
        _server.route(QStringLiteral("/version.json.minisig"),
                      test::HttpResponse::text(test::signRelease(manifest)));
    }
    Q_INVOKABLE void serveStatus(int status) {
        _server.route(QStringLiteral("/version.json"), test::HttpResponse::withStatus(status));
    }
    int manifestRequests() const {
        return int(_server.requests().count(QStringLiteral("/version.json")));
    }
    Q_INVOKABLE QString dismissed() const {
        const auto it = _prefs->values.find(UpdateService::dismissedKey);
        return it == _prefs->values.end() ? QString() : it->second;
    }
    /// Starts the start-up check; startupChecksDone counts the finished ones.
    Q_INVOKABLE void startupCheck() { _runStartupCheck(); }

    /// The updater in hand: report a fraction, then finish one way or another.
    Q_INVOKABLE void report(double fraction) { Q_EMIT reported(fraction); }
    /// "ok", "integrity" or "other".
    Q_INVOKABLE void finish(const QString &how) { Q_EMIT finished(how); }

    int updates = 0;
    int startupChecksDone = 0;

Q_SIGNALS:
    void updatesChanged();
    void startupCheckDone();
    void manifestRequested();
    void reported(double fraction);
    void finished(const QString &how);

private:
    QCoro::Task<> _runStartupCheck() {
        QCoro::Task<> check = _controller->checkOnStartup();
        co_await std::move(check);
        ++startupChecksDone;
        Q_EMIT startupCheckDone();
    }

    static QByteArray complete(const QString &json) {
        QJsonObject object = QJsonDocument::fromJson(json.toUtf8()).object();
        if (!object.contains(QStringLiteral("expires"))) {
            object.insert(QStringLiteral("expires"), QStringLiteral("2999-01-01T00:00:00Z"));
        }
        if (!object.contains(QStringLiteral("size"))) {
            object.insert(QStringLiteral("size"), QJsonObject{{QStringLiteral("linux"), 1000},
                                                              {QStringLiteral("windows"), 1000}});
        }
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }

    test::HttpTestServer _server;
    std::shared_ptr<test::MemoryPreferences> _prefs;
    ThemeController _theme;
    std::unique_ptr<UpdateController> _controller;
};

QCoro::Task<> HandUpdater::update(QUrl, ProgressCallback progress, ExpectedArtifact) {
    QPointer<UpdateFixture> fixture(_fixture);
    ++fixture->updates;
    Q_EMIT fixture->updatesChanged();
    const QMetaObject::Connection connection =
        QObject::connect(fixture, &UpdateFixture::reported, fixture,
                         [progress](double fraction) { progress(fraction); });
    const QString how = co_await qCoro(fixture.get(), &UpdateFixture::finished);
    QObject::disconnect(connection);
    if (how == QStringLiteral("integrity")) {
        throw IntegrityException(QString(64, QLatin1Char('a')), QString(64, QLatin1Char('b')));
    }
    if (how != QStringLiteral("ok")) {
        throw DownloadException(QStringLiteral("download truncated (1 of 2 bytes)"));
    }
}

class Setup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        Ct::loadFonts();
        qmlRegisterType<UpdateFixture>("DovrelTest", 1, 0, "UpdateFixture");
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(tst_update_screens, Setup)
#include "tst_update_screens.moc"
