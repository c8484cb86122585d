#pragma once

#include "core/state/preferences.h"
#include "core/state/sync_kinds.h"

#include <QObject>
#include <QStringList>
#include <QtQmlIntegration/qqmlintegration.h>
#include <memory>

namespace dovrel {

/// "Sync texts", "Sync images", "Send images up to" and "Send files up to" on the settings
/// page: the kinds
/// this device syncs, in the preferences store every engine of the device reads at each
/// decision (core/state/sync_kinds.h).
class SyncKindsSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program's composition or a test")
    Q_PROPERTY(bool texts READ texts WRITE setTexts NOTIFY changed)
    Q_PROPERTY(bool images READ images WRITE setImages NOTIFY changed)
    /// Which of imageLimitLabels is chosen; -1 for a limit stored by other means that is
    /// none of them.
    Q_PROPERTY(int imageLimitIndex READ imageLimitIndex WRITE setImageLimitIndex NOTIFY changed)
    /// "1 MB" … "Any size".
    Q_PROPERTY(QStringList imageLimitLabels READ imageLimitLabels CONSTANT)
    /// Which of fileLimitLabels is chosen; -1 for a limit stored by other means that is
    /// none of them.
    Q_PROPERTY(int fileLimitIndex READ fileLimitIndex WRITE setFileLimitIndex NOTIFY changed)
    /// "1 MB" … "Any size".
    Q_PROPERTY(QStringList fileLimitLabels READ fileLimitLabels CONSTANT)

public:
    explicit SyncKindsSetting(std::shared_ptr<Preferences> preferences, QObject *parent = nullptr);

    bool texts() const;
    void setTexts(bool on);
    bool images() const;
    void setImages(bool on);
    int imageLimitIndex() const;
    void setImageLimitIndex(int index);
    static QStringList imageLimitLabels();
    int fileLimitIndex() const;
    void setFileLimitIndex(int index);
    static QStringList fileLimitLabels();

Q_SIGNALS:
    void changed();

private:
    void _store(const SyncKinds &kinds);

    std::shared_ptr<Preferences> _preferences;
};

} // namespace dovrel
