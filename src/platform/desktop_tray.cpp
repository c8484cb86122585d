#include "platform/desktop_tray.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QWindow>

namespace dovrel {

DesktopTray &DesktopTray::instance() {
    // Made on first use and never released: the icon must outlive every window, and the
    // program ends through it.
    static DesktopTray *tray = new DesktopTray();
    return *tray;
}

DesktopTray::DesktopTray()
    : DesktopTray(Hooks{}) {}

DesktopTray::DesktopTray(Hooks hooks, QObject *parent)
    : QObject(parent)
    , _hooks(std::move(hooks)) {
    if (!_hooks.trayAvailable) {
        _hooks.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    }
    if (!_hooks.exit) {
        _hooks.exit = [](int status) { QCoreApplication::exit(status); };
    }
    _hiddenStartTimer.setSingleShot(true);
    connect(&_hiddenStartTimer, &QTimer::timeout, this, [this] {
        if (!_trayAvailable && _window && !_window->isVisible()) {
            showWindow();
        }
    });
}

DesktopTray::~DesktopTray() {
    if (_trayEvents) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void DesktopTray::init() {
    if (_icon) {
        return;
    }
    _trayAvailable = _hooks.trayAvailable();

    _menu = std::make_unique<QMenu>();
    QAction *open = _menu->addAction(QStringLiteral("Open Dovrel"));
    open->setObjectName(showKey);
    connect(open, &QAction::triggered, this, [this] { choose(showKey); });
    QAction *sync = _menu->addAction(QStringLiteral("Pause syncing"));
    sync->setObjectName(syncKey);
    connect(sync, &QAction::triggered, this, [this] { choose(syncKey); });
    _menu->addSeparator();
    QAction *quit = _menu->addAction(QStringLiteral("Quit Dovrel"));
    quit->setObjectName(quitKey);
    connect(quit, &QAction::triggered, this, [this] { choose(quitKey); });

    // The .ico is the Windows icon; the desktops of Linux take the PNG.
#ifdef Q_OS_WIN
    const QString iconPath = QStringLiteral(":/dovrel/icon/tray_icon.ico");
#else
    const QString iconPath = QStringLiteral(":/dovrel/icon/tray_icon.png");
#endif
    _icon = std::make_unique<QSystemTrayIcon>(QIcon(iconPath));
    _icon->setToolTip(tooltip);
    _icon->setContextMenu(_menu.get());
    connect(_icon.get(), &QSystemTrayIcon::activated, this, &DesktopTray::_onActivated);
    if (_trayAvailable) {
        _icon->show();
    }

    // On X11 a tray announces itself to every client, and Qt watches the one in place
    // for its end; both reach the program as X events, so nothing needs to poll.
    _trayEvents = QGuiApplication::platformName() == u"xcb";
    if (_trayEvents) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        return;
    }
    _recheckTimer.setInterval(_hooks.recheckInterval);
    connect(&_recheckTimer, &QTimer::timeout, this, &DesktopTray::recheckTray);
    if (!_trayAvailable) {
        _recheckTimer.start();
    }
}

void DesktopTray::recheckTray() {
    _recheckPosted = false;
    if (!_icon) {
        return;
    }
    const bool available = _hooks.trayAvailable();
    if (available == _trayAvailable) {
        return;
    }
    _trayAvailable = available;
    if (available) {
        _recheckTimer.stop();
        _hiddenStartTimer.stop();
        _icon->show();
    } else {
        _icon->hide();
        // Without an icon to bring it back from, a hidden window would leave the
        // program running out of reach.
        if (_window && !_window->isVisible()) {
            showWindow();
        }
        if (!_trayEvents) {
            _recheckTimer.start();
        }
    }
    Q_EMIT trayAvailableChanged();
}

bool DesktopTray::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (eventType != "xcb_generic_event_t") {
        return false;
    }
    // A tray's arrival is a MANAGER client message on the root window; its end is the
    // destruction of its window. Qt's own tray tracking handles the event after this
    // filter, so the check waits for the next turn of the event loop.
    constexpr quint8 destroyNotify = 17;
    constexpr quint8 clientMessage = 33;
    const quint8 type = static_cast<const quint8 *>(message)[0] & 0x7f;
    if (type == destroyNotify || type == clientMessage) {
        _postRecheck();
    }
    return false;
}

void DesktopTray::_postRecheck() {
    if (_recheckPosted) {
        return;
    }
    _recheckPosted = true;
    QMetaObject::invokeMethod(this, &DesktopTray::recheckTray, Qt::QueuedConnection);
}

void DesktopTray::attachWindow(QWindow *window, WindowStart start) {
    if (_window) {
        _window->removeEventFilter(this);
    }
    _hiddenStartTimer.stop();
    _window = window;
    if (!_window) {
        return;
    }
    _window->installEventFilter(this);
    _window->setTitle(QStringLiteral("Dovrel"));
    if (start == WindowStart::Hidden) {
        if (!_trayAvailable) {
            // A program with neither window nor icon would run out of reach; a tray
            // that comes in time keeps the window hidden.
            _hiddenStartTimer.start(_hooks.hiddenStartTrayWait);
        }
        return;
    }
    // showNormal also leaves full screen and undoes a minimised or maximised start.
    _window->showNormal();
    _window->requestActivate();
}

QAction *DesktopTray::action(const QString &key) const {
    if (!_menu || (key != showKey && key != syncKey && key != quitKey)) {
        return nullptr;
    }
    return _menu->findChild<QAction *>(key);
}

void DesktopTray::setSyncEntry(const QString &text) {
    if (QAction *entry = action(syncKey)) {
        entry->setText(text);
    }
}

void DesktopTray::setToolTip(const QString &text) {
    if (_icon) {
        _icon->setToolTip(text);
    }
}

void DesktopTray::choose(const QString &key) {
    if (key == showKey) {
        showWindow();
    } else if (key == syncKey) {
        Q_EMIT syncEntryChosen();
    } else if (key == quitKey) {
        _quit();
    }
}

void DesktopTray::showWindow() {
    if (!_window) {
        return;
    }
    if (_window->windowStates() & Qt::WindowMinimized) {
        _window->showNormal();
    } else {
        _window->show();
    }
    _window->raise();
    _window->requestActivate();
}

bool DesktopTray::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _window && event->type() == QEvent::Close && preventsClose()) {
        event->ignore();
        _window->hide();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopTray::_onActivated(QSystemTrayIcon::ActivationReason reason) {
    // The secondary button opens the context menu by itself; it must not bring the
    // window up.
    if (reason == QSystemTrayIcon::Trigger) {
        showWindow();
    }
}

void DesktopTray::_quit() {
    if (_icon) {
        _icon->hide();
    }
    _hooks.exit(0);
}

} // namespace dovrel
