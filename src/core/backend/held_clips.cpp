/*
 * Checks whether a text has the shape of a clip fingerprint, and picks from the clips this device
 * holds the fingerprints a join names; choose relies on isHash to drop any name that is not a
 * fingerprint.
 */
#include "core/backend/held_clips.h"

#include <algorithm>

namespace dovrel::heldclips {

bool isHash(QStringView text) {
    if (text.size() != 44 || text.back() != u'=') {
        return false;
    }
    return std::all_of(text.begin(), text.end() - 1, [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
               u == u'+' || u == u'/';
    });
}

QStringList choose(QList<HeldClip> candidates, const QSet<QString> &excluded) {
    // A stable sort puts the largest clips first and keeps clips of equal size in their given
    // order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const HeldClip &a, const HeldClip &b) { return a.size > b.size; });
    QStringList named;
    QSet<QString> seen;
    for (const HeldClip &clip : std::as_const(candidates)) {
        // Because the list is sorted by size, the first clip below minSize means every later one
        // is too.
        if (named.size() == maxNamed || clip.size < minSize) {
            break;
        }
        if (excluded.contains(clip.hash) || seen.contains(clip.hash) || !isHash(clip.hash)) {
            continue;
        }
        seen.insert(clip.hash);
        named.append(clip.hash);
    }
    return named;
}

} // namespace dovrel::heldclips
