#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace dovrel::relay {

/// A large clip is copied a few times on its way through the relay (frame, parsed
/// members, stored clip, broadcast), each time into fresh memory. Touching fresh
/// memory costs a page fault per 4 KiB page, and on virtual machines faults are
/// expensive: they were most of the relay's time for a 32 MB clip. Asking for
/// transparent huge pages before such a buffer is written takes one fault per 2 MiB.
/// Only whole huge pages inside the buffer are advised, so small buffers are left
/// alone; without THP support the advice is simply ignored.
inline void adviseHugePages(const void *data, std::size_t size) {
    constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
    if (size < 2 * hugePage) {
        return;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = (start + hugePage - 1) & ~(hugePage - 1);
    const auto end = (start + size) & ~(hugePage - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
    }
}

} // namespace dovrel::relay
