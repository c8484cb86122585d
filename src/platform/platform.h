#pragma once

// The platform layer: adapters between the core and the system (clipboard, secure key
// store, queue directory, tray, updater). Each adapter has its own header here.
