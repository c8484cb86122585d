#pragma once

#include "core/history/history_search.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"

#include <QAbstractListModel>
#include <QList>
#include <QStringList>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// The rows of the history list: the pinned group, when anything is pinned, then for each device
/// group (history_groups.h), newest group first, a header row with the device's name and, unless
/// the group is collapsed, one card row per clip, newest first. Rows keep their identity (a header
/// its device key, a card its clip's hash) across updates: an update moves, inserts and removes
/// rows and changes the data of the rest, so the list keeps its delegates, scroll position and
/// gestures in flight.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the home body's state")

public:
    enum Roles {
        IsHeaderRole = Qt::UserRole + 1,
        DeviceKeyRole,
        DeviceLabelRole,
        CountRole,
        CollapsedRole,
        HashRole,
        TitleRole,
        MonoRole,
        MetaRole,
        IsImageRole,
        ThumbnailRole,
        SelectedRole,
        /// Why a copy made here was not sent; empty for the room's clips.
        NotSentRole,
        /// While searching, a text card's title as styled text with its matches
        /// highlighted (the clip's own text escaped first); empty otherwise.
        TitleMarkupRole,
        /// A card whose clip is pinned (in either group), or the pinned group's header.
        PinnedRole,
        /// A clip of files this device saved: its card offers "Open folder".
        CanOpenFolderRole,
    };
    Q_ENUM(Roles)

    explicit HistoryListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    /// Lays out the rows for these items and brings the model to them.
    /// While searching, only the items the search matches are given, and a text card's
    /// title carries its highlights.
    void update(const QList<HistoryItem> &items, const QStringList &collapsed,
                const QStringList &selected, Timestamp now, const HistorySearch &search = {});
    /// The same, with the pinned clips (newest pin first) in a group of their own at the
    /// top, headed "Pinned", whose cards go by "pinned:" and the hash.
    void update(const QList<HistoryItem> &items, const QList<HistoryItem> &pinned,
                const QStringList &collapsed, const QStringList &selected, Timestamp now,
                const HistorySearch &search = {});

    /// The colour of highlighted matches.
    void setMatchColor(const QString &color);

    /// The pinned group's key among the device keys: no device id looks like it.
    static inline const QString pinnedGroupKey = QStringLiteral(":pinned");

    /// The key of each row: "device:" and the device key, or "clip:" and the hash.
    QStringList rowKeys() const;

private:
    struct Row {
        QString key;
        bool header = false;
        QString deviceKey;
        QString deviceLabel;
        int count = 0;
        bool collapsed = false;
        QString hash;
        QString title;
        bool mono = false;
        QString meta;
        bool isImage = false;
        QString thumbnail;
        bool selected = false;
        QString notSent;
        QString titleMarkup;
        bool pinned = false;
        bool canOpenFolder = false;
        bool operator==(const Row &) const = default;
    };

    static QList<Row> _layout(const QList<HistoryItem> &items, const QList<HistoryItem> &pinned,
                              const QStringList &collapsed, const QStringList &selected,
                              Timestamp now, const HistorySearch &search,
                              const QString &matchColor);

    QList<Row> _rows;
    QString _matchColor = QStringLiteral("#000000");
};

} // namespace dovrel
