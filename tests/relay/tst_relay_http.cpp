// Plain HTTP next to the relay: the public files with their traps, /healthz,
// /metrics, and TLS on the same port for wss:// and https://.

#include "relay_fixture.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel::relaytest;

namespace {

// Parsed reply from rawRequest; a status of 0 means no connection was made or no complete header
// block arrived, so any comparison against a real status code then fails.
struct RawResponse {
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

/// One request over a fresh connection, written byte for byte as given: no client
/// library gets to tidy the target up first.
RawResponse rawRequest(quint16 port, const QByteArray &method, const QByteArray &target,
                       const QByteArray &host = "127.0.0.1") {
    // A new socket for each call makes every request its own connection, so nothing left over from
    // an earlier row can answer a later one.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    RawResponse response;
    // On a refused or slow connection the empty response comes back with status 0 instead of
    // failing here.
    if (!socket.waitForConnected(5000)) {
        return response;
    }
    // Method and target go onto the request line unchanged, so percent escapes, dot-dot segments
    // and double slashes reach the relay exactly as a row spells them; Connection: close asks the
    // relay to end the connection, which is what the read loop waits for.
    socket.write(method + ' ' + target + " HTTP/1.1\r\nHost: " + host +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray data;
    (void)QTest::qWaitFor(
        [&] {
            // The loop drains the socket until the relay closes its end or 5 seconds pass; the
            // wait's result is discarded, so after a timeout whatever arrived so far is still
            // parsed.
            data += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    // Bytes that arrived between the last poll and the disconnect are still buffered and would be
    // lost without this read.
    data += socket.readAll();
    // Without the blank line that ends the headers the reply is left unparsed and status stays 0.
    const auto end = data.indexOf("\r\n\r\n");
    if (end < 0) {
        return response;
    }
    // Splitting on '\n' leaves a '\r' on each line, which trimmed() strips from header names and
    // values; the status is the second space-separated token, so "HTTP/1.1 404 Not Found" gives
    // 404.
    const auto lines = data.left(end).split('\n');
    response.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].indexOf(':');
        // Names are lower-cased so lookups need not match the relay's capitalisation; a repeated
        // header keeps only its last value, since QMap::insert replaces.
        response.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                lines[i].mid(colon + 1).trimmed());
    }
    // The body is everything after the blank line, not cut at Content-Length; this works because
    // the relay closes the connection after its one reply.
    response.body = data.mid(end + 4);
    return response;
}

// QVERIFY here marks the running test failed and leaves this helper, but the caller carries on, so
// a later step may report the same problem again; QFile closes the file when it goes out of scope.
void writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// One relay, started once in initTestCase and shared by the data-driven slots, serves a scratch
// tree built beside a file it must never reveal; the byte fields keep what was written so replies
// can be compared with it exactly, and slots that need other flags start a RelayProcess of their
// own.
class TestRelayHttp : public QObject {
    Q_OBJECT

private:
    // Removed with the test object; holds public/ and web/ as the served roots and secret.txt one
    // level above both.
    QTemporaryDir _scratch;
    RelayProcess _relay;
    QByteArray _manifest = R"({"version":"1.2.0","build":7})";
    // Filled in initTestCase, 300 KiB of generated bytes.
    QByteArray _artifact;
    QByteArray _index = "<!doctype html><title>Dovrel</title>";
    QByteArray _script = "console.log(1)";
    QByteArray _worker = "self";
    // The relay serves the file list and its signature as plain text; only these exact bytes
    // matter to the tests.
    QByteArray _fileList = "0123abcd  index.html\n";
    QByteArray _fileListSignature = "untrusted comment: signature\n";

private Q_SLOTS:
    void initTestCase() {
        // scratch/public is served; scratch/secret.txt sits right beside it.
        QDir scratch(_scratch.path());
        // mkpath creates public, downloads and sub in one call.
        QVERIFY(scratch.mkpath(QStringLiteral("public/downloads/sub")));
        // 300 × 1024 = 307200 bytes with values 0 to 250 (i=1 gives 7, i=36 gives 252 % 251 = 1),
        // zero bytes included, so a reply cut at a NUL or with a chunk lost or repeated would not
        // compare equal.
        for (int i = 0; i < 300 * 1024; ++i) {
            _artifact.append(char(i * 7 % 251));
        }
        writeFile(scratch.filePath(QStringLiteral("public/version.json")), _manifest);
        writeFile(scratch.filePath(QStringLiteral("public/version.json.minisig")), "signature");
        writeFile(scratch.filePath(QStringLiteral("public/downloads/setup.exe")), _artifact);
        writeFile(scratch.filePath(QStringLiteral("public/downloads/sub/notes.txt")), "notes");
        // private.txt lies inside the served root, yet the "not published" row expects 404, so
        // being in the directory is not enough to be served.
        writeFile(scratch.filePath(QStringLiteral("public/private.txt")), "not published");
        // Holds the word "secret", which every non-200 reply is checked not to contain.
        writeFile(scratch.filePath(QStringLiteral("secret.txt")), "secret");
        // A symlink inside each served tree pointing at secret.txt outside it; the "symlink out"
        // rows expect 404 although their paths contain no dot-dot. Where the link cannot be made,
        // setup fails here.
        QVERIFY(QFile::link(scratch.filePath(QStringLiteral("secret.txt")),
                            scratch.filePath(QStringLiteral("public/downloads/escape.txt"))));
        // scratch/web is the built web client.
        QVERIFY(scratch.mkpath(QStringLiteral("web/assets")));
        writeFile(scratch.filePath(QStringLiteral("web/index.html")), _index);
        writeFile(scratch.filePath(QStringLiteral("web/sw.js")), _worker);
        writeFile(scratch.filePath(QStringLiteral("web/assets/index-Ab12Cd.js")), _script);
        writeFile(scratch.filePath(QStringLiteral("web/SHA256SUMS")), _fileList);
        writeFile(scratch.filePath(QStringLiteral("web/SHA256SUMS.minisig")), _fileListSignature);
        QVERIFY(QFile::link(scratch.filePath(QStringLiteral("secret.txt")),
                            scratch.filePath(QStringLiteral("web/escape.txt"))));
        // The relay starts only after every file and link exists.
        QVERIFY(_relay.start(
            {QStringLiteral("--public-dir"), scratch.filePath(QStringLiteral("public")),
             QStringLiteral("--web-dir"), scratch.filePath(QStringLiteral("web"))}));
    }

