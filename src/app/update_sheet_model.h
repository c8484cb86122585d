#pragma once

#include "app/update_controller.h"

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQmlIntegration/qqmlintegration.h>
#include <optional>

namespace dovrel {

/// The update sheet's state: idle, installing with a progress, or failed with a message.
/// It lives as long as the sheet; an install it started runs on after the sheet closes.
class UpdateSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(dovrel::UpdateController *controller READ controller WRITE setController NOTIFY
                   controllerChanged)
    Q_PROPERTY(dovrel::UpdateRelease release READ release WRITE setRelease NOTIFY releaseChanged)
    /// The fraction received, null while idle.
    Q_PROPERTY(QVariant progress READ progressValue NOTIFY stateChanged)
    Q_PROPERTY(bool installing READ installing NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY stateChanged)

public:
    static inline const QString integrityMessage = QStringLiteral(
        "This update couldn't be verified. Please download it from the site instead.");
    static inline const QString genericMessage =
        QStringLiteral("Couldn't update. Try again, or download from the site.");

    explicit UpdateSheetModel(QObject *parent = nullptr);

    UpdateController *controller() const { return _controller; }
    void setController(UpdateController *controller);
    const UpdateRelease &release() const { return _release; }
    void setRelease(const UpdateRelease &release);
    const std::optional<double> &progress() const { return _progress; }
    QVariant progressValue() const { return _progress ? QVariant(*_progress) : QVariant(); }
    bool installing() const { return _progress.has_value(); }
    const QString &error() const { return _error; }
    QString buttonLabel() const { return buttonLabelFor(_progress); }

    /// "Update now" while idle, "Starting…" before the first byte or without an
    /// announced size, else "Downloading N%" with N rounded half away from zero.
    static QString buttonLabelFor(std::optional<double> progress);

    /// Installs the sheet's release; ignored while an install of this sheet runs.
    Q_INVOKABLE void update();

Q_SIGNALS:
    void controllerChanged();
    void releaseChanged();
    void stateChanged();
    /// The package is with the desktop's installer and the program keeps running.
    void handedOver();

private:
    static QCoro::Task<> _install(UpdateSheetModel *model, UpdateController *controllerOfSheet,
                                  UpdateInfo release);
    void _setState(std::optional<double> progress, QString error);

    QPointer<UpdateController> _controller;
    UpdateRelease _release;
    std::optional<double> _progress;
    QString _error;
};

} // namespace dovrel
