#pragma once

#include <QByteArray>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>
#include <vector>

namespace dovrel {

/// A QR code of a text: version chosen by the encoder, error correction level L,
/// square black modules on white with a quiet margin of four modules.
class QrCode : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    /// Modules per side, quiet margin not included; 0 when nothing could be encoded.
    Q_PROPERTY(int modules READ modules NOTIFY textChanged)

public:
    static constexpr int quietMargin = 4;

    explicit QrCode(QQuickItem *parent = nullptr);

    const QString &text() const { return _text; }
    void setText(const QString &text);
    int modules() const { return _width; }
    /// Whether the module at (x, y) is dark; outside the code (the margin) it is not.
    Q_INVOKABLE bool dark(int x, int y) const;

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void textChanged();

private:
    QString _text;
    int _width = 0;
    std::vector<bool> _dark;
};

} // namespace dovrel
