#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QTimer>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// The brand mark in its pose at clock value `t`: tilted, bobbing and blinking, drawn
/// into the item's own small image. The scene then only copies that image, untransformed;
/// a rotated item would make the software renderer blend rotated pictures every frame,
/// which Qt spreads over its thread pool, waking two threads per frame for 40 pixels.
/// The item is larger than the mark by the motion's reach, so no pose is cut off.
///
/// While `running` and its window is exposed (on screen: neither hidden in the tray,
/// minimised nor unmapped by the desktop), a clock moves `t` through the cycle in real
/// time, waking only when the pose has changed enough to see (BrandMark::tickMs). All
/// running marks share that clock, so marks shown together change in the same frame
/// instead of each in frames of its own. Stopped, a mark costs nothing, and the motion
/// carries on from where it stood when it runs again.
///
/// A window left alone comes to rest: after `restAfterMs` without input to its window
/// (a mouse move, press or wheel turn, a key, a touch), the mark sways on to its next
/// upright pose and stops there. Any input, or the window coming back on screen, sets it
/// moving again. Drawn through OpenGL on a machine without a GPU (llvmpipe), every frame
/// of the motion costs a few percent of a core, which an idle window should not.
class AnimatedMarkPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double markSize READ markSize WRITE setMarkSize NOTIFY markSizeChanged)
    Q_PROPERTY(double t READ t WRITE setT NOTIFY tChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)
    Q_PROPERTY(int restAfterMs READ restAfterMs WRITE setRestAfterMs NOTIFY restAfterMsChanged)
    Q_PROPERTY(bool resting READ resting NOTIFY restingChanged)
    Q_PROPERTY(QString bodyHex READ bodyHex WRITE setBodyHex NOTIFY coloursChanged)
    Q_PROPERTY(QString eyeLineHex READ eyeLineHex WRITE setEyeLineHex NOTIFY coloursChanged)
    Q_PROPERTY(QString eyeFillHex READ eyeFillHex WRITE setEyeFillHex NOTIFY coloursChanged)

public:
    /// How long a mark moves after the last input to its window.
    static constexpr int defaultRestAfterMs = 25'000;

    explicit AnimatedMarkPicture(QQuickItem *parent = nullptr);
    ~AnimatedMarkPicture() override;

    /// Height of the mark at rest; the item is larger by the motion's reach.
    double markSize() const { return _markSize; }
    void setMarkSize(double size);
    /// The clock's value in [0, 1).
    double t() const { return _t; }
    void setT(double t);
    /// Whether the mark should move when it can be seen.
    bool running() const { return _running; }
    void setRunning(bool running);
    /// Whether its clock runs now: running, in a window that is exposed, not at rest.
    bool ticking() const { return _ticking; }
    /// Milliseconds without input to the window after which the mark comes to rest.
    int restAfterMs() const { return _restAfterMs; }
    void setRestAfterMs(int ms);
    /// Whether it came to rest for want of input and waits for some.
    bool resting() const { return _resting; }
    const QString &bodyHex() const { return _bodyHex; }
    void setBodyHex(const QString &hex);
    const QString &eyeLineHex() const { return _eyeLineHex; }
    void setEyeLineHex(const QString &hex);
    const QString &eyeFillHex() const { return _eyeFillHex; }
    void setEyeFillHex(const QString &hex);

    /// Free space around the resting mark on each side, in pixels, for a mark `size`
    /// high: room for the widest tilt plus the deepest bob.
    static double reach(double size);

    void paint(QPainter *painter) override;

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void markSizeChanged();
    void tChanged();
    void runningChanged();
    void tickingChanged();
    void restAfterMsChanged();
    void restingChanged();
    void coloursChanged();

private:
    void setColour(QString &colour, const QString &hex);
    /// Sizes the item to the mark plus the motion's reach on every side.
    void fitToMark();
    /// Renders the two layers again when the size, colours or pixel ratio changed.
    void prepareLayers(double pixelRatio);
    /// Follows the exposure of the window the item is now in, if any.
    void watch(QQuickWindow *window);
    /// Joins or leaves the clock as running, the window's exposure and rest say.
    void updateTicking();
    /// Input arrived or the window came on screen: moving again, resting later.
    void wake();
    /// The rest timer fired: rest once the last input is long enough ago.
    void onRestTimer();
    void setResting(bool resting);

    double _markSize = 40;
    double _t = 0;
    bool _running = false;
    bool _ticking = false;
    int _restAfterMs = defaultRestAfterMs;
    bool _resting = false;
    // The rest is due: the next upright pose the clock passes is where the mark stops.
    bool _settling = false;
    // Time since the last input; the timer only looks at it, so input in a stream (a
    // mouse moving) costs a clock read per event, not a timer restart.
    QElapsedTimer _sinceInput;
    QTimer _restTimer;
    // The window whose exposure and input are watched, and whether it was exposed.
    QPointer<QQuickWindow> _window;
    bool _exposed = false;
    QString _bodyHex;
    QString _eyeLineHex;
    QString _eyeFillHex;
    // The still body and eyes, and the pupils that blink; rendered once at the size
    // shown, then only placed each frame.
    QImage _base;
    QImage _pupils;
    bool _layersStale = true;
};

} // namespace dovrel
