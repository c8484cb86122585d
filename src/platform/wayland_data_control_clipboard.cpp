#include "platform/wayland_data_control_clipboard.h"

#include "core/models/errors.h"
#include "ext-data-control-v1-client-protocol.h"
#include "platform/file_clipboard.h"
#include "platform/privacy.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QMimeData>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

namespace dovrel {

namespace {

using namespace std::chrono_literals;

/// Longest format read from another program; a larger one is left out of the copy.
constexpr qsizetype maxReadBytes = 128 * 1024 * 1024;
/// How long a program has to hand over one format, or to take one we offer.
constexpr auto transferTimeout = 5s;

// Both protocols carry the same messages in the same order; one set of opcodes and one
// listener layout serve both.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE ==
              ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE ==
              ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION ==
              ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_OFFER == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_DESTROY == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_OFFER_V1_RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(EXT_DATA_CONTROL_OFFER_V1_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

enum Opcode : uint32_t {
    managerCreateSource = EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
    managerGetDevice = EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
    managerDestroy = EXT_DATA_CONTROL_MANAGER_V1_DESTROY,
    deviceSetSelection = EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION,
    deviceDestroy = EXT_DATA_CONTROL_DEVICE_V1_DESTROY,
    sourceOffer = EXT_DATA_CONTROL_SOURCE_V1_OFFER,
    sourceDestroy = EXT_DATA_CONTROL_SOURCE_V1_DESTROY,
    offerReceive = EXT_DATA_CONTROL_OFFER_V1_RECEIVE,
    offerDestroy = EXT_DATA_CONTROL_OFFER_V1_DESTROY,
};

/// The formats read from another program's selection. Text first by how surely it is
/// UTF-8; images in the image clipboard's read order.
const QStringList textTypes{QStringLiteral("text/plain;charset=utf-8"),
                            QStringLiteral("UTF8_STRING"), QStringLiteral("text/plain"),
                            QStringLiteral("STRING"), QStringLiteral("TEXT")};
const QStringList imageTypes{QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                             QStringLiteral("image/tiff"), QStringLiteral("image/gif"),
                             QStringLiteral("image/bmp")};
const QString passwordHintType = QStringLiteral("x-kde-passwordManagerHint");
/// A text's formatting, read beside its plain text.
const QString htmlType = QStringLiteral("text/html");
/// A file manager's copy of files: GNOME's list (which says copy or cut) and the
/// standard URL list; the clipboard sync decides from both whether these are files.
const QStringList fileListTypes{fileclipboard::gnomeFilesType, fileclipboard::uriListType};
/// Markers whose presence alone hides a selection from clipboard watchers.
const QStringList concealingTypes{QStringLiteral("ExcludeClipboardContentFromMonitorProcessing"),
                                  QStringLiteral("org.nspasteboard.ConcealedType")};

void destroyProxy(wl_proxy *proxy, uint32_t opcode) {
    wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

/// Event listeners in the layout libwayland calls them with; objects arrive as proxies.
struct DeviceListener {
    void (*dataOffer)(void *data, wl_proxy *device, wl_proxy *offer);
    void (*selection)(void *data, wl_proxy *device, wl_proxy *offer);
    void (*finished)(void *data, wl_proxy *device);
    void (*primarySelection)(void *data, wl_proxy *device, wl_proxy *offer);
};
struct SourceListener {
    void (*send)(void *data, wl_proxy *source, const char *mimeType, int32_t fd);
    void (*cancelled)(void *data, wl_proxy *source);
};
struct OfferListener {
    void (*offer)(void *data, wl_proxy *offer, const char *mimeType);
};

template <typename Listener>
void addListener(wl_proxy *proxy, const Listener &listener, void *data) {
    // libwayland takes the listener as an array of function pointers.
    wl_proxy_add_listener(
        proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener *>(&listener)), data);
}

struct Globals {
    uint32_t seat = 0;
    std::array<uint32_t, 2> managers{};
    std::array<uint32_t, 2> managerVersions{};
};

} // namespace

struct DataControlProtocol {
    const char *name;
    const wl_interface *manager;
    const wl_interface *device;
    const wl_interface *source;
    /// The highest version we speak; it carries the primary selection's events.
    uint32_t version;
};

namespace {

/// In order of preference: the standard protocol, then the one it grew out of.
const std::array<DataControlProtocol, 2> &protocols() {
    static const std::array<DataControlProtocol, 2> all{{
        {"ext_data_control_manager_v1", &ext_data_control_manager_v1_interface,
         &ext_data_control_device_v1_interface, &ext_data_control_source_v1_interface, 1},
        {"zwlr_data_control_manager_v1", &zwlr_data_control_manager_v1_interface,
         &zwlr_data_control_device_v1_interface, &zwlr_data_control_source_v1_interface, 2},
    }};
    return all;
}

void onGlobal(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t version) {
    auto *globals = static_cast<Globals *>(data);
    if (qstrcmp(interface, wl_seat_interface.name) == 0 && globals->seat == 0) {
        globals->seat = name;
    }
    for (std::size_t i = 0; i < protocols().size(); ++i) {
        if (qstrcmp(interface, protocols()[i].manager->name) == 0) {
            globals->managers[i] = name;
            globals->managerVersions[i] = version;
        }
    }
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

/// The index of the protocol to use, or none.
std::optional<std::size_t> chooseProtocol(const Globals &globals) {
    for (std::size_t i = 0; i < protocols().size(); ++i) {
        if (globals.managers[i] != 0) {
            return i;
        }
    }
    return std::nullopt;
}

/// Ends our side of a transfer pipe: no more wake-ups, and the descriptor closed once.
void closePipe(int &fd, QSocketNotifier &notifier, QTimer &timer) {
    timer.stop();
    notifier.setEnabled(false);
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

/// Reads one pipe to its end without blocking, into memory, within the size and time
/// bounds; reports the bytes, or none when the bounds were passed or the read failed.
class WaylandDataControlClipboard::PipeRead final : public QObject {
public:
    PipeRead(int fd, std::function<void(std::optional<QByteArray>)> done, QObject *parent)
        : QObject(parent)
        , _fd(fd)
        , _done(std::move(done))
        , _notifier(fd, QSocketNotifier::Read) {
        connect(&_notifier, &QSocketNotifier::activated, this, &PipeRead::_read);
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { _finish(std::nullopt); });
        _timer.start(transferTimeout);
    }
    ~PipeRead() override { _close(); }

    /// Stops reading and reports nothing; the object goes once control returns.
    void abandon() {
        _done = nullptr;
        _close();
        deleteLater();
    }

private:
    void _read() {
        char chunk[65536];
        for (;;) {
            const ssize_t got = ::read(_fd, chunk, sizeof chunk);
            if (got > 0) {
                if (_bytes.size() + got > maxReadBytes) {
                    _finish(std::nullopt);
                    return;
                }
                _bytes.append(chunk, got);
                continue;
            }
            if (got == 0) {
                _finish(std::move(_bytes));
                return;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                _finish(std::nullopt);
            }
            return;
        }
    }

    void _finish(std::optional<QByteArray> result) {
        _close();
        if (auto done = std::exchange(_done, nullptr)) {
            done(std::move(result));
        }
    }

    void _close() { closePipe(_fd, _notifier, _timer); }

    int _fd;
    std::function<void(std::optional<QByteArray>)> _done;
    QSocketNotifier _notifier;
    QTimer _timer;
    QByteArray _bytes;
};

/// Writes our data to a program that asked for it, without blocking, and closes the
/// pipe when done; a program that does not take it within the time bound is dropped.
class WaylandDataControlClipboard::Delivery final : public QObject {
public:
    Delivery(int fd, QByteArray bytes, QObject *parent)
        : QObject(parent)
        , _fd(fd)
        , _bytes(std::move(bytes))
        , _notifier(fd, QSocketNotifier::Write) {
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
        connect(&_notifier, &QSocketNotifier::activated, this, &Delivery::_write);
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &Delivery::_end);
        _timer.start(transferTimeout);
        _write();
    }
    ~Delivery() override { _close(); }

private:
    void _write() {
        while (_written < _bytes.size()) {
            const ssize_t put = ::write(_fd, _bytes.constData() + _written,
                                        static_cast<size_t>(_bytes.size() - _written));
            if (put > 0) {
                _written += put;
                continue;
            }
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return; // the notifier calls again once the pipe takes more
            }
            break; // the reader went away
        }
        _end();
    }

