#pragma once

#include "platform/system_clipboard.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QStringList>
#include <memory>
#include <optional>

struct wl_display;
struct wl_proxy;
struct wl_registry;
struct wl_seat;
class QSocketNotifier;

namespace dovrel {

struct DataControlProtocol;

/// The clipboard of a Wayland session through the compositor's data-control protocol
/// (ext_data_control_v1, else zwlr_data_control_manager_v1), the way clipboard managers
/// reach it: copies made in any program are seen, and writes are made, whether or not a
/// window of this program has the focus. It keeps its own connection to the compositor,
/// served by the event loop of the thread that made it.
///
/// A new selection is read in the formats the program uses (a password manager's marker,
/// the image formats, plain text, its HTML, a file manager's lists of files) through
/// pipes that never block the event loop and are bounded in size and time; the change
/// is reported once the read is complete, and mimeData() gives that copy until the next
/// change. A write is served on request from the item it was given, in every format the
/// item offers (a PNG it converts on request is converted then), and is reported as a
/// change at once, as QClipboard does.
class WaylandDataControlClipboard final : public SystemClipboard {
    Q_OBJECT
public:
    /// Connects to the compositor that WAYLAND_DISPLAY names. None when there is none, or
    /// it offers no data-control protocol or no seat.
    static std::unique_ptr<WaylandDataControlClipboard> connectToCompositor();
    /// Whether the compositor that WAYLAND_DISPLAY names offers a data-control protocol.
    /// Asks it over a connection of its own, closed before returning.
    static bool compositorOffersDataControl();

    ~WaylandDataControlClipboard() override;

    const QMimeData *mimeData() const override;
    void setMimeData(std::unique_ptr<QMimeData> data) override;
    QString text() const override;
    void setText(const QString &text) override;

    /// The name of the manager interface in use.
    [[nodiscard]] QString protocolName() const;

private:
    class PipeRead;
    class Delivery;
    struct SelectionRead;
    struct Listeners;

    explicit WaylandDataControlClipboard(wl_display *display);

    bool _bind();
    void _dispatch();
    void _flush();
    void _fail();
    [[nodiscard]] bool _usable() const;

    // Events of the compositor.
    void _onDataOffer(wl_proxy *offer);
    void _onOfferType(wl_proxy *offer, const char *mimeType);
    void _onSelection(wl_proxy *offer);
    void _onPrimarySelection(wl_proxy *offer);
    void _onDeviceFinished();
    void _onSend(wl_proxy *source, const char *mimeType, int fd);
    void _onCancelled(wl_proxy *source);

    [[nodiscard]] bool _isOwnOffer(wl_proxy *offer) const;
    void _destroyOffer(wl_proxy *offer);
    void _startRead(wl_proxy *offer);
    void _readNext();
    void _finishRead();
    void _cancelRead();
    void _receive(const QString &mimeType);
    void _onReceived(std::optional<QByteArray> bytes);

    wl_display *_display = nullptr;
    wl_registry *_registry = nullptr;
    wl_seat *_seat = nullptr;
    wl_proxy *_manager = nullptr;
    wl_proxy *_device = nullptr;
    const DataControlProtocol *_protocol = nullptr;
    std::unique_ptr<QSocketNotifier> _readNotifier;
    std::unique_ptr<QSocketNotifier> _writeNotifier;
    bool _broken = false;
    /// False while the selection found at connection is read: that is no change.
    bool _reportChanges = false;

    /// The MIME types of every offer the compositor introduced and we still hold.
    QHash<wl_proxy *, QStringList> _offers;
    wl_proxy *_selectionOffer = nullptr;
    std::unique_ptr<SelectionRead> _read;

    /// The clipboard's contents as last seen: an item we wrote, or a copy of what
    /// another program offers.
    std::unique_ptr<QMimeData> _contents;
    /// Our data source while the selection is ours; null once it was replaced.
    wl_proxy *_source = nullptr;
    /// Offered beside our own items, so that the compositor's report of our own write is
    /// recognised and not read back.
    QByteArray _ownMarker;
};

} // namespace dovrel
