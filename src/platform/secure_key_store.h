#pragma once

#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"

#include <QCoroTask>
#include <QString>
#include <optional>

namespace dovrel {

/// The secure key store cannot be used: no secret service is running, access was
/// refused, or it failed. The key is never kept anywhere else instead.
class KeyStoreError : public Error {
public:
    using Error::Error;
};

/// The group key in the system's secret service (through QtKeychain), as its QR payload
/// under one entry. There is no fallback to a plain file: without a secret service
/// every operation fails with KeyStoreError.
class SecureKeyStore {
public:
    static inline const QString defaultService = QStringLiteral("Dovrel");
    static inline const QString entry = QStringLiteral("dovrel.masterKey.v1");

    /// service names the keychain collection; tests use their own.
    explicit SecureKeyStore(QString service = defaultService);
    virtual ~SecureKeyStore() = default;

    /// The stored key, or none when there is none. Throws KeyStoreError when the store
    /// cannot be read, and the key's FormatError or ArgumentError when the stored text
    /// is not a valid key.
    [[nodiscard]] virtual QCoro::Task<std::optional<PairingKey>> load() const;
    /// Stores the key, replacing any stored one. Throws KeyStoreError.
    virtual QCoro::Task<> save(PairingKey key) const;
    /// Deletes the stored key (unpairing); nothing happens when there is none. Throws
    /// KeyStoreError.
    virtual QCoro::Task<> remove() const;

private:
    QString _service;
};

} // namespace dovrel
