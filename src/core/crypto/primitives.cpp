/*
 * Wraps OpenSSL's AES-256-GCM, HMAC-SHA-256 and random generator behind Qt byte types, adds a
 * strict table-driven base64 codec, strict UTF-8 decoding and in-place wiping, and combines these
 * in openSealed to open a clip of the older form. Each cipher call gets a fresh context from
 * newGcm, which checks the key and nonce lengths. updateInChunks then drives that context either
 * in one pass or in 1 MiB steps with progress reports. Lengths pass through checkedInt because
 * OpenSSL takes int sizes. Failures surface as FormatError for input that cannot be used and as
 * Error for a failing library call.
 */
#include "core/crypto/primitives.h"

#include "core/models/errors.h"

#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <type_traits>

namespace dovrel::crypto {

namespace {

// Lets CipherCtx free the OpenSSL context on every exit, throws included.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char *bytesOf(QByteArrayView view) {
    return reinterpret_cast<const unsigned char *>(view.data());
}

// OpenSSL's update calls take int lengths; anything above INT_MAX throws instead of being
// truncated.
int checkedInt(qsizetype size) {
    if (size > INT_MAX) {
        throw FormatError(QStringLiteral("input too large for AES-GCM"));
    }
    return static_cast<int>(size);
}

// Creates a fresh context per operation, keyed and given its nonce; 12 bytes is GCM's default IV
// length in OpenSSL, so no IV-length setting is needed.
CipherCtx newGcm(const SecretBytes &key, QByteArrayView nonce, bool encrypt) {
    if (key.size() != keyLength || nonce.size() != nonceLength) {
        throw FormatError(QStringLiteral("AES-GCM needs a 32-byte key and a 12-byte nonce"));
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        throw std::bad_alloc();
    }
    const int init =
        encrypt
            ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytesOf(nonce))
            : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytesOf(nonce));
    if (init != 1) {
        throw FormatError(QStringLiteral("AES-GCM could not be initialised"));
    }
    return ctx;
}

/// How much goes through the cipher between two progress reports.
constexpr qsizetype progressChunk = 1 << 20;

/// EVP_EncryptUpdate or EVP_DecryptUpdate over the whole input, in chunks when someone
/// is told how far it has come. Returns the bytes written, or -1 on failure.
template <typename Update>
qsizetype updateInChunks(Update update, EVP_CIPHER_CTX *ctx, unsigned char *dst,
                         QByteArrayView input, const ChunkProgress &progress) {
    // Without progress, the whole input is one chunk, and the max with 1 keeps the step from being
    // zero. With progress, 2.5 MiB goes through in three updates, reported as 1 MiB, 2 MiB and 2.5
    // MiB.
    const qsizetype chunk = progress ? progressChunk : std::max<qsizetype>(input.size(), 1);
    qsizetype done = 0;
    qsizetype written = 0;
    while (done < input.size()) {
        const qsizetype size = std::min(chunk, input.size() - done);
        int out = 0;
        // Each chunk is checked against INT_MAX on its own, so only a single chunk has to fit an
        // int.
        if (update(ctx, dst + written, &out, bytesOf(input) + done, checkedInt(size)) != 1) {
            return -1;
        }
        done += size;
        written += out;
        if (progress) {
            progress(done);
        }
    }
    return written;
}

} // namespace

QByteArray randomBytes(qsizetype count) {
    QByteArray out(count, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), checkedInt(count)) != 1) {
        // Never fall back to a weaker source: a predictable nonce or key is worse than
        // no clip at all.
        throw Error(QStringLiteral("the system's secure random generator failed"));
    }
    return out;
}

QByteArray hmacSha256(QByteArrayView key, QByteArrayView message) {
    // SHA-256 gives 32 bytes; the length check below confirms that all of them were written.
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), checkedInt(key.size()), bytesOf(message),
              static_cast<size_t>(message.size()), reinterpret_cast<unsigned char *>(out.data()),
              &length) ||
        length != 32) {
        throw Error(QStringLiteral("HMAC-SHA-256 failed"));
    }
    return out;
}

QByteArray aesGcmSeal(const SecretBytes &key, QByteArrayView nonce, QByteArrayView plaintext,
                      const ChunkProgress &progress) {
    CipherCtx ctx = newGcm(key, nonce, true);
    // Checked up front because the total, not just each chunk, must fit OpenSSL's int lengths.
    checkedInt(plaintext.size());
    // Room for the ciphertext, which is as long as the plaintext, followed by the 16-byte tag that
    // the GET_TAG call writes after the final step.
    QByteArray out(plaintext.size() + tagLength, Qt::Uninitialized);
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    const qsizetype written =
        updateInChunks(EVP_EncryptUpdate, ctx.get(), dst, plaintext, progress);
    int finalWritten = 0;
    if (written < 0 || EVP_EncryptFinal_ex(ctx.get(), dst + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength,
                            dst + written + finalWritten) != 1) {
        throw Error(QStringLiteral("AES-GCM encryption failed"));
    }
    return out;
}

