#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <vector>

namespace dovrel {

/// Bytes of a key. Every copy owns its own buffer and wipes it when destroyed, so key
/// material does not linger in freed memory. Never logged, never put in a message.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(QByteArrayView bytes);
    SecretBytes(const SecretBytes &other) = default;
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(const SecretBytes &other);
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    ~SecretBytes();

    const unsigned char *data() const { return _bytes.data(); }
    unsigned char *data() { return _bytes.data(); }
    qsizetype size() const { return static_cast<qsizetype>(_bytes.size()); }
    QByteArrayView view() const { return {_bytes.data(), size()}; }

    /// Compares in constant time.
    friend bool operator==(const SecretBytes &a, const SecretBytes &b);

private:
    void wipe();
    std::vector<unsigned char> _bytes;
};

} // namespace dovrel
