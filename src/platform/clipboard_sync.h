#pragma once

#include "core/models/timestamp.h"
#include "core/state/preferences.h"
#include "platform/share_channel.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace dovrel {

class ImageClipboard;
class SealedPicture;
class SystemClipboard;

/// The clipboard half of syncing, the same for the application's clip controller and
/// for the background service: it turns the clipboard's change reports into clips to
/// send, and writes clips from other devices so that the reports their writes cause are
/// not sent back. Each owner has its own, with its own engine and relay client behind
/// the two send functions.
///
/// The rules: content marked by a password manager is never sent; a text equal to the
/// last one sent or written here is dropped; an image whose fingerprint is the last
/// handled one (kept in the preferences, so that a restart does not send it again) is
/// dropped, as is an undecodable image right after a remote one was written; and for
/// 3 s after a remote image is written no local image goes out.
///
/// Change reports are handled only while watching. The application and the background
/// service take turns on one clipboard; when one resumes, what it remembered may be
/// stale, so it forgets its last text and reads the handled image again.
class ClipboardSync : public QObject {
    Q_OBJECT
public:
    struct Dependencies {
        /// Must outlive this object.
        SystemClipboard *clipboard = nullptr;
        std::shared_ptr<Preferences> preferences;
        Clock clock;
        /// Sends a text copied on this device, with its HTML when the copy had formatting
        /// (empty otherwise).
        std::function<QCoro::Task<>(QString text, QString html)> sendText;
        /// Sends an image copied on this device, with its MIME type when known. It
        /// decides with mayUploadImage whether the image may go now.
        std::function<QCoro::Task<>(QByteArray bytes, std::optional<QString> mime)> sendImage;
        /// Sends files copied in a file manager on this device: their local paths.
        std::function<QCoro::Task<>(QStringList paths)> sendFiles;
        /// Asked for the clipboard's image when the clipboard itself offers none (the
        /// native side of a platform that hides images from the toolkit). May be empty.
        std::function<QCoro::Task<std::optional<SharedImage>>()> nativeImage;
    };

    static inline const QString lastAppliedImageFpKey = QStringLiteral("dovrel.lastAppliedImageFp");
    /// How long after a remote image is written local images are not uploaded.
    static constexpr std::chrono::microseconds imageQuietTime = std::chrono::seconds(3);

    explicit ClipboardSync(Dependencies dependencies, QObject *parent = nullptr);
    ~ClipboardSync() override;

    /// Starts handling change reports, after forgetting the last text and reading the
    /// handled image's fingerprint again.
    void resume();
    /// Stops handling change reports; one being handled stops at its next step.
    void pause();
    [[nodiscard]] bool isWatching() const { return _watching; }

    /// Handles one change report of the clipboard: reads it and sends what the rules let
    /// through. Does nothing while paused.
    QCoro::Task<> onClipboardChanged();

    /// Writes a clip from another device: its text (with its HTML beside it in the same
    /// item when html is not empty), or for an image the standard base64 text of its
    /// bytes. A write that fails, or an image that does not decode, is skipped. An image
    /// given sealed as well may be left sealed on the clipboard and opened when pasted
    /// (see ImageClipboard::write).
    QCoro::Task<> writeRemote(QString text, QString html, bool isImage,
                              std::shared_ptr<const SealedPicture> sealed = {});
    /// Puts an image of this device's choosing (a history item copied back) on the
    /// clipboard; a failing write reaches the caller.
    QCoro::Task<> writeImage(QByteArray bytes, std::shared_ptr<const SealedPicture> sealed = {});
    /// Puts files on the clipboard as a file manager does (text/uri-list, GNOME's list,
    /// the paths as text); the change report this write causes is not sent back. A failing
    /// write reaches the caller.
    void writeFiles(const QStringList &paths);
    /// A text that is about to be put on the clipboard by another writer; its change
    /// report is not sent.
    void noteWrittenText(QString text);

    /// Whether a local image may be sent now: a queued one unless it is the image
    /// handled last; any other one unless a remote image was written less than 3 s ago.
    [[nodiscard]] QCoro::Task<bool> mayUploadImage(QByteArray bytes, bool fromQueue);

    [[nodiscard]] std::optional<QString> handledImageFp() const { return _handledImageFp; }

private:
    /// A picture's base64 text as bytes; nothing when it is not base64.
    static std::optional<QByteArray> _decodePicture(QString text);
    void _setHandledImageFp(std::optional<QString> fp);

    Dependencies _deps;
    std::unique_ptr<ImageClipboard> _imageClipboard;
    bool _watching = false;
    /// Counts pauses, so that a report being handled when a pause came stops.
    int _generation = 0;
    std::optional<Timestamp> _imageQuietUntil;
    std::optional<QString> _lastText;
    /// The files last sent from or written to this clipboard.
    std::optional<QStringList> _lastFiles;
    std::optional<QString> _handledImageFp;
    bool _expectOwnImageWrite = false;
};

} // namespace dovrel
