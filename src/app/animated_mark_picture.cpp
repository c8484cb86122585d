#include "app/animated_mark_picture.h"

#include "app/brand_mark.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QPainter>
#include <QPointer>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QTimer>
#include <QtMath>
#include <cmath>
#include <optional>

namespace dovrel {

namespace {

/// The SVG drawn at `size` from the top left of an image of whole pixels, so that at
/// rest it is copied pixel for pixel, never stretched by a fraction.
QImage layer(const QString &svg, const QSizeF &size, double pixelRatio) {
    const QSizeF pixels = size * pixelRatio;
    QImage image(int(std::ceil(pixels.width())), int(std::ceil(pixels.height())),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(svg.toUtf8());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), pixels));
    painter.end();
    image.setDevicePixelRatio(pixelRatio);
    return image;
}

/// The clock of every running mark. The first mark to run sets the phase from its own
/// pose; later ones take the shared pose as they join.
class MarkClock : public QObject {
public:
    /// The program's clock, made on first use and owned by the application.
    static MarkClock &instance() {
        if (!made()) {
            made() = new MarkClock(QCoreApplication::instance());
        }
        return *made();
    }
    /// The clock if it was made and the application still holds it.
    static QPointer<MarkClock> &made() {
        static QPointer<MarkClock> clock;
        return clock;
    }

    void join(AnimatedMarkPicture *mark) {
        if (_marks.isEmpty()) {
            _cycleOrigin = _sinceStart.elapsed() - qint64(mark->t() * BrandMark::cycleDurationMs);
        }
        _marks.append(mark);
        tick();
    }

    void leave(AnimatedMarkPicture *mark) {
        _marks.removeAll(mark);
        if (_marks.isEmpty()) {
            _timer.stop();
        }
    }

private:
    explicit MarkClock(QObject *parent)
        : QObject(parent) {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &MarkClock::tick);
        _sinceStart.start();
    }

    /// Brings every running mark to the present pose and waits for the next one worth
    /// drawing on the largest mark, whose steps are the shortest.
    void tick() {
        const qint64 cycle = BrandMark::cycleDurationMs;
        const double t = double((_sinceStart.elapsed() - _cycleOrigin) % cycle) / double(cycle);
        double largest = 0;
        // A mark may stop or go while another's change is handled.
        const QList<QPointer<AnimatedMarkPicture>> marks = _marks;
        for (const QPointer<AnimatedMarkPicture> &mark : marks) {
            if (mark) {
                mark->setT(t);
                largest = std::max(largest, mark->markSize());
            }
        }
        if (!_marks.isEmpty()) {
            _timer.start(BrandMark::tickMs(t, largest));
        }
    }

    QList<QPointer<AnimatedMarkPicture>> _marks;
    QTimer _timer;
    // Real time at which the cycle began, so late ticks never slow the motion down.
    QElapsedTimer _sinceStart;
    qint64 _cycleOrigin = 0;
};

/// The first upright pose (tilt and bob zero, pupils open: t = 0 or 0.5) the clock
/// passed going from `from` to `to`, if any.
std::optional<double> uprightPassed(double from, double to) {
    if (to < from) {
        // Round the end of the cycle; 0.5 on the way, if passed, is further back.
        return 0.0;
    }
    if (from < 0.5 && to >= 0.5) {
        return 0.5;
    }
    return std::nullopt;
}

} // namespace

AnimatedMarkPicture::AnimatedMarkPicture(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    _sinceInput.start();
    _restTimer.setSingleShot(true);
    connect(&_restTimer, &QTimer::timeout, this, &AnimatedMarkPicture::onRestTimer);
    // Made with a parent in a window, the item got its scene before this class's
    // itemChange could hear of it.
    watch(window());
    fitToMark();
}

AnimatedMarkPicture::~AnimatedMarkPicture() {
    if (_ticking && MarkClock::made()) {
        MarkClock::made()->leave(this);
    }
}

double AnimatedMarkPicture::reach(double size) {
    // A corner swings out by the height times the tilt's sine and rises by half the width
    // times it; the bob adds its own shift. Whole pixels keep the image's edge on a pixel.
    const double tilt = std::sin(BrandMark::largestTilt);
    const double sideways = size * tilt;
    const double upDown = size * BrandMark::aspectRatio / 2 * tilt + size * BrandMark::largestBob;
    return std::ceil(std::max(sideways, upDown)) + 1;
}

void AnimatedMarkPicture::setMarkSize(double size) {
    if (size == _markSize || !(size > 0)) {
        return;
    }
    _markSize = size;
    _layersStale = true;
    fitToMark();
    Q_EMIT markSizeChanged();
    update();
}

void AnimatedMarkPicture::fitToMark() {
    const double margin = 2 * reach(_markSize);
    setImplicitSize(_markSize * BrandMark::aspectRatio + margin, _markSize + margin);
}

void AnimatedMarkPicture::setT(double t) {
    if (t == _t) {
        return;
    }
    std::optional<double> upright;
    if (_settling && _ticking) {
        upright = uprightPassed(_t, t);
    }
    // Stopping on the upright pose itself, at most one small step back, leaves the still
    // mark on screen rather than a tilted or blinking one.
    _t = upright.value_or(t);
    Q_EMIT tChanged();
    update();
    if (upright) {
        setResting(true);
    }
}

void AnimatedMarkPicture::setRestAfterMs(int ms) {
    if (ms == _restAfterMs || ms <= 0) {
        return;
    }
    _restAfterMs = ms;
    Q_EMIT restAfterMsChanged();
    if (_restTimer.isActive()) {
        _restTimer.start(int(std::max<qint64>(0, _restAfterMs - _sinceInput.elapsed())));
    }
}

