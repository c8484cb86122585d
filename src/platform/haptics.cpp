#include "platform/haptics.h"

#include <QDebug>
#include <exception>
#include <utility>

namespace dovrel {

namespace {
Haptics::Handler &handler() {
    static Haptics::Handler installed;
    return installed;
}
} // namespace

void Haptics::tick() {
    _fire(Kind::Tick);
}

void Haptics::thump() {
    _fire(Kind::Thump);
}

void Haptics::setHandler(Handler value) {
    handler() = std::move(value);
}

QCoro::Task<> Haptics::_fire(Kind kind) {
    const Handler current = handler();
    if (!current) {
        co_return;
    }
    try {
        co_await current(kind);
    } catch (const std::exception &error) {
        // Feedback is a nicety: a platform that refuses it changes nothing else.
        qDebug().noquote() << "Dovrel: haptic feedback failed:" << error.what();
    }
}

} // namespace dovrel
