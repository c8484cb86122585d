// The home screen's pictures: empty, a mixed history of three devices, files and
// formatted text, selection mode, a collapsed group, both previews, the confirmations
// (delete, clear, unpair), the key dialog, notices, copies waiting for the relay, a
// card's context menu, a search with its highlights and one that finds nothing, and a
// large clip's progress on its card and above the list.
#include "app/clip_source.h"
#include "app/home_body_state.h"
#include "core/sync/clip_progress.h"
#include "render_screens.h"
#include "screen_clock.h"
#include "support/still_clip_source.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

using namespace dovrel;
using namespace dovrel::screens;

namespace {

/// A picture that looks a little like a screenshot: a title bar, a side bar and blocks.
QByteArray screenshotPng(QColor tint, QSize size) {
    // The gradient fills every pixel first, so the opaque RGB32 image never shows uninitialised
    // memory beneath the bars and blocks drawn on top.
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, tint.lighter(160));
    gradient.setColorAt(1, tint);
    painter.fillRect(image.rect(), gradient);
    // The title bar is the top twelfth in a darker tint; at 1280x800 that is 66 px tall.
    painter.fillRect(QRect(0, 0, size.width(), size.height() / 12), tint.darker(180));
    // The side bar starts under the title bar and is a fifth of the width (256 px at 1280). Its
    // rectangle runs past the bottom edge and the painter clips it. Alpha 90 lets the gradient
    // show through.
    painter.fillRect(QRect(0, size.height() / 12, size.width() / 5, size.height()),
                     QColor(255, 255, 255, 90));
    // Four blocks step across the image at width/4 + i*width/6. At 1280 wide, i*1280 is divided by
    // 6 first, giving x = 320, 533, 746 and 960. Each block is 160 px wide and 266 px tall,
    // starting at y = 200.
    for (int i = 0; i < 4; ++i) {
        painter.fillRect(QRect(size.width() / 4 + i * size.width() / 6, size.height() / 4,
                               size.width() / 8, size.height() / 3),
                         QColor(255, 255, 255, 150));
    }
    // Ends the painting before the image is encoded, so the saved PNG holds everything drawn.
    painter.end();
    // Encodes the PNG into memory through a QBuffer over bytes, not into a file.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Takes the text as a QString, so the home fixtures can pass QStringLiteral texts with non-Latin-1
// characters such as the dash.
HistoryItem clip(const char *hash, QString text, const char *device, int minutesAgo) {
    return textClip(hash, std::move(text), device, minutesAgo);
}

// An image clip carries its PNG twice: base64 in the text field and the raw bytes with the
// image/png type. Each call encodes a fresh 1280x800 picture.
HistoryItem picture(const char *hash, const char *device, int minutesAgo, QColor tint) {
    const QByteArray png = screenshotPng(tint, {1280, 800});
    return HistoryItem(QString::fromLatin1(png.toBase64()), QString::fromLatin1(hash),
                       QString::fromLatin1(device), clipkind::image, QStringLiteral("image/png"),
                       png, fixedNow - std::chrono::minutes(minutesAgo));
}

// Source and clock are children of owner, so they live until the picture is taken. The map keys
// are what page() reads as fixture.source and fixture.clock. By default the relay is connected,
// nothing waits and nothing is pinned.
QVariant fixture(QObject *owner, QList<HistoryItem> items, bool connected = true, int waiting = 0,
                 QList<HistoryItem> pinned = {}) {
    auto *source = new test::StillClipSource(owner);
    source->history = std::move(items);
    source->pinned = std::move(pinned);
    source->isConnected = connected;
    source->waitingCount = waiting;
    auto *clock = new FixedTime(owner);
    return QVariantMap{{QStringLiteral("source"), QVariant::fromValue<QObject *>(source)},
                       {QStringLiteral("clock"), QVariant::fromValue<QObject *>(clock)}};
}

// An empty history, for the home-empty picture.
QVariant emptyFixture(QObject *owner) {
    return fixture(owner, {});
}

// The hashes t1 to t5, i1 and i2 are the ids the page scripts in homeScreens select, preview and
// open menus on. Ages are minutes before fixedNow, so 60 * 30 is 30 hours. t4 and t5 have an empty
// device name.
QList<HistoryItem> history() {
    return {
        clip("t1", QStringLiteral("git pull --rebase origin main"), "Work laptop", 0),
        picture("i1", "Pixel 8", 3, QColor(0x3d, 0x6e, 0x8c)),
        clip("t2",
             QStringLiteral("Meet at the north entrance at half past six — bring the "
                            "tickets and the charger for the camera, please."),
             "Pixel 8", 12),
        clip("t3",
             QStringLiteral("The quarterly numbers are in the shared folder. Revenue is up "
                            "eleven percent; costs held flat.\n\nI'll walk through the "
                            "details on Thursday."),
             "Work laptop", 95),
        clip("t4", QStringLiteral("4921 0082 7731"), "", 60 * 30),
        picture("i2", "Work laptop", 200, QColor(0x8c, 0x5a, 0x3d)),
        clip("t5", QStringLiteral("https://example.org/tickets/confirmation/88412"), "", 60 * 27),
    };
}

QVariant historyFixture(QObject *owner) {
    return fixture(owner, history());
}

/// An image copied here over "Send images up to", held back on top of the history.
QVariant heldFixture(QObject *owner) {
    // Each call to history() builds new items, so the held image is added to this copy only.
    QList<HistoryItem> items = history();
    HistoryItem held = picture("h1", "This desk", 0, QColor(0x5a, 0x7d, 0x4a));
    held.notSent = QStringLiteral("Not sent: larger than 10 MB.");
    // Prepending puts the held image before every history item.
    items.prepend(held);
    return fixture(owner, items);
}

/// Two clips pinned: one still in the history, one that newer clips pushed out of it.
QVariant pinnedFixture(QObject *owner) {
    // t2 repeats a history entry exactly. p1 is nine days old (60 * 24 * 9 minutes) and appears in
    // no history item.
    return fixture(owner, history(), true, 0,
                   {clip("t2",
                         QStringLiteral("Meet at the north entrance at half past six — bring "
                                        "the tickets and the charger for the camera, please."),
                         "Pixel 8", 12),
                    clip("p1", QStringLiteral("Wi-Fi: cabin-guest / 7 lanterns over the lake"),
                         "Work laptop", 60 * 24 * 9)});
}

/// Progress of a large clip: on the card that holds it, or above the list while no card
/// does (a copy made here on its way to the relay).
QVariant progressFixture(QObject *owner, const char *hash, ClipProgress::Stage stage) {
    // Builds the usual history fixture, then reaches its source through the map's "source" entry.
    QVariant made = fixture(owner, history());
    // The cast assumes StillClipSource is a ClipSource; if it were not, source would be null and
    // the next lines would dereference it.
    auto *source =
        qobject_cast<ClipSource *>(made.toMap().value(QStringLiteral("source")).value<QObject *>());
    // The progress reads 25,000,000 of 41,943,040 bytes (40 MiB), about 60%, and is parented to
    // owner like the rest of the fixture.
    auto *progress = new ClipProgress(owner);
    progress->begin(stage, QString::fromLatin1(hash), 41'943'040);
    progress->advance(25'000'000);
    source->progress()->setSource(progress);
    return made;
}

QVariant progressOnCardFixture(QObject *owner) {
    // i1 is a history image, so the progress belongs on that card.
    return progressFixture(owner, "i1", ClipProgress::Stage::Opening);
}

QVariant progressAboveListFixture(QObject *owner) {
    // No card has the hash "new", so the progress shows above the list.
    return progressFixture(owner, "new", ClipProgress::Stage::Sending);
}

/// A clip of files of the given names and sizes.
HistoryItem files(const char *hash, const char *device, int minutesAgo,
                  const QList<ClipFile> &list) {
    // A file clip has no text and no bytes; its content is the list of files set below.
    HistoryItem item(QString(), QString::fromLatin1(hash), QString::fromLatin1(device),
                     clipkind::file, QString(), std::nullopt,
                     fixedNow - std::chrono::minutes(minutesAgo));
    item.files = list;
    return item;
}

/// Files and formatted text: files from the phone saved here (they offer their folder),
/// a formatted text, five files sent from here, and files held back over "Send files up
/// to".
QVariant filesFixture(QObject *owner) {
    HistoryItem saved = files("f1", "Pixel 8", 2,
                              {{QStringLiteral("Boarding pass.pdf"), 183'412},
                               {QStringLiteral("IMG_2041.jpg"), 2'310'455},
                               {QStringLiteral("notes.txt"), 1'204}});
    // The saved paths are folder + '/' + name, in the order of files. std::as_const keeps the
    // range-for from detaching the QList.
    saved.savedFolder = QStringLiteral("/home/ann/Downloads/Dovrel");
    for (const ClipFile &file : std::as_const(saved.files)) {
        saved.savedPaths.append(saved.savedFolder + u'/' + file.name);
    }
    HistoryItem formatted =
        clip("h1", QStringLiteral("Agenda: budget, hiring, the offsite in May"), "Work laptop", 9);
    formatted.html = QStringLiteral("<p><b>Agenda:</b> budget, hiring, the offsite in May</p>");
    HistoryItem sent = files("f2", "Work laptop", 40,
                             {{QStringLiteral("q3-report.xlsx"), 48'120},
                              {QStringLiteral("q3-slides.pdf"), 3'912'004},
                              {QStringLiteral("Photos.zip"), 12'408'771, true},
                              {QStringLiteral("logo.svg"), 8'310},
                              {QStringLiteral("README.md"), 2'044}});
    HistoryItem held =
        files("f3", "This desk", 0, {{QStringLiteral("holiday-4k.mp4"), 31'520'000}});
    held.notSent = QStringLiteral("Not sent: larger than 25 MB.");
    // The order is held files, saved files, formatted text, sent files, then history().mid(2).
    // mid(2) drops the first two history items, t1 and i1, and keeps the rest.
    QList<HistoryItem> items{held, saved, formatted, sent};
    items.append(history().mid(2));
    return fixture(owner, items);
}

/// The relay is away and one copy made here waits for it.
QVariant waitingFixture(QObject *owner) {
    // The relay is disconnected and the waiting count is 1.
    return fixture(owner, history(), false, 1);
}

// Builds a HomePage bound to the fixture and the fixed key. The key is quoted in single quotes;
// base64 contains none. A non-empty then runs through Qt.callLater after the page completes, with
// body and state in scope. For example, page("state.clearAll();") ends in "Component.onCompleted:
// Qt.callLater(() => { const body = home.body; const state = body.bodyState; state.clearAll(); })
// }".
QByteArray page(const QByteArray &then = {}) {
    QByteArray qml = "HomePage { id: home; anchors.fill: parent; source: fixture.source; "
                     "timeSource: fixture.clock; pairingKey: '" +
                     fixtureKey.toUtf8() + "'";
    if (!then.isEmpty()) {
        qml += "; Component.onCompleted: Qt.callLater(() => { const body = home.body; "
               "const state = body.bodyState; " +
               then + " })";
    }
    // Closes the HomePage object, whether or not a script was added.
    return qml + " }";
}

QList<Screen> homeScreens() {
    // Every home picture uses a 430x860 window.
    const QSize phone{430, 860};
    // Each name becomes the file name stem, rendered once in each palette. In the context-menu
    // script, the inner Qt.callLater waits one more turn before the search. find walks the item
    // tree depth first for the objectName card-t2, and the menu opens for that card at (250, 40).
    // If no card is found, openFor receives null.
    return {
        {QStringLiteral("home-empty"), phone, page(), &emptyFixture},
        {QStringLiteral("home-history"), phone, page(), &historyFixture},
        {QStringLiteral("home-selecting"), phone,
         page("state.enterSelection('t2'); state.toggle('i1');"), &historyFixture},
        {QStringLiteral("home-collapsed"), phone, page("state.toggleDevice('Pixel 8');"),
         &historyFixture},
        {QStringLiteral("home-text-preview"), phone,
         page("body.textPreview.enter = null; state.openPreview('t3');"), &historyFixture},
        {QStringLiteral("home-image-preview"), phone, page("state.openPreview('i1');"),
         &historyFixture},
        {QStringLiteral("home-confirm-delete"), phone,
         page("state.enterSelection('t2'); state.toggle('t3'); state.deleteSelected();"),
         &historyFixture},
        {QStringLiteral("home-confirm-clear"), phone, page("state.clearAll();"), &historyFixture},
        {QStringLiteral("home-key"), phone, page("home.showKey();"), &historyFixture},
        {QStringLiteral("home-notice"), phone, page("home.snack('Copied to clipboard');"),
         &historyFixture},
        {QStringLiteral("home-not-sent"), phone,
         page("home.snack('Not sent: the text is 1,000,000 bytes, over the limit of 102,400 "
              "bytes.');"),
         &historyFixture},
        {QStringLiteral("home-waiting"), phone, page(), &waitingFixture},
        {QStringLiteral("home-held-image"), phone, page(), &heldFixture},
        {QStringLiteral("home-progress-card"), phone, page(), &progressOnCardFixture},
        {QStringLiteral("home-progress-sending"), phone, page(), &progressAboveListFixture},
        {QStringLiteral("home-files"), phone, page(), &filesFixture},
        {QStringLiteral("home-pinned"), phone, page(), &pinnedFixture},
        {QStringLiteral("home-confirm-clear-pins"), phone, page("state.clearAll();"),
         &pinnedFixture},
        {QStringLiteral("home-confirm-unpair"), phone, page("state.unpair();"), &historyFixture},
        {QStringLiteral("home-search"), phone,
         page("body.focusSearch(); state.searchText = 'TICKETS the';"), &historyFixture},
        {QStringLiteral("home-search-none"), phone,
         page("body.focusSearch(); state.searchText = 'zebra';"), &historyFixture},
        {QStringLiteral("home-context-menu"), phone,
         page("const find = (item, name) => { if (item.objectName === name) return item; "
              "for (let i = 0; i < item.children.length; ++i) { "
              "const found = find(item.children[i], name); if (found) return found; } "
              "return null; }; "
              "Qt.callLater(() => body.list.menu.openFor("
              "find(body.list.contentItem, 'card-t2'), 250, 40));"),
         &historyFixture},
    };
}
// Appends homeScreens to screenGroups during static initialisation, before main collects the
// groups.
const ScreenGroupRegistration homeRegistration{&homeScreens};

} // namespace
