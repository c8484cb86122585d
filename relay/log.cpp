/*
 * Writes timestamped log lines to stderr, serialized by one mutex so lines from different threads
 * never interleave, and drops them once logging is switched off.
 */
#include "relay/log.h"

#include "relay/wire_time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace dovrel::relay {

namespace {
std::atomic<bool> enabled{true};
std::mutex outputMutex;
} // namespace

void logLine(std::string_view line) {
    if (!enabled.load(std::memory_order_relaxed)) {
        return;
    }
    // The timestamp is formatted before locking, so the lock covers only the write and flush.
    const std::string stamp = formatTimestamp(systemNow());
    const std::lock_guard lock(outputMutex);
    std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

void setLogEnabled(bool value) {
    enabled.store(value, std::memory_order_relaxed);
}

} // namespace dovrel::relay
