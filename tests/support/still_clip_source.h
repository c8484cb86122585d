#pragma once

#include "app/clip_source.h"

namespace dovrel::test {

/// A ready history that is set once, connected unless told otherwise; requests change
/// nothing, so a page over it shows the same list however it is used.
class StillClipSource final : public ClipSource {
public:
    using ClipSource::ClipSource;
    QList<HistoryItem> history;
    bool isConnected = true;
    int waitingCount = 0;
    QList<HistoryItem> items() const override { return history; }
    bool ready() const override { return true; }
    bool connected() const override { return isConnected; }
    int waiting() const override { return waitingCount; }
    QCoro::Task<> applyItem(HistoryItem) override { co_return; }
    QCoro::Task<> deleteItems(QList<HistoryItem>) override { co_return; }
    QCoro::Task<> clearAll() override { co_return; }
    QCoro::Task<> sendHeld(HistoryItem) override { co_return; }
    bool openFolder(const HistoryItem &) override { return true; }
    QList<HistoryItem> pinned;
    QList<HistoryItem> pinnedItems() const override { return pinned; }
    QCoro::Task<> pinItem(HistoryItem) override { co_return; }
    QCoro::Task<> unpinItem(HistoryItem) override { co_return; }
    QCoro::Task<> clearPins() override { co_return; }
};

} // namespace dovrel::test
