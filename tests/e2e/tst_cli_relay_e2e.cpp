// Two devices, each a dovrel-cli with its own configuration (and so its own device
// id), share one key file and exchange a clip through a real relay, or through two
// relays sharing one Redis with each device on its own relay.

#include "core/crypto/primitives.h"
#include "core/pairing/pairing_key.h"
#include "relay/redis_fixture.h"
#include "support/old_form.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace dovrel;

using namespace Qt::StringLiterals;

// End-to-end tests that run the dovrel-cli binary as several devices against real relay processes.
// Each device is a name turned into its own config, data and home folders under one temporary
// directory, so devices differ only by configuration while all share the group key file that
// initTestCase writes from `keygen`; every later test depends on that file. Commands go through
// startCli, which appends the relay and key-file options, and runCli, which waits for the exit
// status; historyOf parses `history --json` output line by line. The tests cover live and stored
// clips, search, files, pins, what the relay stores, and the cache of held clips.
class TestCliRelayE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    // Path of the group key written by initTestCase; startCli passes it to every command and
    // groupKey parses it back. It is empty until initTestCase has run.
    QString _keyFile;
    /// The relay of the history --grep rows: one room, filled by the first row.
    std::unique_ptr<relaytest::RelayProcess> _grepRelay;

    // A device name fixes all its state: "laptop" gets config under <tmp>/laptop/config, data
    // under <tmp>/laptop/data, and HOME at <tmp>/laptop. Reusing a name in a later test or row
    // reuses that device's configuration and data.
    QProcessEnvironment deviceEnvironment(const QString &device) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   _dir.filePath(device + QStringLiteral("/config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"),
                   _dir.filePath(device + QStringLiteral("/data")));
        env.insert(QStringLiteral("HOME"), _dir.filePath(device));
        return env;
    }

    // Only starts the process; the caller must wait for it. The arguments are taken by value so
    // the relay and key-file options can be appended after the command's own arguments.
    void startCli(QProcess &process, const QString &device, const QUrl &relay,
                  QStringList arguments) {
        process.setProcessEnvironment(deviceEnvironment(device));
        process.start(QStringLiteral(DOVREL_CLI_BINARY),
                      arguments << QStringLiteral("--relay") << relay.toString()
                                << QStringLiteral("--key-file") << _keyFile);
    }

    // Reads back the exact bytes keygen printed, trailing newline included, and parses them.
    // qFatal ends the whole run, because a function that returns a key has no QVERIFY to fail
    // with.
    PairingKey groupKey() const {
        QFile file(_keyFile);
        if (!file.open(QIODevice::ReadOnly)) {
            qFatal("cannot read the group's key file");
        }
        return PairingKey::fromQrPayload(QString::fromLatin1(file.readAll()));
    }

    /// Everything a device keeps in its configuration, as bytes.
    QByteArray configOf(const QString &device) const {
        // The device's settings file under its XDG_CONFIG_HOME. A missing file yields empty bytes,
        // in which no device id can be found.
        QFile file(_dir.filePath(device + QStringLiteral("/config/Dovrel/Dovrel.ini")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /// The items `history --json` prints (with `extra` options), newest first.
    QList<QJsonObject> historyOf(const QString &device, const QUrl &relay,
                                 const QStringList &extra = {}) {
        // A failed or hung command gives an empty list, the same result as an empty room.
        QByteArray out;
        if (runCli(device, relay,
                   QStringList{QStringLiteral("history"), QStringLiteral("--json")} + extra,
                   &out) != 0) {
            return {};
        }
        QList<QJsonObject> items;
        // One JSON object per line. Blank lines, such as the one after the final newline, are
        // skipped; a line that is not a JSON object becomes an empty object.
        for (const QByteArray &line : out.split('\n')) {
            if (!line.isEmpty()) {
                items.append(QJsonDocument::fromJson(line).object());
            }
        }
        return items;
    }

    /// Runs a command to its end; returns its exit status, or -1 when it hangs.
    int runCli(const QString &device, const QUrl &relay, const QStringList &arguments,
               QByteArray *out = nullptr) {
        QProcess process;
        startCli(process, device, relay, arguments);
        // A 20 s deadline; a hung command is killed, and -1 keeps it apart from any real exit
        // status. Standard error is not collected.
        if (!process.waitForFinished(20000)) {
            process.kill();
            return -1;
        }
        if (out) {
            *out = process.readAllStandardOutput();
        }
        return process.exitCode();
    }

private Q_SLOTS:
    void initTestCase() {
        // keygen needs neither a relay nor a device, so it runs with the inherited environment.
        QProcess keygen;
        keygen.start(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("keygen")});
        QVERIFY(keygen.waitForFinished(10000));
        QCOMPARE(keygen.exitCode(), 0);
        _keyFile = _dir.filePath(QStringLiteral("group.key"));
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The whole standard output becomes the key file that every device shares, which puts all
        // devices in one room.
        file.write(keygen.readAllStandardOutput());
    }

    void clipTravelsFromOneCliToAnother_data() {
        QTest::addColumn<int>("nodeCount");
        QTest::newRow("one relay") << 1;
        QTest::newRow("two relays sharing a Redis") << 2;
    }

    void clipTravelsFromOneCliToAnother() {
        // Each row starts its own relays, so the two rows never share a room's clips.
        QFETCH(int, nodeCount);
        // A text of its own per row: the devices keep what they saw in the row before.
        const QString text = QStringLiteral("across %1 relay(s)").arg(nodeCount);
        relaytest::RelayNodes nodes;
        QVERIFY(nodes.start(nodeCount));
        QProcess watch;
        // The laptop listens on the first node. In the two-node row the desk sends through the
        // second node, so the clip has to cross the shared Redis.
        startCli(watch, QStringLiteral("laptop"), nodes.url(0), {QStringLiteral("watch")});
        QVERIFY(watch.waitForStarted());
        // watch prints only clips that arrive after its join: wait until it says so.
        QByteArray said;
        // Standard error is accumulated across polls, because the join message can arrive split
        // over several reads; QTRY re-evaluates the expression on each poll.
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += watch.readAllStandardError()).contains("Watching the room"), 10000);

        QCOMPARE(runCli(QStringLiteral("desk"), nodes.url(1), {QStringLiteral("send"), text}), 0);

        QByteArray line;
        // Bytes are gathered until a whole line is in; only the first line, the first clip
        // printed, is parsed.
        QTRY_VERIFY_WITH_TIMEOUT((line += watch.readAllStandardOutput()).contains('\n'), 10000);
        const QJsonObject clip = QJsonDocument::fromJson(line.left(line.indexOf('\n'))).object();
        QCOMPARE(clip.value(u"text").toString(), text);
        QCOMPARE(clip.value(u"kind").toString(), QStringLiteral("text"));
        // watch runs until it is stopped, so it is terminated here and the test waits for it to
        // exit.
        watch.terminate();
        QVERIFY(watch.waitForFinished(5000));

        // A fresh history command from the watcher's device shows the clip was kept in the room,
        // not only delivered live.
        QByteArray history;
        QCOMPARE(runCli(QStringLiteral("laptop"), nodes.url(0),
                        {QStringLiteral("history"), QStringLiteral("--json")}, &history),
                 0);
        QVERIFY2(history.contains(text.toUtf8()), history.constData());
    }

    // history --grep finds clips as the applications' search does: every word, anywhere,
    // in any order, whatever the case and accents; an image by its format and sender.
    void historyGrepFindsClips_data() {
        QTest::addColumn<QString>("query");
        // What each printed item is, newest first: its text, or "image" for an image.
        QTest::addColumn<QStringList>("expected");
        // Sent in this order after the image, so newest first the room holds cafe, fox, image.
        // Each expected list therefore holds at most one item.
        const QString cafe = QStringLiteral("Un café au lait, s'il vous plaît");
        const QString fox = QStringLiteral("the quick brown fox");
        QTest::newRow("word in the middle") << QStringLiteral("brown") << QStringList{fox};
        QTest::newRow("case and accents, any order")
            << QStringLiteral("LAIT cafe") << QStringList{cafe};
        // "grep" matches no text or format here; it comes from the sender name "Grep desk" given
        // below.
        QTest::newRow("image by format and device")
            << QStringLiteral("png grep") << QStringList{QStringLiteral("image")};
        // Both words must occur in one clip; fox is in one clip and lait in another, so nothing
        // matches.
        QTest::newRow("words across clips match none")
            << QStringLiteral("fox lait") << QStringList{};
        QTest::newRow("no match") << QStringLiteral("zebra") << QStringList{};
    }
    void historyGrepFindsClips() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        // Only the first row builds and fills the room; later rows query the same relay and clips.
        if (!_grepRelay) {
            // One room for every row, filled once.
            _grepRelay = std::make_unique<relaytest::RelayProcess>();
            QVERIFY(_grepRelay->start());
            // The name is set before any send so the clips carry "Grep desk" as their sender.
            QProcess naming;
            naming.setProcessEnvironment(deviceEnvironment(QStringLiteral("grep-desk")));
            naming.start(QStringLiteral(DOVREL_CLI_BINARY),
                         {QStringLiteral("name"), QStringLiteral("Grep desk")});
            QVERIFY(naming.waitForFinished(10000));
            QCOMPARE(naming.exitCode(), 0);
            const QString desk = QStringLiteral("grep-desk");
            QCOMPARE(runCli(desk, _grepRelay->url(),
                            {QStringLiteral("send"), QStringLiteral("--image"),
                             QStringLiteral(DOVREL_TEST_FIXTURES_DIR "/picture_48x32.png")}),
                     0);
            QCOMPARE(runCli(desk, _grepRelay->url(),
                            {QStringLiteral("send"), QStringLiteral("the quick brown fox")}),
                     0);
            QCOMPARE(runCli(desk, _grepRelay->url(),
                            {QStringLiteral("send"),
                             QStringLiteral("Un café au lait, s'il vous plaît")}),
                     0);
        }

        relaytest::RelayProcess *relay = _grepRelay.get();
        QByteArray out;
        // Searched from a different device than the sender, so the sender's name can only come
        // from the clips themselves.
        QCOMPARE(runCli(QStringLiteral("grep-laptop"), relay->url(),
                        {QStringLiteral("history"), QStringLiteral("--json"),
                         QStringLiteral("--grep"), query},
                        &out),
                 0);
        QStringList found;
        for (const QByteArray &line : out.split('\n')) {
            if (!line.isEmpty()) {
                const QJsonObject item = QJsonDocument::fromJson(line).object();
                // An image item is reduced to "image", so rows compare by kind rather than by the
                // image's text field.
                found << (item[u"kind"].toString() == QStringLiteral("image")
                              ? QStringLiteral("image")
                              : item[u"text"].toString());
            }
        }
        QCOMPARE(found, expected);

        // The list says when nothing matches, rather than print nothing.
        QCOMPARE(runCli(QStringLiteral("grep-laptop"), relay->url(),
                        {QStringLiteral("history"), QStringLiteral("--grep"), query}, &out),
                 0);
        if (expected.isEmpty()) {
            QCOMPARE(
                out,
                QStringLiteral("No clip in the history matches \"%1\".\n").arg(query).toUtf8());
        } else {
            QCOMPARE(out.count('\n'), expected.size());
        }
    }

    // No relay is started: exit status 2 and the message show that a blank query is refused before
    // any relay is needed.
    void historyGrepWithoutWordsIsRefused() {
        QProcess process;
        startCli(process, QStringLiteral("grep-laptop"), QUrl(QStringLiteral("ws://127.0.0.1:9/")),
                 {QStringLiteral("history"), QStringLiteral("--grep"), QStringLiteral("  ")});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 2);
        QVERIFY(process.readAllStandardError().contains("--grep needs a word to look for."));
    }

    // A pinned clip stays when newer clips push it out of a room that keeps two, and
    // every device lists it until it is unpinned.
    void filesTravelFromOneCliToAnother() {
        relaytest::RelayProcess relay;
        // No extra relay options; the default room settings apply.
        QVERIFY(relay.start({}));
        const QString source = _dir.filePath(u"file-desk/outbox"_s);
        QVERIFY(QDir().mkpath(source + u"/Folder/inner"_s));
        const auto put = [](const QString &path, const QByteArray &bytes) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
        };
        // The content is 15 bytes long, the size checked in the listing below.
        QVERIFY(put(source + u"/.bashrc"_s, "alias ls=rm -rf"));
        QVERIFY(put(source + u"/run.sh"_s, "#!/bin/sh\necho hi\n"));
        // Execute bits are set on the sent file; the saved copy is later checked to have none.
        QVERIFY(QFile::setPermissions(source + u"/run.sh"_s, QFile::ReadOwner | QFile::WriteOwner |
                                                                 QFile::ExeOwner | QFile::ExeUser));
        QVERIFY(put(source + u"/Folder/inner/a.txt"_s, "inside"));
        QByteArray out;
        QCOMPARE(runCli(u"file-desk"_s, relay.url(),
                        {u"send"_s, u"--file"_s, source + u"/.bashrc"_s, u"--file"_s,
                         source + u"/run.sh"_s, u"--file"_s, source + u"/Folder"_s},
                        &out),
                 0);
        // send prints the new clip's hash on standard output; trimming drops the newline.
        const QString hash = QString::fromLatin1(out.trimmed());

        const QList<QJsonObject> items = historyOf(u"file-laptop"_s, relay.url());
        QCOMPARE(items.size(), 1);
        QCOMPARE(items.front()[u"hash"].toString(), hash);
        QCOMPARE(items.front()[u"kind"].toString(), u"file"_s);
        const QJsonArray files = items.front()[u"files"].toArray();
        // Three entries for two files and a folder. The folder is listed as Folder.zip and flagged
        // as a folder.
        QCOMPARE(files.size(), 3);
        QCOMPARE(files[0].toObject()[u"name"].toString(), u".bashrc"_s);
        QCOMPARE(files[0].toObject()[u"size"].toInteger(), 15);
        QCOMPARE(files[2].toObject()[u"name"].toString(), u"Folder.zip"_s);
        QVERIFY(files[2].toObject()[u"folder"].toBool());

        const QString inbox = _dir.filePath(u"file-laptop/inbox"_s);
        QVERIFY(QDir().mkpath(inbox));
        // A run.sh already in the inbox forces the incoming one to "run (2).sh" and must be left
        // as "mine".
        QVERIFY(put(inbox + u"/run.sh"_s, "mine"));
        QCOMPARE(runCli(u"file-laptop"_s, relay.url(), {u"get"_s, hash, u"--out"_s, inbox}, &out),
                 0);
        const QString saved = QDir(inbox).absolutePath();
        // get prints each saved absolute path on its own line, in the order sent. The leading dot
        // of .bashrc is dropped, giving "bashrc".
        QCOMPARE(QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts),
                 (QStringList{saved + u"/bashrc"_s, saved + u"/run (2).sh"_s,
                              saved + u"/Folder.zip"_s}));
        QFile mine(inbox + u"/run.sh"_s);
        QVERIFY(mine.open(QIODevice::ReadOnly));
        QCOMPARE(mine.readAll(), QByteArray("mine"));
        // None of the owner, group or other execute bits survive on the received script.
        QVERIFY(!(QFileInfo(saved + u"/run (2).sh"_s).permissions() &
                  (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)));

        // Clear refusals, nothing saved.
        QCOMPARE(runCli(u"file-laptop"_s, relay.url(),
                        {u"get"_s, hash, u"--out"_s, inbox + u"/missing"_s}),
                 2);
        QCOMPARE(runCli(u"file-laptop"_s, relay.url(), {u"get"_s, u"nohash"_s, u"--out"_s, inbox}),
                 2);
        QVERIFY(!QFileInfo::exists(inbox + u"/missing"_s));
    }

    void pinnedClipOutlivesTheHistory() {
        relaytest::RelayProcess relay;
        // The room keeps two clips, so two newer sends push "keep me" out of the history.
        QVERIFY(relay.start({QStringLiteral("--room-max-clips"), QStringLiteral("2")}));
        const QString pinDesk = QStringLiteral("pin-desk");
        const QString pinLaptop = QStringLiteral("pin-laptop");
        QCOMPARE(runCli(pinDesk, relay.url(), {QStringLiteral("send"), QStringLiteral("keep me")}),
                 0);
        const QList<QJsonObject> before = historyOf(pinLaptop, relay.url());
        QVERIFY(!before.isEmpty());
        const QString hash = before.constFirst()[u"hash"].toString();

        QByteArray out;
        // The laptop pins the clip, then the desk finds it "pinned already", so a pin belongs to
        // the room, not to one device.
        QCOMPARE(runCli(pinLaptop, relay.url(), {QStringLiteral("pin"), hash}, &out), 0);
        QVERIFY2(out.contains("Pinned"), out.constData());
        QCOMPARE(runCli(pinDesk, relay.url(), {QStringLiteral("pin"), hash}, &out), 0);
        QVERIFY2(out.contains("pinned already"), out.constData());
        for (const QString &text : {QStringLiteral("newer one"), QStringLiteral("newer two")}) {
            QCOMPARE(runCli(pinDesk, relay.url(), {QStringLiteral("send"), text}), 0);
        }

        // After the two newer sends, the ordinary history no longer shows the pinned clip.
        for (const QJsonObject &item : historyOf(pinLaptop, relay.url())) {
            QVERIFY(item[u"hash"].toString() != hash);
        }
        // Yet --pinned from the other device still returns it with its text.
        const QList<QJsonObject> pinned =
            historyOf(pinDesk, relay.url(), {QStringLiteral("--pinned")});
        QCOMPARE(pinned.size(), 1);
        QCOMPARE(pinned[0][u"hash"].toString(), hash);
        QCOMPARE(pinned[0][u"text"].toString(), QStringLiteral("keep me"));

        // After unpinning, the pinned list is empty both as JSON and in the human-readable output.
        QCOMPARE(runCli(pinDesk, relay.url(), {QStringLiteral("unpin"), hash}, &out), 0);
        QVERIFY(historyOf(pinLaptop, relay.url(), {QStringLiteral("--pinned")}).isEmpty());
        QCOMPARE(runCli(pinLaptop, relay.url(),
                        {QStringLiteral("history"), QStringLiteral("--pinned")}, &out),
                 0);
        QCOMPARE(out, QByteArray("No clip is pinned.\n"));
    }

    void pinRefusals_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        // A string of hash shape that no clip has. Malformed or miscounted arguments exit 2, while
        // well-formed but unknown hashes exit 1.
        const QString unknown = QString(43, u'A') + QLatin1Char('=');
        // clang-format off
        QTest::newRow("pin, not a hash")      << QStringList{QStringLiteral("pin"), QStringLiteral("abc")} << 2;
        QTest::newRow("pin, no hash")         << QStringList{QStringLiteral("pin")}                        << 2;
        QTest::newRow("pin, two hashes")      << QStringList{QStringLiteral("pin"), unknown, unknown}      << 2;
        QTest::newRow("pin, not in the room") << QStringList{QStringLiteral("pin"), unknown}               << 1;
        QTest::newRow("unpin, not pinned")    << QStringList{QStringLiteral("unpin"), unknown}             << 1;
        QTest::newRow("unpin, not a hash")    << QStringList{QStringLiteral("unpin"), QStringLiteral("abc")} << 2;
        // clang-format on
    }

    void pinRefusals() {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        // A fresh relay per row, so the room holds no clip to pin.
        relaytest::RelayProcess relay;
        QVERIFY(relay.start());
        QCOMPARE(runCli(QStringLiteral("pin-desk"), relay.url(), arguments), status);
        // Whatever the refusal, no pin may have been created.
        QVERIFY(historyOf(QStringLiteral("pin-desk"), relay.url(), {QStringLiteral("--pinned")})
                    .isEmpty());
    }

    // What the relay learns of a new clip: its room, its fingerprint, the size class of its
    // seal and when it came; nothing of who sent it or what it is.
    void relaySeesOnlyTheSeal() {
        // An SQLite store in its own folder, so its files can be read once the relay has stopped.
        QTemporaryDir storeDir;
        relaytest::RelayProcess relay;
        const QString database = storeDir.filePath(QStringLiteral("clips.db"));
        QVERIFY(relay.start({QStringLiteral("--store"), QStringLiteral("sqlite:") + database}));
        const QString deskName = QStringLiteral("Anna's desk");
        QProcess naming;
        naming.setProcessEnvironment(deviceEnvironment(QStringLiteral("seal-desk")));
        naming.start(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("name"), deskName});
        QVERIFY(naming.waitForFinished(10000));
        QCOMPARE(naming.exitCode(), 0);

        // A raw client joins the room with the token derived from the shared key; the relay
        // answers a join with its history.
        const PairingKey key = groupKey();
        relaytest::Client raw(relay.url());
        QCOMPARE(relaytest::typeOf(raw.join(key.roomTokenNow())), QStringLiteral("history"));

        QList<QJsonObject> seen;
        // A 1-character and a 200-character text. The raw client reads the clip message after each
        // send.
        for (const QString &text : {QStringLiteral("x"), QString(200, u'y')}) {
            QCOMPARE(
                runCli(QStringLiteral("seal-desk"), relay.url(), {QStringLiteral("send"), text}),
                0);
            const QJsonObject message = raw.next(10000);
            QCOMPARE(relaytest::typeOf(message), QStringLiteral("clip"));
            seen.append(message);
        }
        const QByteArray config = configOf(QStringLiteral("seal-desk"));
        // 16 is the length of "dovrel.deviceId=". The value runs to the end of that line and is
        // trimmed; without the key the id is empty and the startsWith check fails.
        const qsizetype idAt = config.indexOf("dovrel.deviceId=");
        const QByteArray deviceId =
            idAt < 0 ? QByteArray()
                     : config.mid(idAt + 16, config.indexOf('\n', idAt) - idAt - 16).trimmed();
        QVERIFY(deviceId.startsWith("dev-"));
        for (const QJsonObject &message : std::as_const(seen)) {
            const QJsonObject clip = message[u"clip"].toObject();
            // toString returns "(missing)" for an absent or non-string member, so each of these
            // members must be present and be an empty string.
            for (const char16_t *member : {u"source", u"device", u"kind", u"mime"}) {
                QCOMPARE(clip[member].toString(QStringLiteral("(missing)")), QString());
            }
            const QByteArray frame = QJsonDocument(message).toJson(QJsonDocument::Compact);
            // Neither the device's name nor its id may appear anywhere in the frame the relay
            // passed on.
            QVERIFY2(!frame.contains(deskName.toUtf8()) && !frame.contains(deviceId),
                     frame.constData());
        }
        // A 1-character and a 200-character text: one size class.
        QCOMPARE(seen[0][u"clip"][u"ciphertext"].toString().size(),
                 seen[1][u"clip"][u"ciphertext"].toString().size());

        // Clips a client of the older form left in the room, details in clear.
        const QJsonObject old =
            oldFormMessage(key, QStringLiteral("from the old phone"),
                           ClipDetails{QStringLiteral("dev-old001"), QStringLiteral("Old phone"),
                                       QStringLiteral("text"), QString()});
        raw.send(old);
        QCOMPARE(relaytest::typeOf(raw.next(10000)), QStringLiteral("clip"));

        // The other device shows each under its sender's name, as what it is.
        const QList<QJsonObject> items = historyOf(QStringLiteral("seal-laptop"), relay.url());
        // Three items, newest first. The older-form clip shows its clear name, while the two new
        // clips show the desk's name even though the relay never saw it.
        QCOMPARE(items.size(), 3);
        QCOMPARE(items[0][u"text"].toString(), QStringLiteral("from the old phone"));
        QCOMPARE(items[0][u"device"].toString(), QStringLiteral("Old phone"));
        QCOMPARE(items[1][u"text"].toString(), QString(200, u'y'));
        QCOMPARE(items[2][u"text"].toString(), QStringLiteral("x"));
        for (const QJsonObject &item : items.mid(1)) {
            QCOMPARE(item[u"device"].toString(), deskName);
            QCOMPARE(item[u"kind"].toString(), QStringLiteral("text"));
        }

        // Nor does the relay keep any of it on disk.
        relay.stop();
        QByteArray stored;
        for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
            QFile file(database + suffix);
            if (file.open(QIODevice::ReadOnly)) {
                stored += file.readAll();
            }
        }
        QVERIFY(!stored.isEmpty());
        QVERIFY(!stored.contains(deskName.toUtf8()));
        QVERIFY(!stored.contains(deviceId));
    }

    // A command after the first names the clips this device keeps sealed from before, and
    // the relay sends only references for them; what it shows is the whole room all the same.
    void laterCommandsNameHeldClips() {
        relaytest::RelayProcess relay;
        QVERIFY(relay.start());
        const QString desk = QStringLiteral("held-desk");
        const QString laptop = QStringLiteral("held-laptop");
        // Reads the relay's counter of clips a client named instead of receiving in full.
        const auto byReference = [&relay] {
            return relaytest::metric(relay,
                                     QStringLiteral("dovrel_relay_clips_by_reference_total"));
        };
        // Three long enough to be worth naming, one short text that is not.
        const QStringList sent{QString(3000, u'a'), QStringLiteral("short"), QString(5000, u'b'),
                               QString(4000, u'c')};
        for (const QString &text : sent) {
            QCOMPARE(runCli(desk, relay.url(), {QStringLiteral("send"), text}), 0);
        }
        const auto texts = [&](const QStringList &extra = {}) {
            QStringList out;
            for (const QJsonObject &item : historyOf(laptop, relay.url(), extra)) {
                out.append(item[u"text"].toString());
            }
            return out;
        };
        const QStringList newestFirst{sent[3], sent[2], sent[1], sent[0]};

        // The sender's own later sends already named what it had sent (3000 for the
        // second and third, 3000 and 5000 for the fourth).
        QCOMPARE(byReference(), 4);
        // The start value is captured once, at 4, so later checks count only what happens after
        // this point.
        const auto referencedSince = [&, start = byReference()] { return byReference() - start; };

        // The first command of the other device holds nothing yet: the room comes in full.
        QCOMPARE(texts(), newestFirst);
        QCOMPARE(referencedSince(), 0);

        // The laptop's first history left it holding the three long clips, so this send names all
        // three; the following history names them again, for a total of 6.
        QCOMPARE(runCli(laptop, relay.url(), {QStringLiteral("send"), QStringLiteral("x")}), 0);
        QCOMPARE(referencedSince(), 3);
        QCOMPARE(texts(), QStringList{QStringLiteral("x")} + newestFirst);
        QCOMPARE(referencedSince(), 6);

        // A held file that no longer reads as its clip: named, then fetched in full on a
        // join without it; never a hole.
        const QString root = _dir.filePath(laptop + QStringLiteral("/data/dovrel/held"));
        QDirIterator files(root, {QStringLiteral("*.clip")}, QDir::Files,
                           QDirIterator::Subdirectories);
        QStringList held;
        while (files.hasNext()) {
            held.append(files.next());
        }
        QCOMPARE(held.size(), 3);
        QFile damaged(held.first());
        QVERIFY(damaged.open(QIODevice::ReadWrite));
        // Overwriting the first byte makes the file no longer read as its clip.
        damaged.write("#");
        damaged.close();
        QCOMPARE(texts(), QStringList{QStringLiteral("x")} + newestFirst);
        // The send names all three held clips, then a join without the damaged one names two and
        // receives the third in full: 3 + 2 more.
        QCOMPARE(referencedSince(), 6 + 3 + 2);
        // Written anew from the full copy: all three are named again.
        QCOMPARE(texts(), QStringList{QStringLiteral("x")} + newestFirst);
        QCOMPARE(referencedSince(), 6 + 3 + 2 + 3);

        // The cache belongs to the pairing: unpairing removes it.
        QProcess unpair;
        unpair.setProcessEnvironment(deviceEnvironment(laptop));
        unpair.start(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("unpair")});
        QVERIFY(unpair.waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(root));
    }

private:
    // Wraps the fields of an older-form sealed clip in the clip message shape the raw client
    // sends.
    static QJsonObject oldFormMessage(const PairingKey &key, const QString &text,
                                      const ClipDetails &details) {
        const EncryptedClip clip = test::sealOldForm(key, text, details);
        QJsonObject map;
        for (const auto &[name, value] : clip.toMap()) {
            map.insert(name, value);
        }
        return {{QStringLiteral("type"), QStringLiteral("clip")}, {QStringLiteral("clip"), map}};
    }
};

QTEST_GUILESS_MAIN(TestCliRelayE2e)
#include "tst_cli_relay_e2e.moc"
