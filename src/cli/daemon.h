#pragma once

#include "core/pairing/pairing_key.h"

#include <QCoroTask>
#include <QUrl>
#include <optional>

namespace dovrel::cli {

struct DaemonOptions {
    QUrl relay;
    /// The group key from --key-file; none: the secure key store's, read at every try.
    std::optional<PairingKey> key;
};

/// Hosts the background sync service in this process until SIGTERM or SIGINT: one
/// copy per user (a lock file in the user's runtime directory), a repeat event every
/// 5 s, and a local socket on which the application says it is alive. Gives the exit
/// status.
[[nodiscard]] QCoro::Task<int> runDaemon(DaemonOptions options);

} // namespace dovrel::cli
