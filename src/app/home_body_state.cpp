/*
 * Keeps the home screen's view state over a ClipSource and turns it into the rows of a
 * HistoryListModel. Source signals, the refresh timer, search, selection and collapsing all end in
 * _rebuild, which re-reads the history and pins, prunes the selection, hands pictures to the image
 * provider, narrows by the search and updates the model. Clip actions find their clip by hash and
 * run as QCoro coroutines that await the source, guarding with QPointer because this state or the
 * source may be gone when they resume. Actions on many clips first await _confirm, which shows a
 * question through the confirm properties and resumes when confirmationAnswered is emitted.
 */
#include "app/home_body_state.h"

#include "app/clip_format.h"
#include "app/clip_image_provider.h"
#include "app/history_groups.h"
#include "core/history/history_search.h"
#include "core/models/errors.h"
#include "platform/haptics.h"
#include "platform/privacy.h"

#include <QClipboard>
#include <QCoroSignal>
#include <QDebug>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QSet>
#include <algorithm>
#include <exception>

namespace dovrel {

namespace {

// Kept out of the coroutines: GCC 12 mishandles string literals inside them.
constexpr const char *whatCopy = "copying a clip back";
constexpr const char *whatDelete = "deleting a clip";
constexpr const char *whatDeleteSelected = "deleting the selected clips";
constexpr const char *whatClear = "clearing the history";
constexpr const char *whatSend = "sending a clip held back";
constexpr const char *whatClearPins = "clearing the pins";
constexpr const char *whatPin = "pinning or unpinning a clip";

// Used by the catch blocks of the coroutines; such a failure ends the action without any notice.
void logFailure(const char *what, const std::exception &error) {
    // The screen never shows an error's text; the detail goes to the log.
    qDebug().noquote() << "Dovrel:" << what << "failed:" << error.what();
}

} // namespace

HomeBodyState::HomeBodyState(QObject *parent)
    : QObject(parent) {
    // The timer runs from construction, so shown() reads true until setShown(false) stops it;
    // shown has no flag of its own, only the timer's state.
    _refreshTimer.setInterval(refreshIntervalMs);
    connect(&_refreshTimer, &QTimer::timeout, this, &HomeBodyState::refresh);
    _refreshTimer.start();
    // The only text this state writes itself is the group key: concealed, see concealedText.
    _clipboardWriter = [](const QString &text) {
        QGuiApplication::clipboard()->setMimeData(concealedText(text));
    };
}

HomeBodyState::~HomeBodyState() {
    // A confirmation still waiting for an answer ends as cancelled.
    if (_confirming) {
        _confirming = false;
        // The false resumes any _confirm coroutine still waiting, so it ends as a cancel.
        Q_EMIT confirmationAnswered(false);
    }
}

void HomeBodyState::setSource(ClipSource *source) {
    if (source == _source) {
        return;
    }
    // Connections to the previous source are dropped so its signals no longer rebuild this state.
    for (const auto &connection : std::as_const(_connections)) {
        disconnect(connection);
    }
    _connections.clear();
    _source = source;
    if (source) {
        // destroyed is connected too, so the list is rebuilt when the source goes away; _source is
        // a QPointer and does not dangle.
        _connections << connect(source, &ClipSource::itemsChanged, this, &HomeBodyState::_rebuild)
                     << connect(source, &ClipSource::pinnedChanged, this, &HomeBodyState::_rebuild)
                     << connect(source, &ClipSource::connectedChanged, this,
                                &HomeBodyState::changed)
                     << connect(source, &ClipSource::waitingChanged, this, &HomeBodyState::changed)
                     << connect(source, &ClipSource::notSent, this, &HomeBodyState::notice)
                     << connect(source->progress(), &ClipProgressModel::changed, this,
                                &HomeBodyState::progressChanged)
                     << connect(source, &QObject::destroyed, this, &HomeBodyState::_rebuild);
    }
    Q_EMIT sourceChanged();
    // Rebuilt at once so the rows, selection and pictures follow the new source, or empty out for
    // a null one.
    _rebuild();
}

void HomeBodyState::setTimeSource(TimeSource *timeSource) {
    if (timeSource == _timeSource) {
        return;
    }
    _timeSource = timeSource;
    Q_EMIT timeSourceChanged();
    _rebuild();
}

void HomeBodyState::setClipboardWriter(std::function<void(const QString &)> writer) {
    _clipboardWriter = std::move(writer);
}

void HomeBodyState::classBegin() {
    // Before any row of the list exists: an image asked of a provider that is not yet
    // there fails for good.
    _imageProvider = ClipImageProvider::of(qmlEngine(this));
}

void HomeBodyState::componentComplete() {
    // One more rebuild once QML has set every property, with the image provider found in
    // classBegin.
    _rebuild();
}

bool HomeBodyState::noMatches() const {
    // A search that HistorySearch reports as empty never counts as no matches. Example: five
    // clips, no pins, a search matching none gives true; with no clips and no pins it stays false.
    return _searching && !HistorySearch(_searchText).isEmpty() &&
           (hasItems() || !_pinned.isEmpty()) && _shown.isEmpty() && _shownPinned.isEmpty();
}

void HomeBodyState::openSearch() {
    if (_searching) {
        return;
    }
    // The text is kept, so reopening applies the last search again on the rebuild.
    _searching = true;
    Q_EMIT searchChanged();
    _rebuild();
}

void HomeBodyState::closeSearch() {
    if (!_searching && _searchText.isEmpty()) {
        return;
    }
    _searching = false;
    _searchText.clear();
    Q_EMIT searchChanged();
    _rebuild();
}

void HomeBodyState::setSearchText(const QString &text) {
    if (text == _searchText && _searching) {
        return;
    }
    // Setting text also opens the search; the same text on a closed search still reopens it.
    _searchText = text;
    _searching = true;
    Q_EMIT searchChanged();
    _rebuild();
}

void HomeBodyState::setMatchColor(const QColor &color) {
    if (color == _matchColor) {
        return;
    }
    _matchColor = color;
    // The model takes the colour's #rrggbb name; the rebuild redraws highlights already on screen.
    _rows.setMatchColor(color.name());
    Q_EMIT matchColorChanged();
    _rebuild();
}

bool HomeBodyState::multiDevice() const {
    // Only the history's groups count; pinned clips add no device.
    return deviceKeys(_items).size() > 1;
}

bool HomeBodyState::allCollapsed() const {
    // Counts are compared, not members: a key stays collapsed after its device has left.
    return hasItems() && _collapsed.size() >= deviceKeys(_items).size();
}

QString HomeBodyState::waitingText() const {
    const int waiting = _source ? _source->waiting() : 0;
    return waiting > 0 ? QStringLiteral("%1 waiting to be sent").arg(waiting) : QString();
}

Timestamp HomeBodyState::_now() const {
    // A TimeSource handed in (as tests do) wins over the system clock.
    return _timeSource ? _timeSource->now() : Timestamp::now();
}

std::optional<HistoryItem> HomeBodyState::_find(const QString &hash) const {
    // The history is searched before the pins, so a clip in both comes back as the history holds
    // it.
    for (const HistoryItem &item : _items) {
        if (item.hash == hash) {
            return item;
        }
    }
    // A pinned clip that has left the history is still copied, previewed and unpinned.
    for (const HistoryItem &item : _pinned) {
        if (item.hash == hash) {
            return item;
        }
    }
    return std::nullopt;
}

void HomeBodyState::setShown(bool shown) {
    if (shown == this->shown()) {
        return;
    }
    if (shown) {
        // Rebuilt before the timer restarts so the times are fresh at once rather than after
        // refreshIntervalMs.
        _rebuild();
        _refreshTimer.start();
    } else {
        _refreshTimer.stop();
    }
    Q_EMIT shownChanged();
}

void HomeBodyState::refresh() {
    _rebuild();
}

bool HomeBodyState::progressOffCard() const {
    if (!_source || !_source->progress()->active()) {
        return false;
    }
    const QString hash = _source->progress()->hash();
    const auto holds = [&](const HistoryItem &item) { return item.hash == hash; };
    // Example: progress active on hash H with no history item holding H gives true; an active
    // progress with an empty hash also gives true.
    return hash.isEmpty() || std::none_of(_items.cbegin(), _items.cend(), holds);
}

void HomeBodyState::_rebuild() {
    // Re-read from the source on every rebuild; with no source both lists are empty.
    _items = _source ? _source->items() : QList<HistoryItem>();
    _pinned = _source ? _source->pinnedItems() : QList<HistoryItem>();
    QSet<QString> hashes;
    QHash<QString, ClipImageProvider::Picture> images;
    // Pins go in first, and QHash::insert replaces on a repeated hash, so a clip in both lists
    // ends up with the history item's picture.
    for (const QList<HistoryItem> *list : {&_pinned, &_items}) {
        for (const HistoryItem &item : *list) {
            hashes.insert(item.hash);
            if (item.isImage() && item.hasPicture()) {
                images.insert(item.hash, ClipImageProvider::Picture::of(item));
            }
        }
    }
    // The selection never refers to clips that have left the history.
    _selected.removeIf([&](const QString &hash) { return !hashes.contains(hash); });
    // Selection mode ends here only when nothing is selected and the history is empty; with clips
    // left, an empty selection keeps it on.
    if (_selecting && _selected.isEmpty() && _items.isEmpty()) {
        _selecting = false;
    }
    if (_imageProvider) {
        // The provider gets the pictures of every clip in both lists, including ones the search
        // hides or a collapsed group holds.
        _imageProvider->setImages(std::move(images));
    }
    // The search applies only while searching; otherwise an empty HistorySearch lets found pass
    // every clip through.
    const HistorySearch search(_searching ? _searchText : QString());
    // The search narrows the pinned group too: what is shown is what was found.
    const auto found = [&search](const QList<HistoryItem> &all) {
        if (search.isEmpty()) {
            return all;
        }
        QList<HistoryItem> kept;
        for (const HistoryItem &item : all) {
            if (search.matches(item)) {
                kept.append(item);
            }
        }
        return kept;
    };
    _shown = found(_items);
    _shownPinned = found(_pinned);
    // The model gets the narrowed lists plus the collapsed keys and selected hashes, and works out
    // headers and flags itself.
    _rows.update(_shown, _shownPinned, _collapsed, _selected, _now(), search);
    Q_EMIT changed();
    // A card for the clip in progress may have come or gone.
    Q_EMIT progressChanged();
}

void HomeBodyState::enterSelection(const QString &hash) {
    Haptics::tick();
    _selecting = true;
    // Replaces any earlier selection with just this clip.
    _selected = QStringList{hash};
    _rebuild();
}

void HomeBodyState::toggle(const QString &hash) {
    // removeOne fails when the hash is absent, so the one call both deselects and selects;
    // deselecting the last clip ends selection mode.
    if (!_selected.removeOne(hash)) {
        _selected.append(hash);
    }
    if (_selected.isEmpty()) {
        _selecting = false;
    }
    _rebuild();
}

void HomeBodyState::selectAll() {
    _selected.clear();
    // While searching, only what is on screen: a clip the person cannot see is never
    // chosen for deletion behind their back.
    for (const HistoryItem &item : std::as_const(_shown)) {
        if (!_selected.contains(item.hash)) {
            _selected.append(item.hash);
        }
    }
    _rebuild();
}

void HomeBodyState::exitSelection() {
    _selecting = false;
    _selected.clear();
    _rebuild();
}

void HomeBodyState::toggleDevice(const QString &deviceKey) {
    Haptics::tick();
    // Same toggle as the selection: a present key is removed (expanded), an absent one appended
    // (collapsed).
    if (!_collapsed.removeOne(deviceKey)) {
        _collapsed.append(deviceKey);
    }
    _rebuild();
}

void HomeBodyState::toggleAllDevices() {
    Haptics::tick();
    const QStringList keys = deviceKeys(_items);
    // Example: keys [A, B] with [A] collapsed gives 1 < 2, so both collapse; with two or more
    // collapsed, all expand.
    if (_collapsed.size() < keys.size()) {
        _collapsed = keys;
    } else {
        _collapsed.clear();
    }
    _rebuild();
}

void HomeBodyState::copy(const QString &hash) {
    // An unknown hash does nothing; the coroutine is started and not awaited.
    if (const auto item = _find(hash)) {
        _copy(*item);
    }
}

void HomeBodyState::send(const QString &hash) {
    // Only a clip carrying a reason it was not sent is sent.
    if (const auto item = _find(hash); item && !item->notSent.isEmpty()) {
        _send(*item);
    }
}

void HomeBodyState::openFolder(const QString &hash) {
    const auto item = _find(hash);
    if (!item || item->savedFolder.isEmpty() || !_source) {
        return;
    }
    if (!_source->openFolder(*item)) {
        // Unlike coroutine failures, which only go to the log, a failed open is told to the person
        // with the folder's path.
        Q_EMIT notice(QStringLiteral("The folder could not be opened: %1").arg(item->savedFolder));
    }
}

void HomeBodyState::deleteOne(const QString &hash) {
    if (const auto item = _find(hash)) {
        _deleteOne(*item);
    }
}

void HomeBodyState::deleteSelected() {
    _deleteSelected();
}

void HomeBodyState::deleteByKey(const QString &hash) {
    // While selecting, Delete on a selected card goes through the confirmation; on any other card
    // it deletes that clip without asking.
    if (_selecting && _selected.contains(hash)) {
        _deleteSelected();
    } else if (const auto item = _find(hash)) {
        _deleteOne(*item);
    }
}

void HomeBodyState::clearAll() {
    _clearAll();
}

void HomeBodyState::unpair() {
    _unpair();
}

void HomeBodyState::swipeCrossed() {
    Haptics::tick();
}

QCoro::Task<> HomeBodyState::_copy(HistoryItem item) {
    // Both pointers are taken before the first await: this state or the source may be destroyed
    // while suspended, and the notice is emitted only if this state still lives.
    QPointer<HomeBodyState> self(this);
    QPointer<ClipSource> source = _source;
    if (!source) {
        co_return;
    }
    try {
        co_await source->applyItem(std::move(item));
    } catch (const std::exception &error) {
        logFailure(whatCopy, error);
        co_return;
    }
    if (self) {
        Q_EMIT notice(copiedNotice);
    }
}

QCoro::Task<> HomeBodyState::_send(HistoryItem item) {
    QPointer<ClipSource> source = _source;
    if (!source) {
        co_return;
    }
    try {
        // Nothing of this state is touched after the await, so no guard on this is taken.
        co_await source->sendHeld(std::move(item));
    } catch (const std::exception &error) {
        logFailure(whatSend, error);
    }
}

QCoro::Task<> HomeBodyState::_deleteOne(HistoryItem item) {
    QPointer<HomeBodyState> self(this);
    QPointer<ClipSource> source = _source;
    if (!source) {
        co_return;
    }
    // The thump comes before the request, so it is felt even if the deletion then fails.
    Haptics::thump();
    QList<HistoryItem> one;
    one.append(std::move(item));
    try {
        co_await source->deleteItems(std::move(one));
    } catch (const std::exception &error) {
        logFailure(whatDelete, error);
        co_return;
    }
    if (self) {
        Q_EMIT notice(deletedNotice);
    }
}

QCoro::Task<> HomeBodyState::_deleteSelected() {
    QPointer<HomeBodyState> self(this);
    QList<HistoryItem> victims;
    // Victims come from the history only, fixed before the question, so changes while it is open
    // do not alter what is deleted.
    for (const HistoryItem &item : std::as_const(_items)) {
        if (_selected.contains(item.hash)) {
            victims.append(item);
        }
    }
    const qsizetype n = victims.size();
    if (n == 0) {
        co_return;
    }
    // Example: n = 1 gives "Delete 1 clip?", n = 3 gives "Delete 3 clips?".
    const QString title = QStringLiteral("Delete %1 %2?")
                              .arg(n)
                              .arg(n == 1 ? QStringLiteral("clip") : QStringLiteral("clips"));
    const bool confirmed = co_await _confirm(
        title, QStringLiteral("They'll be removed from all your devices. This can't be undone."),
        QStringLiteral("Delete"), QStringLiteral("delete"));
    // self is checked first because the rest reads members; the source is read again since it may
    // have changed or gone while asking.
    if (!self || !confirmed || !_source) {
        co_return;
    }
    QPointer<ClipSource> source = _source;
    Haptics::thump();
    try {
        co_await source->deleteItems(std::move(victims));
    } catch (const std::exception &error) {
        // Selection mode stays on with the same selection, to try again.
        logFailure(whatDeleteSelected, error);
        co_return;
    }
    if (self) {
        exitSelection();
    }
}

QCoro::Task<> HomeBodyState::_clearAll() {
    QPointer<HomeBodyState> self(this);
    // Read before asking; it decides the wording and whether a second button is offered.
    const bool anyPinned = !_pinned.isEmpty();
    QString message = QStringLiteral("This removes every clip from all your devices. Anything "
                                     "not saved elsewhere is gone for good.");
    QString label = QStringLiteral("Clear all");
    QString altLabel;
    if (anyPinned) {
        message = QStringLiteral("This removes every clip from all your devices. Pinned clips "
                                 "stay unless you clear them too.");
        label = QStringLiteral("Clear history");
        altLabel = QStringLiteral("Clear history and pins");
    }
    const bool confirmed =
        co_await _confirm(QStringLiteral("Clear all clips?"), std::move(message), std::move(label),
                          QStringLiteral("delete"), std::move(altLabel));
    if (!self || !confirmed || !_source) {
        co_return;
    }
    // Read right after resuming, before anything else can ask a new question and reset it.
    const bool withPins = _confirmedAlt;
    QPointer<ClipSource> source = _source;
    Haptics::thump();
    try {
        co_await source->clearAll();
    } catch (const std::exception &error) {
        logFailure(whatClear, error);
    }
    // The pins are cleared when asked for even if clearing the history threw; the source may have
    // gone during the first await.
    if (!withPins || !source) {
        co_return;
    }
    try {
        co_await source->clearPins();
    } catch (const std::exception &error) {
        logFailure(whatClearPins, error);
    }
}

bool HomeBodyState::isPinned(const QString &hash) const {
    // Checks the full pinned list, not the search-narrowed one.
    return std::any_of(_pinned.cbegin(), _pinned.cend(),
                       [&](const HistoryItem &item) { return item.hash == hash; });
}

void HomeBodyState::pin(const QString &hash) {
    // Needs the clip findable and not yet pinned, so pinning a pinned clip does nothing.
    if (const auto item = _find(hash); item && !isPinned(hash)) {
        _pin(*item, true);
    }
}

void HomeBodyState::unpin(const QString &hash) {
    if (const auto item = _find(hash); item && isPinned(hash)) {
        _pin(*item, false);
    }
}

void HomeBodyState::togglePin(const QString &hash) {
    if (isPinned(hash)) {
        unpin(hash);
    } else {
        pin(hash);
    }
}

QCoro::Task<> HomeBodyState::_pin(HistoryItem item, bool pinning) {
    QPointer<HomeBodyState> self(this);
    QPointer<ClipSource> source = _source;
    if (!source) {
        co_return;
    }
    try {
        if (pinning) {
            co_await source->pinItem(std::move(item));
        } else {
            co_await source->unpinItem(std::move(item));
        }
    } catch (const Error &error) {
        // Pinning says why it cannot: too many pins, or the clip has gone.
        if (self) {
            Q_EMIT notice(error.message());
        }
        co_return;
    } catch (const std::exception &error) {
        logFailure(whatPin, error);
        co_return;
    }
    if (self) {
        Q_EMIT notice(pinning ? pinnedNotice : unpinnedNotice);
    }
}

QCoro::Task<> HomeBodyState::_unpair() {
    QPointer<HomeBodyState> self(this);
    // This state removes no key itself; it only emits unpairConfirmed on a yes.
    const bool confirmed =
        co_await _confirm(unpairTitle, unpairMessage, unpairLabel, QStringLiteral("logout"));
    if (self && confirmed) {
        Q_EMIT unpairConfirmed();
    }
}

QCoro::Task<bool> HomeBodyState::_confirm(QString title, QString message, QString label,
                                          QString icon, QString altLabel) {
    // One question at a time: a new one cancels any still open.
    answerConfirmation(false);
    // Reset for each question so a main-button answer never reads as an earlier question's second
    // button.
    _confirmedAlt = false;
    _confirmAltLabel = std::move(altLabel);
    _confirmTitle = std::move(title);
    _confirmMessage = std::move(message);
    _confirmLabel = std::move(label);
    _confirmIcon = std::move(icon);
    _confirming = true;
    Q_EMIT confirmationChanged();
    // Suspends until confirmationAnswered, from answerConfirmation or the destructor; its bool is
    // the result.
    const bool confirmed = co_await qCoro(this, &HomeBodyState::confirmationAnswered);
    co_return confirmed;
}

void HomeBodyState::answerConfirmationAlt() {
    // With no second button on the open question, the alternative answer is ignored.
    if (!_confirming || _confirmAltLabel.isEmpty()) {
        return;
    }
    // Set before answering: the waiting coroutine resumes inside answerConfirmation's emit and
    // reads _confirmedAlt there.
    _confirmedAlt = true;
    answerConfirmation(true);
}

void HomeBodyState::answerConfirmation(bool confirmed) {
    if (!_confirming) {
        return;
    }
    // Cleared before emitting, so a _confirm started by the resumed coroutine is not cancelled by
    // its own answerConfirmation(false).
    _confirming = false;
    Q_EMIT confirmationChanged();
    Q_EMIT confirmationAnswered(confirmed);
}

void HomeBodyState::openPreview(const QString &hash) {
    const auto item = _find(hash);
    if (!item) {
        return;
    }
    ClipPreview preview;
    preview.open = true;
    preview.hash = item->hash;
    // An image clip without a picture falls back to the text sheet.
    preview.isImage = item->isImage() && item->hasPicture();
    const Timestamp now = _now();
    if (preview.isImage) {
        preview.meta = ClipFormat::imagePreviewMeta(*item, now);
        preview.imageSource = ClipImageProvider::fullSource(item->hash);
        if (_imageProvider) {
            // The picture is also handed to the provider under its hash through pin, apart from
            // the set _rebuild hands over.
            _imageProvider->pin(item->hash, ClipImageProvider::Picture::of(*item));
        }
    } else {
        preview.text = item->text;
        preview.meta = ClipFormat::textPreviewMeta(*item, now);
    }
    // The whole item is kept, so copy and delete from the preview act on it even after it leaves
    // the history.
    _previewItem = item;
    _setPreview(std::move(preview));
}

void HomeBodyState::copyPreview() {
    if (!_previewItem) {
        return;
    }
    // Moved out first because closePreview resets _previewItem.
    HistoryItem item = std::move(*_previewItem);
    closePreview();
    _copy(std::move(item));
}

void HomeBodyState::deletePreview() {
    if (!_previewItem) {
        return;
    }
    HistoryItem item = std::move(*_previewItem);
    closePreview();
    _deleteOne(std::move(item));
}

void HomeBodyState::closePreview() {
    _previewItem.reset();
    // Only open flips, the rest of the preview stays, and nothing is emitted when it is already
    // closed.
    if (_preview.open) {
        ClipPreview closed = _preview;
        closed.open = false;
        _setPreview(std::move(closed));
    }
}

void HomeBodyState::_setPreview(ClipPreview preview) {
    _preview = std::move(preview);
    Q_EMIT previewChanged();
}

void HomeBodyState::copyKey(const QString &payload) {
    if (payload.isEmpty()) {
        return;
    }
    if (_clipboardWriter) {
        // Without a writer nothing reaches the clipboard, yet the notice is still emitted.
        _clipboardWriter(payload);
    }
    Q_EMIT notice(keyCopiedNotice);
}

} // namespace dovrel