    void _end() {
        _close();
        deleteLater();
    }

    void _close() { closePipe(_fd, _notifier, _timer); }

    int _fd;
    QByteArray _bytes;
    qsizetype _written = 0;
    QSocketNotifier _notifier;
    QTimer _timer;
};

/// Another program's selection being read, one format after the other.
struct WaylandDataControlClipboard::SelectionRead {
    wl_proxy *offer = nullptr;
    QStringList types;
    /// Reported as a change when complete (not for the selection found at connection).
    bool report = true;
    /// The formats still to read, in order, and the one being read.
    QStringList pending;
    QString current;
    bool haveImage = false;
    std::unique_ptr<QMimeData> copy = std::make_unique<QMimeData>();
    QPointer<PipeRead> pipe;
};

/// The compositor's events, handed to the clipboard they were registered with.
struct WaylandDataControlClipboard::Listeners {
    static WaylandDataControlClipboard *of(void *data) {
        return static_cast<WaylandDataControlClipboard *>(data);
    }
    static constexpr DeviceListener device{
        [](void *data, wl_proxy *, wl_proxy *offer) { of(data)->_onDataOffer(offer); },
        [](void *data, wl_proxy *, wl_proxy *offer) { of(data)->_onSelection(offer); },
        [](void *data, wl_proxy *) { of(data)->_onDeviceFinished(); },
        [](void *data, wl_proxy *, wl_proxy *offer) { of(data)->_onPrimarySelection(offer); },
    };
    static constexpr SourceListener source{
        [](void *data, wl_proxy *source, const char *mimeType, int32_t fd) {
            of(data)->_onSend(source, mimeType, fd);
        },
        [](void *data, wl_proxy *source) { of(data)->_onCancelled(source); },
    };
    static constexpr OfferListener offer{
        [](void *data, wl_proxy *offer, const char *mimeType) {
            of(data)->_onOfferType(offer, mimeType);
        },
    };
};

WaylandDataControlClipboard::WaylandDataControlClipboard(wl_display *display)
    : _display(display)
    , _contents(std::make_unique<QMimeData>()) {
    const quint64 token = QRandomGenerator::system()->generate64();
    _ownMarker = "application/x-dovrel-owner;id=" + QByteArray::number(token, 16);
}

WaylandDataControlClipboard::~WaylandDataControlClipboard() {
    _readNotifier.reset();
    _writeNotifier.reset();
    _cancelRead();
    // Over a broken connection only our side of each object is released.
    const auto release = [this](wl_proxy *proxy, uint32_t opcode) {
        if (proxy == nullptr) {
            return;
        }
        if (_broken) {
            wl_proxy_destroy(proxy);
        } else {
            destroyProxy(proxy, opcode);
        }
    };
    for (wl_proxy *offer : _offers.keys()) {
        release(offer, offerDestroy);
    }
    release(_source, sourceDestroy);
    release(_device, deviceDestroy);
    release(_manager, managerDestroy);
    wl_display_flush(_display);
    if (_seat != nullptr) {
        wl_seat_destroy(_seat);
    }
    if (_registry != nullptr) {
        wl_registry_destroy(_registry);
    }
    wl_display_disconnect(_display);
}

std::unique_ptr<WaylandDataControlClipboard> WaylandDataControlClipboard::connectToCompositor() {
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    std::unique_ptr<WaylandDataControlClipboard> clipboard(
        new WaylandDataControlClipboard(display));
    if (!clipboard->_bind()) {
        return nullptr;
    }
    return clipboard;
}

bool WaylandDataControlClipboard::compositorOffersDataControl() {
    wl_display *display = wl_display_connect(nullptr);
    if (display == nullptr) {
        return false;
    }
    Globals globals;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && globals.seat != 0 && chooseProtocol(globals).has_value();
}

bool WaylandDataControlClipboard::_bind() {
    Globals globals;
    _registry = wl_display_get_registry(_display);
    wl_registry_add_listener(_registry, &registryListener, &globals);
    if (wl_display_roundtrip(_display) < 0) {
        return false;
    }
    const std::optional<std::size_t> chosen = chooseProtocol(globals);
    if (!chosen || globals.seat == 0) {
        return false;
    }
    _protocol = &protocols()[*chosen];
    const uint32_t version = std::min(globals.managerVersions[*chosen], _protocol->version);
    _manager = static_cast<wl_proxy *>(
        wl_registry_bind(_registry, globals.managers[*chosen], _protocol->manager, version));
    _seat =
        static_cast<wl_seat *>(wl_registry_bind(_registry, globals.seat, &wl_seat_interface, 1));
    // Bound objects outlive the registry; without it, globals announced later find no
    // listener whose data has gone.
    wl_registry_destroy(_registry);
    _registry = nullptr;
    _device = wl_proxy_marshal_flags(_manager, managerGetDevice, _protocol->device,
                                     wl_proxy_get_version(_manager), 0, nullptr, _seat);
    addListener(_device, Listeners::device, this);
    // The compositor answers the device with the current selection; reading it starts
    // here and reports no change.
    if (wl_display_roundtrip(_display) < 0) {
        return false;
    }
    _reportChanges = true;

    // Closing the read end of a pipe we are still writing to must end that write, not
    // the program.
    std::signal(SIGPIPE, SIG_IGN);
    _readNotifier =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(_display), QSocketNotifier::Read);
    connect(_readNotifier.get(), &QSocketNotifier::activated, this,
            &WaylandDataControlClipboard::_dispatch);
    _writeNotifier =
        std::make_unique<QSocketNotifier>(wl_display_get_fd(_display), QSocketNotifier::Write);
    _writeNotifier->setEnabled(false);
    connect(_writeNotifier.get(), &QSocketNotifier::activated, this,
            &WaylandDataControlClipboard::_flush);
    // Events read during the round trips wait in the queue.
    wl_display_dispatch_pending(_display);
    _flush();
    return true;
}

void WaylandDataControlClipboard::_dispatch() {
    if (_broken) {
        return;
    }
    while (wl_display_prepare_read(_display) != 0) {
        if (wl_display_dispatch_pending(_display) < 0) {
            _fail();
            return;
        }
    }
    wl_display_read_events(_display);
    if (wl_display_dispatch_pending(_display) < 0 || wl_display_get_error(_display) != 0) {
        _fail();
        return;
    }
    _flush();
}

void WaylandDataControlClipboard::_flush() {
    if (_broken) {
        return;
    }
    if (wl_display_flush(_display) >= 0) {
        if (_writeNotifier) {
            _writeNotifier->setEnabled(false);
        }
        return;
    }
    if (errno == EAGAIN) {
        // The socket is full; the rest goes once the compositor has read some.
        if (_writeNotifier) {
            _writeNotifier->setEnabled(true);
        }
        return;
    }
    _fail();
}

void WaylandDataControlClipboard::_fail() {
    // The compositor is gone or ended our connection: nothing more can be read or
    // written. What was last seen stays readable.
    _broken = true;
    if (_readNotifier) {
        _readNotifier->setEnabled(false);
    }
    if (_writeNotifier) {
        _writeNotifier->setEnabled(false);
    }
    _cancelRead();
}

bool WaylandDataControlClipboard::_usable() const {
    return !_broken && _device != nullptr;
}

QString WaylandDataControlClipboard::protocolName() const {
    return _protocol != nullptr ? QString::fromLatin1(_protocol->name) : QString();
}

const QMimeData *WaylandDataControlClipboard::mimeData() const {
    return _contents.get();
}

QString WaylandDataControlClipboard::text() const {
    return _contents->text();
}

void WaylandDataControlClipboard::setText(const QString &text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    setMimeData(std::move(data));
}

void WaylandDataControlClipboard::setMimeData(std::unique_ptr<QMimeData> data) {
    if (!_usable()) {
        throw Error(QStringLiteral("The Wayland clipboard is not available"));
    }
    // A selection of another program still being read is replaced by this one.
    _cancelRead();
    wl_proxy *source = wl_proxy_marshal_flags(_manager, managerCreateSource, _protocol->source,
                                              wl_proxy_get_version(_manager), 0, nullptr);
    addListener(source, Listeners::source, this);
    QStringList offered;
    for (const QString &format : data->formats()) {
        if (format == u"text/plain") {
            continue; // offered below under every name text goes by
        }
        offered.append(format);
    }
    if (data->hasText()) {
        offered.append(textTypes);
    }
    for (const QString &format : offered) {
        wl_proxy_marshal_flags(source, sourceOffer, nullptr, wl_proxy_get_version(source), 0,
                               format.toUtf8().constData());
    }
    wl_proxy_marshal_flags(source, sourceOffer, nullptr, wl_proxy_get_version(source), 0,
                           _ownMarker.constData());
    wl_proxy_marshal_flags(_device, deviceSetSelection, nullptr, wl_proxy_get_version(_device), 0,
                           source);
    if (_source != nullptr) {
        destroyProxy(_source, sourceDestroy);
    }
    _source = source;
    _contents = std::move(data);
    _flush();
    if (_broken) {
        throw Error(QStringLiteral("The Wayland clipboard connection was lost"));
    }
    Q_EMIT changed();
}

void WaylandDataControlClipboard::_onDataOffer(wl_proxy *offer) {
    _offers.insert(offer, {});
    addListener(offer, Listeners::offer, this);
}

void WaylandDataControlClipboard::_onOfferType(wl_proxy *offer, const char *mimeType) {
    const auto found = _offers.find(offer);
    if (found != _offers.end()) {
        found->append(QString::fromUtf8(mimeType));
    }
}

void WaylandDataControlClipboard::_onSelection(wl_proxy *offer) {
    if (_selectionOffer != nullptr && _selectionOffer != offer) {
        _cancelRead();
        _destroyOffer(_selectionOffer);
    }
    _selectionOffer = offer;
    // While our source holds the selection, a report is either that of our own write
    // (reported when it was made) or one sent before the compositor saw that write.
    // Another program taking the selection cancels our source, and its selection is read
    // then or at its report, whichever comes last.
    if (_source != nullptr || _isOwnOffer(offer)) {
        return;
    }
    _startRead(offer);
}

bool WaylandDataControlClipboard::_isOwnOffer(wl_proxy *offer) const {
    return offer != nullptr && _offers.value(offer).contains(QString::fromLatin1(_ownMarker));
}

void WaylandDataControlClipboard::_onPrimarySelection(wl_proxy *offer) {
    // The middle-click selection is not synced.
    if (offer != nullptr) {
        _destroyOffer(offer);
    }
}

void WaylandDataControlClipboard::_onDeviceFinished() {
    // The seat went away; this device reports nothing more.
    _fail();
}

void WaylandDataControlClipboard::_onSend(wl_proxy *source, const char *mimeType, int fd) {
    if (source != _source || !_contents) {
        ::close(fd);
        return;
    }
    const QString type = QString::fromUtf8(mimeType);
    QByteArray bytes;
    if (textTypes.contains(type)) {
        bytes = _contents->text().toUtf8();
    } else if (type != QLatin1String(_ownMarker)) {
        // May convert now: a PNG offered beside another image format is made on request.
        bytes = _contents->data(type);
    }
    new Delivery(fd, std::move(bytes), this);
}

void WaylandDataControlClipboard::_onCancelled(wl_proxy *source) {
    destroyProxy(source, sourceDestroy);
    _flush();
    if (source == _source) {
        _source = nullptr;
        if (!_isOwnOffer(_selectionOffer)) {
            _startRead(_selectionOffer); // reported before the cancel
        }
    }
}

void WaylandDataControlClipboard::_destroyOffer(wl_proxy *offer) {
    if (_offers.remove(offer) > 0) {
        destroyProxy(offer, offerDestroy);
    }
}

void WaylandDataControlClipboard::_startRead(wl_proxy *offer) {
    _cancelRead();
    _read = std::make_unique<SelectionRead>();
    _read->offer = offer;
    _read->report = _reportChanges;
    if (offer != nullptr) {
        _read->types = _offers.value(offer);
    }
    const QStringList &types = _read->types;
    for (const QString &type : concealingTypes) {
        if (types.contains(type)) {
            // Hidden from watchers: the marker alone says so, and the content is not read.
            _read->copy->setData(type, QByteArray());
            _finishRead();
            return;
        }
    }
    if (types.contains(passwordHintType)) {
        _read->pending.append(passwordHintType);
    }
    for (const QString &type : imageTypes) {
        if (types.contains(type)) {
            _read->pending.append(type);
        }
    }
    for (const QString &type : textTypes) {
        if (types.contains(type)) {
            _read->pending.append(type);
            break;
        }
    }
    if (types.contains(htmlType)) {
        _read->pending.append(htmlType);
    }
    for (const QString &type : fileListTypes) {
        if (types.contains(type)) {
            _read->pending.append(type);
        }
    }
    _readNext();
}

void WaylandDataControlClipboard::_readNext() {
    while (!_read->pending.isEmpty()) {
        QString type = _read->pending.takeFirst();
        if (imageTypes.contains(type) && _read->haveImage) {
            continue; // only the first image format that delivers is kept
        }
        _read->current = std::move(type);
        _receive(_read->current);
        return;
    }
    _finishRead();
}

void WaylandDataControlClipboard::_receive(const QString &mimeType) {
    int fds[2];
    if (_broken || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        _onReceived(std::nullopt);
        return;
    }
    // libwayland sends a duplicate of the write end; ours is closed at once, so that
    // the read sees its end when the other program closes its copy.
    wl_proxy_marshal_flags(_read->offer, offerReceive, nullptr, wl_proxy_get_version(_read->offer),
                           0, mimeType.toUtf8().constData(), fds[1]);
    ::close(fds[1]);
    _flush();
    _read->pipe = new PipeRead(
        fds[0], [this](std::optional<QByteArray> bytes) { _onReceived(std::move(bytes)); }, this);
}

void WaylandDataControlClipboard::_onReceived(std::optional<QByteArray> bytes) {
    if (!_read) {
        return;
    }
    if (_read->pipe) {
        _read->pipe->deleteLater();
        _read->pipe.clear();
    }
    const QString &type = _read->current;
    if (bytes && !bytes->isEmpty()) {
        if (textTypes.contains(type)) {
            _read->copy->setText(QString::fromUtf8(*bytes));
        } else {
            _read->copy->setData(type, *bytes);
            _read->haveImage = _read->haveImage || imageTypes.contains(type);
        }
    }
    if (type == passwordHintType && isConcealed(_read->copy.get())) {
        // A password: nothing more of it is read.
        _read->pending.clear();
    }
    _readNext();
}

void WaylandDataControlClipboard::_finishRead() {
    std::unique_ptr<SelectionRead> read = std::move(_read);
    _contents = std::move(read->copy);
    if (read->report) {
        Q_EMIT changed();
    }
}

void WaylandDataControlClipboard::_cancelRead() {
    if (!_read) {
        return;
    }
    if (_read->pipe) {
        _read->pipe->abandon();
    }
    _read.reset();
}

} // namespace dovrel
