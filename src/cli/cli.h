#pragma once

#include <QCoroTask>
#include <QStringList>

namespace dovrel::cli {

/// Runs one command line (the program name first) and gives the exit status: 0 for
/// success, 1 for a failure at run time, 2 for bad usage or bad input.
[[nodiscard]] QCoro::Task<int> run(QStringList arguments);

} // namespace dovrel::cli
