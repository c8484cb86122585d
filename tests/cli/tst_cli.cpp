/*
 * Runs the dovrel-cli program as a child process against a miniature WebSocket relay hosted in the
 * test process, then checks its exit codes, its output and what reached the relay. Each test gets
 * a fresh temporary home, set through the XDG and HOME variables, plus a fresh FakeRelay and a key
 * file. run() spins the test's own event loop while the child runs, so the relay can answer it.
 * Clips are sealed and opened with an AesGcmCryptoBox built from the same key the key file holds,
 * and the CLI's settings file and share queue are read straight from the temporary home. Exit code
 * 2 marks usage and input errors, and 1 marks failures at run time.
 */
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/pairing/pairing_key.h"
#include "core/state/preferences.h"
#include "platform/device_name.h"
#include "support/await.h"
#include "support/old_form.h"

#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

using namespace dovrel;
using namespace Qt::StringLiterals;

namespace {

// The group key in its text form, which the key file and pair's standard input carry; _box is
// derived from it, so clips the CLI seals with this key open in the test.
const QString keyPayload = u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="_s;
// A second, different key: the history test seals one clip with it, and the CLI must leave that
// clip out since it cannot open it.
const QString otherKeyPayload = u"HxwdHh8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRo="_s;
// Source id the test's own sealed clips carry by default, standing for another device; the watch
// tests compare sources against the CLI's own dovrel.deviceId.
const QString peerId = u"dev-peer01"_s;

// Serialises one JSON object to a single line of UTF-8 text, the form of every frame the fake
// relay sends.
QString compact(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

/// A relay in miniature on 127.0.0.1: answers a join with the room's history, and
/// handles clips as told (stamped and broadcast back, acknowledged, refused or left
/// unanswered), deletes and clears. One room: the test uses one key.
class FakeRelay : public QObject {
    Q_OBJECT
public:
    // How the relay answers an uploaded clip. Broadcast stores it and sends it back to every
    // member, the sender too. Ack stores it and confirms to the sender only. Reject answers with a
    // refusal and stores nothing. Ignore neither stores nor answers, so the sender's wait runs
    // out.
    enum class OnClip { Broadcast, Ack, Reject, Ignore };

    // Listens on an ephemeral port of the loopback interface; qFatal ends the whole test run if no
    // port can be had, since no test works without the relay.
    FakeRelay() {
        if (!_server.listen(QHostAddress::LocalHost, 0)) {
            qFatal("fake relay cannot listen");
        }
        connect(&_server, &QWebSocketServer::newConnection, this, &FakeRelay::_accept);
    }

    // Port 0 was asked for, so the actual port is read back from the server each time the URL is
    // built.
    QString url() const { return u"ws://127.0.0.1:%1/"_s.arg(_server.serverPort()); }

    // Read at each incoming clip, so a test may change it between runs of the CLI.
    OnClip onClip = OnClip::Broadcast;
    // The room's history in arrival order, each clip with the relay's timestamp; tests index it to
    // read hashes and timestamps, with index 0 the oldest.
    QList<QJsonObject> stored;
    // Every parsed frame any member sent, kept for the whole test; tests filter it by type to
    // count uploads, deletes and clears.
    QList<QJsonObject> received;
    // Counts join frames, so a test can tell when a dropped member has connected again.
    int joins = 0;

    // Filters received by the type member, keeping arrival order.
    QList<QJsonObject> receivedOfType(const QString &type) const {
        QList<QJsonObject> found;
        for (const QJsonObject &m : received) {
            if (m[u"type"_s].toString() == type) {
                found.append(m);
            }
        }
        return found;
    }

    /// Stores a clip and sends it to every member, as another device's upload would.
    void publish(QJsonObject clip) {
        // Stamping before storing keeps the copy in stored and the broadcast copy identical.
        clip[u"timestamp"_s] = _stamp();
        stored.append(clip);
        _broadcast({{u"type"_s, u"clip"_s}, {u"clip"_s, clip}});
    }
    /// Stores a clip without telling anyone (it arrived while a member was away).
    void store(QJsonObject clip) {
        // A clip stored this way reaches a member only on its next join, through the history
        // reply.
        clip[u"timestamp"_s] = _stamp();
        stored.append(clip);
    }
    // Aborts every live connection without a close handshake, as a network drop would; deleted
    // sockets are skipped through the null QPointer, and the list keeps its entries.
    void dropEveryone() {
        for (const QPointer<QWebSocket> &peer : std::as_const(_peers)) {
            if (peer) {
                peer->abort();
            }
        }
    }

private:
    void _accept() {
        // Each connection is parented to the server so it lives as long as the relay, and is held
        // through a QPointer so later loops notice one that was deleted.
        QWebSocket *peer = _server.nextPendingConnection();
        peer->setParent(&_server);
        _peers.append(peer);
        // The socket is captured so that history, ack and reject frames go back to the member that
        // asked.
        connect(peer, &QWebSocket::textMessageReceived, this,
                [this, peer](const QString &text) { _onMessage(peer, text); });
    }

    // Records every frame before acting on it, so frames of an unknown type still show in
    // received; a text that is not a JSON object parses to an empty object with an empty type and
    // is only recorded.
    void _onMessage(QWebSocket *peer, const QString &text) {
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        received.append(m);
        const QString type = m[u"type"_s].toString();
        // A join gets the whole of stored in a history frame; clips stored while a member was away
        // reach it this way, which the watch test relies on.
        if (type == u"join") {
            ++joins;
            QJsonArray clips;
            for (const QJsonObject &c : std::as_const(stored)) {
                clips.append(c);
            }
            peer->sendTextMessage(compact({{u"type"_s, u"history"_s}, {u"clips"_s, clips}}));
        } else if (type == u"clip") {
            QJsonObject clip = m[u"clip"_s].toObject();
            const QString hash = clip[u"hash"_s].toString();
            // The sender's hash is echoed in ack and reject frames so the CLI can match the answer
            // to its upload.
            switch (onClip) {
            case OnClip::Broadcast:
                // Goes through publish, so the clip is stamped, stored and sent to every connected
                // member including the sender, for whom its own clip coming back serves as
                // confirmation.
                publish(clip);
                break;
            case OnClip::Ack:
                store(clip);
                peer->sendTextMessage(compact({{u"type"_s, u"ack"_s}, {u"hash"_s, hash}}));
                break;
            case OnClip::Reject:
                peer->sendTextMessage(compact({{u"type"_s, u"reject"_s}, {u"hash"_s, hash}}));
                break;
            case OnClip::Ignore:
                break;
            }
        } else if (type == u"delete") {
            const QJsonArray hashes = m[u"hashes"_s].toArray();
            // Removes every stored clip whose hash is in the list; hashes not in the room are
            // passed over, and the deleted frame is broadcast either way.
            stored.removeIf([&](const QJsonObject &c) { return hashes.contains(c[u"hash"_s]); });
            _broadcast({{u"type"_s, u"deleted"_s}, {u"hashes"_s, hashes}});
        } else if (type == u"clear") {
            // Empties the room and tells every member.
            stored.clear();
            _broadcast({{u"type"_s, u"cleared"_s}});
        }
    }

    void _broadcast(const QJsonObject &message) {
        for (const QPointer<QWebSocket> &peer : std::as_const(_peers)) {
            // Only members still connected get the frame; aborted or closing sockets are skipped
            // rather than written to.
            if (peer && peer->state() == QAbstractSocket::ConnectedState) {
                peer->sendTextMessage(compact(message));
            }
        }
    }

    // Returns the next stamp in ISO form from a microsecond clock. If the wall clock reads 1000
    // and the last stamp was 1000, the next is 1001; if the wall clock has moved on to 1500, it is
    // 1500. Two clips in one microsecond, or a clock set back, still get distinct, rising stamps.
    QString _stamp() {
        // Strictly growing, as a relay stamps them.
        _clock = std::max(_clock + 1, Timestamp::now().micros());
        return Timestamp::fromMicros(_clock).toIso();
    }

    QWebSocketServer _server{u"fake relay"_s, QWebSocketServer::NonSecureMode};
    QList<QPointer<QWebSocket>> _peers;
    // Microseconds of the last stamp given; it is zero before the first, so the first stamp is the
    // current time.
    qint64 _clock = 0;
};

// Outcome of one CLI run: code is the exit code when the program ended normally and -1 otherwise,
// and out and err hold all of standard output and standard error as UTF-8.
struct Result {
    int code = -1;
    QString out;
    QString err;
};

} // namespace

// Every test function runs against a home of its own; the helpers below build the child's
// environment, run it, and read back what it left in the settings, the queue and the relay.
class TestCli : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _home;
    // Replaced by init() before each test, so rooms never carry clips from one test into the next.
    std::unique_ptr<FakeRelay> _relay;
    // Built once for the test object from keyPayload, it holds what a paired phone would hold: it
    // seals the clips the tests store in the room and opens the clips the CLI uploaded.
    std::shared_ptr<const AesGcmCryptoBox> _box =
        AesGcmCryptoBox::fromMasterKeySync(PairingKey::fromQrPayload(keyPayload).bytes());
    // Path of group.key in the temporary home, written by init() and given to the CLI by
    // withRelay().
    QString _keyFile;

