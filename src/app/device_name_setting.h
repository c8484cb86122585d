#pragma once

#include "core/state/preferences.h"

#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>
#include <memory>

namespace dovrel {

/// "This device's name" on the settings page: the name the person chose for this
/// device in the preferences store, which every sender of the device reads when it
/// sends (platform/device_name.h).
class DeviceNameSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program's composition or a test")
    /// The chosen name; empty while the device goes by its computer name.
    Q_PROPERTY(QString chosen READ chosen NOTIFY changed)
    /// The name the device goes by now: the chosen one or the computer name.
    Q_PROPERTY(QString name READ name NOTIFY changed)
    /// What an empty field stands for.
    Q_PROPERTY(QString computerName READ computerName CONSTANT)
    /// The longest name other devices accept, in UTF-16 code units as a text field counts.
    Q_PROPERTY(int maximumLength READ maximumLength CONSTANT)

public:
    explicit DeviceNameSetting(std::shared_ptr<Preferences> preferences, QObject *parent = nullptr);

    QString chosen() const;
    QString name() const;
    QString computerName() const { return _computerName; }
    static int maximumLength();

    /// Chooses the name as typed, without the blanks around it; empty goes back to the
    /// computer name. A name that cannot be used is not stored, and `refused` says why.
    Q_INVOKABLE void set(const QString &name);

Q_SIGNALS:
    void changed();
    void refused(const QString &reason);

private:
    std::shared_ptr<Preferences> _preferences;
    QString _computerName;
};

} // namespace dovrel
