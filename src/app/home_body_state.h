#pragma once

#include "app/clip_source.h"
#include "app/history_list_model.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"

#include <QColor>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QStringList>
#include <QTimer>
#include <QtQmlIntegration/qqmlintegration.h>
#include <functional>
#include <optional>

namespace dovrel {

class ClipImageProvider;

/// The current time, for the relative times of the list. The running program uses the
/// system clock; tests hand in one they move by hand.
class TimeSource : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made in C++")

public:
    using QObject::QObject;
    virtual Timestamp now() const { return Timestamp::now(); }
};

/// What an open clip preview shows. Fixed when the preview opens: it does not follow
/// the history while it is open.
struct ClipPreview {
    Q_GADGET
    QML_VALUE_TYPE(clipPreview)
    Q_PROPERTY(bool open MEMBER open)
    Q_PROPERTY(bool isImage MEMBER isImage)
    Q_PROPERTY(QString hash MEMBER hash)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString meta MEMBER meta)
    Q_PROPERTY(QString imageSource MEMBER imageSource)

public:
    bool open = false;
    /// Shown in the image viewer (an image clip with its picture); otherwise in the text
    /// sheet, which also takes image clips whose bytes could not be decoded.
    bool isImage = false;
    QString hash;
    QString text;
    /// The text sheet's header after "TEXT", or the image viewer's meta line.
    QString meta;
    QString imageSource;
};

