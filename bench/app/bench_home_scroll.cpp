// Scrolls the home screen's history of 25 clips that are 4K screenshots, one step per
// frame, and reports the frame times and how long the thumbnails took to arrive.
//   bench_home_scroll [passes]        (default 3 passes down and up)
// Run it on a display (scripts/test-session.sh gives one); figures depend on the
// renderer in use, which is printed first.
#include "app/clip_image_provider.h"
#include "app/clip_source.h"
#include "app/home_body_state.h"
#include "app/text_styles.h"
#include "support/still_clip_source.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSGRendererInterface>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

namespace {

/// A 3840 x 2160 picture with gradients, window-like blocks and noise, so that PNG
/// compresses it about as badly as a real screenshot.
QByteArray screenshot(int seed) {
    // Draws in RGB32 at full 4K so each encoded picture is several megabytes, the size the
    // thumbnailer must decode.
    QImage image(3840, 2160, QImage::Format_RGB32);
    QPainter painter(&image);
    const QColor tint = QColor::fromHsv((seed * 67) % 360, 120, 170);
    QLinearGradient gradient(0, 0, 3840, 2160);
    gradient.setColorAt(0, tint.lighter(150));
    gradient.setColorAt(1, tint.darker(130));
    painter.fillRect(image.rect(), gradient);
    QRandomGenerator random(quint32(seed + 1));
    // Offsets reach 3600 x 2000 and sizes up to 1099 x 699, so some blocks run past the edge;
    // QPainter clips them to the image.
    for (int i = 0; i < 40; ++i) {
        const QRect block(random.bounded(3600), random.bounded(2000), 200 + random.bounded(900),
                          100 + random.bounded(600));
        painter.fillRect(block, QColor::fromHsv(random.bounded(360), 60, 230, 200));
    }
    // Painting must be finished before scanLine writes the pixels directly, so nothing drawn later
    // lands on the speckle.
    painter.end();
    // Text-like speckle over a third of the picture.
    for (int y = 0; y < 2160; y += 3) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < 1280; ++x) {
            // The same seeded generator carries on from the blocks, so each seed always gives the
            // same picture and the same encoded size.
            if (random.bounded(4) == 0) {
                line[x] = qRgb(30, 30, 30);
            }
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Takes the vector by value so the caller's order is kept; the index is the rounded rank, e.g. 10
// values at p 0.95 give 0.95 x 9 + 0.5 = 9.05, index 9 (the maximum), and at p 0.5 give index 5.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values.at(at);
}

} // namespace

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    Ct::loadFonts();
    // A missing or non-numeric argument turns into at least one pass, since atoi gives 0 and max
    // raises it to 1.
    const int passes = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    std::printf("building 25 screenshots (5 distinct pictures)...\n");
    std::vector<QByteArray> pictures;
    // Only five pictures are encoded; the 25 items reuse them by i % 5, so each picture appears
    // five times.
    for (int i = 0; i < 5; ++i) {
        pictures.push_back(screenshot(i));
    }
    auto source = std::make_unique<test::StillClipSource>();
    const Timestamp now = Timestamp::now();
    qint64 totalBytes = 0;
    for (int i = 0; i < 25; ++i) {
        const QByteArray &png = pictures.at(size_t(i % 5));
        totalBytes += png.size();
        // Odd items come from Phone and even from Laptop, each 7 minutes older than the one
        // before, so the last is 168 minutes old.
        source->history.append(
            HistoryItem(QString(), QStringLiteral("shot-%1").arg(i),
                        i % 2 ? QStringLiteral("Phone") : QStringLiteral("Laptop"), clipkind::image,
                        QStringLiteral("image/png"), png, now - std::chrono::minutes(i * 7)));
    }
    std::printf("encoded size: %.1f MB in all, %.1f MB each\n", double(totalBytes) / 1e6,
                double(totalBytes) / 25e6);

    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport QtQuick.Window\nimport Dovrel\n"
                      "Window { id: w; width: 430; height: 860; visible: true\n"
                      "  property var source\n"
                      "  HomePage { anchors.fill: parent; source: w.source } }",
                      QUrl(QStringLiteral("bench_home_scroll.qml")));
    // The source goes in as an initial property so HomePage has it from its creation; object is
    // declared after source, so the window is destroyed before the source it points to.
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("source"), QVariant::fromValue<QObject *>(source.get())}}));
    // The cast fails when creation failed, and errorString then says why.
    auto *window = qobject_cast<QQuickWindow *>(object.get());
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    QElapsedTimer shown;
    shown.start();
    auto *list = window->findChild<QQuickItem *>(QStringLiteral("historyList"));
    // The list may be created a few event-loop turns after the window, so events are pumped for up
    // to 10 s until it can be found by object name.
    while (!list && shown.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        list = window->findChild<QQuickItem *>(QStringLiteral("historyList"));
    }
    if (!list) {
        std::fprintf(stderr, "the history list never appeared\n");
        return 1;
    }
    const char *api = "other";
    switch (window->rendererInterface()->graphicsApi()) {
    case QSGRendererInterface::Software:
        api = "software";
        break;
    case QSGRendererInterface::OpenGL:
        api = "OpenGL";
        break;
    default:
        break;
    }
    std::printf("platform: %s, scene graph: %s\n", qPrintable(QGuiApplication::platformName()),
                api);

    ClipImageProvider *provider = ClipImageProvider::of(&engine);
    // Let the thumbnails on screen arrive.
    QElapsedTimer firstThumbs;
    firstThumbs.start();
    // Five decodes stand for the thumbnails on the first screen; the printed time counts from when
    // the window was created, not from this loop.
    while (provider->thumbnailDecodes() < 5 && firstThumbs.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::printf("first screen of thumbnails decoded after %lld ms\n",
                static_cast<long long>(shown.elapsed()));

    // One step per frame: each swapped frame moves the list and asks for the next.
    std::vector<double> intervals;
    std::vector<double> renders;
    QElapsedTimer clock;
    clock.start();
    // -1 means no frame has been swapped yet, so the first swap only stamps the time and records
    // no interval.
    qint64 lastSwap = -1;
    qint64 frameStart = 0;
    double direction = 1;
    int turns = 0;
    const double step = 24;
    // A direct connection stamps the time on whichever thread emits the signal, at the moment it
    // is emitted, instead of when a queued call would later run.
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window,
        [&] { frameStart = clock.nsecsElapsed(); }, Qt::DirectConnection);
    QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
        const qint64 t = clock.nsecsElapsed();
        if (lastSwap >= 0) {
            intervals.push_back(double(t - lastSwap) / 1e6);
            renders.push_back(double(t - frameStart) / 1e6);
        }
        lastSwap = t;
        // The list scrolls between -topMargin and this limit; crossing either end clamps y, flips
        // the direction and counts a turn, so 3 passes end after 6 turns.
        const double maxY = list->property("contentHeight").toDouble() - list->height() -
                            list->property("topMargin").toDouble();
        double y = list->property("contentY").toDouble() + direction * step;
        const double minY = -list->property("topMargin").toDouble();
        if (y >= maxY || y <= minY) {
            y = std::clamp(y, minY, maxY);
            direction = -direction;
            ++turns;
        }
        list->setProperty("contentY", y);
        // Asking for another frame after each swap keeps one 24-pixel step per frame.
        window->update();
    });
    window->update();
    // There is no time limit: the loop ends only when the list has turned passes x 2 times.
    while (turns < passes * 2) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    std::printf("thumbnails decoded: %d (one per clip)\n", provider->thumbnailDecodes());
    if (intervals.empty()) {
        std::printf("no frames\n");
        return 1;
    }
    double sum = 0;
    int slow = 0;
    for (double v : intervals) {
        sum += v;
        // 16.7 ms is one frame at 60 Hz; a longer interval means at least one missed frame.
        slow += v > 16.7 ? 1 : 0;
    }
    std::printf("frames: %zu while scrolling %d times down and up\n", intervals.size(), passes);
    std::printf("frame interval ms: mean %.2f  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f  (>16.7 ms: "
                "%d)\n",
                sum / double(intervals.size()), percentile(intervals, 0.5),
                percentile(intervals, 0.95), percentile(intervals, 0.99),
                *std::max_element(intervals.begin(), intervals.end()), slow);
    // renders is filled with intervals in the same handler, so it is not empty here and
    // max_element is valid.
    std::printf("work per frame (polish+sync+render+swap) ms: p50 %.2f  p95 %.2f  max %.2f\n",
                percentile(renders, 0.5), percentile(renders, 0.95),
                *std::max_element(renders.begin(), renders.end()));
    return 0;
}
