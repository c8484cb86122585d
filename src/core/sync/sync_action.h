#pragma once

#include "core/models/clip_records.h"

#include <QString>
#include <variant>

namespace dovrel {

/// Send this sealed clip to the group. Its device name is still empty: the caller
/// sets it before appending the clip to the relay client.
struct UploadClip {
    EncryptedClip clip;
};

/// Put this plaintext on the clipboard; for an image clip it is the base64 text of
/// the image bytes.
struct ApplyToClipboard {
    QString text;
};

/// The first remote clip after start was too old to force onto the clipboard; it
/// stays in the history for the user to copy back.
struct OfferRestore {};

/// One decision of the sync engine, carried out by its caller.
using SyncAction = std::variant<UploadClip, ApplyToClipboard, OfferRestore>;

} // namespace dovrel
