# Script: writes the one source that holds the release keys a build trusts.
#   cmake -DKEYS_FILE=<minisign public keys> -DOUTPUT=<release_keys.cpp> -P WriteReleaseKeys.cmake
# Only this source depends on the key file, so changing the keys rebuilds just it.
include(${CMAKE_CURRENT_LIST_DIR}/MinisignKeys.cmake)

dovrel_read_minisign_keys("${KEYS_FILE}" keys error)
if(error)
    message(FATAL_ERROR "Release keys (DOVREL_RELEASE_KEYS): ${error}")
endif()

set(rows "")
foreach(key IN LISTS keys)
    string(APPEND rows "    {${key}},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Written by cmake/WriteReleaseKeys.cmake from ${KEYS_FILE}; edit that file instead.
#include \"core/update/minisign.h\"

namespace dovrel {

namespace {
// clang-format off
// Each key: its 8-byte id, then the 32-byte Ed25519 public key.
constexpr unsigned char keyBytes[][40] = {
${rows}};
// clang-format on
} // namespace

const QList<MinisignPublicKey> &releaseKeys() {
    static const QList<MinisignPublicKey> keys = [] {
        QList<MinisignPublicKey> list;
        for (const auto &bytes : keyBytes) {
            const char *data = reinterpret_cast<const char *>(bytes);
            list.append({QByteArray(data, 8), QByteArray(data + 8, 32)});
        }
        return list;
    }();
    return keys;
}

} // namespace dovrel
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
