#pragma once

#include <QObject>
#include <QSet>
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
    /// The text under key; when there is none (or it is empty), value is stored first and
    /// returned. Stores over a file make this safe against another process doing the same
    /// at the same moment: both end with the one value that was stored.
    [[nodiscard]] virtual QString getOrInsertString(const QString &key, const QString &value);
};

/// Preferences in a QSettings file: by default the user's configuration location for
/// organisation and application "Dovrel".
///
/// A write is seen at once by this object's reads and reaches the file right after the
/// current step of the event loop (or at flush() or destruction). Writing the file
/// costs a disk sync, ~15 ms on some machines, and the sync engine writes on every
/// clip: doing it after the step keeps it off the path from one clipboard to another.
/// Reads go to the file, so another process's changes are seen: through the settings
/// object when no write of ours is waiting, otherwise straight from the file for every
/// key not written here since.
class SettingsPreferences final : public Preferences {
public:
    SettingsPreferences();
    /// A store in the given INI file, for tests and tools.
    explicit SettingsPreferences(const QString &iniPath);
    ~SettingsPreferences() override;

    std::optional<QString> getString(const QString &key) override;
    void setString(const QString &key, const QString &value) override;
    void remove(const QString &key) override;
    /// Holds a lock file next to the settings file while it reads, writes and syncs.
    [[nodiscard]] QString getOrInsertString(const QString &key, const QString &value) override;

    /// Writes what is waiting to the file now.
    void flush();

    QString fileName() const { return _settings->fileName(); }

private:
    void _scheduleFlush();

    std::unique_ptr<QSettings> _settings;
    /// Posts the deferred flush; a QObject so the post dies with the store.
    std::unique_ptr<QObject> _flusher = std::make_unique<QObject>();
    bool _flushPending = false;
    /// Keys written or removed here since the last flush.
    QSet<QString> _pendingKeys;
};

} // namespace dovrel
