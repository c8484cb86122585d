#pragma once

#include "core/models/clip_records.h"

#include <QList>
#include <QString>

namespace dovrel {

/// The clips of one sending device, newest first.
struct DeviceGroup {
    /// What the group is known by (collapsing, row identity): see groupKey.
    QString key;
    /// The heading: the device name its newest clip carries, exactly as sent, or
    /// "Unknown device" when that clip has none.
    QString name;
    QList<HistoryItem> items;
    Timestamp newest;
};

/// The group a clip belongs to: its sending device's id, so that two devices of one
/// name stay apart and a renamed device stays together. A clip without an id (the
/// relay requires one, so only in hand-made histories) goes by its device name.
QString groupKey(const HistoryItem &item);

/// Groups history items by device: the group with the newest clip first (ties keep
/// the order in which the groups first appear), each group's clips newest first (ties
/// keep their given order).
QList<DeviceGroup> groupByDevice(const QList<HistoryItem> &items);

/// The distinct group keys of the items, in order of first appearance.
QStringList deviceKeys(const QList<HistoryItem> &items);

} // namespace dovrel
