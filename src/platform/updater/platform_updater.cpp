/*
 * Gives every caller a new DesktopUpdater on any platform; its update() throws where no in-app
 * update exists.
 */
#include "platform/updater/platform_updater.h"

#include "platform/updater/desktop_updater.h"

namespace dovrel {

namespace {

std::unique_ptr<PlatformUpdater> _lazyDesktop() {
    // Built with systemHooks(), the real process, exit and download.
    return std::make_unique<DesktopUpdater>();
}

} // namespace

std::unique_ptr<PlatformUpdater> PlatformUpdater::forCurrent() {
    return _lazyDesktop();
}

} // namespace dovrel
