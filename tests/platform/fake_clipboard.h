#pragma once

// An in-memory system clipboard for tests: no display needed, and writes can be made
// to fail.

#include "core/models/errors.h"
#include "platform/system_clipboard.h"

#include <QMimeData>
#include <memory>

namespace dovrel::test {

class FakeClipboard final : public SystemClipboard {
public:
    const QMimeData *mimeData() const override { return _data.get(); }

    void setMimeData(std::unique_ptr<QMimeData> data) override {
        if (failWrites) {
            throw Error(QStringLiteral("clipboard write refused"));
        }
        _data = std::move(data);
        ++writes;
        emit changed();
    }

    QString text() const override { return _data ? _data->text() : QString(); }

    void setText(const QString &text) override {
        auto data = std::make_unique<QMimeData>();
        data->setText(text);
        setMimeData(std::move(data));
    }

    bool failWrites = false;
    int writes = 0;

private:
    std::unique_ptr<QMimeData> _data;
};

} // namespace dovrel::test
