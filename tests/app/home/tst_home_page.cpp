// Qt Quick tests of the home screen (qml/tst_home_page.qml): the page, its body state,
// the list, the previews and the dialogs, against a fake clip source and a clock and
// haptics that the tests control.
#include "app/home_body_state.h"
#include "app/sync_mode_setting.h"
#include "app/text_styles.h"
#include "fake_clip_source.h"
#include "platform/foreground_service.h"
#include "platform/haptics.h"
#include "support/memory_preferences.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

namespace {

/// The base time of the fake source, moved by hand.
class ManualTime : public dovrel::TimeSource {
    Q_OBJECT
    Q_PROPERTY(double minutes MEMBER minutes)

public:
    using TimeSource::TimeSource;
    /// Minutes after the base time.
    double minutes = 0;
    dovrel::Timestamp now() const override {
        return dovrel::Timestamp::fromMicros(dovrel::test::homeBaseTime().micros() +
                                             qint64(minutes * 60'000'000));
    }
};

/// What the tests read of the world outside the page.
class World : public QObject {
    Q_OBJECT
    Q_PROPERTY(int ticks MEMBER ticks NOTIFY changed)
    Q_PROPERTY(int thumps MEMBER thumps NOTIFY changed)

public:
    using QObject::QObject;
    int ticks = 0;
    int thumps = 0;

    Q_INVOKABLE void resetHaptics() {
        ticks = 0;
        thumps = 0;
        Q_EMIT changed();
    }
    Q_INVOKABLE static QString clipboardText() { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE static void setBackgroundSyncAlive(bool alive) {
        dovrel::ForegroundServiceManager::instance().setBackgroundSyncAlive(alive);
    }
    /// This device's sync mode as the program holds it, over a store holding the word
    /// ("paused", "send", …); it lives as long as the world.
    Q_INVOKABLE QObject *syncMode(const QString &stored) {
        auto preferences = std::make_shared<dovrel::test::MemoryPreferences>();
        preferences->setString(dovrel::syncmode::preferenceKey, stored);
        return new dovrel::SyncModeSetting(std::move(preferences), QString(), this);
    }

Q_SIGNALS:
    void changed();
};

class Setup : public QObject {
    Q_OBJECT
public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine *engine) {
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
        dovrel::Ct::loadFonts();
        qmlRegisterType<dovrel::test::FakeClipSource>("DovrelTest", 1, 0, "FakeClipSource");
        qmlRegisterType<ManualTime>("DovrelTest", 1, 0, "ManualTime");
        auto *world = new World(engine);
        qmlRegisterSingletonInstance("DovrelTest", 1, 0, "World", world);
        dovrel::Haptics::setHandler([world](dovrel::Haptics::Kind kind) -> QCoro::Task<> {
            if (kind == dovrel::Haptics::Kind::Tick) {
                ++world->ticks;
            } else {
                ++world->thumps;
            }
            Q_EMIT world->changed();
            return []() -> QCoro::Task<> { co_return; }();
        });
    }
};

} // namespace

QUICK_TEST_MAIN_WITH_SETUP(tst_home_page, Setup)
#include "tst_home_page.moc"
