// Pictures of the sync modes: the home header of a device that is paused, only sends or
// only receives, and the settings' "Syncing" choices.
#include "app/home_body_state.h"
#include "app/sync_mode_setting.h"
#include "render_screens.h"
#include "screen_clock.h"
#include "support/memory_preferences.h"
#include "support/still_clip_source.h"

#include <QDateTime>

using namespace dovrel;
using namespace dovrel::screens;

namespace {

HistoryItem clip(const char *hash, const char *text, const char *device, int minutesAgo) {
    return textClip(hash, QString::fromUtf8(text), device, minutesAgo);
}

/// A short history on a device in the given mode, stored as the CLI or the settings
/// would store it.
std::function<QVariant(QObject *)> fixtureIn(SyncMode mode) {
    return [mode](QObject *owner) {
        auto preferences = std::make_shared<test::MemoryPreferences>();
        syncmode::write(*preferences, mode);
        auto *setting = new SyncModeSetting(preferences, QString(), owner);
        auto *source = new test::StillClipSource(owner);
        source->history = {
            clip("t1", "Slides for Thursday are in the team folder", "Work laptop", 2),
            clip("t2", "+44 20 7946 0958", "Pixel 8", 25),
            clip("t3", "https://example.org/orders/55120/receipt", "Work laptop", 70),
        };
        return QVariantMap{
            {QStringLiteral("source"), QVariant::fromValue<QObject *>(source)},
            {QStringLiteral("clock"), QVariant::fromValue<QObject *>(new FixedTime(owner))},
            {QStringLiteral("syncMode"), QVariant::fromValue<QObject *>(setting)}};
    };
}

const QByteArray home = "HomePage { anchors.fill: parent; source: fixture.source; "
                        "timeSource: fixture.clock; syncMode: fixture.syncMode }";

QList<Screen> syncModeScreens() {
    const QSize phone{430, 560};
    return {
        {QStringLiteral("home-paused"), phone, home, fixtureIn(SyncMode::Paused)},
        {QStringLiteral("home-only-sending"), phone, home, fixtureIn(SyncMode::Send)},
        {QStringLiteral("home-only-receiving"), phone, home, fixtureIn(SyncMode::Receive)},
        {QStringLiteral("settings-syncing"),
         {430, 820},
         "SettingsPage { anchors.fill: parent; themeController: theme;"
         " syncMode: fixture.syncMode }",
         fixtureIn(SyncMode::Paused)},
    };
}
const ScreenGroupRegistration registration{&syncModeScreens};

} // namespace
