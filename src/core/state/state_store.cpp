/*
 * Keeps the last applied clip hash and the sync settings in a Preferences store, going through it
 * on every call so another process's changes show up. The tasks never suspend; they only wrap the
 * synchronous store calls.
 */
#include "core/state/state_store.h"

namespace dovrel {

PrefsStateStore::PrefsStateStore(std::shared_ptr<Preferences> preferences)
    : _preferences(std::move(preferences)) {}

QCoro::Task<std::shared_ptr<PrefsStateStore>> PrefsStateStore::create() {
    co_return std::make_shared<PrefsStateStore>(std::make_shared<SettingsPreferences>());
}

QCoro::Task<std::optional<QString>> PrefsStateStore::readLastAppliedHash() {
    co_return _preferences->getString(lastAppliedHashKey);
}

QCoro::Task<> PrefsStateStore::writeLastAppliedHash(QString hash) {
    _preferences->setString(lastAppliedHashKey, hash);
    co_return;
}

QCoro::Task<SyncMode> PrefsStateStore::readSyncMode() {
    co_return syncmode::read(*_preferences);
}

QCoro::Task<SyncKinds> PrefsStateStore::readSyncKinds() {
    co_return synckinds::read(*_preferences);
}

} // namespace dovrel