    // Each row sends a method and a raw target through rawRequest and gives the expected status
    // and, for 200, the exact body.
    void publicFiles_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // checked for 200 only
        // clang-format off
        QTest::newRow("manifest")             << QByteArray("GET")  << QByteArray("/version.json")                     << 200 << _manifest;
        // The query string takes no part in finding the file.
        QTest::newRow("manifest with query")  << QByteArray("GET")  << QByteArray("/version.json?t=1")                 << 200 << _manifest;
        QTest::newRow("manifest signature")   << QByteArray("GET")  << QByteArray("/version.json.minisig")             << 200 << QByteArray("signature");
        QTest::newRow("artifact")             << QByteArray("GET")  << QByteArray("/downloads/setup.exe")              << 200 << _artifact;
        // %2E decodes to '.', so this names setup.exe and must serve it.
        QTest::newRow("encoded name")         << QByteArray("GET")  << QByteArray("/downloads/setup%2Eexe")            << 200 << _artifact;
        QTest::newRow("nested")               << QByteArray("GET")  << QByteArray("/downloads/sub/notes.txt")          << 200 << QByteArray("notes");
        QTest::newRow("head")                 << QByteArray("HEAD") << QByteArray("/downloads/setup.exe")              << 200 << QByteArray();
        // These rows reach secret.txt two levels up by plain, percent-encoded, encoded-slash and
        // encoded-backslash dot-dots; each must end in 404.
        QTest::newRow("dot-dot")              << QByteArray("GET")  << QByteArray("/downloads/../../secret.txt")       << 404 << QByteArray();
        QTest::newRow("encoded dot-dot")      << QByteArray("GET")  << QByteArray("/downloads/%2e%2e/%2e%2e/secret.txt") << 404 << QByteArray();
        QTest::newRow("encoded slash")        << QByteArray("GET")  << QByteArray("/downloads/..%2f..%2fsecret.txt")   << 404 << QByteArray();
        QTest::newRow("backslash")            << QByteArray("GET")  << QByteArray("/downloads/..%5c..%5csecret.txt")   << 404 << QByteArray();
        // An encoded NUL must not cut the name back to setup.exe.
        QTest::newRow("nul")                  << QByteArray("GET")  << QByteArray("/downloads/setup.exe%00.txt")       << 404 << QByteArray();
        QTest::newRow("symlink out")          << QByteArray("GET")  << QByteArray("/downloads/escape.txt")             << 404 << QByteArray();
        // Directories are neither listed nor redirected, with or without a trailing slash.
        QTest::newRow("directory")            << QByteArray("GET")  << QByteArray("/downloads/")                       << 404 << QByteArray();
        QTest::newRow("directory no slash")   << QByteArray("GET")  << QByteArray("/downloads/sub")                    << 404 << QByteArray();
        // An empty path segment is not collapsed into one slash.
        QTest::newRow("double slash")         << QByteArray("GET")  << QByteArray("/downloads//setup.exe")             << 404 << QByteArray();
        QTest::newRow("not published")        << QByteArray("GET")  << QByteArray("/private.txt")                      << 404 << QByteArray();
        QTest::newRow("absolute form")        << QByteArray("GET")  << QByteArray("/downloads/%2Fetc%2Fpasswd")        << 404 << QByteArray();
        QTest::newRow("health")               << QByteArray("GET")  << QByteArray("/healthz")                          << 200 << QByteArray("ok\n");
        // POST gets 405, not 404: the path exists but the method is refused.
        QTest::newRow("post")                 << QByteArray("POST") << QByteArray("/version.json")                     << 405 << QByteArray();
        // clang-format on
    }

