/*
 * Sorts history items into per-device groups for the history list. groupByDevice collects the
 * groups in order of first appearance with a linear search, then stable-sorts both the groups and
 * their items by time. deviceKeys yields the same keys in first-appearance order, without sorting.
 */
#include "app/history_groups.h"

#include "app/clip_format.h"

#include <algorithm>

namespace dovrel {

QString groupKey(const HistoryItem &item) {
    // An empty source falls back to the formatted device key.
    return item.source.isEmpty() ? ClipFormat::deviceKey(item) : item.source;
}

QList<DeviceGroup> groupByDevice(const QList<HistoryItem> &items) {
    QList<DeviceGroup> groups;
    for (const HistoryItem &item : items) {
        const QString key = groupKey(item);
        // A linear scan over the groups built so far, so the cost grows with items × groups.
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const DeviceGroup &group) { return group.key == key; });
        if (it == groups.end()) {
            // The name stays empty until the items are sorted, when it is taken from the newest
            // clip.
            groups.append(DeviceGroup{key, {}, {item}, item.ts});
        } else {
            it->items.append(item);
            // newest tracks the latest time seen in the group, not the time of its last item.
            it->newest = std::max(it->newest, item.ts);
        }
    }
    // Being stable, the sort keeps equal newest times in first-appearance order.
    std::stable_sort(groups.begin(), groups.end(), [](const DeviceGroup &a, const DeviceGroup &b) {
        return a.newest > b.newest;
    });
    for (DeviceGroup &group : groups) {
        // After this sort constFirst is the newest clip; every group holds at least the item that
        // created it.
        std::stable_sort(group.items.begin(), group.items.end(),
                         [](const HistoryItem &a, const HistoryItem &b) { return a.ts > b.ts; });
        // A device renamed since its older clips is headed by the name it goes by now.
        group.name = ClipFormat::deviceKey(group.items.constFirst());
    }
    return groups;
}

QStringList deviceKeys(const QList<HistoryItem> &items) {
    QStringList keys;
    for (const HistoryItem &item : items) {
        const QString key = groupKey(item);
        // Ensures each group key appears once, at its first occurrence.
        if (!keys.contains(key)) {
            keys.append(key);
        }
    }
    return keys;
}

} // namespace dovrel
