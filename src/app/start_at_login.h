#pragma once

#include "core/state/preferences.h"
#include "platform/autostart_entry.h"

#include <QObject>
#include <QtQmlIntegration/qqmlintegration.h>
#include <memory>

namespace dovrel {

/// "Start Dovrel when you log in": the autostart entry as the settings page shows and
/// changes it. On after pairing, as users of tray programs expect, unless the user has
/// turned it off before; the user's own choice is remembered for that.
class StartAtLogin : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program entry")
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)

public:
    /// "off" once the user turned it off, "on" once the user turned it on.
    static inline const QString choiceKey = QStringLiteral("dovrel.startAtLogin");
    static inline const QString failedNotice =
        QStringLiteral("Couldn't change whether Dovrel starts when you log in.");

    StartAtLogin(AutostartEntry entry, std::shared_ptr<Preferences> preferences,
                 QObject *parent = nullptr);

    bool enabled() const { return _enabled; }
    /// The user's choice: writes or removes the entry and remembers the choice.
    void setEnabled(bool enabled);
    /// Turns it on after a pairing, unless the user turned it off before.
    void enableAfterPairing();
    /// Reads the entry again: the desktop's own tools may have changed it.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void enabledChanged();
    /// The entry could not be written or removed; `enabled` still says what is there.
    void failed(const QString &notice);

private:
    bool _apply(bool enabled);

    AutostartEntry _entry;
    std::shared_ptr<Preferences> _preferences;
    bool _enabled = false;
};

} // namespace dovrel