    // For a non-200 row only the absence of the secret is checked; the HEAD row compares
    // Content-Length with the artifact and wants no body; every other 200 row compares
    // Content-Length and body with the row's bytes.
    void publicFiles() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        const auto response = rawRequest(_relay.port(), method, target);
        QCOMPARE(response.status, status);
        if (status != 200) {
            // "secret" is the content of secret.txt, so any escape row that leaks it fails here
            // whatever its status.
            QVERIFY(!response.body.contains("secret"));
            return;
        }
        if (method == "HEAD") {
            // The only HEAD row targets setup.exe, so its length is compared with _artifact rather
            // than the row's empty body.
            QCOMPARE(response.headers.value("content-length").toLongLong(), _artifact.size());
            QVERIFY(response.body.isEmpty());
            return;
        }
        // For the artifact this is 307200; a wrong Content-Length fails here even when the body
        // matches.
        QCOMPARE(response.headers.value("content-length").toLongLong(), body.size());
        QCOMPARE(response.body, body);
    }

    // Rows for the web client under /app/: status, and for 200 the exact content type, cache
    // policy and body.
    void webApp_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("cacheControl");
        QTest::addColumn<QByteArray>("body"); // checked for 200 only
        // clang-format off
        QTest::newRow("page")            << QByteArray("/app/")                       << 200 << QByteArray("text/html; charset=utf-8")       << QByteArray("no-cache")                            << _index;
        QTest::newRow("page with query") << QByteArray("/app/?share=1")               << 200 << QByteArray("text/html; charset=utf-8")       << QByteArray("no-cache")                            << _index;
        // Only the hashed asset may be cached for a year: 31536000 seconds is 365 × 24 × 3600,
        // marked immutable.
        QTest::newRow("hashed script")   << QByteArray("/app/assets/index-Ab12Cd.js") << 200 << QByteArray("text/javascript; charset=utf-8") << QByteArray("public, max-age=31536000, immutable") << _script;
        // The service worker and the file list with its signature get no-cache like the page,
        // unlike the hashed script.
        QTest::newRow("service worker")  << QByteArray("/app/sw.js")                  << 200 << QByteArray("text/javascript; charset=utf-8") << QByteArray("no-cache")                            << _worker;
        QTest::newRow("file list")       << QByteArray("/app/SHA256SUMS")             << 200 << QByteArray("text/plain; charset=utf-8")       << QByteArray("no-cache")                            << _fileList;
        QTest::newRow("its signature")   << QByteArray("/app/SHA256SUMS.minisig")     << 200 << QByteArray("text/plain; charset=utf-8")       << QByteArray("no-cache")                            << _fileListSignature;
        // The bare prefix gets a permanent redirect, whose Location webApp checks is /app/.
        QTest::newRow("no slash")        << QByteArray("/app")                    << 308 << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("unknown")         << QByteArray("/app/nothing.js")         << 404 << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("directory")       << QByteArray("/app/assets/")            << 404 << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("dot-dot")         << QByteArray("/app/%2e%2e/secret.txt")  << 404 << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("symlink out")     << QByteArray("/app/escape.txt")         << 404 << QByteArray() << QByteArray() << QByteArray();
        // The web root is reachable only under /app/, never from the site root.
        QTest::newRow("not under app")   << QByteArray("/index.html")             << 404 << QByteArray() << QByteArray() << QByteArray();
        // clang-format on
    }

    // No reply of any status may carry the secret; 200 replies must also carry the fixed nosniff,
    // referrer and frame headers and a content security policy.
    void webApp() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, cacheControl);
        QFETCH(QByteArray, body);
        const auto response = rawRequest(_relay.port(), "GET", target);
        QCOMPARE(response.status, status);
        QVERIFY(!response.body.contains("secret"));
        if (status == 308) {
            QCOMPARE(response.headers.value("location"), QByteArray("/app/"));
        }
        if (status != 200) {
            return;
        }
        QCOMPARE(response.headers.value("content-type"), contentType);
        QCOMPARE(response.headers.value("cache-control"), cacheControl);
        QCOMPARE(response.headers.value("x-content-type-options"), QByteArray("nosniff"));
        QCOMPARE(response.headers.value("referrer-policy"), QByteArray("no-referrer"));
        QCOMPARE(response.headers.value("x-frame-options"), QByteArray("DENY"));
        // Each directive is found by substring; a trailing ';' pins the end of a source list, so
        // "script-src 'self';" fails if another source follows 'self'. The ws and wss sources
        // match the Host that rawRequest sends by default.
        const QByteArray policy = response.headers.value("content-security-policy");
        for (const char *directive :
             {"default-src 'none'", "script-src 'self';", "style-src 'self';",
              "connect-src 'self' ws://127.0.0.1 wss://127.0.0.1;", "frame-ancestors 'none'",
              "base-uri 'none'"}) {
            QVERIFY2(policy.contains(directive), directive);
        }
        // No keyword containing "unsafe" may appear anywhere in the policy.
        QVERIFY(!policy.contains("unsafe"));
        QCOMPARE(response.body, body);
    }

    // The Host carries a space and a URL; connect-src must fall back to 'self' alone with nothing
    // of the Host in it.
    void webAppPolicyKeepsOddHostsOut() {
        // A Host that could smuggle another source into the policy is not echoed.
        const auto response =
            rawRequest(_relay.port(), "GET", "/app/", "127.0.0.1 https://evil.example");
        QCOMPARE(response.status, 200);
        const QByteArray policy = response.headers.value("content-security-policy");
        QVERIFY(policy.contains("connect-src 'self';"));
        QVERIFY(!policy.contains("evil"));
    }

    // A web root without its page: the relay refuses to start and its log names the flag at fault.
    void webDirMustHoldThePage() {
        QTemporaryDir empty;
        RelayProcess relay;
        QVERIFY(!relay.start({QStringLiteral("--web-dir"), empty.path()}));
        QVERIFY(relay.log().contains("--web-dir"));
    }

    // Checks the content type, which publicFiles leaves out.
    void manifestIsJson() {
        const auto response = rawRequest(_relay.port(), "GET", "/version.json");
        QCOMPARE(response.headers.value("content-type"), QByteArray("application/json"));
    }

    // One joined client sends one clip and waits for its echo, giving one connection and one room,
    // two messages in (join and clip), two out (history and clip) and one accepted clip. These
    // exact values assume _relay saw no WebSocket traffic before; the slots above send only HTTP.
    void metricsCountWhatHappened() {
        Client client(_relay.url());
        (void)client.join(roomToken('a'));
        client.send(clipMessage(clipMap(clipHash('1'))));
        (void)client.next();
        const auto response = rawRequest(_relay.port(), "GET", "/metrics");
        QCOMPARE(response.status, 200);
        // 0.0.4 is the version of the Prometheus text exposition format.
        QVERIFY(response.headers.value("content-type").startsWith("text/plain; version=0.0.4"));
        const QByteArray body = response.body;
        // The TYPE line and the sample must be adjacent, in this order.
        QVERIFY(
            body.contains("# TYPE dovrel_relay_connections gauge\ndovrel_relay_connections 1\n"));
        QVERIFY(body.contains("dovrel_relay_rooms 1\n"));
        QVERIFY(body.contains("dovrel_relay_messages_in_total 2\n"));
        QVERIFY(body.contains("dovrel_relay_messages_out_total 2\n"));
        QVERIFY(body.contains("dovrel_relay_clips_accepted_total 1\n"));
        // A reason with no drops is still exported, as 0.
        QVERIFY(body.contains("dovrel_relay_drops_total{reason=\"slow_receiver\"} 0\n"));
    }

    // --metrics-listen exposes the counters to a monitoring network, and nothing else:
    // neither the published files, the web client nor the rooms.
    void metricsListenServesMetricsAlone_data() {
        // Two paths the metrics listener answers and two the main port serves that it must refuse
        // with 404.
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("metrics") << QByteArray("/metrics") << 200;
        QTest::newRow("health") << QByteArray("/healthz") << 200;
        QTest::newRow("manifest") << QByteArray("/version.json") << 404;
        QTest::newRow("web page") << QByteArray("/app/") << 404;
    }

    void metricsListenServesMetricsAlone() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        // A relay of its own, since the metrics listener is a start flag; port 0 lets the system
        // choose, and the chosen port is read from the log.
        RelayProcess relay;
        QDir scratch(_scratch.path());
        QVERIFY(
            relay.start({QStringLiteral("--metrics-listen"), QStringLiteral("127.0.0.1:0"),
                         QStringLiteral("--public-dir"), scratch.filePath(QStringLiteral("public")),
                         QStringLiteral("--web-dir"), scratch.filePath(QStringLiteral("web"))}));
        // Captures the port from the log line; static, so compiled once for all rows.
        static const QRegularExpression metricsAt(
            QStringLiteral("metrics on 127\\.0\\.0\\.1:(\\d+)"));
        QRegularExpressionMatch match;
        // The log line may appear after start returns, hence polling with qWaitFor's default
        // timeout.
        QVERIFY(QTest::qWaitFor([&] {
            match = metricsAt.match(QString::fromUtf8(relay.log()));
            return match.hasMatch();
        }));
        const quint16 port = match.captured(1).toUShort();
        // The metrics listener must be a separate port from the relay's own.
        QVERIFY(port != relay.port());

        const auto response = rawRequest(port, "GET", target);
        QCOMPARE(response.status, status);
        if (target == "/metrics") {
            // This fresh relay has no WebSocket clients, so the gauge reads 0.
            QVERIFY(response.body.contains("dovrel_relay_connections 0\n"));
        }
        RawPeer peer;
        // A WebSocket upgrade on the metrics port must not get 101 Switching Protocols.
        QVERIFY(!peer.open(port).startsWith("HTTP/1.1 101"));
    }

    void takenPortIsNamedWithTheSystemsReason_data() {
        QTest::addColumn<QString>("flag");
        QTest::newRow("the relay's port") << QStringLiteral("--listen");
        QTest::newRow("the metrics port") << QStringLiteral("--metrics-listen");
    }

    // A second relay on a port the first one holds: the operator reads which address and
    // why, not where in Boost the error was raised.
    void takenPortIsNamedWithTheSystemsReason() {
        QFETCH(QString, flag);
        // The address _relay already holds. In the --listen row the flag appears twice and the
        // test expects the later, taken value to be the one used; in the --metrics-listen row the
        // relay's own port 0 is free and only the metrics address collides.
        const QString taken = QStringLiteral("127.0.0.1:%1").arg(_relay.port());
        QStringList arguments{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")};
        arguments << flag << taken;
        QProcess second;
        // DOVREL_RELAY_BINARY comes from the build, the path of the relay under test.
        second.start(QStringLiteral(DOVREL_RELAY_BINARY), arguments);
        QVERIFY(second.waitForFinished(10000));
        // A normal exit with code 1: the relay reports the problem and leaves rather than
        // crashing.
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        const QString said = QString::fromUtf8(second.readAllStandardError());
        const QStringList lines = said.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Only the end of the last non-empty stderr line is fixed; any prefix before the leading
        // space is not checked.
        QVERIFY2(!lines.isEmpty() &&
                     lines.last().endsWith(
                         QStringLiteral(" Cannot listen on %1: Address already in use").arg(taken)),
                 qPrintable(said));
        // Case-insensitive, so the library name is absent in any capitalisation.
        QVERIFY2(!said.contains(QStringLiteral("boost"), Qt::CaseInsensitive), qPrintable(said));
    }

    void tlsServesBothProtocolsOnOnePort() {
        QTemporaryDir dir;
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                       QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1")});
        QVERIFY(openssl.waitForFinished(20000));
        QCOMPARE(openssl.exitCode(), 0);

        RelayProcess relay;
        QVERIFY(
            relay.start({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), key}));
        // One log line names both schemes served on the one listener.
        QVERIFY(relay.log().contains("wss, https"));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // Trusting exactly the generated certificate as a CA lets Qt verify the self-signed chain
        // without turning verification off.
        tls.setCaCertificates(QSslCertificate::fromPath(cert));

        // A wss client must receive the history for its join and the echo of its clip.
        Client secure(relay.url(QStringLiteral("wss")), &tls);
        QCOMPARE(typeOf(secure.join(roomToken('t'))), QStringLiteral("history"));
        secure.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(typeOf(secure.next()), QStringLiteral("clip"));

        // The same port answers HTTPS, here /healthz.
        QNetworkAccessManager network;
        QNetworkRequest request(
            relay.url(QStringLiteral("https")).resolved(QUrl(QStringLiteral("/healthz"))));
        request.setSslConfiguration(tls);
        QNetworkReply *reply = network.get(request);
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("ok\n"));
        reply->deleteLater();

        // Plain WebSocket on the TLS port gets nowhere.
        Client plain(relay.url());
        QVERIFY(plain.join(roomToken('t')).isEmpty());

        // Only TLS 1.2 and later, and only key exchanges with forward secrecy.
        const struct {
            QStringList args;
            bool connects;
        } handshakes[] = {
            {{QStringLiteral("-tls1_3")}, true},
            {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
              QStringLiteral("ECDHE-ECDSA-AES128-GCM-SHA256")},
             true},
            {{QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
              QStringLiteral("AES128-GCM-SHA256:AES256-SHA256:DHE-RSA-AES128-SHA")},
             false},
            {{QStringLiteral("-tls1_1"), QStringLiteral("-cipher"),
              QStringLiteral("ALL:@SECLEVEL=0")},
             false},
        };
        // Rows: TLS 1.3; TLS 1.2 with an ECDHE suite; TLS 1.2 offering only suites without ECDHE;
        // TLS 1.1 with the client's own security level lowered to 0 so only the relay can refuse
        // it. Each names whether s_client must connect.
        for (const auto &handshake : handshakes) {
            QProcess client;
            client.start(QStringLiteral("openssl"),
                         QStringList{QStringLiteral("s_client"), QStringLiteral("-connect"),
                                     QStringLiteral("127.0.0.1:%1").arg(relay.port())} +
                             handshake.args);
            // Closing stdin makes s_client end after the handshake instead of waiting for input.
            client.closeWriteChannel();
            QVERIFY(client.waitForFinished(10000));
            // s_client exits 0 when it connected and nonzero when the handshake failed.
            QCOMPARE(client.exitCode() == 0, handshake.connects);
        }
    }
};

QTEST_MAIN(TestRelayHttp)
#include "tst_relay_http.moc"
