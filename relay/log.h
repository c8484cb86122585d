#pragma once

#include <string>
#include <string_view>

namespace dovrel::relay {

/// One line on stderr per event an operator should see. Callers never pass clip
/// contents, hashes or room tokens; rooms appear only as their tag (see roomTag).
void logLine(std::string_view line);

/// Stops all log output (the tests of the relay's parts run without it).
void setLogEnabled(bool enabled);

} // namespace dovrel::relay
