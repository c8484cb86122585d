#pragma once

#include "app/home_body_state.h"
#include "core/models/clip_records.h"

#include <QDateTime>
#include <chrono>

namespace dovrel::screens {

/// The moment every screen is taken at, so that "2 min ago" reads the same every time.
inline const Timestamp fixedNow =
    Timestamp::fromDateTime(QDateTime(QDate(2026, 1, 10), QTime(10, 0)));

/// A clock stopped at fixedNow.
class FixedTime final : public TimeSource {
public:
    using TimeSource::TimeSource;
    Timestamp now() const override { return fixedNow; }
};

/// A text clip sent by `device` some minutes before fixedNow.
inline HistoryItem textClip(const char *hash, QString text, const char *device, int minutesAgo) {
    return HistoryItem(std::move(text), QString::fromLatin1(hash), QString::fromLatin1(device),
                       clipkind::text, QString(), std::nullopt,
                       fixedNow - std::chrono::minutes(minutesAgo));
}

} // namespace dovrel::screens
