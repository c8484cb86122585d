/*
 * Relays one ClipProgress to QML and re-emits its changed signal. setSource swaps the single
 * connection and emits once so bindings read the values again.
 */
#include "app/clip_progress_model.h"

namespace dovrel {

ClipProgressModel::ClipProgressModel(QObject *parent)
    : QObject(parent) {}

void ClipProgressModel::setSource(ClipProgress *progress) {
    if (progress == _source) {
        return;
    }
    disconnect(_connection);
    _source = progress;
    if (progress) {
        _connection = connect(progress, &ClipProgress::changed, this, &ClipProgressModel::changed);
    }
    Q_EMIT changed();
}

double ClipProgressModel::fraction() const {
    // A negative source fraction means indeterminate progress; it shows as 0 here.
    return active() ? std::max(0.0, _source->fraction()) : 0.0;
}

} // namespace dovrel