void AnimatedMarkPicture::setRunning(bool running) {
    if (running == _running) {
        return;
    }
    _running = running;
    Q_EMIT runningChanged();
    if (running) {
        // A page that shows the mark again starts it moving, as coming on screen does.
        wake();
    } else {
        updateTicking();
    }
}

void AnimatedMarkPicture::itemChange(ItemChange change, const ItemChangeData &value) {
    if (change == ItemSceneChange) {
        watch(value.window);
    }
    QQuickPaintedItem::itemChange(change, value);
}

void AnimatedMarkPicture::watch(QQuickWindow *window) {
    if (_window) {
        _window->removeEventFilter(this);
    }
    _window = window;
    _exposed = _window && _window->isExposed();
    if (_window) {
        _window->installEventFilter(this);
    }
    wake();
}

bool AnimatedMarkPicture::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _window) {
        return QQuickPaintedItem::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::Expose: {
        // Qt tells a window it is exposed or no longer exposed (hidden, minimised,
        // unmapped) with an expose event, after it has updated isExposed(). Back on
        // screen, the mark moves again whether or not it had come to rest.
        const bool exposed = _window->isExposed();
        const bool cameBack = exposed && !_exposed;
        _exposed = exposed;
        if (cameBack) {
            wake();
        } else {
            updateTicking();
        }
        break;
    }
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TabletMove:
    case QEvent::TabletPress:
        wake();
        break;
    default:
        break;
    }
    return QQuickPaintedItem::eventFilter(watched, event);
}

void AnimatedMarkPicture::wake() {
    _sinceInput.restart();
    _settling = false;
    if (_resting) {
        setResting(false);
    } else {
        updateTicking();
    }
}

void AnimatedMarkPicture::onRestTimer() {
    const qint64 left = _restAfterMs - _sinceInput.elapsed();
    if (left > 0) {
        _restTimer.start(int(left));
        return;
    }
    // The clock stops the mark at the next upright pose it passes (setT); at most half a
    // cycle away.
    _settling = true;
}

void AnimatedMarkPicture::setResting(bool resting) {
    if (resting == _resting) {
        return;
    }
    _resting = resting;
    _settling = false;
    Q_EMIT restingChanged();
    updateTicking();
}

void AnimatedMarkPicture::updateTicking() {
    const bool ticking = _running && !_resting && _window && _window->isExposed();
    if (ticking && !_restTimer.isActive() && !_settling) {
        _restTimer.start(int(std::max<qint64>(0, _restAfterMs - _sinceInput.elapsed())));
    } else if (!ticking) {
        _restTimer.stop();
        _settling = false;
    }
    if (ticking == _ticking) {
        return;
    }
    _ticking = ticking;
    if (ticking) {
        MarkClock::instance().join(this);
    } else {
        MarkClock::instance().leave(this);
    }
    Q_EMIT tickingChanged();
}

void AnimatedMarkPicture::setBodyHex(const QString &hex) {
    setColour(_bodyHex, hex);
}

void AnimatedMarkPicture::setEyeLineHex(const QString &hex) {
    setColour(_eyeLineHex, hex);
}

void AnimatedMarkPicture::setEyeFillHex(const QString &hex) {
    setColour(_eyeFillHex, hex);
}

void AnimatedMarkPicture::setColour(QString &colour, const QString &hex) {
    if (hex == colour) {
        return;
    }
    colour = hex;
    _layersStale = true;
    Q_EMIT coloursChanged();
    update();
}

void AnimatedMarkPicture::prepareLayers(double pixelRatio) {
    if (!_layersStale && _base.devicePixelRatio() == pixelRatio) {
        return;
    }
    const BrandMark mark;
    const QSizeF size(_markSize * BrandMark::aspectRatio, _markSize);
    _base = layer(mark.baseSvg(_bodyHex, _eyeLineHex, _eyeFillHex), size, pixelRatio);
    _pupils = layer(mark.pupilsSvg(_eyeLineHex), size, pixelRatio);
    _layersStale = false;
}

void AnimatedMarkPicture::paint(QPainter *painter) {
    prepareLayers(window() ? window()->effectiveDevicePixelRatio() : 1.0);
    const MarkMotion motion = BrandMark::motion(_t, _markSize);
    const double w = _markSize * BrandMark::aspectRatio;
    const double h = _markSize;
    // The layers' own size, in the painter's units: the mark's, rounded up to pixels.
    const QRectF mark(QPointF(0, 0), _base.deviceIndependentSize());

    // Smooth sampling keeps the tilted picture as crisp as an upright one. Antialiased
    // edges are not needed: the layers' borders are transparent, and without them each
    // row is one span, which Qt blends on this thread instead of its pool.
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setRenderHint(QPainter::Antialiasing, false);
    // The same order as the motion is defined in: tilt about the bottom centre, then bob.
    painter->translate(width() / 2, (height() + h) / 2 + motion.bob);
    painter->rotate(qRadiansToDegrees(motion.tilt));
    painter->translate(-w / 2, -h);
    painter->drawImage(mark, _base);
    if (motion.pupilScale <= 0) {
        return;
    }
    const double pivotY = h * BrandMark::pupilPivot;
    painter->translate(w / 2, pivotY);
    painter->scale(1, motion.pupilScale);
    painter->translate(-w / 2, -pivotY);
    painter->drawImage(mark, _pupils);
}

} // namespace dovrel
