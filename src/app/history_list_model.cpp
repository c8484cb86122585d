#include "app/history_list_model.h"

#include "app/clip_format.h"
#include "app/clip_image_provider.h"
#include "app/history_groups.h"

#include <QSet>

namespace dovrel {

namespace {

/// How far into its line a first match may lie and still be shown from the start: a card
/// shows two lines, and a match beyond them would be elided away.
constexpr qsizetype matchLead = 48;
/// How much of the text before a far match stays in view.
constexpr qsizetype matchContext = 24;

/// Clip text for styled text: everything that could read as markup escaped, line breaks
/// and runs of spaces kept as the plain title shows them.
QString escapedRun(QStringView text) {
    QString out;
    out.reserve(text.size());
    QChar previous;
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QStringLiteral("&amp;");
            break;
        case u'<':
            out += QStringLiteral("&lt;");
            break;
        case u'>':
            out += QStringLiteral("&gt;");
            break;
        case u'"':
            out += QStringLiteral("&quot;");
            break;
        case u'\n':
            out += QStringLiteral("<br>");
            break;
        case u' ':
            out += previous == u' ' ? QStringLiteral("&nbsp;") : QStringLiteral(" ");
            break;
        default:
            out += c;
        }
        previous = c;
    }
    return out;
}

/// A card title with its matches in bold and the match colour. When the first match lies
/// beyond what the card shows, the title starts shortly before it, after an ellipsis.
QString titleMarkup(const QString &text, const QList<TextSpan> &spans, const QString &color) {
    qsizetype from = 0;
    if (!spans.isEmpty()) {
        const qsizetype first = spans.first().start;
        const qsizetype lineStart = first == 0 ? 0 : text.lastIndexOf(u'\n', first - 1) + 1;
        from = lineStart;
        if (first - lineStart > matchLead) {
            from = first - matchContext;
            // Start at a word where there is one close by.
            const qsizetype space = text.indexOf(u' ', from);
            if (space >= 0 && space < first) {
                from = space + 1;
            }
            if (from > 0 && text.at(from).isLowSurrogate()) {
                --from;
            }
        }
    }
    QString out;
    if (from > 0) {
        out += QChar(0x2026);
    }
    qsizetype at = from;
    for (const TextSpan &span : spans) {
        out += escapedRun(QStringView(text).mid(at, span.start - at));
        out += QStringLiteral("<b><font color=\"%1\">").arg(color);
        out += escapedRun(QStringView(text).mid(span.start, span.length));
        out += QStringLiteral("</font></b>");
        at = span.start + span.length;
    }
    out += escapedRun(QStringView(text).mid(at));
    return out;
}

} // namespace

HistoryListModel::HistoryListModel(QObject *parent)
    : QAbstractListModel(parent) {}

int HistoryListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant HistoryListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) {
        return {};
    }
    const Row &row = _rows.at(index.row());
    switch (role) {
    case IsHeaderRole:
        return row.header;
    case DeviceKeyRole:
        return row.deviceKey;
    case DeviceLabelRole:
        // As the device sent it: every screen that lists clips spells a name the same.
        return row.deviceLabel;
    case CountRole:
        return row.count;
    case CollapsedRole:
        return row.collapsed;
    case HashRole:
        return row.hash;
    case TitleRole:
        return row.title;
    case MonoRole:
        return row.mono;
    case MetaRole:
        return row.meta;
    case IsImageRole:
        return row.isImage;
    case ThumbnailRole:
        return row.thumbnail;
    case SelectedRole:
        return row.selected;
    case NotSentRole:
        return row.notSent;
    case TitleMarkupRole:
        return row.titleMarkup;
    case PinnedRole:
        return row.pinned;
    case CanOpenFolderRole:
        return row.canOpenFolder;
    default:
        return {};
    }
}

QHash<int, QByteArray> HistoryListModel::roleNames() const {
    return {
        {IsHeaderRole, "isHeader"},
        {DeviceKeyRole, "deviceKey"},
        {DeviceLabelRole, "deviceLabel"},
        {CountRole, "count"},
        {CollapsedRole, "collapsed"},
        {HashRole, "hash"},
        {TitleRole, "title"},
        {MonoRole, "mono"},
        {MetaRole, "meta"},
        {IsImageRole, "isImage"},
        {ThumbnailRole, "thumbnail"},
        {SelectedRole, "selected"},
        {NotSentRole, "notSent"},
        {TitleMarkupRole, "titleMarkup"},
        {PinnedRole, "pinned"},
        {CanOpenFolderRole, "canOpenFolder"},
    };
}

void HistoryListModel::setMatchColor(const QString &color) {
    _matchColor = color;
}

QStringList HistoryListModel::rowKeys() const {
    QStringList keys;
    keys.reserve(_rows.size());
    for (const Row &row : _rows) {
        keys.append(row.key);
    }
    return keys;
}

