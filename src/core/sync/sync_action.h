#pragma once

#include "core/models/clip_records.h"

#include <QString>
#include <variant>

namespace dovrel {

/// Send this sealed clip to the group, as it is: its details are inside its seal.
struct UploadClip {
    EncryptedClip clip;
    /// What was sealed with the content.
    ClipDetails details;
};

/// Put this plaintext on the clipboard; for an image clip it is the base64 text of
/// the image bytes.
struct ApplyToClipboard {
    QString text;
    /// The clip, with the details its seal held: whether it is an image is told here,
    /// not by its clear fields.
    RemoteClip clip;
};

/// The first remote clip after start was too old to force onto the clipboard; it
/// stays in the history for the user to copy back.
struct OfferRestore {};

/// An image larger than this device sends without being asked: sealed, but kept here
/// until the person sends it (SyncEngine::noteSending, then appended as an upload).
struct HoldBack {
    EncryptedClip clip;
    ClipDetails details;
    /// The image's size and the limit it is over, in bytes.
    qint64 bytes = 0;
    qint64 limit = 0;
};

/// One decision of the sync engine, carried out by its caller.
using SyncAction = std::variant<UploadClip, ApplyToClipboard, OfferRestore, HoldBack>;

} // namespace dovrel
