#pragma once

#include "app/update_controller.h"

#include <QObject>
#include <QPointer>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// What the settings page does beyond binding: the version text and the manual update
/// check with its outcome. Lives as long as the page.
class SettingsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(dovrel::UpdateController *updateController READ updateController WRITE
                   setUpdateController NOTIFY updateControllerChanged)
    Q_PROPERTY(QString version READ version CONSTANT)
    /// Whether the page is on screen; a check that ends while it is not shows nothing.
    Q_PROPERTY(bool shown MEMBER _shown NOTIFY shownChanged)

public:
    static inline const QString failedNotice = QStringLiteral("Couldn't check for updates.");
    static inline const QString upToDateNotice = QStringLiteral("You're on the latest version.");

    explicit SettingsModel(QObject *parent = nullptr);

    UpdateController *updateController() const { return _updateController; }
    void setUpdateController(UpdateController *controller);
    /// The running program's version text (without the build number).
    static QString version();

    /// Runs a manual check; every call starts a check of its own.
    Q_INVOKABLE void checkForUpdates();

Q_SIGNALS:
    void updateControllerChanged();
    void shownChanged();
    /// A short message for the bottom of the page.
    void notice(const QString &text);
    /// The check found a release: open the update sheet for it.
    void showUpdateSheet(const dovrel::UpdateRelease &release);

private:
    static QCoro::Task<> _checkForUpdates(SettingsModel *model, UpdateController *controller);

    QPointer<UpdateController> _updateController;
    bool _shown = true;
};

} // namespace dovrel