QList<HistoryListModel::Row>
HistoryListModel::_layout(const QList<HistoryItem> &items, const QList<HistoryItem> &pinned,
                          const QStringList &collapsed, const QStringList &selected, Timestamp now,
                          const HistorySearch &search, const QString &matchColor) {
    QList<Row> rows;
    QSet<QString> pinnedHashes;
    for (const HistoryItem &item : pinned) {
        pinnedHashes.insert(item.hash);
    }
    const auto cardOf = [&](const HistoryItem &item, const QString &groupKey) {
        Row card;
        card.deviceKey = groupKey;
        card.hash = item.hash;
        card.isImage = item.isImage();
        card.title = card.isImage    ? QStringLiteral("Image")
                     : item.isFile() ? ClipFormat::fileNames(item.files)
                                     : item.text;
        card.mono = !card.isImage && !item.isFile() && ClipFormat::looksLikeCode(item.text);
        card.meta = ClipFormat::meta(item, now);
        if (card.isImage && item.hasPicture()) {
            card.thumbnail = ClipImageProvider::thumbnailSource(item.hash);
        }
        card.selected = selected.contains(item.hash);
        card.pinned = pinnedHashes.contains(item.hash);
        card.notSent = item.notSent;
        card.canOpenFolder = item.isFile() && !item.savedFolder.isEmpty();
        if (!search.isEmpty() && !card.isImage && !item.isFile()) {
            card.titleMarkup = titleMarkup(item.text, search.highlights(item.text), matchColor);
        }
        return card;
    };
    if (!pinned.isEmpty()) {
        Row header;
        header.key = QStringLiteral("device:") + pinnedGroupKey;
        header.header = true;
        header.deviceKey = pinnedGroupKey;
        header.deviceLabel = QStringLiteral("Pinned");
        header.count = int(pinned.size());
        header.collapsed = collapsed.contains(pinnedGroupKey);
        header.pinned = true;
        rows.append(header);
        for (qsizetype i = 0; !header.collapsed && i < pinned.size(); ++i) {
            Row card = cardOf(pinned.at(i), pinnedGroupKey);
            // Apart from the same clip's card in the history below.
            card.key = QStringLiteral("pinned:") + card.hash;
            rows.append(card);
        }
    }
    for (const DeviceGroup &group : groupByDevice(items)) {
        Row header;
        header.key = QStringLiteral("device:") + group.key;
        header.header = true;
        header.deviceKey = group.key;
        header.deviceLabel = group.name;
        header.count = int(group.items.size());
        header.collapsed = collapsed.contains(group.key);
        rows.append(header);
        if (header.collapsed) {
            continue;
        }
        for (const HistoryItem &item : group.items) {
            Row card = cardOf(item, group.key);
            card.key = QStringLiteral("clip:") + item.hash;
            rows.append(card);
        }
    }
    return rows;
}

void HistoryListModel::update(const QList<HistoryItem> &items, const QStringList &collapsed,
                              const QStringList &selected, Timestamp now,
                              const HistorySearch &search) {
    update(items, {}, collapsed, selected, now, search);
}

void HistoryListModel::update(const QList<HistoryItem> &items, const QList<HistoryItem> &pinned,
                              const QStringList &collapsed, const QStringList &selected,
                              Timestamp now, const HistorySearch &search) {
    const QList<Row> target = _layout(items, pinned, collapsed, selected, now, search, _matchColor);

    // The relay may send the same clip twice; a row key is used once.
    QSet<QString> wanted;
    for (const Row &row : target) {
        wanted.insert(row.key);
    }
    // 1. Rows that go away, taken out in runs from the end.
    for (qsizetype i = _rows.size() - 1; i >= 0;) {
        if (wanted.contains(_rows.at(i).key)) {
            --i;
            continue;
        }
        qsizetype first = i;
        while (first > 0 && !wanted.contains(_rows.at(first - 1).key)) {
            --first;
        }
        beginRemoveRows({}, int(first), int(i));
        _rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }
    // 2. Walk the target: each position either already holds its row, gets it moved up
    // from further down, or gets it inserted.
    for (qsizetype i = 0; i < target.size(); ++i) {
        const Row &want = target.at(i);
        if (i < _rows.size() && _rows.at(i).key == want.key) {
            if (!(_rows.at(i) == want)) {
                _rows[i] = want;
                Q_EMIT dataChanged(index(int(i)), index(int(i)));
            }
            continue;
        }
        qsizetype from = -1;
        for (qsizetype j = i + 1; j < _rows.size(); ++j) {
            if (_rows.at(j).key == want.key) {
                from = j;
                break;
            }
        }
        if (from >= 0) {
            beginMoveRows({}, int(from), int(from), {}, int(i));
            _rows.move(from, i);
            endMoveRows();
            if (!(_rows.at(i) == want)) {
                _rows[i] = want;
                Q_EMIT dataChanged(index(int(i)), index(int(i)));
            }
        } else {
            beginInsertRows({}, int(i), int(i));
            _rows.insert(i, want);
            endInsertRows();
        }
    }
    // 3. Anything left beyond the target (a key the target held twice).
    if (_rows.size() > target.size()) {
        beginRemoveRows({}, int(target.size()), int(_rows.size() - 1));
        _rows.resize(target.size());
        endRemoveRows();
    }
}

} // namespace dovrel
