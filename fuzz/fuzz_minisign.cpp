// Any text as a minisign public key file and as a signature file: read, or refused with
// dovrel::Error; a signature is checked against a fixed message and key so that inputs
// near the seed (a genuine signature) reach the Ed25519 checks.
#include "core/models/errors.h"
#include "core/update/minisign.h"

#include <cstddef>
#include <cstdint>

namespace {

const QByteArray message = "signed by the fuzz key";

const QList<dovrel::MinisignPublicKey> &fuzzKeys() {
    static const QList<dovrel::MinisignPublicKey> keys = dovrel::parseMinisignPublicKeys(
        "untrusted comment: minisign public key F68323E5A24DC141\n"
        "RWRBwU2i5SOD9lG0XKYQmKUrPHBLx9ZKnLJpohjVCKjdU/UO1FW8PCqn\n");
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        (void)dovrel::parseMinisignPublicKeys(text);
    } catch (const dovrel::FormatError &) {
    }
    const dovrel::VerifiedSignature result = dovrel::verifyMinisign(message, text, fuzzKeys());
    if (result.verdict != dovrel::SignatureVerdict::Valid && !result.trustedComment.isEmpty()) {
        __builtin_trap();
    }
    return 0;
}
