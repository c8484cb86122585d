#include "app/pairing_model.h"

#include "app/root.h"
#include "platform/privacy.h"

#include <QClipboard>
#include <QDebug>
#include <QGuiApplication>

namespace dovrel {

RootPairer::RootPairer(Root &root, QObject *parent)
    : Pairer(parent)
    , _root(&root) {}

QCoro::Task<> RootPairer::pair(PairingKey key) {
    return _root->onPaired(std::move(key));
}

PairingModel::PairingModel(QObject *parent)
    : QObject(parent) {}

void PairingModel::setKeyField(const QString &text) {
    if (text == _keyField) {
        return;
    }
    _keyField = text;
    // A key is base64 and holds no white space; what there is came with the paste (a
    // line break where a message wrapped it, blanks around it).
    _keyText.clear();
    _keyText.reserve(text.size());
    for (const QChar c : text) {
        if (!c.isSpace()) {
            _keyText.append(c);
        }
    }
    _keyValid = false;
    if (!_keyText.isEmpty()) {
        try {
            (void)PairingKey::fromQrPayload(_keyText);
            _keyValid = true;
        } catch (const std::exception &) {
        }
    }
    Q_EMIT keyFieldChanged();
}

void PairingModel::setPairer(Pairer *pairer) {
    if (pairer == _pairer) {
        return;
    }
    _pairer = pairer;
    Q_EMIT pairerChanged();
}

void PairingModel::generate() {
    if (_busy) {
        return;
    }
    setKeyField(PairingKey::generate().toQrPayload());
}

void PairingModel::pair() {
    if (_busy) {
        return;
    }
    std::optional<PairingKey> key;
    try {
        key.emplace(PairingKey::fromQrPayload(keyText()));
    } catch (const std::exception &) {
        Q_EMIT notice(invalidNotice);
        return;
    }
    _setBusy(true);
    _pairWith(std::move(*key));
}

QCoro::Task<> PairingModel::_pairWith(PairingKey key) {
    QPointer<PairingModel> self(this);
    bool failed = false;
    try {
        if (!_pairer) {
            throw std::runtime_error("no pairing step");
        }
        co_await _pairer->pair(std::move(key));
    } catch (const std::exception &error) {
        // The page leaves the spinner only when pairing fails: on success the root
        // replaces it. The detail goes to the log, never to the screen.
        qDebug().noquote() << "Dovrel: pairing failed:" << error.what();
        failed = true;
    }
    if (self && failed) {
        _setBusy(false);
        Q_EMIT notice(failedNotice);
    }
}

void PairingModel::copyKey() {
    if (!_keyValid) {
        Q_EMIT notice(_keyText.isEmpty() ? nothingToCopyNotice : invalidNotice);
        return;
    }
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->setMimeData(concealedText(_keyText));
    }
    Q_EMIT notice(copiedNotice);
}

void PairingModel::_setBusy(bool busy) {
    if (busy == _busy) {
        return;
    }
    _busy = busy;
    Q_EMIT busyChanged();
}

} // namespace dovrel
