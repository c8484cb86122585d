// End-to-end latency: from a change of device A's clipboard to the write of device B's
// clipboard, two ClipControllers in one process talking through a real dovrel-relay on
// loopback. In the same run, the relay alone: the time from one raw WebSocket member
// sending a clip message of the same size to another member receiving its broadcast.
//
//   build/bench/e2e/bench_sync_latency
// Reported per benchmark: p50_ms and p99_ms over 200 runs.

#include "app/clip_controller.h"
#include "core/pairing/pairing_key.h"
#include "platform/fake_clipboard.h"
#include "relay/relay_fixture.h"
#include "support/await.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <benchmark/benchmark.h>

using namespace dovrel;

namespace {

constexpr int runs = 200;

struct World {
    QTemporaryDir dir;
    relaytest::RelayProcess relay;
    PairingKey key = PairingKey::generate();
    test::FakeClipboard clipboardA;
    test::FakeClipboard clipboardB;
    std::unique_ptr<ClipController> a;
    std::unique_ptr<ClipController> b;

    World() {
        // 200 runs of a 5 MB image are ~1.8 GB through one connection; the relay's
        // per-connection byte rate (16 MiB/s by default) would measure the throttle,
        // not the latency.
        if (!relay.start({QStringLiteral("--byte-rate"), QStringLiteral("1GiB"),
                          QStringLiteral("--byte-burst"), QStringLiteral("4GiB")})) {
            qFatal("cannot start dovrel-relay");
        }
        a = controller(&clipboardA, QStringLiteral("dev-bencha"));
        b = controller(&clipboardB, QStringLiteral("dev-benchb"));
        waitFor([this] { return a->connected() && b->connected(); });
    }

    std::unique_ptr<ClipController> controller(test::FakeClipboard *clipboard, const QString &id) {
        ClipController::Dependencies deps;
        deps.clipboard = clipboard;
        deps.preferences =
            std::make_shared<SettingsPreferences>(dir.filePath(id + QStringLiteral(".conf")));
        deps.relayUrl = relay.url();
        deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("bench"); };
        auto c = std::make_unique<ClipController>(id, deps);
        test::await(c->start(key));
        return c;
    }

    static void waitFor(const std::function<bool()> &done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 30000) {
                qFatal("timed out");
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
};

World &world() {
    static World w;
    return w;
}

/// Runs the event loop until `signal` of `sender` fires. The loop sleeps in between,
/// as the application's does; busy polling would steal the time being measured.
template <typename Sender, typename Signal>
void waitForSignal(Sender *sender, Signal signal) {
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [] { qFatal("timed out"); });
    QObject::connect(sender, signal, &loop, &QEventLoop::quit);
    guard.start(30000);
    loop.exec();
}

/// Runs one change and returns the milliseconds until B's clipboard was written.
double measure(const std::function<void()> &change) {
    World &w = world();
    QElapsedTimer timer;
    timer.start();
    // The fake clipboard reports its write synchronously; quit on the first one.
    QEventLoop loop;
    QObject::connect(&w.clipboardB, &SystemClipboard::changed, &loop, &QEventLoop::quit,
                     Qt::QueuedConnection);
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, &loop, [] { qFatal("timed out"); });
    guard.start(30000);
    change();
    loop.exec();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

void report(benchmark::State &state, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
    };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

QByteArray noisePng(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGB888);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        const int words = image.bytesPerLine() / 4;
        for (int x = 0; x < words; ++x) {
            line[x] = random.generate();
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 100);
    return bytes;
}

void BM_TextClipboardToClipboard(benchmark::State &state) {
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        // 100 bytes, different every run.
        const QString text = QStringLiteral("%1").arg(++n, 100, 10, QLatin1Char('x'));
        const double ms = measure([&] { world().clipboardA.setText(text); });
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    report(state, samples);
}

void BM_Png5MBClipboardToClipboard(benchmark::State &state) {
    // Two different pictures in turn: each change is new content to the engine.
    static const QByteArray pictures[2] = {noisePng(1300, 1300, 1), noisePng(1300, 1300, 2)};
    state.counters["png_bytes"] = static_cast<double>(pictures[0].size());
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        const QByteArray &png = pictures[n++ % 2];
        const double ms = measure([&] {
            auto data = std::make_unique<QMimeData>();
            data->setData(QStringLiteral("image/png"), png);
            world().clipboardA.setMimeData(std::move(data));
        });
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    report(state, samples);
}

/// The relay's share: a raw member sends a clip message of the given size; another
/// member receives the broadcast.
void relayOnly(benchmark::State &state, int ciphertextChars) {
    World &w = world();
    const QString room = QString::fromLatin1(PairingKey::generate().roomTokenNow().toLatin1());
    QWebSocket sender;
    QWebSocket receiver;
    int received = 0;
    QObject::connect(&receiver, &QWebSocket::textMessageReceived,
                     [&](const QString &) { ++received; });
    for (QWebSocket *socket : {&sender, &receiver}) {
        socket->open(w.relay.url());
        World::waitFor([socket] { return socket->state() == QAbstractSocket::ConnectedState; });
        socket->sendTextMessage(QStringLiteral("{\"type\":\"join\",\"room\":\"%1\"}").arg(room));
    }
    World::waitFor([&] { return received >= 1; }); // the receiver's history
    const QString body(ciphertextChars, u'A');
    std::vector<double> samples;
    int n = 0;
    for (auto _ : state) {
        const QString hash =
            QString::fromLatin1(QByteArray::number(++n).rightJustified(32, '0').toBase64());
        const QString message =
            QStringLiteral(
                "{\"type\":\"clip\",\"clip\":{\"ciphertext\":\"%1\",\"iv\":\"AAAAAAAAAAAAAAAA\","
                "\"hash\":\"%2\",\"source\":\"dev-relay1\",\"device\":\"\",\"kind\":\"text\","
                "\"mime\":\"\"}}")
                .arg(body, hash);
        QElapsedTimer timer;
        timer.start();
        sender.sendTextMessage(message);
        waitForSignal(&receiver, &QWebSocket::textMessageReceived);
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000);
    }
    report(state, samples);
}

void BM_RelayOnlyText(benchmark::State &state) {
    relayOnly(state, 160); // a 100-byte text seals to about this much base64
}

void BM_RelayOnly5MB(benchmark::State &state) {
    // A 5 MB image is base64 text of ~6.7 MB, sealed and base64-encoded again: ~8.9 MB.
    relayOnly(state, 8'950'000);
}

} // namespace

BENCHMARK(BM_TextClipboardToClipboard)
    ->Iterations(runs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayOnlyText)->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png5MBClipboardToClipboard)
    ->Iterations(runs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RelayOnly5MB)->Iterations(runs)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
