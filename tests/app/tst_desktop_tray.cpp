/*
 * Exercises DesktopTray, which shows an icon with a four-entry menu and keeps an attached window
 * alive by hiding it when it is closed. The tray is built from hooks: one reports whether a tray
 * is available, and one receives an exit status, so the tests record that status instead of
 * leaving the process. Each test calls init() before using the icon, the menu or a window. Most
 * tests fake availability; the last one runs a real X11 panel and waits for the tray to notice it
 * appear and vanish.
 */
#include "platform/desktop_tray.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWindow>
#include <optional>

using namespace dovrel;

class TestDesktopTray : public QObject {
    Q_OBJECT

    std::optional<int> _exitStatus;
    bool _iconShownAtExit = true;

    // Resets the recorded status first, so a later check of _exitStatus only sees exits from this
    // tray.
    std::unique_ptr<DesktopTray> makeTray(bool trayAvailable) {
        _exitStatus.reset();
        auto tray = std::make_unique<DesktopTray>(DesktopTray::Hooks{
            [trayAvailable] { return trayAvailable; },
            [this](int status) { _exitStatus = status; },
        });
        tray->init();
        return tray;
    }

    // Delivers a close event synchronously and reports whether the window let itself close; false
    // means the close was refused and the window hidden instead.
    static bool close(QWindow &window) {
        QCloseEvent event;
        QCoreApplication::sendEvent(&window, &event);
        return event.isAccepted();
    }

private Q_SLOTS:
    void iconAndMenu() {
        auto tray = makeTray(true);
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Dovrel — clipboard sync"));
        QVERIFY(!tray->icon()->icon().isNull());
        QCOMPARE(tray->icon()->contextMenu(), tray->menu());
        const QList<QAction *> actions = tray->menu()->actions();
        // Three entries and a separator; the separator counts as one of the four actions.
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QStringLiteral("Open Dovrel"));
        QCOMPARE(actions[1]->text(), QStringLiteral("Pause syncing"));
        QVERIFY(actions[2]->isSeparator());
        QCOMPARE(actions[3]->text(), QStringLiteral("Quit Dovrel"));
        for (QAction *action : actions) {
            QVERIFY(action->isEnabled());
        }
    }

    // The sync entry neither shows the window nor quits: it is handed to whoever holds
    // the sync mode, which also names it and sets the tooltip.
    void syncEntryIsHandedOn() {
        auto tray = makeTray(true);
        QWindow window;
        window.resize(200, 200);
        tray->attachWindow(&window);
        window.hide();
        QSignalSpy chosen(tray.get(), &DesktopTray::syncEntryChosen);
        tray->action(DesktopTray::syncKey)->trigger();
        QCOMPARE(chosen.count(), 1);
        // Triggering the entry leaves the hidden window hidden and does not call the exit hook.
        QVERIFY(!window.isVisible());
        QVERIFY(!_exitStatus);
        tray->setSyncEntry(QStringLiteral("Resume syncing"));
        tray->setToolTip(QStringLiteral("Dovrel — Paused"));
        QCOMPARE(tray->action(DesktopTray::syncKey)->text(), QStringLiteral("Resume syncing"));
        QCOMPARE(tray->icon()->toolTip(), QStringLiteral("Dovrel — Paused"));
    }

    void closingHidesAndOpenBringsBack() {
        auto tray = makeTray(true);
        QWindow window;
        window.resize(200, 200);
        // Starting minimized checks that attaching also clears the minimized state, besides
        // showing the window and setting its title.
        window.setWindowState(Qt::WindowMinimized);
        tray->attachWindow(&window);
        QVERIFY(window.isVisible());
        QCOMPARE(window.title(), QStringLiteral("Dovrel"));
        QVERIFY(!(window.windowStates() & Qt::WindowMinimized));

        // With a tray available, the close is refused and the window is hidden, and the exit hook
        // is left untouched.
        QVERIFY(!close(window));
        QVERIFY(!window.isVisible());
        QVERIFY(!_exitStatus);

        tray->action(DesktopTray::showKey)->trigger();
        QVERIFY(window.isVisible());

        // A primary click on the icon shows the window as well; the secondary click
        // (the menu's) does not.
        window.hide();
        Q_EMIT tray->icon()->activated(QSystemTrayIcon::Context);
        QVERIFY(!window.isVisible());
        Q_EMIT tray->icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window.isVisible());

        // Choosing the "settings" key leaves the window shown and does not call the exit hook.
        tray->choose(QStringLiteral("settings"));
        QVERIFY(window.isVisible());
        QVERIFY(!_exitStatus);
    }

    void quitRemovesTheIconAndExitsWithZero() {
        auto tray = makeTray(true);
        tray->icon()->show();
        // Quit hides the icon and calls the exit hook with status 0, which this hook only records.
        tray->action(DesktopTray::quitKey)->trigger();
        QCOMPARE(_exitStatus, 0);
        QVERIFY(!tray->icon()->isVisible());
    }

    void withoutATrayClosingTheWindowCloses() {
        auto tray = makeTray(false);
        // With no tray, preventsClose() is false, so the close event below is accepted and the
        // window really closes.
        QVERIFY(!tray->preventsClose());
        QWindow window;
        window.resize(200, 200);
        tray->attachWindow(&window);
        QVERIFY(close(window));
    }

    // Started at login: the window stays in the tray; with no tray it shows itself once
    // the wait for one is over, and a tray that comes in time keeps it hidden.
    void hiddenStart_data() {
        // trayAtStart is the availability that init() sees; trayComes turns it true after the
        // window is attached but before the wait is over.
        QTest::addColumn<bool>("trayAtStart");
        QTest::addColumn<bool>("trayComes");
        QTest::addColumn<bool>("shownAfterWait");
        QTest::newRow("tray") << true << false << false;
        QTest::newRow("no tray") << false << false << true;
        QTest::newRow("tray comes in time") << false << true << false;
    }
    void hiddenStart() {
        QFETCH(bool, trayAtStart);
        QFETCH(bool, trayComes);
        QFETCH(bool, shownAfterWait);
        bool available = trayAtStart;
        DesktopTray::Hooks hooks{[&available] { return available; }, [](int) {}};
        // An hour-long recheck interval keeps periodic polling out of the test, so only the
        // explicit recheckTray() below can notice a new tray.
        hooks.recheckInterval = std::chrono::hours(1);
        // The 100 ms wait is well under the 300 ms qWait below, so in the "no tray" row the window
        // has shown itself by the time it is checked.
        hooks.hiddenStartTrayWait = std::chrono::milliseconds(100);
        DesktopTray tray(hooks);
        tray.init();
        QWindow window;
        window.resize(200, 200);
        tray.attachWindow(&window, DesktopTray::WindowStart::Hidden);
        QVERIFY(!window.isVisible());
        QCOMPARE(window.title(), QStringLiteral("Dovrel"));
        if (trayComes) {
            available = true;
            // recheckTray() runs inside the 100 ms wait, and that is what keeps the window hidden
            // in the third row.
            tray.recheckTray();
        }
        QTest::qWait(300);
        QCOMPARE(window.isVisible(), shownAfterWait);
        // A window kept hidden is still reachable through the Open entry.
        if (!shownAfterWait) {
            tray.action(DesktopTray::showKey)->trigger();
            QVERIFY(window.isVisible());
        }
    }

    void followsATrayThatComesAndGoes() {
        // Needs a real X11 session with trayer and no notification area already running, so the
        // start without a tray is genuine.
        if (QGuiApplication::platformName() != u"xcb") {
            QSKIP("needs an X11 display (run through scripts/test-session.sh)");
        }
        if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) {
            QSKIP("needs trayer as the notification area");
        }
        QVERIFY2(!QSystemTrayIcon::isSystemTrayAvailable(), "a notification area is running");
        // The real availability: the program starts before the panel does.
        _exitStatus.reset();
        DesktopTray tray(DesktopTray::Hooks{{}, [this](int status) { _exitStatus = status; }});
        tray.init();
        QWindow window;
        window.resize(200, 200);
        tray.attachWindow(&window);
        QVERIFY(!tray.preventsClose());
        QVERIFY(!tray.icon()->isVisible());

        QProcess panel;
        panel.start(QStringLiteral("trayer"), {});
        QVERIFY(panel.waitForStarted());
        // QTRY polls for up to 10 s while processing events, which gives the tray's own rechecks
        // time to see the panel.
        QTRY_VERIFY_WITH_TIMEOUT(tray.preventsClose(), 10000);
        QVERIFY(tray.icon()->isVisible());
        QVERIFY(!close(window));
        QVERIFY(!window.isVisible());

        // The panel goes: the hidden window comes back, and closing it ends the program.
        panel.kill();
        QVERIFY(panel.waitForFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!tray.preventsClose(), 10000);
        QVERIFY(window.isVisible());
        QVERIFY(!tray.icon()->isVisible());
        // Once the tray is gone, the close is accepted again, and it does not go through the exit
        // hook.
        QVERIFY(close(window));
        QVERIFY(!_exitStatus);
    }
};

QTEST_MAIN(TestDesktopTray)
#include "tst_desktop_tray.moc"
