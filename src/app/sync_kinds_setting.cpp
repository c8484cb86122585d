/*
 * Exposes the device's sync kinds to QML: texts, images, and the image and file size limits. Every
 * getter reads the preferences store again, and every setter reads the whole record, changes one
 * field and hands it to _store. Limits appear as indices into fixed choice lists. _store writes
 * and emits changed only when the record differs from what is stored.
 */
#include "app/sync_kinds_setting.h"

#include "core/models/errors.h"

namespace dovrel {

SyncKindsSetting::SyncKindsSetting(std::shared_ptr<Preferences> preferences, QObject *parent)
    : QObject(parent)
    , _preferences(std::move(preferences)) {
    // Failing here lets every later dereference of _preferences skip a null check.
    if (!_preferences) {
        throw ArgumentError(QStringLiteral("The sync kinds need the preferences store"));
    }
}

// Read at every call, never cached: the CLI or another window may have changed them.
bool SyncKindsSetting::texts() const {
    return synckinds::read(*_preferences).texts;
}

bool SyncKindsSetting::images() const {
    return synckinds::read(*_preferences).images;
}

int SyncKindsSetting::imageLimitIndex() const {
    // indexOf gives -1 when the stored limit is none of the choices.
    return int(synckinds::imageLimitChoices().indexOf(synckinds::read(*_preferences).imageLimit));
}

QStringList SyncKindsSetting::imageLimitLabels() {
    QStringList labels;
    for (const qint64 limit : synckinds::imageLimitChoices()) {
        labels.append(synckinds::formatLimit(limit));
    }
    return labels;
}

void SyncKindsSetting::setTexts(bool on) {
    // Reading the full record first keeps the other fields at their stored values.
    SyncKinds kinds = synckinds::read(*_preferences);
    kinds.texts = on;
    _store(kinds);
}

void SyncKindsSetting::setImages(bool on) {
    SyncKinds kinds = synckinds::read(*_preferences);
    kinds.images = on;
    _store(kinds);
}

void SyncKindsSetting::setImageLimitIndex(int index) {
    const QList<qint64> choices = synckinds::imageLimitChoices();
    // An index of -1 or one past the last choice changes nothing and emits nothing.
    if (index < 0 || index >= choices.size()) {
        return;
    }
    SyncKinds kinds = synckinds::read(*_preferences);
    kinds.imageLimit = choices.at(index);
    _store(kinds);
}

int SyncKindsSetting::fileLimitIndex() const {
    return int(synckinds::fileLimitChoices().indexOf(synckinds::read(*_preferences).fileLimit));
}

QStringList SyncKindsSetting::fileLimitLabels() {
    QStringList labels;
    for (const qint64 limit : synckinds::fileLimitChoices()) {
        labels.append(synckinds::formatFileLimit(limit));
    }
    return labels;
}

void SyncKindsSetting::setFileLimitIndex(int index) {
    const QList<qint64> choices = synckinds::fileLimitChoices();
    if (index < 0 || index >= choices.size()) {
        return;
    }
    SyncKinds kinds = synckinds::read(*_preferences);
    kinds.fileLimit = choices.at(index);
    _store(kinds);
}

void SyncKindsSetting::_store(const SyncKinds &kinds) {
    // Comparing with the store, not a cached copy, means setting the value already stored, for
    // example images on when they are on, neither writes nor emits.
    if (synckinds::read(*_preferences) == kinds) {
        return;
    }
    synckinds::write(*_preferences, kinds);
    Q_EMIT changed();
}

} // namespace dovrel
