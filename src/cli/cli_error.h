#pragma once

#include <QString>

namespace dovrel::cli {

/// How a command ends when it cannot go on.
enum ExitCode : int {
    success = 0,
    /// Something failed while running: the relay, the key store, a time-out.
    failure = 1,
    /// Bad usage or bad input.
    badInput = 2,
};

/// Ends the command with a one-line reason on standard error.
struct CliExit {
    ExitCode code;
    QString message;
};

} // namespace dovrel::cli
