#pragma once

#include "core/models/clip_records.h"

#include <QList>
#include <QString>

namespace dovrel {

/// The clips of one sending device, newest first.
struct DeviceGroup {
    QString key;
    QList<HistoryItem> items;
    Timestamp newest;
};

/// Groups history items by device key: the group with the newest clip first (ties keep
/// the order in which the groups first appear), each group's clips newest first (ties
/// keep their given order).
QList<DeviceGroup> groupByDevice(const QList<HistoryItem> &items);

/// The distinct device keys of the items, in order of first appearance.
QStringList deviceKeys(const QList<HistoryItem> &items);

} // namespace dovrel
