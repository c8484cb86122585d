/*
 * Converts Timestamp values, held as signed microseconds since the Unix epoch, to and from
 * QDateTime, the system clock and ISO-8601 text. QDateTime conversions pass whole milliseconds,
 * scaled by 1000. Sub-millisecond digits therefore live only in the microsecond count: parseIso
 * adds its fraction after the QDateTime step, and toIso prints it straight from the count.
 */
#include "core/models/timestamp.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace dovrel {

// QDateTime carries milliseconds, so the result is always a multiple of 1000 microseconds.
Timestamp Timestamp::fromDateTime(const QDateTime &dateTime) {
    return fromMicros(dateTime.toMSecsSinceEpoch() * 1000);
}

Timestamp Timestamp::now() {
    // The cast truncates any finer clock ticks toward zero.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromMicros(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

std::optional<Timestamp> Timestamp::parseIso(QStringView text) {
    // Built once. Groups 1–3 are the date and 4–6 the time, with optional seconds; 7 is the
    // fraction after '.' or ','; 8 is the zone ('Z', '+hh', '+hhmm' or '+hh:mm'). Both ends are
    // anchored, so trailing text fails.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)"
                       R"((Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto m = pattern.match(text);
    if (!m.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(m.capturedView(1).toInt(), m.capturedView(2).toInt(),
                     m.capturedView(3).toInt());
    const QTime time(m.capturedView(4).toInt(), m.capturedView(5).toInt(),
                     m.hasCaptured(6) ? m.capturedView(6).toInt() : 0);
    // The pattern checks only digit counts; QDate and QTime reject values such as month 13 or hour
    // 25.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    qint64 fraction = 0;
    if (m.hasCaptured(7)) {
        // Read six digits, padding or truncating: finer precision is dropped.
        QString digits = m.captured(7).left(6);
        // Example: "5" becomes "500000", which is 500000 µs, and "1234567" is cut to "123456".
        digits = digits.leftJustified(6, QLatin1Char('0'));
        fraction = digits.toLongLong();
    }
    QDateTime dateTime;
    const QStringView zone = m.capturedView(8);
    if (zone.isEmpty()) {
        dateTime = QDateTime(date, time, Qt::LocalTime);
    } else if (zone == u"Z" || zone == u"z") {
        dateTime = QDateTime(date, time, Qt::UTC);
    } else {
        // Example: "-05:30" gives digits "05:30", hours 5 and right(2) 30, so the offset is -19800
        // seconds; "+05" has only two digits, so minutes stay 0.
        const int sign = zone.front() == u'-' ? -1 : 1;
        const QStringView digits = zone.mid(1);
        const int hours = digits.left(2).toInt();
        const int minutes = digits.size() > 2 ? digits.right(2).toInt() : 0;
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        dateTime = QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
    }
    if (!dateTime.isValid()) {
        return std::nullopt;
    }
    // The QDateTime holds whole seconds here, so adding the fraction gives the exact microsecond
    // count.
    return fromMicros(dateTime.toMSecsSinceEpoch() * 1000 + fraction);
}

QString Timestamp::toIso() const {
    // Floor division so times before the epoch keep a non-negative fraction.
    qint64 seconds = _micros / 1'000'000;
    qint64 fraction = _micros % 1'000'000;
    // Example: _micros = -1 gives seconds -1 and fraction 999999, so the result is
    // 1969-12-31T23:59:59.999999Z.
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    QString out = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Example: fraction 123456 prints ".123456", 123000 prints ".123" and 0 prints ".000".
    const qint64 millis = fraction / 1000;
    const qint64 micros = fraction % 1000;
    out += QLatin1Char('.') + QString::number(millis).rightJustified(3, QLatin1Char('0'));
    if (micros != 0) {
        out += QString::number(micros).rightJustified(3, QLatin1Char('0'));
    }
    out += QLatin1Char('Z');
    return out;
}

QDateTime Timestamp::toLocalDateTime() const {
    // Floors to milliseconds like toIso: -1500 µs gives /1000 = -1 with remainder -500, so the
    // result is -2 ms.
    qint64 millis = _micros / 1000;
    if (_micros % 1000 < 0) {
        millis -= 1;
    }
    return QDateTime::fromMSecsSinceEpoch(millis).toLocalTime();
}

} // namespace dovrel