/// The home screen's presentation state and actions: which clips are selected, which
/// device groups are collapsed, whether selection mode is on, the rows of the list,
/// the confirmation being asked (before deleting several clips, clearing or unpairing)
/// and the preview being shown. It owns no clip data:
/// everything comes from the clip source and every change is a request to it.
class HomeBodyState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(dovrel::ClipSource *source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(
        dovrel::TimeSource *timeSource READ timeSource WRITE setTimeSource NOTIFY timeSourceChanged)
    Q_PROPERTY(dovrel::HistoryListModel *rows READ rows CONSTANT)
    Q_PROPERTY(bool selecting READ selecting NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    Q_PROPERTY(QStringList selected READ selected NOTIFY changed)
    Q_PROPERTY(QStringList collapsed READ collapsed NOTIFY changed)
    Q_PROPERTY(bool hasItems READ hasItems NOTIFY changed)
    /// Anything is pinned: the list shows the pinned group even with an empty history.
    Q_PROPERTY(bool hasPinned READ hasPinned NOTIFY changed)
    Q_PROPERTY(bool multiDevice READ multiDevice NOTIFY changed)
    Q_PROPERTY(bool allCollapsed READ allCollapsed NOTIFY changed)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY changed)
    /// "1 waiting to be sent", "3 waiting to be sent"; empty when nothing waits.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    Q_PROPERTY(bool confirming READ confirming NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmMessage READ confirmMessage NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmLabel READ confirmLabel NOTIFY confirmationChanged)
    /// A second way to confirm, beside confirmLabel; empty when the question has one.
    Q_PROPERTY(QString confirmAltLabel READ confirmAltLabel NOTIFY confirmationChanged)
    /// The name of the icon above the question.
    Q_PROPERTY(QString confirmIcon READ confirmIcon NOTIFY confirmationChanged)
    Q_PROPERTY(dovrel::ClipPreview preview READ preview NOTIFY previewChanged)
    /// Whether the page is on screen. The relative times are refreshed every
    /// refreshIntervalMs only while it is; coming back on screen refreshes them at once.
    Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY shownChanged)
    /// Whether the search field is open. While it is, the list shows only the clips its
    /// text finds (history_search.h), their matches highlighted.
    Q_PROPERTY(bool searching READ searching NOTIFY searchChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    /// A search is on, there are clips, and it finds none of them.
    Q_PROPERTY(bool noMatches READ noMatches NOTIFY changed)
    /// A large clip is being worked on that no card of the list holds (a copy made here
    /// before the relay has it, a clip still arriving): the strip above the list shows it.
    Q_PROPERTY(bool progressOffCard READ progressOffCard NOTIFY progressChanged)
    /// The colour highlighted matches are drawn in.
    Q_PROPERTY(QColor matchColor READ matchColor WRITE setMatchColor NOTIFY matchColorChanged)

public:
    static inline const QString copiedNotice = QStringLiteral("Copied to clipboard");
    static inline const QString deletedNotice = QStringLiteral("Clip deleted");
    static inline const QString keyCopiedNotice = QStringLiteral("Key copied");
    static inline const QString unpairTitle = QStringLiteral("Unpair this device?");
    static inline const QString unpairMessage = QStringLiteral(
        "The key will be removed from this device. It stops syncing until you pair it again.");
    static inline const QString unpairLabel = QStringLiteral("Unpair");
    static inline const QString pinnedNotice = QStringLiteral("Clip pinned");
    static inline const QString unpinnedNotice = QStringLiteral("Clip unpinned");
    /// How often the relative times are refreshed without new data.
    static constexpr int refreshIntervalMs = 30'000;

    explicit HomeBodyState(QObject *parent = nullptr);
    ~HomeBodyState() override;

    ClipSource *source() const { return _source; }
    void setSource(ClipSource *source);
    TimeSource *timeSource() const { return _timeSource; }
    void setTimeSource(TimeSource *timeSource);
    HistoryListModel *rows() { return &_rows; }

    bool shown() const { return _refreshTimer.isActive(); }
    void setShown(bool shown);

    bool searching() const { return _searching; }
    const QString &searchText() const { return _searchText; }
    void setSearchText(const QString &text);
    bool noMatches() const;
    QColor matchColor() const { return _matchColor; }
    void setMatchColor(const QColor &color);

    bool selecting() const { return _selecting; }
    int selectedCount() const { return int(_selected.size()); }
    const QStringList &selected() const { return _selected; }
    const QStringList &collapsed() const { return _collapsed; }
    bool hasItems() const { return !_items.isEmpty(); }
    bool hasPinned() const { return !_pinned.isEmpty(); }
    bool multiDevice() const;
    bool allCollapsed() const;
    bool reconnecting() const { return !_source || !_source->connected(); }
    QString waitingText() const;
    bool progressOffCard() const;

    bool confirming() const { return _confirming; }
    const QString &confirmTitle() const { return _confirmTitle; }
    const QString &confirmMessage() const { return _confirmMessage; }
    const QString &confirmLabel() const { return _confirmLabel; }
    const QString &confirmAltLabel() const { return _confirmAltLabel; }
    const QString &confirmIcon() const { return _confirmIcon; }
    const ClipPreview &preview() const { return _preview; }

    /// Where "Copy key" puts the key; the system clipboard unless a test says otherwise.
    void setClipboardWriter(std::function<void(const QString &)> writer);

    void classBegin() override;
    void componentComplete() override;

    // Search. Opening an open search keeps its text; closing clears it.
    Q_INVOKABLE void openSearch();
    Q_INVOKABLE void closeSearch();

    // Selection and grouping.
    Q_INVOKABLE void enterSelection(const QString &hash);
    Q_INVOKABLE void toggle(const QString &hash);
    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void exitSelection();
    Q_INVOKABLE void toggleDevice(const QString &deviceKey);
    Q_INVOKABLE void toggleAllDevices();

    // Clip actions; each starts and returns at once. One clip goes without asking;
    // several clips, and all of them, after a confirmation.
    Q_INVOKABLE void copy(const QString &hash);
    /// Sends a copy held back on this device (a card with a "Not sent" note).
    Q_INVOKABLE void send(const QString &hash);
    /// Shows the folder a clip's files were saved in ("Open folder" on a file card).
    Q_INVOKABLE void openFolder(const QString &hash);
    Q_INVOKABLE void deleteOne(const QString &hash);
    Q_INVOKABLE void deleteSelected();
    /// The Delete key on a card: deletes that clip, or, selecting with that clip
    /// selected, the selection as "Delete selected" does.
    Q_INVOKABLE void deleteByKey(const QString &hash);
    /// Asks first; while clips are pinned, the question offers to clear the pins too.
    Q_INVOKABLE void clearAll();
    Q_INVOKABLE void pin(const QString &hash);
    Q_INVOKABLE void unpin(const QString &hash);
    /// The pin key on a card: pins it, or unpins it when it is pinned.
    Q_INVOKABLE void togglePin(const QString &hash);
    Q_INVOKABLE bool isPinned(const QString &hash) const;
    /// Asks whether to unpair this device; unpairConfirmed follows a yes.
    Q_INVOKABLE void unpair();
    /// A card's swipe crossed its delete threshold, either way.
    Q_INVOKABLE void swipeCrossed();

    /// The answer of the open confirmation: true only for its confirm button; Cancel
    /// and any other way of closing it give false.
    Q_INVOKABLE void answerConfirmation(bool confirmed);
    /// The answer of the open confirmation's second button (confirmAltLabel).
    Q_INVOKABLE void answerConfirmationAlt();

    Q_INVOKABLE void openPreview(const QString &hash);
    /// Closes the preview, then copies its clip back.
    Q_INVOKABLE void copyPreview();
    /// Closes the preview, then deletes its clip.
    Q_INVOKABLE void deletePreview();
    Q_INVOKABLE void closePreview();

    /// Puts the key's text on the clipboard and says so.
    Q_INVOKABLE void copyKey(const QString &payload);

    /// Rebuilds from the source as it stands (the timer calls it to refresh the times).
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void sourceChanged();
    void shownChanged();
    void timeSourceChanged();
    void changed();
    void confirmationChanged();
    void previewChanged();
    void searchChanged();
    void matchColorChanged();
    void progressChanged();
    /// A short message to show as a floating notice.
    void notice(const QString &text);
    /// The confirmation has been answered.
    void confirmationAnswered(bool confirmed);
    /// The person confirmed unpairing: whoever holds the key removes it.
    void unpairConfirmed();

private:
    std::optional<HistoryItem> _find(const QString &hash) const;
    Timestamp _now() const;
    void _rebuild();
    void _setPreview(ClipPreview preview);
    QCoro::Task<> _copy(HistoryItem item);
    QCoro::Task<> _send(HistoryItem item);
    QCoro::Task<> _deleteOne(HistoryItem item);
    QCoro::Task<> _deleteSelected();
    QCoro::Task<> _clearAll();
    QCoro::Task<> _pin(HistoryItem item, bool pinning);
    QCoro::Task<> _unpair();
    QCoro::Task<bool> _confirm(QString title, QString message, QString label, QString icon,
                               QString altLabel = {});

    QPointer<ClipSource> _source;
    QPointer<TimeSource> _timeSource;
    QList<QMetaObject::Connection> _connections;
    QList<HistoryItem> _items;
    /// The items the list shows: all of them, or those the search finds.
    QList<HistoryItem> _shown;
    QList<HistoryItem> _pinned;
    /// The pinned clips the list shows: all of them, or those the search finds.
    QList<HistoryItem> _shownPinned;
    HistoryListModel _rows;
    QStringList _selected;
    QStringList _collapsed;
    bool _selecting = false;
    bool _searching = false;
    QString _searchText;
    QColor _matchColor = Qt::black;
    QTimer _refreshTimer;

    bool _confirming = false;
    QString _confirmTitle;
    QString _confirmMessage;
    QString _confirmLabel;
    QString _confirmIcon;
    QString _confirmAltLabel;
    /// The last confirmation was answered with its second button.
    bool _confirmedAlt = false;

    ClipPreview _preview;
    std::optional<HistoryItem> _previewItem;
    std::function<void(const QString &)> _clipboardWriter;
    ClipImageProvider *_imageProvider = nullptr;
};

} // namespace dovrel
