// Cost of sealing and opening clips, next to the raw cipher on the same bytes.
//   build/bench/core/bench_crypto
// The figure that matters is open of a 10 MB image clip against raw AES-256-GCM plus
// base64 decoding of the same size (BM_RawOpenImage).

#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/pairing/pairing_key.h"
#include "support/await.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

using namespace dovrel;

namespace {

// 100 KiB of text, counted in QChar units; textOf makes it exactly this long.
constexpr qsizetype textSize = 100 * 1024;
// 10 MiB of random bytes before base64, so the image plaintext is 13,981,016 characters
// (ceil(10485760 / 3) * 4); the image benchmarks therefore report text.size(), not this constant.
constexpr qsizetype imageSize = 10 * 1024 * 1024;
constexpr qsizetype batchClipSize = 1024 * 1024;
constexpr int batchCount = 25;

// Generated on first call and kept for the process, so every benchmark seals and opens under the
// same key.
const PairingKey &key() {
    static const PairingKey k = PairingKey::generate();
    return k;
}

// Built once from the pairing key and shared, so the cost of building it stays outside every timed
// loop.
std::shared_ptr<const AesGcmCryptoBox> box() {
    static const auto b = AesGcmCryptoBox::fromMasterKeySync(key().bytes());
    return b;
}

QString textOf(qsizetype size) {
    QString text;
    text.reserve(size);
    const QString line =
        QStringLiteral("The quick brown fox jumps over the lazy dog 0123456789.\n");
    // Appends the 56-character line until the text reaches the size, then cuts off the excess: for
    // 102,400 that is 1,829 lines (102,424 characters) less 24.
    while (text.size() < size) {
        text += line;
    }
    text.truncate(size);
    return text;
}

// An image clip's plaintext is the base64 text of the image bytes.
QString imageTextOf(qsizetype bytes) {
    return QString::fromLatin1(crypto::randomBytes(bytes).toBase64());
}

// Turns a sealed clip into the RemoteClip that openNow takes, copying every sealed field and
// stamping the current time.
RemoteClip remoteOf(const EncryptedClip &c) {
    return RemoteClip(c.ciphertext, c.iv, c.hash, c.source, c.device, c.kind, c.mime,
                      Timestamp::now());
}

void BM_SealText(benchmark::State &state) {
    const QString text = textOf(textSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(box()->sealNow(text, QStringLiteral("dev-bench1")));
    }
    // Throughput counts plaintext characters, not ciphertext, so seal and open rates compare.
    state.SetBytesProcessed(state.iterations() * textSize);
}

void BM_OpenText(benchmark::State &state) {
    // Sealed once before the loop, so only openNow is timed.
    const RemoteClip clip =
        remoteOf(box()->sealNow(textOf(textSize), QStringLiteral("dev-bench1")));
    for (auto _ : state) {
        benchmark::DoNotOptimize(box()->openNow(clip));
    }
    state.SetBytesProcessed(state.iterations() * textSize);
}

void BM_SealImage(benchmark::State &state) {
    const QString text = imageTextOf(imageSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(box()->sealNow(text, QStringLiteral("dev-bench1")));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_OpenImage(benchmark::State &state) {
    const QString text = imageTextOf(imageSize);
    const RemoteClip clip = remoteOf(box()->sealNow(text, QStringLiteral("dev-bench1")));
    for (auto _ : state) {
        benchmark::DoNotOptimize(box()->openNow(clip));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_FingerprintText(benchmark::State &state) {
    const QString text = textOf(textSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(box()->fingerprintNow(text));
    }
    state.SetBytesProcessed(state.iterations() * textSize);
}

// 25 clips of 1 MiB text each are sealed up front; each iteration opens the whole list at once
// through openAll.
void BM_OpenAll25x1MB(benchmark::State &state) {
    QList<RemoteClip> clips;
    for (int i = 0; i < batchCount; ++i) {
        clips.append(remoteOf(box()->sealNow(textOf(batchClipSize), QStringLiteral("dev-bench1"))));
    }
    for (auto _ : state) {
        // test::await blocks until openAll's task completes; the benchmark is registered with
        // UseRealTime, so wall time, including that wait, is what gets reported.
        benchmark::DoNotOptimize(test::await(box()->openAll(clips)));
    }
    state.SetBytesProcessed(state.iterations() * batchCount * batchClipSize);
}

// The floor: AES-256-GCM alone over the UTF-8 bytes of the same image clip.
void BM_RawSealImage(benchmark::State &state) {
    // Base64 text is ASCII, so its Latin-1 bytes are the same as its UTF-8 bytes.
    const QByteArray plain = imageTextOf(imageSize).toLatin1();
    // 32 random bytes make an AES-256 key, and 12 bytes is the nonce length GCM takes.
    const SecretBytes encKey(crypto::randomBytes(32));
    const QByteArray nonce = crypto::randomBytes(12);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::aesGcmSeal(encKey, nonce, plain));
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
}

// The floor for opening: base64 decoding of the sealed field (the same decoder, from
// bytes rather than text) and AES-256-GCM.
void BM_RawOpenImage(benchmark::State &state) {
    const QByteArray plain = imageTextOf(imageSize).toLatin1();
    const SecretBytes encKey(crypto::randomBytes(32));
    const QByteArray nonce = crypto::randomBytes(12);
    // Sealed and encoded once; only decoding and opening run inside the loop.
    const QByteArray sealedBase64 = crypto::aesGcmSeal(encKey, nonce, plain).toBase64();
    for (auto _ : state) {
        const QByteArray sealed = crypto::decodeBase64Strict(QByteArrayView(sealedBase64));
        benchmark::DoNotOptimize(crypto::aesGcmOpen(encKey, nonce, sealed));
    }
    // Counts the same plaintext size as BM_OpenImage, so the two rates can be set side by side.
    state.SetBytesProcessed(state.iterations() * plain.size());
}

} // namespace

BENCHMARK(BM_SealText);
BENCHMARK(BM_OpenText);
BENCHMARK(BM_FingerprintText);
// The large-clip benchmarks take milliseconds per iteration, so they report in that unit.
BENCHMARK(BM_SealImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSealImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpenImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAll25x1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    // The application object is created before any benchmark runs, so it exists when key() and
    // box() first build their statics.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
