// The desktop client as it runs, measured from the outside: the application's own
// composition in a child process, paired with a room on a real dovrel-relay on
// 127.0.0.1, under the display of the test session (scripts/test-session.sh).
//
//   bench_client memory [soak clips]   RSS and anonymous RSS with 0 and 25 screenshots
//                                      in the room, and after a soak (default 500 clips)
//   bench_client idle                  CPU per minute and main-thread wake-ups per second:
//                                      window shown (software and OpenGL) while the brand
//                                      mark moves, once it has come to rest for want of
//                                      input, and hidden
//   bench_client stall                 longest block of the interface thread while a
//                                      4000x3000 JPEG arrives, is copied back and is
//                                      copied locally, and while screenshots (1080p and
//                                      4K) arrive and are pasted by another program
//   bench_client large                 longest block of the interface thread while the
//                                      largest clip the relay takes arrives (received
//                                      and opened) and while one copied here is sealed
//                                      and sent, with the stages of progress it showed
//
// The child (bench_client --app ...) is the program itself; it takes a few commands on
// its standard input so the driver can hide its window, copy an item back or read its
// event-loop probe.
#include "app/animated_mark_picture.h"
#include "app/app_composition.h"
#include "app/clip_controller.h"
#include "app/root.h"
#include "core/crypto/primitives.h"
#include "core/pairing/pairing_key.h"
#include "core/state/sync_kinds.h"
#include "core/sync/clip_progress.h"
#include "platform/secure_key_store.h"
#include "relay/relay_fixture.h"
#include "support/await.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

