#pragma once

#include "core/crypto/crypto_box.h"
#include "core/crypto/secret_bytes.h"

#include <QCoroTask>
#include <QString>
#include <QStringView>
#include <memory>

namespace dovrel {

/// The group's 32-byte master key. Its QR payload (standard base64, 44 characters) is
/// the one form in which the key is shown, typed, pasted and stored.
class PairingKey {
public:
    /// Throws ArgumentError("master key must be 32 bytes, got N") for any other length.
    explicit PairingKey(SecretBytes bytes);

    /// A new key from the system's secure random generator.
    [[nodiscard]] static PairingKey generate();
    /// Trims white space and decodes standard base64. Throws FormatError for text that
    /// is not base64 and ArgumentError for a key of the wrong length.
    [[nodiscard]] static PairingKey fromQrPayload(QStringView payload);

    [[nodiscard]] QString toQrPayload() const;
    /// The room token: base64url of HMAC-SHA-256 over the room label, 44 characters.
    [[nodiscard]] QCoro::Task<QString> roomToken() const;
    [[nodiscard]] QString roomTokenNow() const;
    /// The token of the room that holds the pinned clips: the same derivation over the
    /// pins label.
    [[nodiscard]] QCoro::Task<QString> pinsRoomToken() const;
    [[nodiscard]] QString pinsRoomTokenNow() const;
    [[nodiscard]] QCoro::Task<std::shared_ptr<const CryptoBox>> cryptoBox() const;

    const SecretBytes &bytes() const { return _bytes; }

private:
    SecretBytes _bytes;
};

} // namespace dovrel