    // Starts from the test's own environment and overrides only the home and XDG locations, so
    // settings, data and runtime files land in the temporary directory while other variables, the
    // session bus address among them, pass through.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Settings of its own per test; the secret service is the session's.
        env.insert(u"XDG_CONFIG_HOME"_s, _home->filePath(u"config"_s));
        // The share queue lives under this directory, as queueDir() expects.
        env.insert(u"XDG_DATA_HOME"_s, _home->filePath(u"data"_s));
        env.insert(u"XDG_RUNTIME_DIR"_s, _home->path());
        env.insert(u"HOME"_s, _home->path());
        return env;
    }

    // Starts the CLI without waiting for it; the process is a child QObject of the test object, so
    // it is deleted with that object if nothing deletes it sooner. An empty env means
    // environment(); a test passes its own env to change one variable.
    QProcess *start(const QStringList &arguments, const QByteArray &input = {},
                    const QProcessEnvironment &env = {}) {
        auto *process = new QProcess(this);
        process->setProgram(QStringLiteral(DOVREL_CLI_PATH));
        process->setArguments(arguments);
        process->setProcessEnvironment(env.isEmpty() ? environment() : env);
        process->start();
        // A program that cannot start at all makes every later check meaningless, so the run stops
        // here.
        if (!process->waitForStarted()) {
            qFatal("cannot start dovrel-cli");
        }
        // The input is written and standard input is closed at once, so a command that reads
        // standard input sees its end; with no input it sees an empty stream rather than waiting.
        process->write(input);
        process->closeWriteChannel();
        return process;
    }

    /// Runs the program to its end while the test's event loop serves the relay.
    Result run(const QStringList &arguments, const QByteArray &input = {},
               const QProcessEnvironment &env = {}) {
        QProcess *process = start(arguments, input, env);
        bool finished = false;
        connect(process, &QProcess::finished, this, [&] { finished = true; });
        // QTest::qWaitFor spins the event loop, which lets the in-process FakeRelay accept and
        // answer the child; a blocking waitForFinished would leave the relay deaf. After 60
        // seconds the child is killed.
        if (!QTest::qWaitFor([&] { return finished; }, 60'000)) {
            process->kill();
            process->waitForFinished();
            qWarning("dovrel-cli did not finish");
        }
        // A killed or crashed child reports -1, which no test expects, so a hang or crash fails
        // the test's comparison of code.
        Result result{process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1,
                      QString::fromUtf8(process->readAllStandardOutput()),
                      QString::fromUtf8(process->readAllStandardError())};
        // The output has already been read, so the process object is released on a later turn of
        // the event loop.
        process->deleteLater();
        if (result.code < 0) {
            qWarning("dovrel-cli crashed: %s", qPrintable(result.err));
        }
        return result;
    }

    // Appends the relay URL and the key file, the pair of options a networked command needs when
    // no key is stored.
    QStringList withRelay(QStringList arguments) const {
        return arguments << u"--relay"_s << _relay->url() << u"--key-file"_s << _keyFile;
    }

    // Opens the INI file the CLI writes under the temporary XDG_CONFIG_HOME, to read or seed the
    // device id, the name and the sync state.
    SettingsPreferences preferences() const {
        return SettingsPreferences(_home->filePath(u"config/Dovrel/Dovrel.ini"_s));
    }

    // Builds a clip as another device would upload it, sealed with _box unless another box is
    // given; kind and mime go into the sealed details, and source defaults to peerId, so the watch
    // tests can make a clip that looks like this device's own.
    QJsonObject sealedJson(const QString &text, const QString &source = peerId,
                           const QString &kind = u"text"_s, const QString &mime = {},
                           const AesGcmCryptoBox *box = nullptr) const {
        // As every client now sends a clip: its details inside the seal, none in clear.
        const EncryptedClip clip =
            (box ? box : _box.get())->sealNow(text, ClipDetails{source, u"Phone"_s, kind, mime});
        // Each member of the sealed clip is copied into the JSON frame by name.
        return {{u"ciphertext"_s, clip.ciphertext},
                {u"iv"_s, clip.iv},
                {u"hash"_s, clip.hash},
                {u"source"_s, clip.source},
                {u"device"_s, clip.device},
                {u"kind"_s, clip.kind},
                {u"mime"_s, clip.mime}};
    }

    /// A clip as a client before the sealed form stored it: its details in clear.
    QJsonObject oldFormJson(const QString &text, const QString &device) const {
        // Seals with the helper for the earlier format, whose map carries the device and other
        // details in clear, then copies every entry of that map into a JSON object as the relay
        // would store it.
        const EncryptedClip clip = test::sealOldForm(PairingKey::fromQrPayload(keyPayload), text,
                                                     ClipDetails{peerId, device, u"text"_s, {}});
        QJsonObject map;
        for (const auto &[name, value] : clip.toMap()) {
            map.insert(name, value);
        }
        return map;
    }

    // Plain text of an uploaded clip frame.
    QString openSent(const QJsonObject &message) const { return openedSent(message).text; }

    /// The clip as a receiver opens it, with the details sealed in it.
    OpenedClip openedSent(const QJsonObject &message) const {
        const QJsonObject clip = message[u"clip"_s].toObject();
        // Takes the clip member of a frame the CLI sent and opens it with the group key, with the
        // received time set to now.
        return _box->openClipNow(RemoteClip::fromMap(clip, Timestamp::now()));
    }

    // The share command's queue directory under the temporary data home.
    QString queueDir() const { return _home->filePath(u"data/dovrel/queue"_s); }
    // Names only, sorted by name; sharesQueueInCreationOrder relies on the CLI naming files so
    // that this order is the order they were made in.
    QStringList queued() const { return QDir(queueDir()).entryList(QDir::Files, QDir::Name); }
    // Path of a file in the shared fixtures directory beside the test sources.
    static QString fixture(const QString &name) {
        return QStringLiteral(DOVREL_TEST_SOURCE_DIR "/../fixtures/") + name;
    }
    // Writes content to a file of that name in the temporary home and returns its path; an empty
    // content makes an empty file, which some rows want.
    QString writeInput(const QString &name, const QByteArray &content) const {
        const QString path = _home->filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

private Q_SLOTS:
    // QtTest calls init() before every test function and every data row. The previous home and
    // relay are destroyed as the pointers are replaced, and the key file holds the key followed by
    // a newline, as a saved text file would.
    void init() {
        _home = std::make_unique<QTemporaryDir>();
        _relay = std::make_unique<FakeRelay>();
        _keyFile = _home->filePath(u"group.key"_s);
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(keyPayload.toLatin1() + "\n");
    }

    void keygenPrintsANewKey() {
        const Result first = run({u"keygen"_s});
        const Result second = run({u"keygen"_s});
        QCOMPARE(first.code, 0);
        // A key is 44 characters of base64, so the printed line is 45 with its newline; reading it
        // back and printing it again must give the same text, and the two runs must give different
        // keys.
        QCOMPARE(first.out.size(), 45);
        QVERIFY(first.out.endsWith(u'\n'));
        QCOMPARE(PairingKey::fromQrPayload(first.out).toQrPayload(), first.out.trimmed());
        QVERIFY(first.out != second.out);
    }

    // The daemon holds the group key for as long as it runs: a crash of it must not
    // leave the key in a core file.
    void keyHolderWritesNoCoreFile() {
        // The daemon runs until it is terminated, so start() is used and standard error is polled
        // for its ready line.
        QProcess *daemon = start(withRelay({u"daemon"_s}));
        QByteArray said;
        // readAllStandardError returns only the bytes not yet read, so they are gathered in said
        // until the line shows up.
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += daemon->readAllStandardError()).contains("daemon running"), 20'000);
        // Linux /proc lists the process's resource limits; the line for core files gives the soft
        // and hard limits.
        QFile limits(u"/proc/%1/limits"_s.arg(daemon->processId()));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = limits.readAll().split('\n');
        QByteArray coreLimit;
        for (const QByteArray &line : lines) {
            if (line.startsWith("Max core file size")) {
                coreLimit = line.simplified();
            }
        }
        // simplified() collapses the column padding, so this reads as soft limit 0 and hard limit
        // 0, in bytes.
        QCOMPARE(coreLimit, QByteArray("Max core file size 0 0 bytes"));
        daemon->terminate();
        QTRY_COMPARE_WITH_TIMEOUT(daemon->state(), QProcess::NotRunning, 20'000);
    }

    // Eleven commands, each checked for its own help.
    void everyCommandHasHelp_data() {
        QTest::addColumn<QString>("command");
        for (const char *command : {"keygen", "pair", "unpair", "send", "history", "watch",
                                    "delete", "clear", "share", "daemon", "name"}) {
            QTest::newRow(command) << QString::fromLatin1(command);
        }
    }

    void everyCommandHasHelp() {
        QFETCH(QString, command);
        const Result result = run({command, u"--help"_s});
        QCOMPARE(result.code, 0);
        // Help goes to standard output with exit code 0, and its first line names the command.
        QVERIFY2(result.out.startsWith(u"Usage: dovrel-cli "_s + command), qPrintable(result.out));
    }

    void badUsage_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // clang-format off
        QTest::newRow("no command") << QStringList{} << u"Usage: dovrel-cli COMMAND"_s;
        QTest::newRow("unknown command") << QStringList{u"paste"_s} << u"Unknown command 'paste'"_s;
        QTest::newRow("unknown option") << QStringList{u"send"_s, u"--loud"_s, u"x"_s} << u"Unknown option 'loud'"_s;
        QTest::newRow("two texts") << QStringList{u"send"_s, u"a"_s, u"b"_s} << u"Unexpected argument 'b'"_s;
        QTest::newRow("text and image") << QStringList{u"send"_s, u"--image"_s, u"a.png"_s, u"b"_s} << u"not both"_s;
        // The URL is never contacted; the scheme alone is refused.
        QTest::newRow("relay not ws") << QStringList{u"send"_s, u"--relay"_s, u"http://example.com/"_s, u"x"_s} << u"ws:// or wss://"_s;
        QTest::newRow("bad timeout") << QStringList{u"send"_s, u"--timeout"_s, u"soon"_s, u"x"_s} << u"--timeout"_s;
        QTest::newRow("delete nothing") << QStringList{u"delete"_s} << u"Missing argument"_s;
        QTest::newRow("delete non-hash") << QStringList{u"delete"_s, u"abc"_s} << u"'abc' is not a clip hash"_s;
        // pair takes the key only from standard input; a key given as an argument is refused.
        QTest::newRow("key on the command line") << QStringList{u"pair"_s, keyPayload} << u"Unexpected argument"_s;
        QTest::newRow("images in the list") << QStringList{u"history"_s, u"--with-images"_s} << u"--with-images needs --json"_s;
        // clang-format on
    }

    // Every row must exit with 2 and say why on standard error, and the relay must have heard
    // nothing.
    void badUsage() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        const Result result = run(arguments);
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QVERIFY(_relay->received.isEmpty());
    }

    void badKeys_data() {
        QTest::addColumn<QByteArray>("keyFileContent");
        QTest::addColumn<bool>("keyFileExists");
        QTest::addColumn<QString>("message"); // %1: "in the key file PATH" or "on standard input"
        const QString invalid = u"That does not look like a valid key. "_s;
        // clang-format off
        QTest::newRow("too short") << QByteArray("hello\n") << true << invalid + u"The text %1 is 5 characters long; a key is 44 characters of base64"_s;
        QTest::newRow("31 bytes") << QByteArray("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==") << true << invalid + u"The text %1 does not decode to the 32 bytes of a key"_s;
        QTest::newRow("base64url") << QByteArray("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx-_Hh8=") << true << invalid + u"The text %1 holds characters that are not base64"_s;
        // Two 44-character keys and a space make 89 characters, the length the message reports.
        QTest::newRow("two keys on a line") << QString(keyPayload + u' ' + otherKeyPayload).toLatin1() << true << invalid + u"The text %1 is 89 characters long"_s;
        // An empty file and a file of only white space give the same message.
        QTest::newRow("empty") << QByteArray() << true << invalid + u"There is no text %1, only blank lines or nothing."_s;
        QTest::newRow("blank lines") << QByteArray(" \n\t\r\n\n") << true << invalid + u"There is no text %1, only blank lines or nothing."_s;
        // With no key file the message has no placeholder, so it is matched as it stands.
        QTest::newRow("no such file") << QByteArray() << false << u"Cannot read the key file"_s;
        // clang-format on
    }

    void badKeys() {
        QFETCH(QByteArray, keyFileContent);
        QFETCH(bool, keyFileExists);
        QFETCH(QString, message);
        // The key file init() wrote is removed first, and it is written again with the row's
        // content only when the row says it exists.
        QFile::remove(_keyFile);
        if (keyFileExists) {
            QFile file(_keyFile);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(keyFileContent);
        }
        const Result sent = run(withRelay({u"send"_s, u"hello"_s}));
        QCOMPARE(sent.code, 2);
        // send reads the key file, so the placeholder is filled with the words "in the key file"
        // and the file's path.
        const QString inFile = u"in the key file "_s + _keyFile;
        QVERIFY2(sent.err.contains(message.contains(u"%1"_s) ? message.arg(inFile) : message),
                 qPrintable(sent.err));
        // Nothing of what was given is repeated.
        if (!keyFileContent.trimmed().isEmpty()) {
            // Only the first eight characters of the trimmed content are looked for; blank content
            // is skipped, since an empty prefix is found in every text.
            QVERIFY2(!sent.err.contains(QString::fromLatin1(keyFileContent.trimmed().left(8))),
                     qPrintable(sent.err));
        }

        const Result paired = run({u"pair"_s}, keyFileContent);
        QCOMPARE(paired.code, 2);
        // pair gets the same content on standard input. Rows with a placeholder name standard
        // input, and the missing-file row, whose content is empty, expects the generic opening
        // sentence.
        QVERIFY2(paired.err.contains(message.contains(u"%1"_s)
                                         ? message.arg(u"on standard input"_s)
                                         : u"That does not look like a valid key."_s),
                 qPrintable(paired.err));
        // Neither command reached the relay.
        QVERIFY(_relay->received.isEmpty());
    }

    // Blank lines and spaces around a key, as an editor or a copy from a web page leaves
    // them, are no part of it.
    void keyWithBlankLinesAroundIsRead() {
        // Stray bytes, carriage returns, blank lines, spaces and a tab surround the key; both the
        // key file and pair's standard input must read through them.
        const QByteArray content = "\xef\xbb\xbf\r\n\n  " + keyPayload.toLatin1() + " \t\r\n\n";
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        const Result sent = run(withRelay({u"send"_s, u"hello"_s}));
        QCOMPARE(sent.code, 0);
        QCOMPARE(openSent(_relay->receivedOfType(u"clip"_s).front()), u"hello"_s);

        const Result paired = run({u"pair"_s}, content);
        QCOMPARE(paired.code, 0);
        // Without --key-file, history uses the key that pair just stored; the hello clip the relay
        // kept from the send makes one line.
        const Result history = run({u"history"_s, u"--relay"_s, _relay->url()});
        QCOMPARE(history.code, 0);
        QCOMPARE(history.out.count(u'\n'), 1);
        // The key store is the session's, shared by every test, so a test that pairs unpairs
        // before it ends.
        QCOMPARE(run({u"unpair"_s}).code, 0);
    }

    void pairSpeaksAsThisDevice() {
        const Result paired = run({u"pair"_s}, keyPayload.toLatin1() + "\n");
        QCOMPARE(paired.code, 0);

        // Without --key-file the stored key is used: the clip opens with the group key.
        const Result sent = run({u"send"_s, u"from the key store"_s, u"--relay"_s, _relay->url()});
        // No --key-file is given, so a successful send proves the key came from the store.
        QCOMPARE(sent.code, 0);
        QCOMPARE(_relay->receivedOfType(u"clip"_s).size(), 1);
        QCOMPARE(openSent(_relay->receivedOfType(u"clip"_s).front()), u"from the key store"_s);

        const Result unpaired = run({u"unpair"_s});
        QCOMPARE(unpaired.code, 0);
        const Result afterwards = run({u"history"_s, u"--relay"_s, _relay->url()});
        // Exit code 1, not 2: a missing pairing is found at run time, not in the arguments.
        QCOMPARE(afterwards.code, 1);
        QVERIFY2(afterwards.err.contains(u"not paired"_s), qPrintable(afterwards.err));
        // Unpairing twice is not an error; the second run only says so.
        QCOMPARE(run({u"unpair"_s}).out, u"This device was not paired.\n"_s);
    }

    void noSecretServiceNoKey() {
        QProcessEnvironment env = environment();
        // A bus address that leads nowhere makes the key store unreachable for this run only.
        env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=/nonexistent/dovrel-bus"_s);
        const Result paired = run({u"pair"_s}, keyPayload.toLatin1() + "\n", env);
        QCOMPARE(paired.code, 1);
        QVERIFY2(paired.err.contains(u"secure key store"_s), qPrintable(paired.err));
        // And the key was not put anywhere else instead.
        QDirIterator files(_home->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        // Walks every file under the temporary home, hidden ones too, except the key file the test
        // wrote itself, and fails if any of them holds the key text: the key must not fall back to
        // a plain file.
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.fileName() == _keyFile) {
                continue;
            }
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains(keyPayload.toLatin1()), qPrintable(file.fileName()));
        }
    }

    // Both an echoed broadcast and an ack count as the relay's confirmation.
    void sendWaitsForTheRelay_data() {
        QTest::addColumn<FakeRelay::OnClip>("onClip");
        QTest::newRow("broadcast back") << FakeRelay::OnClip::Broadcast;
        QTest::newRow("ack") << FakeRelay::OnClip::Ack;
    }

    void sendWaitsForTheRelay() {
        QFETCH(FakeRelay::OnClip, onClip);
        _relay->onClip = onClip;
        const Result sent = run(withRelay({u"send"_s, u"hello"_s}));
        QCOMPARE(sent.code, 0);
        const QList<QJsonObject> clips = _relay->receivedOfType(u"clip"_s);
        QCOMPARE(clips.size(), 1);
        const QJsonObject clip = clips.front()[u"clip"_s].toObject();
        QCOMPARE(openSent(clips.front()), u"hello"_s);
        // On success the only standard output is the clip's hash and a newline.
        QCOMPARE(sent.out, clip[u"hash"_s].toString() + u'\n');
        // Nothing but the seal in clear; who sent it and what it is are inside.
        for (const QString &member : {u"source"_s, u"device"_s, u"kind"_s, u"mime"_s}) {
            // toString with a default makes an absent member read "(missing)", so each member must
            // be present and hold an empty string.
            QCOMPARE(clip[member].toString(u"(missing)"_s), QString());
        }
        const RemoteClip opened = openedSent(clips.front()).clip;
        QCOMPARE(opened.kind, u"text"_s);
        QVERIFY(!opened.device.isEmpty());

        // As this device: its id, made once, and its last-applied fingerprint.
        SettingsPreferences prefs = preferences();
        // The device id the CLI saved in its settings is the source sealed inside the clip.
        QCOMPARE(opened.source, prefs.getString(u"dovrel.deviceId"_s).value());
        // The sent hash is recorded as the last applied one; sendFailures checks that a failed
        // send leaves it unset.
        QCOMPARE(prefs.getString(u"dovrel.lastAppliedHash"_s), clip[u"hash"_s].toString());
    }

    // `name` shows and sets the name this device's clips carry, spelt as it was typed;
    // the next send carries it without anything restarting, and an empty name goes
    // back to the computer's.
    void nameIsKeptAsTypedAndSent() {
        // computerName() gives the default the CLI falls back to when no name is stored.
        const QString computer = computerName();
        Result shown = run({u"name"_s});
        QCOMPARE(shown.code, 0);
        QCOMPARE(shown.out, computer + u'\n');

        // Sends text and returns the device name sealed in the newest uploaded clip, or a marker
        // holding standard error so that a failed send shows in the comparison; each call sends a
        // different text, so none is swallowed as a repeat.
        const auto sentAs = [&](const QString &text) {
            const Result sent = run(withRelay({u"send"_s, text}));
            const QList<QJsonObject> clips = _relay->receivedOfType(u"clip"_s);
            return sent.code == 0 && !clips.isEmpty()
                       ? openedSent(clips.back()).clip.device
                       : QStringLiteral("(not sent: %1)").arg(sent.err);
        };
        QCOMPARE(sentAs(u"first"_s), computer);

        const Result set = run({u"name"_s, u"  Ann's VM  "_s});
        QCOMPARE(set.code, 0);
        // Surrounding spaces are trimmed; the inner space and the apostrophe are kept.
        QCOMPARE(set.out, u"Ann's VM\n"_s);
        QCOMPARE(run({u"name"_s}).out, u"Ann's VM\n"_s);
        // Stored under deviceNameKey in its trimmed form.
        QCOMPARE(preferences().getString(deviceNameKey), u"Ann's VM"_s);
        QCOMPARE(sentAs(u"second"_s), u"Ann's VM"_s);

        QCOMPARE(run({u"name"_s, u"vm"_s}).out, u"vm\n"_s);
        QCOMPARE(sentAs(u"third"_s), u"vm"_s);

        const Result reset = run({u"name"_s, u""_s});
        QCOMPARE(reset.code, 0);
        QCOMPARE(reset.out, computer + u'\n');
        // An empty name removes the stored key rather than storing an empty string, and the
        // computer's name is printed and sent again.
        QCOMPARE(preferences().getString(deviceNameKey), std::nullopt);
        QCOMPARE(sentAs(u"fourth"_s), computer);
    }

    void nameRefusesWhatOtherDevicesCannotShow_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        // clang-format off
        QTest::newRow("longer than 255") << QStringList{u"name"_s, QString(256, u'x')} << u"at most 255 characters"_s;
        QTest::newRow("two lines") << QStringList{u"name"_s, u"two\nlines"_s} << u"one line"_s;
        QTest::newRow("a control character") << QStringList{u"name"_s, u"bell\arings"_s} << u"one line"_s;
        QTest::newRow("two names") << QStringList{u"name"_s, u"a"_s, u"b"_s} << u"Unexpected argument 'b'"_s;
        // clang-format on
    }
    void nameRefusesWhatOtherDevicesCannotShow() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        // A name set first must survive the refused one unchanged.
        QVERIFY(run({u"name"_s, u"Kept"_s}).code == 0);
        const Result result = run(arguments);
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(run({u"name"_s}).out, u"Kept\n"_s);
        // 255 characters are a name.
        const QString longest(255, u'y');
        QCOMPARE(run({u"name"_s, longest}).out, longest + u'\n');
    }

    void sendReadsStandardInputAsItIs() {
        // Two lines and a trailing newline with non-ASCII UTF-8 inside: the clip must hold exactly
        // these bytes, trailing newline included, with nothing trimmed.
        const QByteArray input = "two lines\nand a trailing break \xe2\x9c\x93\n";
        QCOMPARE(run(withRelay({u"send"_s}), input).code, 0);
        QCOMPARE(openSent(_relay->receivedOfType(u"clip"_s).front()), QString::fromUtf8(input));

        // Bytes that are not UTF-8 and an empty input are both usage errors, exit 2.
        const Result notUtf8 = run(withRelay({u"send"_s}), QByteArray("\xff\xfe"));
        QCOMPARE(notUtf8.code, 2);
        const Result empty = run(withRelay({u"send"_s}), QByteArray());
        QCOMPARE(empty.code, 2);
        QVERIFY(empty.err.contains(u"empty"_s));
    }

    void engineSwallowsRepeatsAndLongTexts() {
        QCOMPARE(run(withRelay({u"send"_s, u"same"_s})).code, 0);
        // A second send of the same text succeeds with a notice on standard error but uploads
        // nothing.
        const Result again = run(withRelay({u"send"_s, u"same"_s}));
        QCOMPARE(again.code, 0);
        QVERIFY2(again.err.contains(u"same content"_s), qPrintable(again.err));
        QCOMPARE(_relay->receivedOfType(u"clip"_s).size(), 1);

        // 102,400 bytes (100 × 1024) is the largest text accepted, and one byte more is refused
        // with exit 2; the relay ends with two clips, "same" and the 102,400-byte text.
        QCOMPARE(run(withRelay({u"send"_s}), QByteArray(102'400, 'a')).code, 0);
        const Result tooLong = run(withRelay({u"send"_s}), QByteArray(102'401, 'a'));
        QCOMPARE(tooLong.code, 2);
        QVERIFY2(tooLong.err.contains(
                     u"Not sent: the text is 102,401 bytes, over the limit of 102,400 bytes."_s),
                 qPrintable(tooLong.err));
        QCOMPARE(_relay->receivedOfType(u"clip"_s).size(), 2);
    }

    void sendRefusesTheKeyAndBlanks_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        const QString key = u"Not sent: this is your devices' key."_s;
        const QString blank = u"Not sent: the text is only white space."_s;
        // clang-format off
        QTest::newRow("the key") << QStringList{u"send"_s, keyPayload} << QByteArray() << key;
        QTest::newRow("the key and its newline on standard input") << QStringList{u"send"_s} << QByteArray(keyPayload.toLatin1() + "\n") << key;
        QTest::newRow("the key between blanks") << QStringList{u"send"_s, u"  "_s + keyPayload + u"\t"_s} << QByteArray() << key;
        QTest::newRow("blanks") << QStringList{u"send"_s, u"   "_s} << QByteArray() << blank;
        QTest::newRow("blank lines on standard input") << QStringList{u"send"_s} << QByteArray("\n \n\t") << blank;
        // Two no-break spaces count as white space too.
        QTest::newRow("no-break spaces") << QStringList{u"send"_s, u"\u00a0\u00a0"_s} << QByteArray() << blank;
        // clang-format on
    }

    void sendRefusesTheKeyAndBlanks() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        const Result result = run(withRelay(arguments), input);
        QCOMPARE(result.code, 2);
        // Standard error must be exactly one line: the program's prefix, the row's message and a
        // newline.
        QCOMPARE(result.err, u"dovrel-cli: "_s + message + u'\n');
        QVERIFY(_relay->receivedOfType(u"clip"_s).isEmpty());
        // A refused text records no sync state.
        QCOMPARE(preferences().getString(u"dovrel.lastAppliedHash"_s), std::nullopt);
        // The key text inside a longer one is an ordinary clip.
        QCOMPARE(run(withRelay({u"send"_s, u"my key: "_s + keyPayload})).code, 0);
        QCOMPARE(_relay->receivedOfType(u"clip"_s).size(), 1);
    }

    void sendFailures_data() {
        QTest::addColumn<FakeRelay::OnClip>("onClip");
        QTest::addColumn<QString>("message");
        QTest::newRow("reject") << FakeRelay::OnClip::Reject << u"refused"_s;
        QTest::newRow("no answer") << FakeRelay::OnClip::Ignore << u"did not confirm"_s;
    }

    void sendFailures() {
        QFETCH(FakeRelay::OnClip, onClip);
        QFETCH(QString, message);
        _relay->onClip = onClip;
        // A timeout of 1 bounds the wait for a confirmation, which the Ignore row runs into;
        // Reject is answered at once.
        const Result sent = run(withRelay({u"send"_s, u"hello"_s, u"--timeout"_s, u"1"_s}));
        QCOMPARE(sent.code, 1);
        QVERIFY2(sent.err.contains(message), qPrintable(sent.err));
        // The failure takes exactly one line of standard error.
        QCOMPARE(sent.err.count(u'\n'), 1);
        // Not taken for sent: the same text goes out again next time.
        QCOMPARE(preferences().getString(u"dovrel.lastAppliedHash"_s), std::nullopt);
        _relay->onClip = FakeRelay::OnClip::Broadcast;
        // Switched back to Broadcast, the same text is uploaded again, making two clip frames in
        // all: the failed one and this one.
        QCOMPARE(run(withRelay({u"send"_s, u"hello"_s})).code, 0);
        QCOMPARE(_relay->receivedOfType(u"clip"_s).size(), 2);
    }

    void unreachableRelay() {
        QWebSocketServer closed(u"gone"_s, QWebSocketServer::NonSecureMode);
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QString url = u"ws://127.0.0.1:%1/"_s.arg(closed.serverPort());
        // Listening on port 0 and then closing yields a loopback port with nothing listening on
        // it.
        closed.close();
        // The options are given by hand rather than through withRelay, which would point at the
        // working relay.
        const Result sent =
            run({u"send"_s, u"hello"_s, u"--relay"_s, url, u"--key-file"_s, _keyFile});
        QCOMPARE(sent.code, 1);
        QVERIFY2(sent.err.contains(u"Cannot reach the relay"_s), qPrintable(sent.err));
        QCOMPARE(preferences().getString(u"dovrel.lastAppliedHash"_s), std::nullopt);
    }

    void sendImage() {
        // The PNG signature and 3000 filler bytes, enough for the send to take the file as a PNG.
        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(3000, '\x07');
        const QString path = _home->filePath(u"shot.png"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(png);
        file.close();
        QCOMPARE(run(withRelay({u"send"_s, u"--image"_s, path})).code, 0);
        const QJsonObject message = _relay->receivedOfType(u"clip"_s).front();
        QCOMPARE(openedSent(message).clip.kind, u"image"_s);
        QCOMPARE(openedSent(message).clip.mime, u"image/png"_s);
        // The image travels as the base64 text of the file's bytes.
        QCOMPARE(openSent(message), QString::fromLatin1(png.toBase64()));

        const QString text = _home->filePath(u"notes.txt"_s);
        QFile notes(text);
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("just words");
        notes.close();
        const Result notImage = run(withRelay({u"send"_s, u"--image"_s, text}));
        QCOMPARE(notImage.code, 2);
        QVERIFY(notImage.err.contains(u"is not a PNG"_s));

        // Judged by its size before it is read: a sparse file is enough.
        const QString huge = _home->filePath(u"huge.png"_s);
        QFile big(huge);
        QVERIFY(big.open(QIODevice::WriteOnly));
        // resize makes a 60,000,000-byte file without writing its content; the refusal message
        // gives that size against the limit.
        QVERIFY(big.resize(60'000'000));
        big.close();
        const Result tooLarge = run(withRelay({u"send"_s, u"--image"_s, huge}));
        QCOMPARE(tooLarge.code, 2);
        QVERIFY2(tooLarge.err.contains(u"Not sent: the image is 60,000,000 bytes, over the limit "
                                       u"of 35,999,988 bytes."_s),
                 qPrintable(tooLarge.err));
        // Only the first image reached the relay; the text file and the oversized file did not.
        QCOMPARE(_relay->receivedOfType(u"clip"_s).size(), 1);
    }

    void sendFormattedText_data() {
        QTest::addColumn<QStringList>("text");
        QTest::addColumn<QString>("sent");
        // With a plain text argument the text is sent as given; without one, the plain text is
        // made from the HTML, each paragraph on its own line.
        QTest::newRow("plain text given") << QStringList{u"Hello, bold"_s} << u"Hello, bold"_s;
        QTest::newRow("plain text made from the HTML") << QStringList() << u"Hello,\nbold"_s;
    }

    void sendFormattedText() {
        QFETCH(QStringList, text);
        QFETCH(QString, sent);
        const QByteArray html = "<p>Hello,</p><p><b>bold</b></p>";
        const QString path = writeInput(u"clip.html"_s, html);
        // The row's plain text, if any, is appended after the --html file.
        QCOMPARE(run(withRelay(QStringList{u"send"_s, u"--html"_s, path} + text)).code, 0);
        const OpenedClip opened = openedSent(_relay->receivedOfType(u"clip"_s).front());
        QCOMPARE(opened.text, sent);
        QCOMPARE(opened.clip.html, QString::fromUtf8(html));
        QCOMPARE(opened.clip.mime, u"text/html"_s);
        // Fingerprinted by the plain text alone, as every client does.
        QCOMPARE(opened.clip.hash, _box->fingerprintNow(sent));

        const Result json = run(withRelay({u"history"_s, u"--json"_s}));
        const QJsonObject item =
            QJsonDocument::fromJson(json.out.section(u'\n', 0, 0).toUtf8()).object();
        QCOMPARE(item[u"text"_s].toString(), sent);
        QCOMPARE(item[u"html"_s].toString(), QString::fromUtf8(html));
    }

    void sendFormattedTextRefusesBadFiles_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<QString>("message");
        // "<p>" plus htmlBytes − 3 letters comes to exactly htmlBytes, 1,048,576 bytes; the "over
        // 1 MiB" row adds one byte more.
        const QByteArray atLimit = "<p>" + QByteArray(sendlimits::htmlBytes - 3, 'x');
        // clang-format off
        QTest::newRow("missing file") << QString() << QByteArray() << QStringList() << u"Cannot read"_s;
        QTest::newRow("over 1 MiB") << u"big.html"_s << atLimit + 'x' << QStringList() << u"is over the limit of 1,048,576 bytes of HTML"_s;
        QTest::newRow("not UTF-8") << u"latin1.html"_s << QByteArray("<p>caf\xe9</p>") << QStringList() << u"is not valid UTF-8"_s;
        // shot.png is never written; the pairing of --html and --image is what gets refused.
        QTest::newRow("with an image") << u"ok.html"_s << QByteArray("<b>x</b>") << QStringList{u"--image"_s, u"shot.png"_s} << u"not both"_s;
        // clang-format on
    }

    void sendFormattedTextRefusesBadFiles() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QStringList, extra);
        QFETCH(QString, message);
        const QString path =
            name.isEmpty() ? _home->filePath(u"absent.html"_s) : writeInput(name, content);
        const Result result = run(withRelay(QStringList{u"send"_s, u"--html"_s, path} + extra));
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // A refused file sends no clip.
        QVERIFY(_relay->receivedOfType(u"clip"_s).isEmpty());
    }

    void shareQueuesOneFile_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QByteArray>("content"); // empty: an image, checked by its header
        const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n");
        // clang-format off
        QTest::newRow("text argument") << QStringList{u"share"_s, u"grüße"_s} << QByteArray() << u"txt"_s << QByteArray("grüße");
        QTest::newRow("standard input") << QStringList{u"share"_s} << QByteArray("line one\nline two\n") << u"txt"_s << QByteArray("line one\nline two\n");
        QTest::newRow("png image") << QStringList{u"share"_s, u"--image"_s, fixture(u"picture_48x32.png"_s)} << QByteArray() << u"png"_s << QByteArray();
        // A BMP given as an image is queued as PNG, while JPEG and WebP given as files keep their
        // extensions.
        QTest::newRow("bmp becomes png") << QStringList{u"share"_s, u"--image"_s, fixture(u"picture_48x32.bmp"_s)} << QByteArray() << u"png"_s << QByteArray();
        QTest::newRow("jpeg by extension") << QStringList{u"share"_s, u"--file"_s, fixture(u"picture_48x32.jpg"_s)} << QByteArray() << u"jpg"_s << QByteArray();
        QTest::newRow("webp by extension") << QStringList{u"share"_s, u"--file"_s, fixture(u"picture_48x32.webp"_s)} << QByteArray() << u"webp"_s << QByteArray();
        // "@notes.md" is replaced in the test body by a file holding the row's input, and a .md
        // file is queued as text.
        QTest::newRow("text file") << QStringList{u"share"_s, u"--file"_s, u"@notes.md"_s} << QByteArray("# notes") << u"txt"_s << QByteArray("# notes");
        // clang-format on
    }

    void shareQueuesOneFile() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, extension);
        QFETCH(QByteArray, content);
        // "@name": a file of the test's own, holding the input.
        for (QString &argument : arguments) {
            if (argument.startsWith(u'@')) {
                // std::exchange hands the input to the file and leaves it empty, so the same bytes
                // are not also fed on standard input.
                argument = writeInput(argument.mid(1), std::exchange(input, {}));
            }
        }
        const Result result = run(arguments, input);
        QCOMPARE(result.code, 0);
        const QStringList files = queued();
        QCOMPARE(files.size(), 1);
        QVERIFY2(files.front().endsWith(u'.' + extension), qPrintable(files.front()));
        // The program names the queued file on standard output.
        QCOMPARE(result.out, u"Queued "_s + files.front() + u'\n');
        QFile file(queueDir() + u'/' + files.front());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray written = file.readAll();
        if (content.isEmpty()) {
            QVERIFY(!written.isEmpty());
        } else {
            QCOMPARE(written, content);
        }
        // Neither group nor others may read the queued file.
        QVERIFY(!(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
        // share works without the relay, which heard nothing.
        QVERIFY(_relay->received.isEmpty());
    }

    void sharesQueueInCreationOrder() {
        for (const QString &text : {u"one"_s, u"two"_s, u"three"_s}) {
            QCOMPARE(run({u"share"_s, text}).code, 0);
        }
        QStringList contents;
        // Three shares in a row must come back in the same order from the name-sorted listing.
        for (const QString &name : queued()) {
            QFile file(queueDir() + u'/' + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            contents.append(QString::fromUtf8(file.readAll()));
        }
        QCOMPARE(contents, (QStringList{u"one"_s, u"two"_s, u"three"_s}));
    }

    void shareRefusesBadInput_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        // One byte over the 102,400-byte text limit.
        const QByteArray tooLong(102'401, 'x');
        // clang-format off
        QTest::newRow("empty text") << QStringList{u"share"_s, QString()} << QByteArray() << u"the text is empty"_s;
        QTest::newRow("empty input") << QStringList{u"share"_s} << QByteArray() << u"the text is empty"_s;
        QTest::newRow("text too long") << QStringList{u"share"_s, QString::fromLatin1(tooLong)} << QByteArray() << u"too large"_s;
        QTest::newRow("input not UTF-8") << QStringList{u"share"_s} << QByteArray("\xff\xfe") << u"not valid UTF-8"_s;
        QTest::newRow("text and image") << QStringList{u"share"_s, u"x"_s, u"--image"_s, u"a.png"_s} << QByteArray() << u"Give one of"_s;
        QTest::newRow("image and file") << QStringList{u"share"_s, u"--image"_s, u"a.png"_s, u"--file"_s, u"b.txt"_s} << QByteArray() << u"Give one of"_s;
        QTest::newRow("missing image") << QStringList{u"share"_s, u"--image"_s, u"/nonexistent/a.png"_s} << QByteArray() << u"Cannot read /nonexistent/a.png"_s;
        QTest::newRow("missing text file") << QStringList{u"share"_s, u"--file"_s, u"/nonexistent/a.txt"_s} << QByteArray() << u"Cannot read /nonexistent/a.txt"_s;
        QTest::newRow("not an image") << QStringList{u"share"_s, u"--image"_s, u"@fake.png"_s} << QByteArray("just text") << u"is not a PNG, JPEG, GIF, WebP, BMP or TIFF image"_s;
        QTest::newRow("unknown extension") << QStringList{u"share"_s, u"--file"_s, u"@archive.zip"_s} << QByteArray("PK") << u"unknown kind of file"_s;
        QTest::newRow("empty text file") << QStringList{u"share"_s, u"--file"_s, u"@empty.txt"_s} << QByteArray() << u"the text is empty"_s;
        QTest::newRow("blank text") << QStringList{u"share"_s, u"  \n"_s} << QByteArray() << u"the text is only white space"_s;
        QTest::newRow("blank text file") << QStringList{u"share"_s, u"--file"_s, u"@blank.txt"_s} << QByteArray("\t\n\n") << u"the text is only white space"_s;
        QTest::newRow("text file too large") << QStringList{u"share"_s, u"--file"_s, u"@big.txt"_s} << tooLong << u"too large"_s;
        // "@dir" stands for the temporary home itself, a directory.
        QTest::newRow("directory") << QStringList{u"share"_s, u"--file"_s, u"@dir"_s} << QByteArray() << u"is a directory"_s;
        // clang-format on
    }

    void shareRefusesBadInput() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        for (QString &argument : arguments) {
            // "@dir" is checked first, since it also starts with "@".
            if (argument == u"@dir") {
                argument = _home->path();
            } else if (argument.startsWith(u'@')) {
                argument = writeInput(argument.mid(1), std::exchange(input, {}));
            }
        }
        const Result result = run(arguments, input);
        QCOMPARE(result.code, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        // A refused share leaves the queue empty.
        QVERIFY(queued().isEmpty());
    }

    void oneDaemonPerUser() {
        QProcess *first = start(withRelay({u"daemon"_s}));
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += first->readAllStandardError()).contains("daemon running"),
                                 20'000);
        // While the first daemon runs, a second one for the same user exits with 1.
        const Result second = run(withRelay({u"daemon"_s}));
        QCOMPARE(second.code, 1);
        QVERIFY2(second.err.contains(u"already running for this user"_s), qPrintable(second.err));

        // On Linux terminate sends SIGTERM; the daemon must end with a normal exit and code 0
        // rather than be killed by the signal.
        first->terminate();
        QTRY_COMPARE_WITH_TIMEOUT(first->state(), QProcess::NotRunning, 20'000);
        QCOMPARE(first->exitStatus(), QProcess::NormalExit);
        QCOMPARE(first->exitCode(), 0);
        // The lock went with it: a new copy may start.
        QProcess *again = start(withRelay({u"daemon"_s}));
        // said still holds the first daemon's ready line, so it is emptied before waiting on the
        // new daemon.
        said.clear();
        QTRY_VERIFY_WITH_TIMEOUT((said += again->readAllStandardError()).contains("daemon running"),
                                 20'000);
        again->terminate();
        QTRY_COMPARE_WITH_TIMEOUT(again->state(), QProcess::NotRunning, 20'000);
    }

    void history() {
        // Five clips go into the room, oldest first: "first", an image, one sealed with the other
        // key, a text with line breaks and an escape sequence, and one in the older form.
        const auto foreign =
            AesGcmCryptoBox::fromMasterKeySync(PairingKey::fromQrPayload(otherKeyPayload).bytes());
        _relay->store(sealedJson(u"first"_s));
        _relay->store(sealedJson(u"iVBORw0KGgo="_s, peerId, u"image"_s, u"image/png"_s));
        _relay->store(sealedJson(u"not ours"_s, peerId, u"text"_s, {}, foreign.get()));
        _relay->store(sealedJson(u"line one\nline two \x1b[31mred"_s));
        // Left in the room by a client of the older form.
        _relay->store(oldFormJson(u"from before"_s, u"Old laptop"_s));

        const Result json = run(withRelay({u"history"_s, u"--json"_s}));
        QCOMPARE(json.code, 0);
        QStringList lines = json.out.split(u'\n', Qt::SkipEmptyParts);
        // The clip sealed with the other key cannot be opened and is left out, so four of the five
        // remain.
        QCOMPARE(lines.size(), 4);
        // Newest first: the old-form clip, stored last, comes first and still yields the details
        // it carries in clear.
        const QJsonObject old = QJsonDocument::fromJson(lines.takeFirst().toUtf8()).object();
        QCOMPARE(old[u"text"_s].toString(), u"from before"_s);
        QCOMPARE(old[u"device"_s].toString(), u"Old laptop"_s);
        QCOMPARE(old[u"kind"_s].toString(), u"text"_s);
        QList<QJsonObject> items;
        for (const QString &line : lines) {
            items.append(QJsonDocument::fromJson(line.toUtf8()).object());
        }
        QCOMPARE(items[0][u"text"_s].toString(), u"line one\nline two \x1b[31mred"_s);
        QCOMPARE(items[0][u"device"_s].toString(), u"Phone"_s);
        QCOMPARE(items[0][u"kind"_s].toString(), u"text"_s);
        // items[0] is stored[3]; its hash and its ts field are the relay's hash and timestamp as
        // stored.
        QCOMPARE(items[0][u"hash"_s].toString(), _relay->stored[3][u"hash"_s].toString());
        QCOMPARE(items[0][u"ts"_s].toString(), _relay->stored[3][u"timestamp"_s].toString());
        QCOMPARE(items[1][u"mime"_s].toString(), u"image/png"_s);
        // Without --with-images an image item has no text member.
        QVERIFY(!items[1].contains(u"text"_s));
        QCOMPARE(items[2][u"text"_s].toString(), u"first"_s);

        const Result withImages = run(withRelay({u"history"_s, u"--json"_s, u"--with-images"_s}));
        // With --with-images the image's base64 text is included.
        QVERIFY(withImages.out.contains(u"\"text\":\"iVBORw0KGgo=\""_s));

        const Result human = run(withRelay({u"history"_s}));
        QCOMPARE(human.code, 0);
        // The first human-readable line is the old-form clip, checked on its own below; mid(1)
        // keeps the other three.
        const QStringList shown = human.out.split(u'\n', Qt::SkipEmptyParts).mid(1);
        QCOMPARE(shown.size(), 3);
        const auto hash = [this](int i) { return _relay->stored[i][u"hash"_s].toString(); };
        // Each line gives the hash, device, age, kind and then the text; the clip was stored
        // moments ago, so its age reads "just now".
        QCOMPARE(human.out.section(u'\n', 0, 0),
                 hash(4) + u" · Old laptop · just now · text · from before"_s);
        // Line breaks are marked and control characters shown, not obeyed.
        QCOMPARE(shown[0],
                 hash(3) + u" · Phone · just now · text · line one⏎line two \\u001b[31mred"_s);
        // An image line shows its mime type and size instead of its text.
        QCOMPARE(shown[1], hash(1) + u" · Phone · just now · image · image/png, 8 bytes"_s);
        QCOMPARE(shown[2], hash(0) + u" · Phone · just now · text · first"_s);
        // Five clips fit well within the list, so no note about the room's size is printed.
        QVERIFY2(!human.err.contains(u"The room holds"_s), qPrintable(human.err));
    }

    void historyListShortensLongTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // 99 characters, so one more makes exactly 100.
        const QString line(99, u'x');
        // clang-format off
        QTest::newRow("87 KB on one line") << QString(87 * 1024, u'a') << QString(100, u'a') + u'…';
        QTest::newRow("100 characters stay whole") << line + u'y' << line + u'y';
        // Each of \r\n, \r and \n becomes one ⏎, and the tab shows as a space.
        QTest::newRow("a break counts as one") << u"one\r\ntwo\rthree\n\tfour"_s << u"one⏎two⏎three⏎ four"_s;
        // 99 letters and an emoji make 100 characters even though the emoji takes two UTF-16
        // units, so the cut falls between the two emojis, never inside one.
        QTest::newRow("no half of an emoji") << line + u"😀😀"_s << line + u"😀…"_s;
        // The order mark is shown as its escape rather than reordering the line.
        QTest::newRow("order marks shown") << u"a\u202eb"_s << u"a\\u202eb"_s;
        // clang-format on
    }

    void historyListShortensLongTexts() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        _relay->store(sealedJson(text));
        const Result list = run(withRelay({u"history"_s}));
        QCOMPARE(list.code, 0);
        QCOMPARE(list.out.count(u'\n'), 1);
        // Each row's text is the room's only clip, so the output is one line ending in the
        // shortened text.
        QVERIFY2(list.out.endsWith(u" · text · "_s + shown + u'\n'), qPrintable(list.out));
        // In full with --json.
        const Result json = run(withRelay({u"history"_s, u"--json"_s}));
        // --json prints the whole text, unshortened.
        QCOMPARE(QJsonDocument::fromJson(json.out.toUtf8()).object()[u"text"_s].toString(), text);
    }

    // What the apps show and what the room holds: the list has the apps' newest 25, --all
    // everything, and every line starts with a hash that 'delete' takes.
    void historyListsWhatTheAppsShowAndAllOnRequest() {
        // clip 0 is the oldest and clip 29 the newest.
        for (int i = 0; i < 30; ++i) {
            _relay->store(sealedJson(u"clip %1"_s.arg(i)));
        }
        const Result newest = run(withRelay({u"history"_s}));
        QCOMPARE(newest.code, 0);
        QStringList lines = newest.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 25);
        QVERIFY2(lines.front().endsWith(u" · clip 29"_s), qPrintable(lines.front()));
        // The 25 newest, newest first: clip 29 down to clip 5.
        QVERIFY2(lines.back().endsWith(u" · clip 5"_s), qPrintable(lines.back()));
        // The note that more clips exist goes to standard error, leaving standard output to the
        // list.
        QVERIFY2(newest.err.contains(u"The room holds 30 clips"_s), qPrintable(newest.err));
        QVERIFY(newest.err.contains(u"--all"_s));
        QCOMPARE(run(withRelay({u"history"_s, u"--json"_s})).out.count(u'\n'), 25);

        const Result everything = run(withRelay({u"history"_s, u"--all"_s}));
        QCOMPARE(everything.code, 0);
        // --all prints everything, so there is no note.
        QVERIFY(everything.err.isEmpty());
        lines = everything.out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 30);
        QVERIFY2(lines.back().endsWith(u" · clip 0"_s), qPrintable(lines.back()));
        QCOMPARE(run(withRelay({u"history"_s, u"--all"_s, u"--json"_s})).out.count(u'\n'), 30);

        // The oldest clip, which the apps do not show, deleted by the hash in its line.
        const QString oldest = lines.back().section(u' ', 0, 0);
        // The first space-separated field of a line is the clip's hash, here the hash of
        // stored[0].
        QCOMPARE(oldest, _relay->stored[0][u"hash"_s].toString());
        QCOMPARE(run(withRelay({u"delete"_s, oldest})).code, 0);
        // Deleting by that hash removes the clip from the room, so 30 become 29.
        QCOMPARE(_relay->stored.size(), 29);
    }

    void watchPrintsClipsFromOtherDevices() {
        const QString ownId = u"dev-mine01"_s;
        // Seeding the device id makes "mine", published with that source, this device's own clip,
        // which watch must not print.
        preferences().setString(u"dovrel.deviceId"_s, ownId);
        // Stored before the watch begins, it comes in the first history and must not be printed.
        _relay->store(sealedJson(u"before the watch"_s));

        QProcess *watcher = start(withRelay({u"watch"_s}));
        QByteArray err;
        // watch announces on standard error when it is ready; publishing before that could miss
        // the live clips.
        QTRY_VERIFY_WITH_TIMEOUT((err += watcher->readAllStandardError()).contains("Watching"),
                                 20'000);

        _relay->publish(sealedJson(u"mine"_s, ownId));
        _relay->publish(sealedJson(u"from the phone"_s));
        QByteArray out;
        // Waits for one printed line; "mine" is skipped, so that line is "from the phone".
        QTRY_VERIFY_WITH_TIMEOUT((out += watcher->readAllStandardOutput()).count('\n') >= 1,
                                 20'000);

        // Clips that arrive while the watcher is away come with the history it gets on
        // reconnecting.
        _relay->dropEveryone();
        // Stored after the drop, so only the history of the second join carries it.
        _relay->store(sealedJson(u"while away"_s));
        // A second join shows the watcher reconnected by itself.
        QTRY_COMPARE_WITH_TIMEOUT(_relay->joins, 2, 20'000);
        QTRY_VERIFY_WITH_TIMEOUT((out += watcher->readAllStandardOutput()).count('\n') >= 2,
                                 20'000);
        // watch never ends on its own, so it is killed once both lines are in.
        watcher->kill();
        watcher->waitForFinished();

        const QList<QByteArray> lines = out.trimmed().split('\n');
        // Exactly two lines: neither "before the watch" from the first history nor this device's
        // own clip was printed.
        QCOMPARE(lines.size(), 2);
        const QJsonObject live = QJsonDocument::fromJson(lines[0]).object();
        QCOMPARE(live[u"text"_s].toString(), u"from the phone"_s);
        QCOMPARE(live[u"device"_s].toString(), u"Phone"_s);
        QCOMPARE(QJsonDocument::fromJson(lines[1]).object()[u"text"_s].toString(), u"while away"_s);
        // It only watched: the application's sync state is as it was.
        QCOMPARE(preferences().getString(u"dovrel.lastAppliedHash"_s), std::nullopt);
    }

    // A device that had no id yet when the watch started: 'send' makes one, and the clip it
    // sends is this device's all the same.
    void watchSkipsClipsOfThisDeviceFromItsFirstId() {
        // No device id exists yet when the watch starts.
        QVERIFY(!preferences().getString(u"dovrel.deviceId"_s));
        QProcess *watcher = start(withRelay({u"watch"_s}));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += watcher->readAllStandardError()).contains("Watching"),
                                 20'000);
        QCOMPARE(run(withRelay({u"send"_s, u"sent here"_s})).code, 0);
        // The send created the id while the watch was running.
        QVERIFY(preferences().getString(u"dovrel.deviceId"_s));
        // Published after this device's own clip, which Broadcast already sent to the watcher, so
        // once this line shows, the own clip has had its chance to be printed.
        _relay->publish(sealedJson(u"from the phone"_s));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += watcher->readAllStandardOutput()).count('\n') >= 1,
                                 20'000);
        // The relay sent this device's clip first: had it been printed, it would be here.
        watcher->kill();
        watcher->waitForFinished();
        const QList<QByteArray> lines = out.trimmed().split('\n');
        // Only the phone's clip was printed.
        QCOMPARE(lines.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(lines[0]).object()[u"text"_s].toString(),
                 u"from the phone"_s);
    }

    // Past what it keeps of the room, the relay client forgets its oldest clip with every
    // new one: the normal course of a long watch, which leaves nothing on standard error.
    void longWatchSaysNothingPerClip() {
        QProcess *watcher = start(withRelay({u"watch"_s}));
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += watcher->readAllStandardError()).contains("Watching"),
                                 20'000);
        constexpr int clips = 80; // beyond the 64 the client keeps
        for (int i = 0; i < clips; ++i) {
            _relay->publish(sealedJson(u"clip %1"_s.arg(i)));
        }
        QByteArray out;
        // Waits for all 80 lines on standard output.
        QTRY_VERIFY_WITH_TIMEOUT((out += watcher->readAllStandardOutput()).count('\n') >= clips,
                                 20'000);
        watcher->kill();
        watcher->waitForFinished();
        // Anything written to standard error before the kill is gathered, and it must be exactly
        // the ready line.
        err += watcher->readAllStandardError();
        QCOMPARE(QString::fromUtf8(err), u"Watching the room; press Ctrl-C to stop.\n"_s);
    }

    void deleteAndClear() {
        _relay->store(sealedJson(u"one"_s));
        _relay->store(sealedJson(u"two"_s));
        const QString one = _relay->stored[0][u"hash"_s].toString();
        // A well-formed hash of a text never sent, so no clip in the room has it.
        const QString missing = _box->fingerprintNow(u"never sent"_s);

        const Result deleted = run(withRelay({u"delete"_s, one}));
        QCOMPARE(deleted.code, 0);
        QCOMPARE(_relay->stored.size(), 1);
        // The delete frame names exactly the one hash.
        QCOMPARE(_relay->receivedOfType(u"delete"_s).front()[u"hashes"_s].toArray(),
                 QJsonArray{one});

        const Result unknown = run(withRelay({u"delete"_s, missing}));
        QCOMPARE(unknown.code, 1);
        QVERIFY2(unknown.err.contains(u"No clip"_s), qPrintable(unknown.err));
        // An unknown hash exits with 1 and "No clip", and no delete frame goes to the relay: there
        // is still one in all.
        QCOMPARE(_relay->receivedOfType(u"delete"_s).size(), 1);

        const Result cleared = run(withRelay({u"clear"_s}));
        QCOMPARE(cleared.code, 0);
        QVERIFY(_relay->stored.isEmpty());
        // clear empties the room and sends exactly one clear frame.
        QCOMPARE(_relay->receivedOfType(u"clear"_s).size(), 1);
    }
};

// A core application with no GUI runs the tests; its event loop serves the fake relay during the
// qWaitFor and QTRY waits.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
