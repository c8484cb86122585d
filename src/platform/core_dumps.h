#pragma once

namespace dovrel {

/// Keeps this process's memory, which holds the group key and opened clips, out of core
/// files and away from debuggers of the same user: no core file is written when it
/// crashes, and it cannot be attached to or have its memory read through /proc by
/// another process of the user. Call first thing in every program that loads the key.
/// Gives false when the system refused either setting (the program still runs).
[[nodiscard]] bool disableCoreDumps();

} // namespace dovrel
