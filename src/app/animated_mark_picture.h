#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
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
class AnimatedMarkPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double markSize READ markSize WRITE setMarkSize NOTIFY markSizeChanged)
    Q_PROPERTY(double t READ t WRITE setT NOTIFY tChanged)
    Q_PROPERTY(bool running READ running WRITE setRunning NOTIFY runningChanged)
    Q_PROPERTY(bool ticking READ ticking NOTIFY tickingChanged)
    Q_PROPERTY(QString bodyHex READ bodyHex WRITE setBodyHex NOTIFY coloursChanged)
    Q_PROPERTY(QString eyeLineHex READ eyeLineHex WRITE setEyeLineHex NOTIFY coloursChanged)
    Q_PROPERTY(QString eyeFillHex READ eyeFillHex WRITE setEyeFillHex NOTIFY coloursChanged)

public:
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
    /// Whether its clock runs now: running, in a window that is exposed.
    bool ticking() const { return _ticking; }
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
    void coloursChanged();

private:
    void setColour(QString &colour, const QString &hex);
    /// Sizes the item to the mark plus the motion's reach on every side.
    void fitToMark();
    /// Renders the two layers again when the size, colours or pixel ratio changed.
    void prepareLayers(double pixelRatio);
    /// Follows the exposure of the window the item is now in, if any.
    void watch(QQuickWindow *window);
    /// Joins or leaves the clock as running and the window's exposure say.
    void updateTicking();

    double _markSize = 40;
    double _t = 0;
    bool _running = false;
    bool _ticking = false;
    // The window whose exposure is watched.
    QPointer<QQuickWindow> _window;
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
