#include "platform/core_dumps.h"

#include <QtGlobal>

#if defined(Q_OS_LINUX)
#include <sys/prctl.h>
#include <sys/resource.h>
#elif defined(Q_OS_UNIX)
#include <sys/resource.h>
#endif

namespace dovrel {

bool disableCoreDumps() {
#if defined(Q_OS_LINUX)
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    // Not dumpable also stops a core handed to a pipe (systemd-coredump ignores the
    // limit) and ptrace by processes that are not root.
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return noCore && notDumpable;
#elif defined(Q_OS_UNIX)
    const rlimit none{0, 0};
    return ::setrlimit(RLIMIT_CORE, &none) == 0;
#else
    // Windows writes no crash dump of a process unless the user set one up.
    return true;
#endif
}

} // namespace dovrel
