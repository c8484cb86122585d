#include "app/root.h"

#include "app/clip_controller.h"
#include "platform/device_id.h"
#include "platform/secure_key_store.h"

#include <QDebug>

namespace dovrel {

Root::Root(SecureKeyStore &keyStore, std::shared_ptr<Preferences> preferences,
           ControllerFactory makeController, QObject *parent)
    : QObject(parent)
    , _keyStore(&keyStore)
    , _preferences(std::move(preferences))
    , _makeController(std::move(makeController)) {}

Root::~Root() {
    if (_controller) {
        _controller->dispose();
    }
}

void Root::setCopiesSeenOnlyInFront(bool onlyInFront) {
    if (onlyInFront != _copiesSeenOnlyInFront) {
        _copiesSeenOnlyInFront = onlyInFront;
        Q_EMIT copiesSeenOnlyInFrontChanged();
    }
}

QString Root::deviceId() {
    return dovrel::deviceId(*_preferences);
}

QCoro::Task<> Root::bootstrap() {
    QPointer<Root> self(this);
    try {
        std::optional<PairingKey> key = co_await _keyStore->load();
        if (!self) {
            co_return;
        }
        if (key) {
            co_await _startWith(std::move(*key));
        }
    } catch (const std::exception &error) {
        // Without a usable key the pairing page is the way on; the stored entry is
        // left alone so that nothing the user had is lost.
        qDebug().noquote() << "Dovrel: the stored key could not be used:" << error.what();
    }
    if (self) {
        _setState(_controller ? State::Paired : State::Unpaired);
    }
}

QCoro::Task<> Root::onPaired(PairingKey key) {
    QPointer<Root> self(this);
    co_await _keyStore->save(key);
    if (!self) {
        co_return;
    }
    co_await _startWith(std::move(key));
    if (self) {
        _setState(State::Paired);
    }
}

QCoro::Task<> Root::onUnpair() {
    QPointer<Root> self(this);
    co_await _keyStore->remove();
    if (!self) {
        co_return;
    }
    if (_controller) {
        _controller->dispose();
    }
    _controller.reset();
    _key.reset();
    _setState(State::Unpaired);
}

void Root::unpair() {
    [](QPointer<Root> self) -> QCoro::Task<> {
        try {
            co_await self->onUnpair();
        } catch (const std::exception &error) {
            qDebug().noquote() << "Dovrel: unpairing failed:" << error.what();
        }
    }(QPointer<Root>(this));
}

QCoro::Task<> Root::_startWith(PairingKey key) {
    QPointer<Root> self(this);
    const QString id = deviceId();
    std::unique_ptr<ClipController> controller = _makeController(id);
    // The controller is kept by the coroutine while it starts, so a root destroyed in
    // the meantime does not pull it from under its own start.
    co_await controller->start(key);
    if (!self) {
        controller->dispose();
        co_return;
    }
    if (_controller) {
        _controller->dispose();
    }
    _controller = std::move(controller);
    _key = std::move(key);
}

void Root::_setState(State state) {
    _state = state;
    Q_EMIT stateChanged();
}

} // namespace dovrel
