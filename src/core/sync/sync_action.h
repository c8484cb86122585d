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

/// One decision of the sync engine, carried out by its caller.
using SyncAction = std::variant<UploadClip, ApplyToClipboard, OfferRestore>;

} // namespace dovrel