QByteArray aesGcmOpen(const SecretBytes &key, QByteArrayView nonce, QByteArrayView cipherAndTag,
                      const ChunkProgress &progress) {
    // Fewer than 16 bytes cannot hold a tag; the last 16 bytes are always taken as the tag and the
    // rest as ciphertext.
    if (cipherAndTag.size() < tagLength) {
        throw FormatError(QStringLiteral("ciphertext shorter than GCM MAC"));
    }
    const qsizetype cipherLength = cipherAndTag.size() - tagLength;
    checkedInt(cipherLength);
    CipherCtx ctx = newGcm(key, nonce, false);
    QByteArray out(cipherLength, Qt::Uninitialized);
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    const qsizetype written = updateInChunks(EVP_DecryptUpdate, ctx.get(), dst,
                                             cipherAndTag.first(cipherLength), progress);
    int finalWritten = 0;
    // The tag is set before the final step, which is where it is checked.
    void *tag = const_cast<char *>(cipherAndTag.data() + cipherLength);
    if (written < 0 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst + written, &finalWritten) != 1) {
        // On a wrong key, nonce or tag, or an altered ciphertext, the decrypted bytes are not
        // returned; only FormatError comes out.
        throw FormatError(QStringLiteral("clip failed authentication"));
    }
    return out;
}

namespace {

constexpr char base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each ASCII code to its 6-bit value and everything outside the alphabet to -1, '=' included,
// so padding is accepted only where the decoder looks for it.
constexpr std::array<qint8, 128> base64Values = [] {
    std::array<qint8, 128> table{};
    table.fill(-1);
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(base64Alphabet[i])] = static_cast<qint8>(i);
    }
    return table;
}();

// Clip fields are megabytes of base64, decoded on every open: a table-driven decoder
// that validates as it goes is several times faster than Qt's general one.
template <typename Char>
QByteArray decodeBase64Table(const Char *text, qsizetype size) {
    const auto invalid = [] { return FormatError(QStringLiteral("invalid base64")); };
    // Only whole groups of four characters are accepted, with no whitespace and no missing
    // padding.
    if (size % 4 != 0) {
        throw invalid();
    }
    qsizetype padding = 0;
    // Counts one or two trailing '='; an '=' anywhere else fails in value() because it has no
    // entry.
    if (size > 0 && text[size - 1] == Char('=')) {
        padding = (size > 1 && text[size - 2] == Char('=')) ? 2 : 1;
    }
    // For example, "QQ==" has padding 2, so one byte comes out: (16 << 18 | 16 << 12) >> 16 gives
    // 0x41.
    QByteArray out((size / 4) * 3 - padding, Qt::Uninitialized);
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    const auto value = [&](qsizetype i) -> quint32 {
        const auto c = static_cast<std::make_unsigned_t<Char>>(text[i]);
        // Characters at 128 and above, including any non-ASCII UTF-16 unit, throw before the table
        // is indexed.
        if (c >= 128 || base64Values[c] < 0) {
            throw invalid();
        }
        return static_cast<quint32>(base64Values[c]);
    };
    const qsizetype fullQuads = padding ? size / 4 - 1 : size / 4;
    for (qsizetype q = 0; q < fullQuads; ++q) {
        const qsizetype i = q * 4;
        const quint32 v =
            (value(i) << 18) | (value(i + 1) << 12) | (value(i + 2) << 6) | value(i + 3);
        *dst++ = static_cast<unsigned char>(v >> 16);
        *dst++ = static_cast<unsigned char>(v >> 8);
        *dst++ = static_cast<unsigned char>(v);
    }
    // In the padded last group, the trailing bits that fall short of a whole byte are dropped
    // without being checked; callers that need a round trip re-encode to test it.
    if (padding) {
        const qsizetype i = fullQuads * 4;
        quint32 v = (value(i) << 18) | (value(i + 1) << 12);
        *dst++ = static_cast<unsigned char>(v >> 16);
        if (padding == 1) {
            v |= value(i + 2) << 6;
            *dst++ = static_cast<unsigned char>(v >> 8);
        }
    }
    return out;
}

} // namespace

QByteArray decodeBase64Strict(QByteArrayView text) {
    return decodeBase64Table(text.data(), text.size());
}

QByteArray decodeBase64Strict(const QString &text) {
    return decodeBase64Table(text.utf16(), text.size());
}