namespace {

constexpr int idleSeconds = 20;

// ---------------------------------------------------------------------------------
// The child: the program, with a probe of its event loop.

bool anyMarkMoving(const QQuickItem *item) {
    if (const auto *mark = qobject_cast<const AnimatedMarkPicture *>(item);
        mark && mark->ticking()) {
        return true;
    }
    const QList<QQuickItem *> children = item->childItems();
    return std::any_of(children.begin(), children.end(),
                       [](const QQuickItem *child) { return anyMarkMoving(child); });
}

int runApp(const QStringList &args) {
    // args: --app <relay url> <key file>
    int argc = 1;
    char name[] = "dovrel";
    char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    AppComposition::setUpApplication();
    QFile keyFile(args.at(3));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        return 2;
    }
    const PairingKey key =
        PairingKey::fromQrPayload(QString::fromLatin1(keyFile.readAll()).trimmed());
    test::await(SecureKeyStore().remove());
    auto program = std::make_unique<AppComposition>(AppComposition::Options{QUrl(args.at(2))});
    if (!program->loadInterface()) {
        return 3;
    }
    program->start();
    if (!QTest::qWaitFor([&] { return program->root().state() == Root::State::Unpaired; },
                         20'000)) {
        return 4;
    }
    // Every picture goes out as it is copied, the largest included.
    SyncKinds kinds = synckinds::read(*program->preferences());
    kinds.imageLimit = sendlimits::imageBytes;
    synckinds::write(*program->preferences(), kinds);
    test::await(program->root().onPaired(key));
    ClipController *controller = program->root().controller();
    if (!controller ||
        !QTest::qWaitFor([&] { return controller->ready() && controller->connected(); }, 20'000)) {
        return 5;
    }

    // The probe: a timer that should fire every 5 ms; a late one is a blocked loop.
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    probe.setInterval(5);
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QObject::connect(&probe, &QTimer::timeout,
                     [&] { longest = std::max(longest, sinceTick.restart() - 5); });

    auto reply = [](const QByteArray &line) {
        const QByteArray out = line + '\n';
        (void)!::write(STDOUT_FILENO, out.constData(), size_t(out.size()));
    };
    // The stages a large clip goes through, as the tray's tooltip tells them.
    QStringList stages;
    QObject::connect(&program->progress(), &ClipProgress::changed, [&] {
        const QString text = program->progress().text();
        const QString stage = text.section(u' ', 0, 0);
        if (!text.isEmpty() && (stages.isEmpty() || stages.last() != stage)) {
            stages.append(stage);
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) {
            QCoreApplication::quit();
        }
        if (n <= 0) {
            return;
        }
        pending.append(buffer, n);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray command = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (command == "hide") {
                program->window()->hide();
            } else if (command == "show") {
                program->window()->show();
            } else if (command == "mark") {
                // Whether the brand marks on screen have come to rest.
                reply(anyMarkMoving(program->window()->contentItem()) ? "mark moving"
                                                                      : "mark resting");
            } else if (command == "items") {
                reply("items " + QByteArray::number(controller->items().size()));
            } else if (command == "probe-start") {
                longest = 0;
                sinceTick.start();
                probe.start();
            } else if (command == "probe-read") {
                reply("longest " + QByteArray::number(longest));
                longest = 0;
            } else if (command == "stages") {
                reply("stages " + stages.join(u',').toUtf8());
                stages.clear();
            } else if (command == "apply") {
                const QList<HistoryItem> &items = controller->items();
                const auto image = std::find_if(items.begin(), items.end(),
                                                [](const HistoryItem &i) { return i.isImage(); });
                if (image != items.end()) {
                    controller->applyItem(*image);
                }
                reply("applied");
            } else if (command == "quit") {
                QCoreApplication::quit();
            }
        }
    });
    reply("ready");
    const int code = QApplication::exec();
    test::await(program->root().onUnpair());
    return code;
}

// ---------------------------------------------------------------------------------
// The driver.

/// A 1920 x 1080 screenshot-like PNG of about 1.25 MB.
QByteArray screenshot(int seed) {
    QImage image(1920, 1080, QImage::Format_RGB32);
    QPainter painter(&image);
    const QColor tint = QColor::fromHsv((seed * 67) % 360, 120, 170);
    QLinearGradient gradient(0, 0, 1920, 1080);
    gradient.setColorAt(0, tint.lighter(150));
    gradient.setColorAt(1, tint.darker(130));
    painter.fillRect(image.rect(), gradient);
    QRandomGenerator random(quint32(seed + 1));
    for (int i = 0; i < 30; ++i) {
        const QRect block(random.bounded(1800), random.bounded(1000), 100 + random.bounded(500),
                          50 + random.bounded(300));
        painter.fillRect(block, QColor::fromHsv(random.bounded(360), 60, 230, 200));
    }
    painter.end();
    for (int y = 0; y < 1080; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < 700; ++x) {
            if (random.bounded(3) == 0) {
                line[x] = qRgb(30 + random.bounded(40), 30, 30);
            }
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

/// A 4000 x 3000 camera-like JPEG.
QByteArray photo() {
    QImage image(QSize(4000, 3000), QImage::Format_RGB32);
    quint32 noise = 7;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            line[x] = qRgb(x * 255 / image.width(), y * 255 / image.height(), int(noise >> 26));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "jpg", 90);
    return bytes;
}

struct Status {
    double rssMb = 0;
    double anonMb = 0;
};

Status statusOf(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/status").arg(pid));
    Status status;
    if (!file.open(QIODevice::ReadOnly)) {
        return status;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> parts = line.simplified().split(' ');
        if (parts.size() >= 2 && parts[0] == "VmRSS:") {
            status.rssMb = parts[1].toDouble() / 1024;
        } else if (parts.size() >= 2 && parts[0] == "RssAnon:") {
            status.anonMb = parts[1].toDouble() / 1024;
        }
    }
    return status;
}

/// CPU time of the whole process in seconds (user + system).
double cpuSeconds(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray stat = file.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15; after the name, 12 and 13 counting from 1.
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

/// Context switches of the process's main thread: each is a wake-up.
qint64 mainThreadSwitches(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/task/%1/status").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    qint64 total = 0;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:") ||
            line.startsWith("nonvoluntary_ctxt_switches:")) {
            total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return total;
}

class Bench {
public:
    bool setUp(const char *self) {
        _self = QString::fromLocal8Bit(self);
        if (!_dir.isValid() || !_relay.start()) {
            std::fprintf(stderr, "the relay did not start\n");
            return false;
        }
        _key = PairingKey::generate();
        _keyFile = _dir.filePath(QStringLiteral("key.txt"));
        QFile file(_keyFile);
        if (!file.open(QIODevice::WriteOnly)) {
            return false;
        }
        file.write(_key.toQrPayload().toLatin1() + '\n');
        file.close();
        _box = test::await(_key.cryptoBox());
        _sender = std::make_unique<relaytest::Client>(_relay.url());
        const QJsonObject joined = _sender->join(test::await(_key.roomToken()));
        return !joined.isEmpty();
    }

    /// Seals the bytes as an image clip from another device and waits for the relay.
    bool send(const QByteArray &bytes, const QString &mime) {
        const EncryptedClip clip = test::await(
            _box->sealClip(crypto::encodeBase64(bytes),
                           ClipDetails{QStringLiteral("dev-bench1"), QStringLiteral("Phone"),
                                       clipkind::image, mime}));
        QJsonObject map;
        for (const auto &[field, value] : clip.toMap()) {
            map.insert(field, value);
        }
        _sender->send(relaytest::clipMessage(map));
        // The relay echoes every clip to its sender; other messages are skipped.
        for (int i = 0; i < 5; ++i) {
            const QJsonObject message = _sender->next(30'000);
            if (message.isEmpty()) {
                return false;
            }
            if (message.value(u"type").toString() == QStringLiteral("ack") ||
                (message.value(u"type").toString() == QStringLiteral("clip") &&
                 message.value(u"clip").toObject().value(u"hash").toString() == clip.hash)) {
                return true;
            }
        }
        return false;
    }

    /// Drains what the relay sent the driver (live clips of the application).
    void drain() {
        while (_sender->pending() > 0) {
            (void)_sender->next(0);
        }
    }

    bool startApp(bool software) {
        _app = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = _dir.filePath(QStringLiteral("home-%1").arg(++_runs));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        if (software) {
            env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        } else {
            env.remove(QStringLiteral("QT_QUICK_BACKEND"));
        }
        _app->setProcessEnvironment(env);
        _app->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _app->start(_self, {QStringLiteral("--app"), _relay.url().toString(), _keyFile});
        if (!_app->waitForStarted(10'000)) {
            return false;
        }
        return waitLine("ready", 60'000).has_value();
    }

    void stopApp() {
        if (!_app) {
            return;
        }
        command("quit");
        if (!_app->waitForFinished(15'000)) {
            _app->kill();
            _app->waitForFinished();
        }
        _app.reset();
    }

    void command(const QByteArray &line) {
        _app->write(line + '\n');
        _app->waitForBytesWritten(1000);
    }

    /// Waits for an answer line starting with prefix and gives its remainder.
    std::optional<QByteArray> waitLine(const QByteArray &prefix, int timeoutMs = 20'000) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs) {
            while (_app->canReadLine()) {
                const QByteArray line = _app->readLine().trimmed();
                if (line.startsWith(prefix)) {
                    return line.mid(prefix.size()).trimmed();
                }
            }
            if (_app->state() != QProcess::Running) {
                std::fprintf(stderr, "the application ended (%d)\n", _app->exitCode());
                return std::nullopt;
            }
            QTest::qWait(20);
        }
        return std::nullopt;
    }

    int items() {
        command("items");
        const auto answer = waitLine("items ");
        return answer ? answer->toInt() : -1;
    }

    qint64 pid() const { return _app->processId(); }

    bool markResting() {
        command("mark");
        const auto answer = waitLine("mark ");
        return answer && *answer == "resting";
    }

    void idle(int seconds) {
        drain();
        QTest::qWait(seconds * 1000);
        drain();
    }

    relaytest::RelayProcess &relay() { return _relay; }
    QTemporaryDir &dir() { return _dir; }

private:
    QString _self;
    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    PairingKey _key = PairingKey::generate();
    QString _keyFile;
    std::shared_ptr<const CryptoBox> _box;
    std::unique_ptr<relaytest::Client> _sender;
    std::unique_ptr<QProcess> _app;
    int _runs = 0;
};

int memory(const char *self, int soakClips) {
    Bench bench;
    if (!bench.setUp(self)) {
        return 1;
    }
    std::printf("building 25 screenshots...\n");
    std::vector<QByteArray> shots;
    qint64 total = 0;
    for (int i = 0; i < 25; ++i) {
        shots.push_back(screenshot(i));
        total += shots.back().size();
    }
    std::printf("25 PNG 1920x1080, %.2f MB each, %.1f MB in all\n", double(total) / 25e6,
                double(total) / 1e6);

    if (!bench.startApp(true)) {
        return 1;
    }
    bench.idle(idleSeconds);
    const Status empty = statusOf(bench.pid());
    std::printf("empty history:   RSS %.1f MB  anonymous %.1f MB\n", empty.rssMb, empty.anonMb);
    bench.stopApp();

    for (const QByteArray &shot : shots) {
        if (!bench.send(shot, QStringLiteral("image/png"))) {
            std::fprintf(stderr, "the relay did not take a screenshot\n");
            return 1;
        }
    }
    if (!bench.startApp(true)) {
        return 1;
    }
    if (!QTest::qWaitFor([&] { return bench.items() == 25; }, 60'000)) {
        std::fprintf(stderr, "the history did not reach 25 items\n");
        return 1;
    }
    bench.idle(idleSeconds);
    const Status full = statusOf(bench.pid());
    std::printf("25 screenshots:  RSS %.1f MB  anonymous %.1f MB\n", full.rssMb, full.anonMb);

    // The soak: every clip is new (a counter after the PNG's end changes its hash, not
    // its picture), so the 25-item history turns over soakClips / 25 times.
    QElapsedTimer soak;
    soak.start();
    for (int i = 0; i < soakClips; ++i) {
        QByteArray shot = shots.at(size_t(i % 25));
        shot.append(QByteArray::number(i).rightJustified(8, '0'));
        if (!bench.send(shot, QStringLiteral("image/png"))) {
            std::fprintf(stderr, "the relay did not take soak clip %d\n", i);
            return 1;
        }
        QTest::qWait(150);
        bench.drain();
        if ((i + 1) % 100 == 0) {
            const Status now = statusOf(bench.pid());
            std::printf("  soak %d clips: RSS %.1f MB  anonymous %.1f MB\n", i + 1, now.rssMb,
                        now.anonMb);
            std::fflush(stdout);
        }
    }
    bench.idle(idleSeconds);
    const Status after = statusOf(bench.pid());
    std::printf("after %d clips:  RSS %.1f MB  anonymous %.1f MB  (%+.1f MB RSS, %+.1f MB "
                "anonymous; %.0f s)\n",
                soakClips, after.rssMb, after.anonMb, after.rssMb - full.rssMb,
                after.anonMb - full.anonMb, double(soak.elapsed()) / 1000);
    bench.stopApp();
    return 0;
}

void measureIdle(Bench &bench, const char *label, int settleMs = 5000) {
    QTest::qWait(settleMs);
    const double cpu0 = cpuSeconds(bench.pid());
    const qint64 wakes0 = mainThreadSwitches(bench.pid());
    QElapsedTimer clock;
    clock.start();
    bench.idle(idleSeconds);
    const double seconds = double(clock.elapsed()) / 1000;
    const double cpu = cpuSeconds(bench.pid()) - cpu0;
    const qint64 wakes = mainThreadSwitches(bench.pid()) - wakes0;
    std::printf("%-34s CPU %6.2f s per minute (%5.2f%% of a core)  main-thread wake-ups %7.1f/s\n",
                label, cpu * 60 / seconds, cpu * 100 / seconds, double(wakes) / seconds);
    std::fflush(stdout);
}

int idle(const char *self) {
    Bench bench;
    if (!bench.setUp(self)) {
        return 1;
    }
    for (const bool software : {true, false}) {
        if (!bench.startApp(software)) {
            return 1;
        }
        // The mark comes to rest 25 s after the last input; the window gets none here.
        measureIdle(
            bench,
            software ? "shown, mark moving, software:" : "shown, mark moving, OpenGL:", 2000);
        if (!QTest::qWaitFor([&] { return bench.markResting(); }, 60'000)) {
            std::fprintf(stderr, "the brand mark did not come to rest\n");
            return 1;
        }
        measureIdle(bench,
                    software ? "shown, at rest, software:" : "shown, at rest, OpenGL:", 1000);
        if (software) {
            bench.command("hide");
            measureIdle(bench, "hidden (unmapped), software:");
        } else {
            bench.command("hide");
            measureIdle(bench, "hidden (unmapped), OpenGL:");
        }
        bench.stopApp();
    }
    return 0;
}

/// Runs step and reports the longest block of the application's loop while it and
/// what it caused ran (settle ms).
bool stallOf(Bench &bench, const char *label, const std::function<bool()> &step, int settleMs) {
    bench.command("probe-read");
    (void)bench.waitLine("longest ");
    if (!step()) {
        std::fprintf(stderr, "%s: the step failed\n", label);
        return false;
    }
    QTest::qWait(settleMs);
    bench.command("probe-read");
    const auto longest = bench.waitLine("longest ");
    std::printf("%-46s longest block %s ms\n", label, longest ? longest->constData() : "?");
    std::fflush(stdout);
    return bool(longest);
}

bool runTool(const QString &program, const QStringList &args, const QByteArray &input = {},
             int timeoutMs = 30'000) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted()) {
        return false;
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    // xclip -i keeps serving the selection from the background; the foreground ends.
    return process.waitForFinished(timeoutMs) && process.exitCode() == 0;
}

int stall(const char *self) {
    Bench bench;
    if (!bench.setUp(self)) {
        return 1;
    }
    const QByteArray jpeg = photo();
    std::printf("4000x3000 JPEG: %.2f MB\n", double(jpeg.size()) / 1e6);
    const QString jpegPath = bench.dir().filePath(QStringLiteral("photo.jpg"));
    {
        QFile file(jpegPath);
        file.open(QIODevice::WriteOnly);
        file.write(jpeg);
    }
    if (!bench.startApp(true)) {
        return 1;
    }
    QTest::qWait(3000);
    bench.command("probe-start");
    const QString clipboard = QStringLiteral("clipboard");
    // Another program pastes the clipboard's PNG.
    const auto pastePng = [&] {
        return runTool(QStringLiteral("xclip"),
                       {QStringLiteral("-selection"), clipboard, QStringLiteral("-t"),
                        QStringLiteral("image/png"), QStringLiteral("-o")});
    };
    bool ok = stallOf(
        bench, "JPEG arrives from another device:",
        [&] { return bench.send(jpeg, QStringLiteral("image/jpeg")); }, 8000);
    ok = ok && stallOf(bench, "another program asks for it as PNG:", pastePng, 3000);
    ok = ok && stallOf(
                   bench, "copied back from the history:",
                   [&] {
                       bench.command("apply");
                       return bool(bench.waitLine("applied"));
                   },
                   8000);
    ok = ok &&
         stallOf(
             bench, "a JPEG copied locally (another program):",
             [&] {
                 QByteArray altered = jpeg;
                 altered.append("local");
                 QFile file(jpegPath);
                 file.open(QIODevice::WriteOnly);
                 file.write(altered);
                 file.close();
                 return runTool(QStringLiteral("xclip"),
                                {QStringLiteral("-selection"), clipboard, QStringLiteral("-t"),
                                 QStringLiteral("image/jpeg"), QStringLiteral("-i"), jpegPath});
             },
             8000);
    // A screenshot from another device stays sealed on the clipboard: a paste opens it
    // on the interface thread, which answers the other program.
    const QByteArray shot = screenshot(3);
    std::printf("1920x1080 screenshot PNG: %.2f MB\n", double(shot.size()) / 1e6);
    ok = ok && stallOf(
                   bench, "screenshot PNG arrives from another device:",
                   [&] { return bench.send(shot, QStringLiteral("image/png")); }, 8000);
    ok = ok &&
         stallOf(bench, "another program pastes it (opened from the sealed clip):", pastePng, 3000);
    // A 4K screenshot is too large to open while a paste waits: it is held as bytes.
    QByteArray shot4k;
    {
        QBuffer buffer(&shot4k);
        buffer.open(QIODevice::WriteOnly);
        QImage::fromData(screenshot(4)).scaled(3840, 2160).save(&buffer, "PNG");
    }
    std::printf("3840x2160 screenshot PNG: %.2f MB\n", double(shot4k.size()) / 1e6);
    ok = ok && stallOf(
                   bench, "4K screenshot PNG arrives from another device:",
                   [&] { return bench.send(shot4k, QStringLiteral("image/png")); }, 8000);
    ok = ok && stallOf(bench, "another program pastes it (held as bytes):", pastePng, 3000);
    bench.stopApp();
    return ok ? 0 : 1;
}

/// The largest picture the relay takes: a real PNG, padded with noise after its end to
/// the image limit, so that opening it on either side costs what a clip this large
/// costs and decoding it little.
QByteArray largestPicture() {
    QByteArray bytes = screenshot(9);
    const qsizetype start = bytes.size();
    bytes.resize(sendlimits::imageBytes);
    QRandomGenerator noise(9);
    noise.fillRange(reinterpret_cast<quint32 *>(bytes.data() + start),
                    (bytes.size() - start) / qsizetype(sizeof(quint32)));
    return bytes;
}

int large(const char *self) {
    Bench bench;
    if (!bench.setUp(self)) {
        return 1;
    }
    const QByteArray picture = largestPicture();
    std::printf("PNG padded to the image limit: %.2f MB\n", double(picture.size()) / 1e6);
    const QString picturePath = bench.dir().filePath(QStringLiteral("large.png"));
    {
        QFile file(picturePath);
        file.open(QIODevice::WriteOnly);
        QByteArray local = picture;
        // Not the clip that arrived: another picture of the same size.
        local[local.size() - 1] = char(local.at(local.size() - 1) ^ 0x5a);
        file.write(local);
    }
    if (!bench.startApp(true)) {
        return 1;
    }
    QTest::qWait(3000);
    bench.command("probe-start");
    const auto stages = [&] {
        bench.command("stages");
        const auto answer = bench.waitLine("stages");
        std::printf("%-46s %s\n", "  stages shown:", answer ? answer->constData() : "?");
    };
    bool ok = stallOf(
        bench, "arrives from another device:",
        [&] { return bench.send(picture, QStringLiteral("image/png")); }, 15'000);
    stages();
    ok = ok && stallOf(
                   bench, "copied here (another program):",
                   [&] {
                       return runTool(QStringLiteral("xclip"),
                                      {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                                       QStringLiteral("-t"), QStringLiteral("image/png"),
                                       QStringLiteral("-i"), picturePath});
                   },
                   20'000);
    stages();
    bench.stopApp();
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[]) {
    QStringList args;
    for (int i = 0; i < argc; ++i) {
        args.append(QString::fromLocal8Bit(argv[i]));
    }
    if (args.size() >= 4 && args.at(1) == QStringLiteral("--app")) {
        return runApp(args);
    }
    QGuiApplication app(argc, argv);
    const QString mode = args.value(1);
    if (mode == QStringLiteral("memory")) {
        return memory(argv[0], args.size() > 2 ? args.at(2).toInt() : 500);
    }
    if (mode == QStringLiteral("idle")) {
        return idle(argv[0]);
    }
    if (mode == QStringLiteral("stall")) {
        return stall(argv[0]);
    }
    if (mode == QStringLiteral("large")) {
        return large(argv[0]);
    }
    std::fprintf(stderr, "usage: bench_client memory [soak clips] | idle | stall | large\n");
    return 2;
}
