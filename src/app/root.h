#pragma once

#include "core/pairing/pairing_key.h"
#include "core/state/preferences.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

namespace dovrel {

class ClipController;
class SecureKeyStore;

/// Holds the group key and chooses between pairing and the home screen: it starts a
/// clip controller for a stored key, or after pairing, and tears it down at unpairing.
class Root : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(dovrel::ClipController *controller READ controller NOTIFY stateChanged)
    /// The group key's QR payload (the one form in which it is shown); empty unpaired.
    Q_PROPERTY(QString keyPayload READ keyPayload NOTIFY stateChanged)
    /// Copies made in other programs reach this one only while its window is in front
    /// (a Wayland compositor that offers no clipboard access to background programs).
    Q_PROPERTY(
        bool copiesSeenOnlyInFront READ copiesSeenOnlyInFront NOTIFY copiesSeenOnlyInFrontChanged)

public:
    enum class State { Booting, Unpaired, Paired };
    Q_ENUM(State)

    using ControllerFactory = std::function<std::unique_ptr<ClipController>(QString deviceId)>;

    /// keyStore must outlive the root.
    Root(SecureKeyStore &keyStore, std::shared_ptr<Preferences> preferences,
         ControllerFactory makeController, QObject *parent = nullptr);
    ~Root() override;

    State state() const { return _state; }
    ClipController *controller() const { return _controller.get(); }
    const std::optional<PairingKey> &key() const { return _key; }
    QString keyPayload() const { return _key ? _key->toQrPayload() : QString(); }
    bool copiesSeenOnlyInFront() const { return _copiesSeenOnlyInFront; }
    void setCopiesSeenOnlyInFront(bool onlyInFront);

    /// Reads the stored key and starts a controller with it. A stored key that cannot
    /// be read or started leaves the root unpaired (the key stays stored, to be tried
    /// again at the next start) rather than booting for ever.
    QCoro::Task<> bootstrap();
    /// Stores the key, then starts a controller with it. Errors reach the caller (the
    /// pairing page); the key stays stored.
    QCoro::Task<> onPaired(PairingKey key);
    /// Deletes the stored key and disposes of the controller. The device id stays.
    QCoro::Task<> onUnpair();
    /// Starts onUnpair without waiting (the screens' unpair action); a failure is logged.
    Q_INVOKABLE void unpair();

    /// This installation's device id, made on first need.
    QString deviceId();

Q_SIGNALS:
    void stateChanged();
    void copiesSeenOnlyInFrontChanged();

private:
    QCoro::Task<> _startWith(PairingKey key);
    void _setState(State state);

    SecureKeyStore *_keyStore;
    std::shared_ptr<Preferences> _preferences;
    ControllerFactory _makeController;
    std::unique_ptr<ClipController> _controller;
    std::optional<PairingKey> _key;
    State _state = State::Booting;
    bool _copiesSeenOnlyInFront = false;
};

} // namespace dovrel
