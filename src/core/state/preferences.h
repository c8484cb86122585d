#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

namespace dovrel {

/// The key-value preferences store with text values that the application, the CLI and
/// the background service share. Reads always go to the store itself, because another
/// process may have written it since.
class Preferences {
public:
    virtual ~Preferences() = default;
    [[nodiscard]] virtual std::optional<QString> getString(const QString &key) = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void remove(const QString &key) = 0;
};

/// Preferences in a QSettings file: by default the user's configuration location for
/// organisation and application "Dovrel".
class SettingsPreferences final : public Preferences {
public:
    SettingsPreferences();
    /// A store in the given INI file, for tests and tools.
    explicit SettingsPreferences(const QString &iniPath);

    std::optional<QString> getString(const QString &key) override;
    void setString(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

    QString fileName() const { return _settings->fileName(); }

private:
    std::unique_ptr<QSettings> _settings;
};

} // namespace dovrel
