#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QClipboard;
class QMimeData;

namespace dovrel {

/// The system clipboard as the program sees it: plain text, multi-format items and a
/// report of every change. The clip controller and the image clipboard talk only to
/// this interface, so tests can put a fake in place of the desktop's clipboard.
class SystemClipboard : public QObject {
    Q_OBJECT
public:
    explicit SystemClipboard(QObject *parent = nullptr);
    ~SystemClipboard() override;

    /// The current contents, or null when nothing can be read. The object belongs to
    /// the clipboard and is only valid until the contents change.
    [[nodiscard]] virtual const QMimeData *mimeData() const = 0;

    /// Replaces the contents with one item. Throws dovrel::Error when the clipboard
    /// cannot be written; the data is released in that case.
    virtual void setMimeData(std::unique_ptr<QMimeData> data) = 0;

    /// The plain text on the clipboard; empty when there is none.
    [[nodiscard]] virtual QString text() const = 0;

    /// Replaces the contents with plain text. Throws dovrel::Error when the clipboard
    /// cannot be written.
    virtual void setText(const QString &text) = 0;

signals:
    /// The contents changed, by this program or another one.
    void changed();
};

/// The desktop's clipboard through QClipboard (the Clipboard mode, not the X11
/// selection). Needs a QGuiApplication; without one every write fails and reads give
/// nothing.
class QtSystemClipboard final : public SystemClipboard {
    Q_OBJECT
public:
    explicit QtSystemClipboard(QObject *parent = nullptr);
    ~QtSystemClipboard() override;

    const QMimeData *mimeData() const override;
    void setMimeData(std::unique_ptr<QMimeData> data) override;
    QString text() const override;
    void setText(const QString &text) override;

private:
    QClipboard *_clipboard = nullptr;
};

} // namespace dovrel
