#include "app/history_groups.h"

#include "app/clip_format.h"

#include <algorithm>

namespace dovrel {

QList<DeviceGroup> groupByDevice(const QList<HistoryItem> &items) {
    QList<DeviceGroup> groups;
    for (const HistoryItem &item : items) {
        const QString key = ClipFormat::deviceKey(item);
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const DeviceGroup &group) { return group.key == key; });
        if (it == groups.end()) {
            groups.append(DeviceGroup{key, {item}, item.ts});
        } else {
            it->items.append(item);
            it->newest = std::max(it->newest, item.ts);
        }
    }
    std::stable_sort(groups.begin(), groups.end(), [](const DeviceGroup &a, const DeviceGroup &b) {
        return a.newest > b.newest;
    });
    for (DeviceGroup &group : groups) {
        std::stable_sort(group.items.begin(), group.items.end(),
                         [](const HistoryItem &a, const HistoryItem &b) { return a.ts > b.ts; });
    }
    return groups;
}

QStringList deviceKeys(const QList<HistoryItem> &items) {
    QStringList keys;
    for (const HistoryItem &item : items) {
        const QString key = ClipFormat::deviceKey(item);
        if (!keys.contains(key)) {
            keys.append(key);
        }
    }
    return keys;
}

} // namespace dovrel
