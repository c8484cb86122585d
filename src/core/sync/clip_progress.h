#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace dovrel {

/// How far the large clip being worked on has come: sealed, sent, received or opened.
/// One per program, shared by everything that works on clips, and read by the interface
/// (the clip's card, the tray's tooltip).
///
/// Only clips of largeClipBytes and more are reported: a smaller one is done before a
/// bar could be seen. The work that reports runs where it really happens: sealing and
/// opening on a worker (through reporter(), which may be called from any thread), sending
/// and receiving on the connection. Everything is published on the thread that made the
/// object, and `changed` is emitted there.
class ClipProgress : public QObject {
    Q_OBJECT
public:
    enum class Stage { Idle, Sealing, Sending, Receiving, Opening };
    Q_ENUM(Stage)

    /// Reports how many of the stage's bytes are done; callable from any thread.
    using Reporter = std::function<void(qint64 done)>;

    static constexpr qint64 largeClipBytes = 1'000'000;

    explicit ClipProgress(QObject *parent = nullptr);

    Stage stage() const { return _stage; }
    bool active() const { return _stage != Stage::Idle; }
    /// The clip's fingerprint; empty while it is not known yet (receiving).
    const QString &hash() const { return _hash; }
    qint64 done() const { return _done; }
    /// Zero when the stage's size is not known: how far it has come is not known either.
    qint64 total() const { return _total; }
    /// From 0 to 1, or -1 when it is not known.
    double fraction() const;

    /// "Sealing 40 MB", "Sending 12 MB of 40 MB", "Receiving 12 MB", "Opening 40 MB";
    /// empty while idle.
    QString text() const;
    /// What the tray says meanwhile: "Dovrel — Sending 12 MB of 40 MB"; empty while idle.
    QString toolTip() const;

    /// A stage starts for a clip of `total` bytes (zero: not known). Ignored for a known
    /// size under largeClipBytes.
    void begin(Stage stage, QString hash, qint64 total);
    /// How far the stage begun last has come.
    void advance(qint64 done);
    /// The stage begun for this clip (any clip for an empty hash) is over.
    void end(Stage stage, const QString &hash = QString());

    /// Begins the stage here, and gives the function a worker calls as it goes. What it
    /// reports is read here every pollInterval while the stage lasts, so a worker never
    /// waits for the interface and never reaches an object that may be gone; once another
    /// stage has begun its reports go nowhere. Null when the clip is too small to be
    /// reported.
    [[nodiscard]] Reporter reporter(Stage stage, QString hash, qint64 total);

    static constexpr std::chrono::milliseconds pollInterval{50};

Q_SIGNALS:
    void changed();

private:
    void _set(Stage stage, QString hash, qint64 done, qint64 total);
    void _poll();

    /// What the worker of the current stage reported last.
    struct Reported {
        std::atomic<qint64> done{0};
    };

    Stage _stage = Stage::Idle;
    QString _hash;
    qint64 _done = 0;
    qint64 _total = 0;
    std::shared_ptr<Reported> _reported;
    QTimer _pollTimer;
};

/// "12 MB": decimal megabytes, rounded; under one megabyte with one decimal ("0.4 MB").
[[nodiscard]] QString formatMegabytes(qint64 bytes);

} // namespace dovrel
