/*
 * Out-of-line constructor and destructor for the abstract relay connection.
 */
#include "core/backend/relay_transport.h"

namespace dovrel {

RelayTransport::RelayTransport(QObject *parent)
    : QObject(parent) {}

RelayTransport::~RelayTransport() = default;

} // namespace dovrel
