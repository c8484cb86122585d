// The update sheet (a feature release and a bug-fix release, each idle, downloading and
// failed), the update banner and the settings page.
#include "app/device_name_setting.h"
#include "app/sync_kinds_setting.h"
#include "app/update_controller.h"
#include "core/state/preferences.h"
#include "platform/updater/update_errors.h"
#include "render_screens.h"
#include "support/memory_preferences.h"

#include <QCoroSignal>
#include <QJsonDocument>
#include <map>

using namespace dovrel;
using namespace dovrel::screens;

namespace {

// A map kept in memory: a missing key reads as nullopt, setString overwrites, and removing a
// missing key does nothing.
class StillPreferences final : public Preferences {
public:
    std::optional<QString> getString(const QString &key) override {
        const auto it = _values.find(key);
        return it == _values.end() ? std::nullopt : std::optional(it->second);
    }
    void setString(const QString &key, const QString &value) override { _values[key] = value; }
    void remove(const QString &key) override { _values.erase(key); }

private:
    std::map<QString, QString> _values;
};

/// An install that reports a fixed fraction and never ends, or fails at once.
class StillUpdater final : public PlatformUpdater {
public:
    // owner is the picture's fixture owner; the update waits for its destruction.
    StillUpdater(QObject *owner, bool fail)
        : _owner(owner)
        , _fail(fail) {}
    // update is a coroutine, so the throw ends the task with the exception and reaches whoever
    // awaits it. The two 64-character strings are the checksums the integrity error carries.
    QCoro::Task<> update(QUrl, ProgressCallback progress, ExpectedArtifact) override {
        if (_fail) {
            throw IntegrityException(QString(64, QLatin1Char('a')), QString(64, QLatin1Char('b')));
        }
        // Reports 42% once, then suspends until owner is destroyed, which happens only after the
        // picture is taken. The install therefore stays in progress.
        progress(0.42);
        co_await qCoro(_owner, &QObject::destroyed);
    }

private:
    QObject *_owner;
    bool _fail;
};

// The installed version is build 37, "1.4.2", on Linux, so the releases' "linux" fields are used.
// Each call of the platformUpdater factory makes a new StillUpdater that fails or hangs as fail
// says.
UpdateController *controller(QObject *owner, bool fail) {
    UpdateController::Dependencies deps;
    deps.preferences = std::make_shared<StillPreferences>();
    deps.relayEndpoint = QUrl(QStringLiteral("wss://relay.example/"));
    deps.currentVersion = [] { return CurrentVersion{37, QStringLiteral("1.4.2")}; };
    deps.platform = UpdatePlatform::Linux;
    deps.platformUpdater = [owner, fail] { return std::make_unique<StillUpdater>(owner, fail); };
    deps.releaseKeys = releaseKeys();
    return new UpdateController(std::move(deps), owner);
}

/// Images off is not shown: the limit's choices would be greyed out.
SyncKindsSetting *syncKinds(QObject *owner) {
    auto preferences = std::make_shared<test::MemoryPreferences>();
    // The limit is 5 * SyncKinds::megabyte, the 5 MB choice.
    synckinds::write(*preferences, SyncKinds{false, true, 5 * SyncKinds::megabyte});
    return new SyncKindsSetting(preferences, owner);
}

// Malformed JSON would give an empty object to UpdateInfo::fromJson.
UpdateRelease release(const char *json) {
    return UpdateRelease(UpdateInfo::fromJson(QJsonDocument::fromJson(json).object()));
}

QVariant fixture(QObject *owner) {
    // The feature release lists features as well as improvements and fixes. Its expiry is far off,
    // and its digest has 64 hex characters.
    const char *feature = R"({"version":"1.5.0","build":12,
        "notes":{"features":["Sync images between all your devices","Share text into Dovrel from other apps"],
                 "improvements":["Faster start-up on large histories"],
                 "fixes":["The tray icon no longer disappears after sleep"]},
        "linux":"downloads/dovrel_1.5.0_amd64.deb", "expires":"2999-01-01T00:00:00Z",
        "sha256":{"linux":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        "size":{"linux":1000}})";
    // The bug-fix release has no "features" list, only improvements and fixes.
    const char *bugfix = R"({"version":"1.4.3","build":40,
        "notes":{"improvements":["Quieter reconnects when the network changes"],
                 "fixes":["Copying a large image no longer freezes the window","Pasting a key with spaces works again"]},
        "linux":"downloads/dovrel_1.4.3_amd64.deb", "expires":"2999-01-01T00:00:00Z",
        "sha256":{"linux":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
        "size":{"linux":1000}})";
    // Both controllers and both releases share one owner. "controller" hangs at 42%, while
    // "failing" throws as soon as an update starts.
    return QVariantMap{
        {QStringLiteral("controller"), QVariant::fromValue(controller(owner, false))},
        {QStringLiteral("failing"), QVariant::fromValue(controller(owner, true))},
        {QStringLiteral("feature"), QVariant::fromValue(release(feature))},
        {QStringLiteral("bugfix"), QVariant::fromValue(release(bugfix))},
        {QStringLiteral("deviceName"), QVariant::fromValue(new DeviceNameSetting(
                                           std::make_shared<test::MemoryPreferences>(), owner))},
        {QStringLiteral("syncKinds"), QVariant::fromValue(syncKinds(owner))},
    };
}

