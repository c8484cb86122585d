#pragma once

#include "core/pairing/pairing_key.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

class Root;

/// Where the pairing page hands a valid key: stores it and starts syncing with it.
class Pairer : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program entry or a test")

public:
    using QObject::QObject;
    /// Completes once the key is stored and the device syncs with it; throws on failure.
    virtual QCoro::Task<> pair(PairingKey key) = 0;
};

/// Pairs through the root: the root stores the key and shows the home page.
class RootPairer final : public Pairer {
    Q_OBJECT
public:
    explicit RootPairer(Root &root, QObject *parent = nullptr);
    QCoro::Task<> pair(PairingKey key) override;

private:
    Root *_root;
};

/// The state and actions of the pairing page: the key field, its key text (the field
/// without any white space, so that a key pasted across lines or with blanks in it
/// still reads as the key: what is checked, shown as a QR code, copied and paired),
/// whether that text is a valid key, and the busy flag.
class PairingModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString keyField READ keyField WRITE setKeyField NOTIFY keyFieldChanged)
    Q_PROPERTY(QString keyText READ keyText NOTIFY keyFieldChanged)
    /// Whether the key text is a key this device can pair with: only then is it shown as
    /// a QR code to scan, and copied.
    Q_PROPERTY(bool keyValid READ keyValid NOTIFY keyFieldChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(dovrel::Pairer *pairer READ pairer WRITE setPairer NOTIFY pairerChanged)

public:
    static inline const QString copiedNotice = QStringLiteral("Key copied");
    static inline const QString invalidNotice =
        QStringLiteral("That does not look like a valid key.");
    static inline const QString failedNotice =
        QStringLiteral("Pairing did not work. Check the connection and try again.");
    static inline const QString nothingToCopyNotice =
        QStringLiteral("No key to copy yet: generate one or paste one.");

    explicit PairingModel(QObject *parent = nullptr);

    const QString &keyField() const { return _keyField; }
    void setKeyField(const QString &text);
    const QString &keyText() const { return _keyText; }
    bool keyValid() const { return _keyValid; }
    bool busy() const { return _busy; }
    Pairer *pairer() const { return _pairer; }
    void setPairer(Pairer *pairer);

    /// Replaces the field with a freshly generated key. Ignored while busy.
    Q_INVOKABLE void generate();
    /// Pairs with the key text when it is a valid key; otherwise shows a notice.
    /// Ignored while busy.
    Q_INVOKABLE void pair();
    /// Puts the key text on the clipboard when it is a valid key; otherwise says why
    /// nothing was copied.
    Q_INVOKABLE void copyKey();

Q_SIGNALS:
    void keyFieldChanged();
    void busyChanged();
    void pairerChanged();
    /// A short message for the user, shown after any notice already on screen.
    void notice(const QString &text);

private:
    QCoro::Task<> _pairWith(PairingKey key);
    void _setBusy(bool busy);

    QString _keyField;
    QString _keyText;
    bool _keyValid = false;
    bool _busy = false;
    QPointer<Pairer> _pairer;
};

} // namespace dovrel
