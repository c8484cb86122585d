#pragma once

#include <QCoroTask>
#include <functional>

namespace dovrel {

/// Haptic feedback for touch screens: a light selection click and a heavy impact.
/// Callers never wait for it. A desktop has nothing to fire, so without a platform
/// handler both do nothing.
class Haptics {
public:
    enum class Kind { Tick, Thump };
    /// Requests one feedback from the platform.
    using Handler = std::function<QCoro::Task<>(Kind)>;

    /// Selection click: entering selection mode, folding groups, a swipe crossing its
    /// delete threshold.
    static void tick();
    /// Heavy impact: a deletion or a clear going ahead.
    static void thump();

    /// Installs the platform's feedback request (a phone build, or a test that records
    /// what fires); an empty handler turns feedback off.
    static void setHandler(Handler handler);

private:
    static QCoro::Task<> _fire(Kind kind);
};

} // namespace dovrel
