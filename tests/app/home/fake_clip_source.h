#pragma once

// A clip source for tests of the home screen: a history set by hand, requests recorded,
// and each request made to succeed, fail or wait for release().

#include "app/clip_source.h"
#include "core/models/timestamp.h"

#include <QBuffer>
#include <QColor>
#include <QCoroSignal>
#include <QDateTime>
#include <QImage>
#include <QStringList>
#include <QVariantList>
#include <stdexcept>

namespace dovrel::test {

/// The fixed "now" of home-screen tests: 10 January 2026, 10:00 local time.
inline Timestamp homeBaseTime() {
    return Timestamp::fromDateTime(QDateTime(QDate(2026, 1, 10), QTime(10, 0)));
}

/// A small PNG of one colour, so that thumbnails have something to decode.
inline QByteArray solidPng(QColor color, QSize size = {320, 200}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

class FakeClipSource : public ClipSource {
    Q_OBJECT
    Q_PROPERTY(QString mode MEMBER mode)
    Q_PROPERTY(bool removeOnDelete MEMBER removeOnDelete)
    Q_PROPERTY(QStringList applied MEMBER applied NOTIFY requested)
    Q_PROPERTY(QVariantList deleted MEMBER deleted NOTIFY requested)
    Q_PROPERTY(int clears MEMBER clears NOTIFY requested)
    Q_PROPERTY(QStringList sent MEMBER sent NOTIFY requested)
    Q_PROPERTY(int pinClears MEMBER pinClears NOTIFY requested)
    Q_PROPERTY(QStringList pinRequests MEMBER pinRequests NOTIFY requested)
    Q_PROPERTY(int finished MEMBER finished NOTIFY requested)
    Q_PROPERTY(QStringList openedFolders MEMBER openedFolders NOTIFY requested)
    Q_PROPERTY(bool opensFolders MEMBER opensFolders)

public:
    using ClipSource::ClipSource;

    /// "succeed", "fail", or "hold" (each request waits for release()).
    QString mode = QStringLiteral("succeed");
    /// Like the relay client, publish the history without deleted clips at once.
    bool removeOnDelete = true;
    QStringList applied;
    QVariantList deleted;
    int clears = 0;
    /// Held copies sent.
    QStringList sent;
    int pinClears = 0;
    /// "pin HASH" and "unpin HASH", in order.
    QStringList pinRequests;
    QList<HistoryItem> pinned;
    /// Requests that have run to their end (successfully or not).
    int finished = 0;
    /// Clips whose folder was asked to be shown, in order.
    QStringList openedFolders;
    /// Whether showing a folder works.
    bool opensFolders = true;
    QList<HistoryItem> history;
    bool isReady = true;
    bool isConnected = true;
    int waitingCount = 0;

    QList<HistoryItem> items() const override { return history; }
    bool ready() const override { return isReady; }
    bool connected() const override { return isConnected; }
    int waiting() const override { return waitingCount; }

    Q_INVOKABLE void setReady(bool value) {
        isReady = value;
        Q_EMIT readyChanged();
    }
    Q_INVOKABLE void setConnected(bool value) {
        isConnected = value;
        Q_EMIT connectedChanged();
    }
    Q_INVOKABLE void setWaiting(int value) {
        waitingCount = value;
        Q_EMIT waitingChanged();
    }
    /// What the controller reports when a copy was not sent.
    Q_INVOKABLE void refuse(const QString &message) { Q_EMIT notSent(message); }
    /// Adds a text clip `minutesAgo` before the base time, at the end of the list.
    Q_INVOKABLE void addText(const QString &hash, const QString &text, const QString &device,
                             double minutesAgo) {
        history.append(HistoryItem(text, hash, device, clipkind::text, QString(), std::nullopt,
                                   _at(minutesAgo)));
    }
    /// Adds an image clip; without bytes its text is not an image.
    Q_INVOKABLE void addImage(const QString &hash, const QString &device, double minutesAgo,
                              bool withBytes = true,
                              const QString &mime = QStringLiteral("image/png")) {
        const QByteArray png = solidPng(QColor(0x4a, 0x7a, 0x9c));
        history.append(HistoryItem(withBytes ? QString::fromLatin1(png.toBase64())
                                             : QStringLiteral("bm90IGFuIGltYWdl"),
                                   hash, device, clipkind::image, mime,
                                   withBytes ? std::optional(png) : std::nullopt, _at(minutesAgo)));
    }
    /// Adds a clip of files of 1,000 bytes each; with savedFolder, as saved there.
    Q_INVOKABLE void addFiles(const QString &hash, const QString &device, double minutesAgo,
                              const QStringList &names, const QString &savedFolder) {
        HistoryItem item(QString(), hash, device, clipkind::file, QString(), std::nullopt,
                         _at(minutesAgo));
        for (const QString &name : names) {
            item.files.append(ClipFile{name, 1000});
            if (!savedFolder.isEmpty()) {
                item.savedPaths.append(savedFolder + QLatin1Char('/') + name);
            }
        }
        item.savedFolder = savedFolder;
        history.append(item);
    }
    /// Marks the item with this hash as held back on this device.
    Q_INVOKABLE void hold(const QString &hash, const QString &note) {
        for (HistoryItem &item : history) {
            if (item.hash == hash) {
                item.notSent = note;
            }
        }
    }
    Q_INVOKABLE void removeItems(const QStringList &hashes) {
        history.removeIf([&](const HistoryItem &item) { return hashes.contains(item.hash); });
        Q_EMIT itemsChanged();
    }
    Q_INVOKABLE void publish() { Q_EMIT itemsChanged(); }
    QList<HistoryItem> pinnedItems() const override { return pinned; }
    /// Pins the history's clip with this hash, as the pins room would report it.
    Q_INVOKABLE void addPinned(const QString &hash) {
        for (const HistoryItem &item : std::as_const(history)) {
            if (item.hash == hash) {
                pinned.prepend(item);
            }
        }
        Q_EMIT pinnedChanged();
    }
    Q_INVOKABLE void release() { Q_EMIT released(); }

    QCoro::Task<> applyItem(HistoryItem item) override {
        applied.append(item.hash);
        Q_EMIT requested();
        co_await _outcome();
    }
    QCoro::Task<> deleteItems(QList<HistoryItem> items) override {
        QStringList hashes;
        for (const HistoryItem &item : items) {
            hashes.append(item.hash);
        }
        deleted.append(hashes);
        Q_EMIT requested();
        if (removeOnDelete) {
            removeItems(hashes);
        }
        co_await _outcome();
    }
    QCoro::Task<> sendHeld(HistoryItem item) override {
        sent.append(item.hash);
        Q_EMIT requested();
        co_await _outcome();
    }
    bool openFolder(const HistoryItem &item) override {
        openedFolders.append(item.hash);
        Q_EMIT requested();
        return opensFolders;
    }
    QCoro::Task<> pinItem(HistoryItem item) override {
        pinRequests.append(QStringLiteral("pin ") + item.hash);
        Q_EMIT requested();
        if (removeOnDelete) {
            pinned.prepend(item);
            Q_EMIT pinnedChanged();
        }
        co_await _outcome();
    }
    QCoro::Task<> unpinItem(HistoryItem item) override {
        pinRequests.append(QStringLiteral("unpin ") + item.hash);
        Q_EMIT requested();
        if (removeOnDelete) {
            pinned.removeIf([&](const HistoryItem &p) { return p.hash == item.hash; });
            Q_EMIT pinnedChanged();
        }
        co_await _outcome();
    }
    QCoro::Task<> clearPins() override {
        ++pinClears;
        Q_EMIT requested();
        if (removeOnDelete) {
            pinned.clear();
            Q_EMIT pinnedChanged();
        }
        co_await _outcome();
    }
    QCoro::Task<> clearAll() override {
        ++clears;
        Q_EMIT requested();
        if (removeOnDelete) {
            history.clear();
            Q_EMIT itemsChanged();
        }
        co_await _outcome();
    }

Q_SIGNALS:
    void requested();
    void released();

private:
    static Timestamp _at(double minutesAgo) {
        return Timestamp::fromMicros(homeBaseTime().micros() - qint64(minutesAgo * 60'000'000));
    }
    QCoro::Task<> _outcome() {
        if (mode == QStringLiteral("hold")) {
            co_await qCoro(this, &FakeClipSource::released);
        }
        ++finished;
        Q_EMIT requested();
        if (mode == QStringLiteral("fail")) {
            throw std::runtime_error("relay unreachable");
        }
    }
};

} // namespace dovrel::test
