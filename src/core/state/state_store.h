#pragma once

#include "core/state/preferences.h"
#include "core/state/sync_kinds.h"
#include "core/state/sync_mode.h"

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace dovrel {

/// Holds the fingerprint of the last clip that was sent or applied on this device, and
/// tells which way clips travel for it.
class StateStore {
public:
    virtual ~StateStore() = default;
    [[nodiscard]] virtual QCoro::Task<std::optional<QString>> readLastAppliedHash() = 0;
    virtual QCoro::Task<> writeLastAppliedHash(QString hash) = 0;
    [[nodiscard]] virtual QCoro::Task<SyncMode> readSyncMode() = 0;
    /// Which kinds this device sends and applies.
    [[nodiscard]] virtual QCoro::Task<SyncKinds> readSyncKinds() = 0;
};

/// The state kept in the preferences store, where every engine of this user (the
/// application's and the background service's) reads it at each decision.
class PrefsStateStore final : public StateStore {
public:
    static inline const QString lastAppliedHashKey = QStringLiteral("dovrel.lastAppliedHash");

    explicit PrefsStateStore(std::shared_ptr<Preferences> preferences);
    /// A state store over the user's preferences store.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<PrefsStateStore>> create();

    QCoro::Task<std::optional<QString>> readLastAppliedHash() override;
    QCoro::Task<> writeLastAppliedHash(QString hash) override;
    QCoro::Task<SyncMode> readSyncMode() override;
    QCoro::Task<SyncKinds> readSyncKinds() override;

private:
    std::shared_ptr<Preferences> _preferences;
};

} // namespace dovrel
