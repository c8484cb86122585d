#pragma once

#include "core/sync/clip_progress.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// What the screen shows of the large clip being worked on (ClipProgress): the clip's
/// card, or the strip above the list while no card holds the clip yet, draws a thin bar
/// and the stage's words.
class ClipProgressModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made in C++")
    Q_PROPERTY(bool active READ active NOTIFY changed)
    /// The clip's fingerprint; empty while it is not known (receiving).
    Q_PROPERTY(QString hash READ hash NOTIFY changed)
    /// "Sending 12 MB of 40 MB".
    Q_PROPERTY(QString text READ text NOTIFY changed)
    /// From 0 to 1; meaningless while indeterminate.
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    /// How far the stage has come is not known: the bar moves without a fraction.
    Q_PROPERTY(bool indeterminate READ indeterminate NOTIFY changed)

public:
    explicit ClipProgressModel(QObject *parent = nullptr);

    /// Follows this progress; null shows nothing.
    void setSource(ClipProgress *progress);
    ClipProgress *source() const { return _source; }

    bool active() const { return _source && _source->active(); }
    QString hash() const { return _source ? _source->hash() : QString(); }
    QString text() const { return _source ? _source->text() : QString(); }
    double fraction() const;
    bool indeterminate() const { return active() && _source->fraction() < 0; }

Q_SIGNALS:
    void changed();

private:
    QPointer<ClipProgress> _source;
    QMetaObject::Connection _connection;
};

} // namespace dovrel
