#pragma once

#include "core/state/preferences.h"

#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>
#include <memory>

namespace dovrel {

/// The user's choice of appearance: light, dark, or following the system. The program
/// entry makes the one instance, loads the saved choice and hands it down.
class ThemeController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The program entry makes the theme controller")
    Q_PROPERTY(Mode mode READ mode NOTIFY modeChanged)

public:
    enum class Mode { Light, Dark, System };
    Q_ENUM(Mode)

    static inline const QString preferenceKey = QStringLiteral("dovrel.themeMode");

    explicit ThemeController(std::shared_ptr<Preferences> preferences, QObject *parent = nullptr);

    Mode mode() const { return _mode; }

    /// Reads the saved mode: "light" and "dark" select those, anything else (including
    /// nothing) follows the system. Failures of the preferences store propagate.
    void load();
    /// Switches to the mode, then saves it; choosing the current mode does nothing at
    /// all. The interface switches before the write, so a failing store leaves the new
    /// mode applied for this run and the error with the caller.
    Q_INVOKABLE void set(dovrel::ThemeController::Mode mode);

    static QString modeName(Mode mode);

Q_SIGNALS:
    void modeChanged();

private:
    void _apply(Mode mode);

    std::shared_ptr<Preferences> _preferences;
    Mode _mode = Mode::System;
};

} // namespace dovrel
