#pragma once

#include "app/clip_progress_model.h"
#include "core/models/clip_records.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

class ClipController;

/// What the home page reads from and asks of the clip history: the items, whether the
/// start-up has finished, whether the relay connection is up and how many copies wait
/// for it, and the three requests; and the copies that were not sent. The running program serves it
/// from the clip controller; tests from a fake.
class ClipSource : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A clip source is made in C++")
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(int waiting READ waiting NOTIFY waitingChanged)
    /// How far the large clip being worked on has come.
    Q_PROPERTY(dovrel::ClipProgressModel *progress READ progress CONSTANT)

public:
    using QObject::QObject;

    ClipProgressModel *progress() { return &_progress; }

    /// The projected history, newest first.
    virtual QList<HistoryItem> items() const = 0;
    virtual bool ready() const = 0;
    virtual bool connected() const = 0;
    /// Copies made here that wait for the relay (see ClipController::waiting).
    virtual int waiting() const = 0;

    virtual QCoro::Task<> applyItem(HistoryItem item) = 0;
    virtual QCoro::Task<> deleteItems(QList<HistoryItem> items) = 0;
    virtual QCoro::Task<> clearAll() = 0;
    /// Sends a copy that was held back on this device (an item with `notSent`).
    virtual QCoro::Task<> sendHeld(HistoryItem item) = 0;
    /// Shows the folder this device saved a clip's files in; false when it cannot.
    virtual bool openFolder(const HistoryItem &item) = 0;

    /// The pinned clips, newest pin first.
    virtual QList<HistoryItem> pinnedItems() const = 0;
    /// Throws Error with a message fit to show when the clip cannot be pinned.
    virtual QCoro::Task<> pinItem(HistoryItem item) = 0;
    virtual QCoro::Task<> unpinItem(HistoryItem item) = 0;
    virtual QCoro::Task<> clearPins() = 0;

Q_SIGNALS:
    void itemsChanged();
    void pinnedChanged();
    void readyChanged();
    void connectedChanged();
    void waitingChanged();
    /// A copy made here was not sent, or files from another device could not be saved;
    /// message says why, in words fit to show.
    void notSent(const QString &message);

private:
    ClipProgressModel _progress;
};

/// The clip controller as a clip source. Without a controller (before the root has
/// one, after unpairing) it is an empty, unready source whose requests do nothing.
class ControllerClipSource : public ClipSource {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(dovrel::ClipController *controller READ controller WRITE setController NOTIFY
                   controllerChanged)

public:
    explicit ControllerClipSource(QObject *parent = nullptr);

    ClipController *controller() const;
    void setController(ClipController *controller);

    QList<HistoryItem> items() const override;
    bool ready() const override;
    bool connected() const override;
    int waiting() const override;
    QCoro::Task<> applyItem(HistoryItem item) override;
    QCoro::Task<> deleteItems(QList<HistoryItem> items) override;
    QCoro::Task<> clearAll() override;
    QCoro::Task<> sendHeld(HistoryItem item) override;
    bool openFolder(const HistoryItem &item) override;
    QList<HistoryItem> pinnedItems() const override;
    QCoro::Task<> pinItem(HistoryItem item) override;
    QCoro::Task<> unpinItem(HistoryItem item) override;
    QCoro::Task<> clearPins() override;

Q_SIGNALS:
    void controllerChanged();

private:
    QPointer<ClipController> _controller;
    QList<QMetaObject::Connection> _connections;
};

} // namespace dovrel
