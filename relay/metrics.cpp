/*
 * Builds the metrics page in the Prometheus text format. Each metric gets a HELP line, a TYPE line
 * and one sample line, and every name is prefixed with dovrel_relay_. render reads each atomic
 * with a relaxed load, so each value is current on its own, but the values together are not one
 * consistent snapshot. The drop counters share one counter family with a reason label, and the
 * three Redis metrics appear only once redisUp is no longer negative.
 */
#include "relay/metrics.h"

namespace dovrel::relay {

namespace {

// Appends three lines. For name "rooms", type "gauge" and value "3", the last line is
// "dovrel_relay_rooms 3". The help text is inserted as it is, so it must not contain a newline.
void sample(std::string &out, const char *name, const char *type, const char *help,
            const std::string &value) {
    out += "# HELP dovrel_relay_";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE dovrel_relay_";
    out += name;
    out += ' ';
    out += type;
    out += "\ndovrel_relay_";
    out += name;
    out += ' ';
    out += value;
    out += '\n';
}

// A template so that signed gauges and unsigned counters both pass through std::to_string with
// their own type.
template <typename Value>
void metric(std::string &out, const char *name, const char *type, const char *help,
            const Value &value) {
    sample(out, name, type, help, std::to_string(value.load(std::memory_order_relaxed)));
}

/// A duration kept in microseconds, shown in seconds; NaN until there is one.
void seconds(std::string &out, const char *name, const char *help,
             const std::atomic<std::int64_t> &micros) {
    const auto value = micros.load(std::memory_order_relaxed);
    // The initial -1 shows as NaN. Otherwise std::to_string prints six decimals, so 2500
    // microseconds becomes "0.002500".
    sample(out, name, "gauge", help,
           value < 0 ? std::string("NaN") : std::to_string(double(value) / 1e6));
}

} // namespace

std::string Metrics::render() const {
    std::string out;
    metric(out, "connections", "gauge", "Open WebSocket connections.", connections);
    metric(out, "rooms", "gauge", "Rooms with at least one connection.", rooms);
    metric(out, "stored_bytes", "gauge", "Clip bytes kept over every room.", storedBytes);
    metric(out, "messages_in_total", "counter", "WebSocket messages received.", messagesIn);
    metric(out, "messages_out_total", "counter", "WebSocket messages sent.", messagesOut);
    metric(out, "bytes_in_total", "counter", "WebSocket payload bytes received.", bytesIn);
    metric(out, "bytes_out_total", "counter", "WebSocket payload bytes sent.", bytesOut);
    metric(out, "clips_accepted_total", "counter", "Clips stored and broadcast.", clipsAccepted);
    metric(out, "clips_by_reference_total", "counter",
           "History clips sent as references to a joining device that held them.",
           clipsByReference);
    metric(out, "rejects_total", "counter", "Clips refused with a reject.", rejects);
    metric(out, "bad_frames_total", "counter", "Malformed or misshaped frames ignored.", badFrames);
    metric(out, "rate_limited_total", "counter", "Times a connection was slowed by its rate limit.",
           rateLimited);
    metric(out, "pings_sent_total", "counter", "WebSocket pings sent.", pingsSent);
    metric(out, "http_requests_total", "counter", "Plain HTTP requests served.", httpRequests);
    metric(out, "store_errors_total", "counter", "Failed store operations.", storeErrors);

    // The HELP and TYPE lines are written once for the whole family, followed by one labelled
    // sample per reason.
    out += "# HELP dovrel_relay_drops_total Connections ended by the relay, by reason.\n"
           "# TYPE dovrel_relay_drops_total counter\n";
    // The output order follows this table. A drop counter added to Metrics appears here only if it
    // is also added to the table.
    const std::pair<const char *, const Counter *> drops[] = {
        {"slow_receiver", &dropsSlowReceiver}, {"pong_timeout", &dropsPongTimeout},
        {"bad_frames", &dropsBadFrames},       {"join_refused", &dropsJoinRefused},
        {"room_full", &dropsRoomFull},         {"oversized", &dropsOversized},
        {"server_full", &dropsServerFull},     {"store_error", &dropsStoreError},
        {"write_stalled", &dropsWriteStalled}, {"relay_full", &dropsRelayFull},
        {"address_limit", &dropsAddressLimit}, {"origin", &dropsOrigin},
    };
    for (const auto &[reason, counter] : drops) {
        out += "dovrel_relay_drops_total{reason=\"";
        out += reason;
        out += "\"} ";
        out += std::to_string(counter->load(std::memory_order_relaxed));
        out += '\n';
    }
    // While redisUp still holds its initial -1, all three Redis metrics are left out of the page,
    // not just shown as NaN.
    if (redisUp.load(std::memory_order_relaxed) >= 0) {
        metric(out, "redis_up", "gauge", "1 while Redis is reachable, else 0.", redisUp);
        seconds(out, "redis_round_trip_seconds", "Latest Redis command or ping round trip.",
                redisRoundTripMicros);
        seconds(out, "redis_pubsub_lag_seconds",
                "Latest delay from a change in Redis to its event reaching this node.",
                pubsubLagMicros);
    }
    return out;
}

} // namespace dovrel::relay