// Trusts the text: it only counts trailing '=' and validates nothing. "QUJD" gives 3 and "QQ=="
// gives 1.
qsizetype decodedBase64Size(QStringView text) {
    qsizetype padding = 0;
    while (padding < 2 && padding < text.size() && text.at(text.size() - 1 - padding) == u'=') {
        ++padding;
    }
    return text.size() / 4 * 3 - padding;
}

QString encodeBase64(QByteArrayView bytes) {
    const qsizetype full = bytes.size() / 3;
    const qsizetype rest = bytes.size() % 3;
    // Four characters for each started group of three: 4 bytes give 8 characters, with the last
    // group ending in "==".
    QString out((full + (rest ? 1 : 0)) * 4, Qt::Uninitialized);
    auto *dst = reinterpret_cast<char16_t *>(out.data());
    const auto *src = reinterpret_cast<const unsigned char *>(bytes.data());
    for (qsizetype i = 0; i < full; ++i, src += 3) {
        const quint32 v = (quint32(src[0]) << 16) | (quint32(src[1]) << 8) | src[2];
        *dst++ = char16_t(base64Alphabet[(v >> 18) & 63]);
        *dst++ = char16_t(base64Alphabet[(v >> 12) & 63]);
        *dst++ = char16_t(base64Alphabet[(v >> 6) & 63]);
        *dst++ = char16_t(base64Alphabet[v & 63]);
    }
    if (rest) {
        quint32 v = quint32(src[0]) << 16;
        if (rest == 2) {
            v |= quint32(src[1]) << 8;
        }
        *dst++ = char16_t(base64Alphabet[(v >> 18) & 63]);
        *dst++ = char16_t(base64Alphabet[(v >> 12) & 63]);
        *dst++ = rest == 2 ? char16_t(base64Alphabet[(v >> 6) & 63]) : u'=';
        *dst++ = u'=';
    }
    return out;
}

void wipe(QByteArray &bytes) {
    // A buffer shared with another holder is left as it is. OPENSSL_cleanse is used because,
    // unlike a plain memset of memory about to be freed, it is not optimized away.
    if (!bytes.isEmpty() && bytes.isDetached()) {
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    }
}

void wipe(QString &text) {
    if (!text.isEmpty() && text.isDetached()) {
        // The size counts UTF-16 units, so the byte count is twice that number.
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    }
}

QString decodeUtf8Strict(QByteArrayView bytes) {
    // Stateless makes an incomplete sequence at the end an error instead of state kept for a later
    // call; ConvertInitialBom keeps a leading BOM in the text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw FormatError(QStringLiteral("clip is not valid UTF-8"));
    }
    return text;
}

void checkFingerprint(const SecretBytes &macKey, QByteArrayView plainUtf8, const QString &hash) {
    // Recomputes the fingerprint and compares the base64 forms of both as text.
    const QString actual = encodeBase64(hmacSha256(macKey.view(), plainUtf8));
    // Only the length can show through timing, and every fingerprint has the same one.
    const bool same = actual.size() == hash.size() &&
                      CRYPTO_memcmp(actual.utf16(), hash.utf16(),
                                    static_cast<size_t>(actual.size()) * sizeof(char16_t)) == 0;
    if (!same) {
        throw FingerprintMismatch(QStringLiteral("clip content does not match its fingerprint"));
    }
}

QByteArray aesGcmOpenBase64(const SecretBytes &key, QByteArrayView ciphertextBase64,
                            const QString &ivBase64, const ChunkProgress &progress) {
    // Bad base64 in either field throws FormatError from the decoder before any cipher work
    // starts.
    const QByteArray cipherAndTag = decodeBase64Strict(ciphertextBase64);
    const QByteArray nonce = decodeBase64Strict(ivBase64);
    if (cipherAndTag.size() < tagLength) {
        throw FormatError(QStringLiteral("ciphertext shorter than GCM MAC"));
    }
    // Checked here to give its own message, although newGcm would refuse the length too.
    if (nonce.size() != nonceLength) {
        throw FormatError(QStringLiteral("nonce must be 12 bytes"));
    }
    return aesGcmOpen(key, nonce, cipherAndTag, progress);
}

QString openSealed(const SecretBytes &encKey, const SecretBytes &macKey,
                   QByteArrayView ciphertextBase64, const QString &ivBase64, const QString &hash) {
    QByteArray plain = aesGcmOpenBase64(encKey, ciphertextBase64, ivBase64);
    // Wiped on every way out, the refusals below included.
    const struct Wipe {
        QByteArray &bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size())); }
    } wipe{plain};
    QString text = decodeUtf8Strict(plain);
    // The tag proves the content was sealed by the group, not that it belongs with this
    // hash: anyone holding the room's clips could pair an old content with a newer hash.
    // Strict UTF-8 round-trips, so these bytes are exactly the text's UTF-8 form.
    checkFingerprint(macKey, plain, hash);
    return text;
}

} // namespace dovrel::crypto
