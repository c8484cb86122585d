#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QWindow;

namespace dovrel {

/// The notification-area icon of the desktop program. With a tray, closing the window
/// only hides it and the program ends through the tray menu's "Quit Dovrel"; without
/// one (some desktops have none) closing the window ends the program, so it can never
/// keep running with no way back to it. Needs a QApplication (the menu is a QMenu).
///
/// The tray may come and go while the program runs (a panel that starts after the
/// program at login, a panel restart), and the program follows it: when a tray appears
/// the icon shows and closing hides; when it goes, the icon goes, a hidden window comes
/// back and closing ends the program again. On X11 the tray's arrival and departure are
/// events; elsewhere availability is checked every few seconds, and only while there
/// is no tray.
class DesktopTray : public QObject, private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    static inline const QString tooltip = QStringLiteral("Dovrel — clipboard sync");
    static inline const QString showKey = QStringLiteral("show");
    static inline const QString quitKey = QStringLiteral("quit");
    /// The entry that pauses syncing, or resumes it while paused; its text and what it
    /// does belong to whoever holds the sync mode (syncEntryChosen, setSyncEntry).
    static inline const QString syncKey = QStringLiteral("sync");

    struct Hooks {
        /// Whether the desktop has a tray. Default: QSystemTrayIcon::isSystemTrayAvailable.
        std::function<bool()> trayAvailable;
        /// Ends the program with a status. Default: QCoreApplication::exit.
        std::function<void(int)> exit;
        /// How often availability is checked while there is no tray, where the platform
        /// does not report a tray's arrival.
        std::chrono::milliseconds recheckInterval = std::chrono::seconds(5);
        /// How long a window started hidden waits for a tray before it shows itself: at
        /// login the panel often starts after the programs of the autostart entries.
        std::chrono::milliseconds hiddenStartTrayWait = std::chrono::seconds(15);
    };

    enum class WindowStart { Shown, Hidden };

    /// The program's one tray, made on first use.
    static DesktopTray &instance();

    DesktopTray();
    explicit DesktopTray(Hooks hooks, QObject *parent = nullptr);
    ~DesktopTray() override;

    /// Sets up the icon, its tooltip and its menu, and shows the icon when the desktop
    /// has a tray.
    void init();
    /// Takes charge of the program's window: shows it (restored, not minimised,
    /// maximised or full screen) and focuses it, and from then on hides it when the
    /// user closes it, as long as there is a tray to bring it back from. Started
    /// Hidden (at login), the window stays in the tray; without a tray it shows itself
    /// after hiddenStartTrayWait unless a tray has come by then.
    void attachWindow(QWindow *window, WindowStart start = WindowStart::Shown);

    /// Whether closing the window hides it rather than ending the program.
    bool preventsClose() const { return _trayAvailable; }
    QSystemTrayIcon *icon() const { return _icon.get(); }
    QMenu *menu() const { return _menu.get(); }
    /// The menu entry with the key ("show", "sync" or "quit"); null for any other key.
    QAction *action(const QString &key) const;
    /// The text of the "sync" entry ("Pause syncing" or "Resume syncing").
    void setSyncEntry(const QString &text);
    /// The icon's tooltip, which says how this device syncs.
    void setToolTip(const QString &text);

    /// Runs the menu entry with the key; any other key does nothing.
    void choose(const QString &key);
    /// Shows the window and gives it the focus.
    void showWindow();
    /// Asks again whether the desktop has a tray, and follows the answer.
    void recheckTray();

Q_SIGNALS:
    /// preventsClose() changed: a tray appeared or went away.
    void trayAvailableChanged();
    /// The "sync" entry was chosen.
    void syncEntryChosen();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;
    void _onActivated(QSystemTrayIcon::ActivationReason reason);
    void _quit();
    void _postRecheck();

    Hooks _hooks;
    bool _trayAvailable = false;
    /// The platform reports the tray's arrival and departure (X11).
    bool _trayEvents = false;
    bool _recheckPosted = false;
    QTimer _recheckTimer;
    QTimer _hiddenStartTimer;
    std::unique_ptr<QMenu> _menu;
    std::unique_ptr<QSystemTrayIcon> _icon;
    QPointer<QWindow> _window;
};

} // namespace dovrel
