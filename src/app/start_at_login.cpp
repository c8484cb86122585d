/*
 * Keeps the enabled property in step with the autostart entry on disk. It writes the entry when
 * the user or a pairing asks, and remembers the user's own choice in preferences so that a pairing
 * does not undo an earlier "off".
 */
#include "app/start_at_login.h"

#include <QDebug>

namespace dovrel {

StartAtLogin::StartAtLogin(AutostartEntry entry, std::shared_ptr<Preferences> preferences,
                           QObject *parent)
    : QObject(parent)
    , _entry(std::move(entry))
    , _preferences(std::move(preferences))
    , _enabled(_entry.isEnabled()) {}

void StartAtLogin::refresh() {
    const bool enabled = _entry.isEnabled();
    if (enabled != _enabled) {
        _enabled = enabled;
        Q_EMIT enabledChanged();
    }
}

void StartAtLogin::setEnabled(bool enabled) {
    if (_apply(enabled)) {
        // The choice is recorded only when the entry really changed.
        _preferences->setString(choiceKey, enabled ? QStringLiteral("on") : QStringLiteral("off"));
    } else {
        Q_EMIT failed(failedNotice);
    }
}

void StartAtLogin::enableAfterPairing() {
    // Only an explicit "off" blocks this; no stored choice or "on" lets it proceed.
    if (_preferences->getString(choiceKey) == QStringLiteral("off")) {
        return;
    }
    if (!_apply(true)) {
        qDebug().noquote() << "Dovrel: the autostart entry could not be written:" << _entry.path();
    }
}

bool StartAtLogin::_apply(bool enabled) {
    const bool written = _entry.setEnabled(enabled);
    // Whatever happened, the page shows what the file now says.
    const bool now = _entry.isEnabled();
    if (now != _enabled) {
        _enabled = now;
        Q_EMIT enabledChanged();
    } else if (!written) {
        // A switch that moved under the user's finger must move back.
        Q_EMIT enabledChanged();
    }
    // Success needs the write to succeed and the entry to read back as requested.
    return written && now == enabled;
}

} // namespace dovrel