// Picks the controller and trigger from the state. "failed" gets the failing controller, and only
// "idle" skips model.update(). For example, sheet("bugfix", "downloading") binds
// fixture.controller and fixture.bugfix, opens the sheet fully and starts the update, which then
// shows 42%. The settings page stays underneath as the backdrop.
QByteArray sheet(const QByteArray &release, const QByteArray &state) {
    const QByteArray controller = state == "failed" ? "fixture.failing" : "fixture.controller";
    const QByteArray start = state == "idle" ? "" : " model.update();";
    return "Item { anchors.fill: parent\n"
           "  SettingsPage { anchors.fill: parent; themeController: theme;"
           " updateController: fixture.controller }\n"
           "  UpdateSheet { enter: null; controller: " +
           controller + "; release: fixture." + release +
           "; Component.onCompleted: Qt.callLater(() => { open(); position = 1;" + start +
           " }) }\n}";
}

QList<Screen> updateScreens() {
    QList<Screen> screens;
    // Two releases times three states make six sheets, named like update-sheet-feature-idle.
    for (const char *release : {"feature", "bugfix"}) {
        for (const char *state : {"idle", "downloading", "failed"}) {
            screens.append({QStringLiteral("update-sheet-%1-%2")
                                .arg(QLatin1String(release), QLatin1String(state)),
                            {430, 760},
                            sheet(release, state),
                            fixture});
        }
    }
    // The banner sits 12 px in from the bottom and sides of a 430x300 window and shows the feature
    // release.
    screens.append({QStringLiteral("update-banner"),
                    {430, 300},
                    "Item { anchors.fill: parent\n"
                    "  UpdateBanner { anchors.left: parent.left; anchors.right: parent.right;"
                    " anchors.bottom: parent.bottom; anchors.margins: 12;"
                    " controller: fixture.controller; release: fixture.feature } }",
                    fixture});
    // The settings page shows the working controller and a device name backed by fresh in-memory
    // preferences.
    screens.append({QStringLiteral("settings"),
                    {430, 820},
                    "SettingsPage { anchors.fill: parent; themeController: theme;"
                    " updateController: fixture.controller; deviceName: fixture.deviceName }",
                    fixture});
    // Scrolled to "What syncs": texts off, images up to 5 MB.
    screens.append({QStringLiteral("settings-what-syncs"),
                    {430, 820},
                    "SettingsPage { id: page; anchors.fill: parent; themeController: theme;"
                    " updateController: fixture.controller; deviceName: fixture.deviceName;"
                    " syncKinds: fixture.syncKinds; Component.onCompleted: Qt.callLater(() => {"
                    " const find = (item, name) => { if (item.objectName === name) return item;"
                    " for (let i = 0; i < item.children.length; ++i) {"
                    " const found = find(item.children[i], name); if (found) return found; }"
                    " return null; };"
                    " const card = find(page, 'syncKindsCard');"
                    " let flick = card.parent; while (flick.contentY === undefined)"
                    " flick = flick.parent;"
                    " flick.contentY = card.mapToItem(flick.contentItem, 0, 0).y - 40; }) }",
                    fixture});
    // Shows a notice from the settings model as soon as the page completes, with no deferral.
    screens.append({QStringLiteral("settings-notice"),
                    {430, 820},
                    "SettingsPage { anchors.fill: parent; themeController: theme;"
                    " updateController: fixture.controller; deviceName: fixture.deviceName;"
                    " Component.onCompleted: model.notice(\"You're on the latest version.\") }",
                    fixture});
    // Ten screens in all: six sheets, the banner and three settings pages.
    return screens;
}
// Registers this group during static initialisation, like the other screen files.
const ScreenGroupRegistration registration{&updateScreens};

} // namespace
