#pragma once

#include "platform/updater/download.h"

#include <QCoroTask>
#include <QUrl>
#include <memory>

namespace dovrel {

/// Installs a release's artifact on the running platform.
class PlatformUpdater {
public:
    virtual ~PlatformUpdater() = default;

    /// Downloads the artifact and checks its size, digest and signature, then hands it to
    /// the platform's installer. On Windows the program ends inside this call once the
    /// installer has started; on Linux it completes after the package has been handed to
    /// the desktop.
    [[nodiscard]] virtual QCoro::Task<> update(QUrl artifact, ProgressCallback progress,
                                               ExpectedArtifact expected) = 0;

    /// The updater for the running platform: a new, stateless one on every call.
    [[nodiscard]] static std::unique_ptr<PlatformUpdater> forCurrent();
};

} // namespace dovrel
