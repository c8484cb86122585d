/*
 * Implements the command-line tool. dispatch picks a command by its first word, and each command
 * builds an Invocation to parse and check its options. Networked commands then load the pairing
 * key, derive a room token and work through a RelaySession, writing results to standard output and
 * notices to standard error. Usage errors and failures are thrown as CliExit, which carries an
 * exit status and a message; run catches them, prints the message after the program name and
 * returns the status. The commands name, pause, resume and mode only read and write the settings
 * the application shares, and share writes a file into the clip queue directory without contacting
 * the relay.
 */
#include "cli/cli.h"

#include "cli/cli_error.h"
#include "cli/daemon.h"
#include "cli/output.h"
#include "cli/relay_session.h"
#include "cli/verify_web.h"
#include "core/backend/sealed_clip_cache.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/files/file_clip.h"
#include "core/history/history_search.h"
#include "core/history/history_store.h"
#include "core/history/pins.h"
#include "core/models/errors.h"
#include "core/models/html_text.h"
#include "core/pairing/pairing_key.h"
#include "core/state/state_store.h"
#include "core/state/sync_kinds.h"
#include "core/state/sync_mode.h"
#include "core/sync/sync_engine.h"
#include "dovrel/config.h"
#include "platform/clip_queue.h"
#include "platform/device_id.h"
#include "platform/device_name.h"
#include "platform/image_clipboard.h"
#include "platform/secure_key_store.h"

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMimeDatabase>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace dovrel::cli {

namespace {

/// The device name as the engine asks for it: known already here.
QCoro::Task<QString> givenName(QString name) {
    co_return name;
}

/// Ends the command when this device's sync mode lets nothing copied here leave: an
/// explicit send is refused, not held, because nothing made while sending is off is ever
/// sent later.
void refuseUnlessSending(Preferences &preferences, const QString &refused) {
    // Send and send-receive return normally. Paused and receive throw with status badInput,
    // prefixed by the caller's word, for example "Not sent: this device only receives.".
    switch (syncmode::read(preferences)) {
    case SyncMode::SendReceive:
    case SyncMode::Send:
        return;
    case SyncMode::Paused:
        throw CliExit{badInput,
                      QStringLiteral("%1: syncing is paused on this device.").arg(refused)};
    case SyncMode::Receive:
        throw CliExit{badInput, QStringLiteral("%1: this device only receives.").arg(refused)};
    }
}

// Put in front of a command's arguments when they are parsed, in the place of the program name.
const QString program = QStringLiteral("dovrel-cli");
const QString invalidKeyMessage = QStringLiteral("That does not look like a valid key.");
// Becomes 15000 ms when --timeout is not given.
constexpr double defaultTimeoutSeconds = 15;

// One row of the command table: the command word, the usage line shown in its own help, and the
// line shown in the general help.
struct Command {
    const char *name;
    const char *usage;
    const char *summary;
};

// clang-format off
constexpr Command commands[] = {
    {"keygen", "keygen", "Print a new group key's QR payload."},
    {"pair", "pair", "Store the key read from standard input."},
    {"unpair", "unpair", "Delete the stored key."},
    {"send", "send [options] [TEXT]",
     "Send TEXT, standard input, an image (--image FILE), files (--file PATH...) or formatted "
     "text (--html FILE)."},
    {"history", "history [options]", "Print the room's history, newest first."},
    {"get", "get [options] HASH --out DIR", "Save the files of a clip of files into DIR."},
    {"watch", "watch [options]", "Print each clip arriving from another device, as JSON lines."},
    {"delete", "delete [options] HASH...", "Delete clips from the room's history."},
    {"clear", "clear [options]", "Clear the room's history."},
    {"pin", "pin [options] HASH", "Pin a clip: it stays when newer clips push it out of the history."},
    {"unpin", "unpin [options] HASH", "Unpin a pinned clip."},
    {"share", "share [TEXT | --image FILE | --file FILE]", "Queue a clip for the application or daemon to send."},
    {"daemon", "daemon [options]", "Keep this display's clipboard in sync without the window."},
    {"name", "name [NEW]", "Print this device's name, or set it to NEW."},
    {"pause", "pause", "Stop syncing on this device: nothing sent, nothing applied."},
    {"resume", "resume", "Sync both ways again (mode send-receive)."},
    {"mode", "mode [send-receive | send | receive]", "Print this device's sync mode, or set it."},
    {"verify-web", "verify-web [options] URL", "Check that a relay serves a released web client, unchanged."},
};
// clang-format on

const Command *findCommand(const QString &name) {
    // A linear search that returns null for an unknown word. Each command function looks up its
    // own name, which is in the table, so callers dereference the result without checking.
    const auto found =
        std::find_if(std::begin(commands), std::end(commands),
                     [&](const Command &c) { return name == QLatin1String(c.name); });
    return found == std::end(commands) ? nullptr : found;
}

QString generalHelp() {
    QString help = QStringLiteral("Usage: dovrel-cli COMMAND [options]\n\n"
                                  "End-to-end encrypted clipboard sync from the command line. "
                                  "Speaks as this device:\nthe same key store, device id and "
                                  "settings as the Dovrel application.\n\nCommands:\n");
    // Each name is left-aligned in a column of 12 characters, for example "  keygen      Print a
    // new group key's QR payload.".
    for (const Command &c : commands) {
        help += QStringLiteral("  %1%2\n")
                    .arg(QLatin1String(c.name), -12)
                    .arg(QLatin1String(c.summary));
    }
    help += QStringLiteral("\nRun 'dovrel-cli COMMAND --help' for a command's options.\n"
                           "Exit status: 0 success, 1 failure, 2 bad usage or bad input.\n");
    return help;
}

/// A command's options, parsed.
class Invocation {
public:
    // addHelpOption returns the option it registers, and keeping it in _help lets parse test for
    // it.
    explicit Invocation(const Command &command)
        : _command(command) {
        _parser.setApplicationDescription(QLatin1String(command.summary));
        _help = _parser.addHelpOption();
    }

    // Declared for every Invocation but registered only by addNetworkOptions, so a command that
    // does not call it rejects --relay and --key-file as unknown options.
    const QCommandLineOption relay{
        QStringLiteral("relay"),
        QStringLiteral("Relay endpoint (default: %1).").arg(QLatin1String(config::defaultRelayUrl)),
        QStringLiteral("URL")};
    // When given, loadKey and daemon read the key from this file and do not touch the key store.
    const QCommandLineOption keyFile{
        QStringLiteral("key-file"),
        QStringLiteral("Read the key from this file (its first line that is not blank) "
                       "instead of the key store."),
        QStringLiteral("PATH")};
    // Read by timeoutValue. verify-web registers it on its own, without the relay and key options.
    const QCommandLineOption timeout{
        QStringLiteral("timeout"), QStringLiteral("Give up after this many seconds (default: 15)."),
        QStringLiteral("SECONDS")};

    // The daemon passes false and so gets no --timeout.
    void addNetworkOptions(bool withTimeout = true) {
        _parser.addOption(relay);
        _parser.addOption(keyFile);
        if (withTimeout) {
            _parser.addOption(timeout);
        }
    }
    QCommandLineParser &parser() { return _parser; }

    /// Parses the arguments after the command word. Throws CliExit for bad usage, and
    /// with status 0 after printing the help.
    void parse(const QStringList &arguments, qsizetype minPositional, qsizetype maxPositional) {
        // QCommandLineParser expects the program name first, so it is prepended to the arguments
        // after the command word.
        if (!_parser.parse(QStringList{program} + arguments)) {
            usageError(_parser.errorText());
        }
        // The parser's help starts with a usage line naming the program. That line is replaced
        // with the command's own usage, keeping everything from the first newline on, and the
        // command then stops with status 0.
        if (_parser.isSet(_help)) {
            QString help = _parser.helpText();
            const qsizetype firstLineEnd = help.indexOf(QLatin1Char('\n'));
            help = QStringLiteral("Usage: dovrel-cli %1").arg(QLatin1String(_command.usage)) +
                   help.mid(firstLineEnd);
            writeOut(help);
            throw CliExit{success, {}};
        }
        // Too many arguments are reported before too few, naming the first extra one: with a
        // maximum of 1 and the arguments "a b", the message is "Unexpected argument 'b'.".
        const qsizetype count = _parser.positionalArguments().size();
        if (count > maxPositional) {
            usageError(QStringLiteral("Unexpected argument '%1'.")
                           .arg(_parser.positionalArguments().at(maxPositional)));
        }
        if (count < minPositional) {
            usageError(QStringLiteral("Missing argument."));
        }
    }

    // Every usage error ends with a pointer to the command's help and exits with status badInput.
    [[noreturn]] void usageError(const QString &message) const {
        throw CliExit{badInput, QStringLiteral("%1\nTry 'dovrel-cli %2 --help'.")
                                    .arg(message, QLatin1String(_command.name))};
    }

    // Falls back to the built-in default when --relay is absent, and the default passes the same
    // check as a given URL.
    QUrl relayUrl() const {
        const QString text = _parser.isSet(relay) ? _parser.value(relay)
                                                  : QString::fromUtf8(config::defaultRelayUrl);
        // Parsed in strict mode, so malformed text gives an invalid URL rather than a corrected
        // one.
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme();
        if (!url.isValid() || url.host().isEmpty() ||
            (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))) {
            usageError(QStringLiteral("--relay needs a ws:// or wss:// URL."));
        }
        return url;
    }

    // Without --timeout this gives 15000 ms.
    std::chrono::milliseconds timeoutValue() const {
        if (!_parser.isSet(timeout)) {
            return std::chrono::milliseconds(qint64(defaultTimeoutSeconds * 1000));
        }
        bool ok = false;
        const double seconds = _parser.value(timeout).toDouble(&ok);
        // !(seconds > 0) also rejects a NaN. Values up to 86400 seconds are taken.
        if (!ok || !(seconds > 0) || seconds > 86'400) {
            usageError(QStringLiteral("--timeout needs a number of seconds above 0."));
        }
        // A tiny positive value still waits at least 1 ms: 0.0001 seconds gives 0.1, truncated to
        // 0, then raised to 1.
        return std::chrono::milliseconds(std::max<qint64>(1, qint64(seconds * 1000)));
    }

private:
    const Command &_command;
    QCommandLineParser _parser;
    QCommandLineOption _help{QStringLiteral("help")};
};

// Only Unix asks. Elsewhere standard input is taken as not a terminal, so the prompts are never
// printed.
bool stdinIsTerminal() {
#ifdef Q_OS_UNIX
    return isatty(STDIN_FILENO) != 0;
#else
    return false;
#endif
}

void openStdin(QFile &in) {
    // Opens a QFile on the process's standard input stream; failing to open it is a failure, not
    // bad input.
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        throw CliExit{failure, QStringLiteral("Cannot read standard input.")};
    }
}

QByteArray readStdin() {
    QFile in;
    openStdin(in);
    return in.readAll();
}

/// The first line of the input that is not blank, without the white space (and a
/// byte-order mark) around it; empty when there is none in the first 64 KiB. Reads no
/// further than that line, so a key typed at a terminal is taken at its Enter.
QByteArray firstNonBlankLine(QIODevice &in) {
    // Trace: for the input "\n  KEY\n", the first line "\n" trims to empty and counts 1 byte read,
    // and the second line trims to "KEY", which is returned.
    constexpr qint64 maxBytes = 64 * 1024;
    qint64 read = 0;
    while (read < maxBytes) {
        // readLine's limit includes room for a terminating zero, hence the +1, so each call reads
        // at most the bytes still allowed.
        QByteArray line = in.readLine(maxBytes - read + 1);
        // An empty result means the end of the input or a read error. A blank line still holds its
        // newline, so it is not empty here and is skipped after trimming.
        if (line.isEmpty()) {
            break;
        }
        read += line.size();
        // A byte-order mark is stripped wherever it starts a line as read, not only the first
        // line.
        if (line.startsWith("\xef\xbb\xbf")) {
            line.remove(0, 3);
        }
        line = line.trimmed();
        if (!line.isEmpty()) {
            return line;
        }
    }
    return {};
}

/// What is wrong with a text that is not a key, without repeating any of it. where says
/// where the text was: "in the key file PATH", "on standard input".
QString keyProblem(const QString &text, const QString &where) {
    // The checks explain the first problem found, in order: no text, the wrong length, characters
    // outside base64, and last a text of the right shape that still did not decode.
    static const QRegularExpression base64(QStringLiteral("^[A-Za-z0-9+/]*={0,2}$"));
    const QString shape = QStringLiteral("a key is 44 characters of base64 (A-Z, a-z, 0-9, + "
                                         "and /, ending in =), as 'dovrel-cli keygen' prints it");
    if (text.isEmpty()) {
        return QStringLiteral("There is no text %1, only blank lines or nothing.").arg(where);
    }
    // The length is counted in UTF-16 units of the decoded text.
    if (text.size() != 44) {
        return QStringLiteral("The text %1 is %2 characters long; %3.")
            .arg(where, QString::number(text.size()), shape);
    }
    if (!base64.match(text).hasMatch()) {
        return QStringLiteral("The text %1 holds characters that are not base64; %2.")
            .arg(where, shape);
    }
    return QStringLiteral("The text %1 does not decode to the 32 bytes of a key; %2.")
        .arg(where, shape);
}

/// The key in the first line of an input that is not blank (see firstNonBlankLine).
PairingKey parseKey(const QByteArray &line, const QString &where) {
    // The decoding error is swallowed, so empty text and bad text both reach one message. That
    // message adds keyProblem's reason to invalidKeyMessage and exits with badInput.
    const QString text = QString::fromUtf8(line);
    if (!text.isEmpty()) {
        try {
            return PairingKey::fromQrPayload(text);
        } catch (const Error &) {
            // Said below, with what is wrong.
        }
    }
    throw CliExit{badInput, invalidKeyMessage + QLatin1Char(' ') + keyProblem(text, where)};
}

// A file that cannot be opened is bad input, not a failure, and the file is read only up to its
// first line that is not blank.
PairingKey keyFromFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CliExit{
            badInput,
            QStringLiteral("Cannot read the key file %1: %2.").arg(path, file.errorString())};
    }
    return parseKey(firstNonBlankLine(file), QStringLiteral("in the key file %1").arg(path));
}

// --key-file takes precedence over the key store. A key store error exits with its own message, a
// stored text that is not a key asks to pair again, and no stored key names both remedies, all
// with status failure.
QCoro::Task<PairingKey> loadKey(const Invocation &invocation) {
    const QCommandLineParser &p = const_cast<Invocation &>(invocation).parser();
    if (p.isSet(invocation.keyFile)) {
        co_return keyFromFile(p.value(invocation.keyFile));
    }
    std::optional<PairingKey> key;
    try {
        const SecureKeyStore store;
        key = co_await store.load();
    } catch (const KeyStoreError &e) {
        throw CliExit{failure, e.message()};
    } catch (const Error &) {
        throw CliExit{failure, QStringLiteral("The stored key is not valid; pair this device "
                                              "again with 'dovrel-cli pair'.")};
    }
    if (!key) {
        throw CliExit{failure, QStringLiteral("This device is not paired: run 'dovrel-cli pair' "
                                              "first, or give --key-file.")};
    }
    co_return std::move(*key);
}

/// The relay client drops a clip whose ciphertext is longer than its limit.
bool imageTooLargeToSend(qint64 size) {
    return !sendlimits::fits(clipkind::image, size);
}

/// Puts back the last-applied fingerprint when a clip the engine recorded as sent did
/// not reach the room, so that sending it again is not taken for a repeat.
QCoro::Task<> restoreLastApplied(std::shared_ptr<StateStore> state,
                                 std::shared_ptr<Preferences> preferences, QString hash,
                                 std::optional<QString> previous) {
    const std::optional<QString> current = co_await state->readLastAppliedHash();
    if (current != hash) {
        co_return; // something else has been sent or applied since
    }
    if (previous) {
        co_await state->writeLastAppliedHash(*previous);
    } else {
        preferences->remove(PrefsStateStore::lastAppliedHashKey);
    }
}

// ---- Commands ----

QCoro::Task<int> keygen(QStringList arguments) {
    // Prints only the payload and a newline, so it can be fed to pair's standard input.
    Invocation invocation(*findCommand(QStringLiteral("keygen")));
    invocation.parse(arguments, 0, 0);
    writeOut(PairingKey::generate().toQrPayload() + QLatin1Char('\n'));
    co_return success;
}

// The prompt goes to standard error, so standard output carries only the result. The key is parsed
// before the store is opened, so bad input never reaches the store.
QCoro::Task<int> pair(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("pair")));
    invocation.parser().setApplicationDescription(
        QStringLiteral("Store the key read from standard input (its first line that is not "
                       "blank). A key is never taken from the command line, where other users "
                       "could see it."));
    invocation.parse(arguments, 0, 0);
    if (stdinIsTerminal()) {
        writeErr(QStringLiteral("Paste the key and press Enter: "));
    }
    QFile in;
    openStdin(in);
    const PairingKey key = parseKey(firstNonBlankLine(in), QStringLiteral("on standard input"));
    const SecureKeyStore store;
    try {
        co_await store.save(key);
    } catch (const KeyStoreError &e) {
        throw CliExit{failure, e.message()};
    }
    writeOut(QStringLiteral("Paired: the key is in the secure key store.\n"));
    co_return success;
}

QCoro::Task<int> unpair(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("unpair")));
    invocation.parse(arguments, 0, 0);
    // Sealed, but the pairing's: nothing of it stays, even if the key store fails below.
    SealedClipCache::wipe(SealedClipCache::defaultRoot());
    const SecureKeyStore store;
    // Starts true, so a stored text that is not a key counts as a key and reports that the key was
    // deleted.
    bool hadKey = true;
    try {
        // Loaded only to pick the message to print. Removal runs whatever the load found, except
        // when the store itself fails.
        const std::optional<PairingKey> stored = co_await store.load();
        hadKey = stored.has_value();
    } catch (const KeyStoreError &e) {
        throw CliExit{failure, e.message()};
    } catch (const Error &) {
        // A stored text that is not a key is deleted all the same.
    }
    try {
        co_await store.remove();
    } catch (const KeyStoreError &e) {
        throw CliExit{failure, e.message()};
    }
    writeOut(hadKey ? QStringLiteral("Unpaired: the key was deleted.\n")
                    : QStringLiteral("This device was not paired.\n"));
    co_return success;
}

/// The HTML of `send --html`: the whole file, as UTF-8, within what a clip carries.
QString readHtmlFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CliExit{badInput,
                      QStringLiteral("Cannot read %1: %2.").arg(path, file.errorString())};
    }
    // One byte past the limit is enough to know the file is over it.
    const QByteArray bytes = file.read(sendlimits::htmlBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throw CliExit{badInput,
                      QStringLiteral("Cannot read %1: %2.").arg(path, file.errorString())};
    }
    // Reading one byte past the limit is enough to tell the file is over it.
    if (bytes.size() > sendlimits::htmlBytes) {
        // The C locale leaves out group separators by default, and DefaultNumberOptions turns them
        // on, so the limit prints in groups of three digits separated by commas.
        QLocale grouped = QLocale::c();
        grouped.setNumberOptions(QLocale::DefaultNumberOptions);
        throw CliExit{badInput,
                      QStringLiteral("Not sent: %1 is over the limit of %2 bytes of HTML.")
                          .arg(path, grouped.toString(qlonglong(sendlimits::htmlBytes)))};
    }
    try {
        // Invalid UTF-8 throws FormatError here and is reported as bad input naming the file.
        return crypto::decodeUtf8Strict(bytes);
    } catch (const FormatError &) {
        throw CliExit{badInput, QStringLiteral("%1 is not valid UTF-8.").arg(path)};
    }
}

QCoro::Task<int> send(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("send")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Send TEXT, or standard input when there is no TEXT, or an image with --image.\n"
        "With --html, the text goes with its formatting: the HTML in FILE beside TEXT, or\n"
        "beside the plain text the HTML reads as when there is no TEXT.\n"
        "Waits until the relay has the clip, then prints its hash."));
    const QCommandLineOption imageOption(QStringLiteral("image"),
                                         QStringLiteral("Send this image (PNG, JPEG, GIF, BMP, "
                                                        "WebP or TIFF)."),
                                         QStringLiteral("FILE"));
    invocation.parser().addOption(imageOption);
    const QCommandLineOption fileOption(
        QStringLiteral("file"),
        QStringLiteral("Send this file, or this folder as NAME.zip; repeat it to send several "
                       "in one clip. Links inside a folder are left out."),
        QStringLiteral("PATH"));
    invocation.parser().addOption(fileOption);
    const QCommandLineOption htmlOption(
        QStringLiteral("html"),
        QStringLiteral("Send formatted text: the HTML in this file (UTF-8, up to 1 MiB)."),
        QStringLiteral("FILE"));
    invocation.parser().addOption(htmlOption);
    invocation.parser().addPositionalArgument(
        QStringLiteral("TEXT"), QStringLiteral("The text to send."), QStringLiteral("[TEXT]"));
    invocation.addNetworkOptions();
    // At most one TEXT is accepted.
    invocation.parse(arguments, 0, 1);
    const QCommandLineParser &p = invocation.parser();
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();
    const bool isImage = p.isSet(imageOption);
    const bool isFiles = p.isSet(fileOption);

    QString text;
    QString mime;
    QString html;
    // These checks run in order, and the first combination found is the one reported.
    if (isImage && p.isSet(htmlOption)) {
        invocation.usageError(QStringLiteral("Give either --image or --html, not both."));
    }
    // --file excludes every other source. readLocalFiles bundles the files, each skipped entry is
    // reported on standard error without stopping the send, and the bundle travels as base64 text.
    if (isFiles) {
        if (isImage || p.isSet(htmlOption) || !p.positionalArguments().isEmpty()) {
            invocation.usageError(QStringLiteral("Give one of TEXT, --image and --file."));
        }
        try {
            LocalBundle bundle = readLocalFiles(p.values(fileOption), sendlimits::fileBytes);
            for (const QString &skipped : std::as_const(bundle.skipped)) {
                writeErr(skipped + QLatin1Char('\n'));
            }
            text = crypto::encodeBase64(bundle.content);
        } catch (const Error &error) {
            throw CliExit{badInput, error.message()};
        }
    } else if (p.isSet(htmlOption)) {
        html = readHtmlFile(p.value(htmlOption));
        text = p.positionalArguments().isEmpty() ? plainTextOfHtml(html)
                                                 : p.positionalArguments().constFirst();
    } else if (isImage) {
        if (!p.positionalArguments().isEmpty()) {
            invocation.usageError(QStringLiteral("Give either TEXT or --image, not both."));
        }
        const QString path = p.value(imageOption);
        // Judged on the file's size from its metadata, before any of it is read.
        const qint64 size = QFileInfo(path).size();
        if (imageTooLargeToSend(size)) {
            throw CliExit{badInput, sendlimits::notSentMessage(clipkind::image, size)};
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw CliExit{badInput,
                          QStringLiteral("Cannot read %1: %2.").arg(path, file.errorString())};
        }
        const QByteArray bytes = file.readAll();
        // The image type is told from the bytes, not from the file name.
        mime = imageMimeOf(bytes);
        if (mime.isEmpty()) {
            throw CliExit{badInput, QStringLiteral("%1 is not a PNG, JPEG, GIF, BMP, WebP or "
                                                   "TIFF image.")
                                        .arg(path)};
        }
        text = crypto::encodeBase64(bytes);
    } else if (!p.positionalArguments().isEmpty()) {
        text = p.positionalArguments().constFirst();
    } else {
        if (stdinIsTerminal()) {
            writeErr(QStringLiteral("Type the text, then press Ctrl-D.\n"));
        }
        try {
            // Standard input is read to its end; invalid UTF-8 is bad input.
            text = crypto::decodeUtf8Strict(readStdin());
        } catch (const FormatError &) {
            throw CliExit{badInput, QStringLiteral("The text to send is not valid UTF-8.")};
        }
    }
    // Applies to every source: an empty file, empty input or an empty bundle all end here.
    if (text.isEmpty()) {
        throw CliExit{badInput, QStringLiteral("Nothing to send: the text is empty.")};
    }
    // The blank and group-key checks apply only to text, since images and files are sent as
    // base64.
    if (!isImage && !isFiles && SyncEngine::isBlank(text)) {
        throw CliExit{badInput, QStringLiteral("Not sent: the text is only white space.")};
    }

    // The sync mode is checked before the key is loaded or the network used.
    refuseUnlessSending(*std::make_shared<SettingsPreferences>(), QStringLiteral("Not sent"));

    const PairingKey key = co_await loadKey(invocation);
    // Refuses to send the pairing key itself as a clip.
    if (!isImage && !isFiles && SyncEngine::isGroupKey(text, key)) {
        throw CliExit{badInput, QStringLiteral("Not sent: this is your devices' key.")};
    }
    const std::shared_ptr<const CryptoBox> box = co_await key.cryptoBox();
    const QString room = co_await key.roomToken();
    auto preferences = std::make_shared<SettingsPreferences>();
    const QString id = deviceId(*preferences);
    const QString name = deviceName(*preferences);
    // Text and images are judged by kind with a size of 0; files are not judged here.
    if (!isFiles && synckinds::judgeOutgoing(synckinds::read(*preferences),
                                             isImage ? clipkind::image : clipkind::text,
                                             0) == synckinds::Outgoing::Skip) {
        // Refused rather than held: what this device does not sync is never sent later.
        throw CliExit{badInput, isImage ? QStringLiteral("Not sent: Sync images is off on this "
                                                         "device.")
                                        : QStringLiteral("Not sent: Sync texts is off on this "
                                                         "device.")};
    }

    RelaySession session(relay, room, timeout);
    // If the join throws, the engine has not run yet, so no last-applied record is left behind.
    co_await session.join();

    auto state = std::make_shared<PrefsStateStore>(preferences);
    // Read before the engine runs, so it can be put back if the relay does not take the clip.
    const std::optional<QString> previous = co_await state->readLastAppliedHash();
    std::function<QCoro::Task<QString>()> naming = [name] { return givenName(name); };
    SyncEngine engine(box, key, state, id, std::move(naming));
    // The text path uses this event, and its byteLength is read again below when no action comes
    // back.
    ClipEvent event = ClipEvent::of(text);
    event.html = html;
    // Not a conditional expression: GCC 12 frees the result of a co_await chosen by ?:
    // too early.
    QList<SyncAction> actions;
    if (isFiles) {
        actions = co_await engine.onLocalFiles(text);
    } else if (isImage) {
        actions = co_await engine.onLocalImage(text, mime);
    } else {
        actions = co_await engine.onLocalClip(event);
    }
    // With no action, a clip that is not an image and whose byte length is over the text limit is
    // refused as bad input. Anything else is taken for a repeat: it is reported on standard error
    // and the command still succeeds.
    if (actions.isEmpty()) {
        co_await session.close();
        if (!isImage && !sendlimits::fits(clipkind::text, event.byteLength)) {
            throw CliExit{badInput, sendlimits::notSentMessage(clipkind::text, event.byteLength)};
        }
        writeErr(QStringLiteral("Not sent: the same content as the last clip sent or applied "
                                "on this device.\n"));
        co_return success;
    }

    // An image over "Send images up to" is held back where it was copied; sent from
    // here it is the person's own request, as the "Send" button on its card is.
    const auto *held = std::get_if<HoldBack>(&actions.front());
    // The first action is either a HoldBack or an UploadClip. Any other kind would make std::get
    // throw std::bad_variant_access.
    const EncryptedClip clip = held ? held->clip : std::get<UploadClip>(actions.front()).clip;
    co_await session.store().append(clip);
    // Lambdas and other temporaries are made before a co_await, never inside one: GCC 12
    // destroys temporaries of a co_await expression twice.
    const QString hash = clip.hash;
    std::function<bool()> isSettled = [&session, &hash] {
        return session.settledClips().contains(hash);
    };
    const bool settled = co_await session.waitUntil(std::move(isSettled));
    // settled means the relay answered for this hash, and accepted is what it answered.
    const bool accepted = settled && session.settledClips().value(clip.hash);
    co_await session.close();
    // In both cases the last-applied mark is put back first, so sending the same content again is
    // not taken for a repeat. A timeout and a refusal then give different messages, both with
    // status failure.
    if (!accepted) {
        co_await restoreLastApplied(state, preferences, clip.hash, previous);
        if (!settled) {
            throw CliExit{failure, QStringLiteral("The relay did not confirm the clip within %1.")
                                       .arg(session.timeoutText())};
        }
        throw CliExit{failure, QStringLiteral("The relay refused the clip.")};
    }
    // Only the hash goes to standard output, so a script can capture it.
    writeOut(clip.hash + QLatin1Char('\n'));
    co_return success;
}

QCoro::Task<int> get(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("get")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Save the files of the clip HASH (a clip of files in the room's history) into DIR,\n"
        "under safe names: never outside DIR, nothing hidden, never executable, an existing\n"
        "name kept and the new file called \"NAME (2)\". Prints each saved file's path."));
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("The folder to save into; it must exist."),
                                 QStringLiteral("DIR"));
    invocation.parser().addOption(out);
    invocation.parser().addPositionalArgument(QStringLiteral("HASH"),
                                              QStringLiteral("The clip's hash, as history "
                                                             "prints it."));
    invocation.addNetworkOptions();
    invocation.parse(arguments, 1, 1);
    const QCommandLineParser &p = invocation.parser();
    // An option, yet required: leaving it out is a usage error.
    if (!p.isSet(out)) {
        invocation.usageError(QStringLiteral("Give the folder to save into with --out DIR."));
    }
    const QString folder = p.value(out);
    const QFileInfo folderInfo(folder);
    // The folder must already exist; nothing is created.
    if (!folderInfo.isDir()) {
        throw CliExit{badInput, QStringLiteral("%1 is not a folder.").arg(folder)};
    }
    const QString hash = p.positionalArguments().constFirst();
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();

    const PairingKey key = co_await loadKey(invocation);
    const std::shared_ptr<const CryptoBox> box = co_await key.cryptoBox();
    const QString room = co_await key.roomToken();
    RelaySession session(relay, room, timeout);
    const QList<RemoteClip> clips = co_await session.join();
    // The session is closed as soon as the history has arrived, and the rest needs no connection.
    co_await session.close();
    // Searched from the end of the list, so if a hash appears more than once, its last entry is
    // used.
    const auto found = std::find_if(clips.crbegin(), clips.crend(),
                                    [&](const RemoteClip &clip) { return clip.hash == hash; });
    if (found == clips.crend()) {
        throw CliExit{badInput, QStringLiteral("No clip %1 in the room's history.").arg(hash)};
    }
    OpenedClip opened = co_await box->openClip(*found);
    // A clip of any other kind is refused as bad input, with its kind named.
    if (opened.clip.kind != clipkind::file) {
        throw CliExit{badInput,
                      QStringLiteral("Clip %1 is a %2, not files.").arg(hash, opened.clip.kind)};
    }
    safesaver::Saved saved;
    try {
        // The files are saved on a worker, and a save error becomes a failure. Each saved path is
        // printed on its own line.
        saved = co_await fileclip::saveOnWorker(std::move(opened.text), folder);
    } catch (const Error &error) {
        throw CliExit{failure, error.message()};
    }
    writeOut(saved.paths.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    co_return success;
}

QCoro::Task<int> history(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("history")));
    invocation.parser().setApplicationDescription(
        QStringLiteral("Print the room's history, newest first: the newest %1 clips, as the "
                       "applications show them,\none line each: the clip's hash (what 'delete' "
                       "takes), device, age, kind and the text,\nshortened to one line of %2 "
                       "characters at most.")
            .arg(HistoryStore::defaultLimit)
            .arg(listTextChars));
    const QCommandLineOption all(QStringLiteral("all"),
                                 QStringLiteral("Every clip the room holds, not only the newest "
                                                "%1.")
                                     .arg(HistoryStore::defaultLimit));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("One JSON object per item: hash, device, kind, "
                                                 "mime, ts, and the text in full."));
    const QCommandLineOption withImages(
        QStringLiteral("with-images"),
        QStringLiteral("With --json, give images' base64 as their text."));
    const QCommandLineOption pinned(QStringLiteral("pinned"),
                                    QStringLiteral("The pinned clips instead of the history."));
    invocation.parser().addOption(all);
    invocation.parser().addOption(json);
    const QCommandLineOption grep(
        QStringLiteral("grep"),
        QStringLiteral("Only the clips in which every word of TEXT appears, in any order, "
                       "ignoring case and accents: texts by their text, images by \"image\", "
                       "their format (png, jpeg…) and the sending device's name."),
        QStringLiteral("TEXT"));
    invocation.parser().addOption(withImages);
    invocation.parser().addOption(grep);
    invocation.parser().addOption(pinned);
    invocation.addNetworkOptions();
    invocation.parse(arguments, 0, 0);
    const bool asJson = invocation.parser().isSet(json);
    const bool searching = invocation.parser().isSet(grep);
    const HistorySearch search(invocation.parser().value(grep));
    // A --grep given but yielding an empty search is a usage error.
    if (searching && search.isEmpty()) {
        invocation.usageError(QStringLiteral("--grep needs a word to look for."));
    }
    const bool onlyPinned = invocation.parser().isSet(pinned);
    const bool images = invocation.parser().isSet(withImages);
    if (images && !asJson) {
        // The list shows an image as its type and size; its base64 fits only in JSON.
        invocation.usageError(QStringLiteral("--with-images needs --json."));
    }
    // The pins room holds only what was pinned: all of it is shown.
    const bool everything = invocation.parser().isSet(all) || onlyPinned;
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();

    const PairingKey key = co_await loadKey(invocation);
    const std::shared_ptr<const CryptoBox> box = co_await key.cryptoBox();
    QString room;
    // The pinned clips live in a separate room with a token of its own.
    if (onlyPinned) {
        room = co_await key.pinsRoomToken();
    } else {
        room = co_await key.roomToken();
    }
    RelaySession session(relay, room, timeout);
    const QList<RemoteClip> clips = co_await session.join();
    co_await session.close();

    // With everything, the limit is the room's clip count, raised to 1 for an empty room: 250
    // clips give a limit of 250. Otherwise it is the applications' default.
    const qsizetype limit =
        everything ? std::max<qsizetype>(clips.size(), 1) : HistoryStore::defaultLimit;
    HistoryStore store(box, nullptr, limit);
    const QList<HistoryItem> items = co_await store.project(clips);
    // The notice goes to standard error, so standard output holds only the items.
    if (!everything && clips.size() > limit) {
        writeErr(QStringLiteral("The room holds %1 clips; these are the newest %2, as the "
                                "applications show them. --all lists every one.\n")
                     .arg(clips.size())
                     .arg(limit));
    }
    // One moment is taken for all lines, so every age is measured against the same time.
    const Timestamp now = Timestamp::now();
    QString output;
    for (const HistoryItem &item : items) {
        if (!search.matches(item)) {
            continue;
        }
        // Items the search rejects are skipped before formatting, and --with-images affects only
        // the JSON form.
        output += (asJson ? itemJson(item, images) : itemLine(item, now)) + QLatin1Char('\n');
    }
    // An empty room and a search without a match get a message only in the list form; the JSON
    // form then prints nothing.
    if (items.isEmpty() && !asJson) {
        output = onlyPinned ? QStringLiteral("No clip is pinned.\n")
                            : QStringLiteral("The room's history is empty.\n");
    } else if (output.isEmpty() && !asJson) {
        output = QStringLiteral("No clip %1 matches \"%2\".\n")
                     .arg(onlyPinned ? QStringLiteral("pinned") : QStringLiteral("in the history"),
                          invocation.parser().value(grep));
    }
    writeOut(output);
    co_return success;
}

QCoro::Task<int> watch(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("watch")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Print each clip that arrives from another device while connected, one JSON object "
        "per line (as history --json), until interrupted. Only watches: the application's "
        "sync state is left untouched."));
    const QCommandLineOption withImages(QStringLiteral("with-images"),
                                        QStringLiteral("Give images' base64 as their text."));
    invocation.parser().addOption(withImages);
    invocation.addNetworkOptions();
    invocation.parse(arguments, 0, 0);
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();
    const bool images = invocation.parser().isSet(withImages);

    const PairingKey key = co_await loadKey(invocation);
    // Opened in place, one clip at a time, as they come.
    const std::shared_ptr<const AesGcmCryptoBox> box =
        AesGcmCryptoBox::fromMasterKeySync(key.bytes());
    // Read, never made: a watcher must not change what the application stores. Until
    // this device has an id, it is read again for each clip: a 'send' or the application
    // may make it while the watch runs, and their clips must not show here either.
    SettingsPreferences preferences;
    QString ownId;
    // Keeps the id once found and reads the settings on every call until then. A clip counts as
    // this device's own only when the id is known and equals the clip's source.
    const auto isOwn = [&preferences, &ownId](const RemoteClip &clip) {
        if (ownId.isEmpty()) {
            ownId = preferences.getString(deviceIdKey).value_or(QString());
        }
        return !ownId.isEmpty() && clip.source == ownId;
    };

    const QString room = co_await key.roomToken();
    RelaySession session(relay, room, timeout);
    // The relay's stamps grow within a room: whatever is newer than the newest clip
    // seen has arrived since, also when it comes in the history after a reconnect. The
    // first history (the answer to the join) only sets that mark.
    bool joined = false;
    std::optional<Timestamp> newestSeen;
    QObject context;
    // Every history the store emits, the answer to the join and each later one, passes through
    // here. context is a local QObject, so the connection ends with this coroutine's frame.
    QObject::connect(&session.store(), &WebSocketClipStore::history, &context,
                     [&](const QList<RemoteClip> &clips) {
                         QList<RemoteClip> fresh;
                         for (const RemoteClip &clip : clips) {
                             // Keeps only clips stamped after the newest one seen, or every clip
                             // when nothing has been seen yet.
                             if (!newestSeen || clip.ts > *newestSeen) {
                                 fresh.append(clip);
                             }
                         }
                         // Sorted oldest first, so output follows arrival order and the mark only
                         // ever grows.
                         std::sort(
                             fresh.begin(), fresh.end(),
                             [](const RemoteClip &a, const RemoteClip &b) { return a.ts < b.ts; });
                         for (const RemoteClip &clip : std::as_const(fresh)) {
                             // The mark advances before any clip is skipped, so the first
                             // history's clips, this device's own clips and clips that cannot be
                             // opened are never shown later either.
                             newestSeen = std::max(newestSeen.value_or(clip.ts), clip.ts);
                             // A clip of the older form names its sender in clear;
                             // the others tell it once opened.
                             if (!joined || isOwn(clip)) {
                                 continue;
                             }
                             OpenedClip opened;
                             try {
                                 // A clip that does not open with this key is reported on standard
                                 // error and skipped.
                                 opened = box->openClipNow(clip);
                             } catch (const Error &) {
                                 writeErr(QStringLiteral("Skipped clip %1: it cannot be opened "
                                                         "with this key.\n")
                                              .arg(clip.hash));
                                 continue;
                             }
                             // Checked again on the opened clip, whose sender is known only after
                             // opening.
                             if (isOwn(opened.clip)) {
                                 continue;
                             }
                             const RemoteClip &shown = opened.clip;
                             const HistoryItem item(opened.text, shown.hash, shown.device,
                                                    shown.kind, shown.mime, std::nullopt, shown.ts);
                             writeOut(itemJson(item, images) + QLatin1Char('\n'));
                         }
                         // Set once the first history has been handled, whatever it held, so clips
                         // are printed from the next one on.
                         joined = true;
                     });
    co_await session.join();
    // Once joined, the session's deadline is dropped, and the watch runs until interrupted.
    session.clearDeadline();
    writeErr(QStringLiteral("Watching the room; press Ctrl-C to stop.\n"));
    // Connection changes go to standard error, leaving standard output for the JSON lines.
    QObject::connect(&session.store(), &WebSocketClipStore::connected, &context, [](bool up) {
        writeErr(up ? QStringLiteral("Connected again.\n")
                    : QStringLiteral("Connection to the relay lost; reconnecting.\n"));
    });
    // The predicate never holds, so the wait ends only when waitUntil returns for another reason,
    // and the command then exits with failure.
    std::function<bool()> never = [] { return false; };
    co_await session.waitUntil(std::move(never));
    co_return failure;
}

bool looksLikeHash(const QString &text) {
    // 43 characters from the base64 alphabet followed by one "=", 44 in all.
    static const QRegularExpression hash(QStringLiteral("^[A-Za-z0-9+/]{43}=$"));
    return hash.match(text).hasMatch();
}

QCoro::Task<int> deleteClips(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("delete")));
    invocation.parser().addPositionalArgument(QStringLiteral("HASH"),
                                              QStringLiteral("The hash of a clip to delete."),
                                              QStringLiteral("HASH..."));
    invocation.addNetworkOptions();
    // At least one hash, with no upper bound.
    invocation.parse(arguments, 1, std::numeric_limits<qsizetype>::max());
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();
    QStringList wanted;
    for (const QString &hash : invocation.parser().positionalArguments()) {
        // Shapes are checked before any network use. Duplicates are dropped, keeping the order of
        // first appearance.
        if (!looksLikeHash(hash)) {
            invocation.usageError(QStringLiteral("'%1' is not a clip hash.").arg(hash));
        }
        if (!wanted.contains(hash)) {
            wanted.append(hash);
        }
    }

    const PairingKey key = co_await loadKey(invocation);
    const QString room = co_await key.roomToken();
    RelaySession session(relay, room, timeout);
    const QList<RemoteClip> clips = co_await session.join();
    QSet<QString> inRoom;
    for (const RemoteClip &clip : clips) {
        inRoom.insert(clip.hash);
    }
    QStringList known;
    // A hash not in the room is reported on standard error and left out. When none remains,
    // nothing is sent and the command fails.
    for (const QString &hash : std::as_const(wanted)) {
        if (inRoom.contains(hash)) {
            known.append(hash);
        } else {
            writeErr(QStringLiteral("No clip %1 in the room's history.\n").arg(hash));
        }
    }
    if (known.isEmpty()) {
        co_await session.close();
        co_return failure;
    }
    co_await session.store().deleteHashes(known);
    // Done when the relay has reported every requested hash as deleted.
    std::function<bool()> allDeleted = [&session, &known] {
        return std::all_of(known.cbegin(), known.cend(), [&](const QString &hash) {
            return session.deletedHashes().contains(hash);
        });
    };
    const bool confirmed = co_await session.waitUntil(std::move(allDeleted));
    co_await session.close();
    if (!confirmed) {
        throw CliExit{failure, QStringLiteral("The relay did not confirm the deletion within %1.")
                                   .arg(session.timeoutText())};
    }
    writeOut(known.size() == 1 ? QStringLiteral("Deleted 1 clip.\n")
                               : QStringLiteral("Deleted %1 clips.\n").arg(known.size()));
    // Some given hashes not in the room make the status failure, even though the others were
    // deleted. For example, 3 given and 2 found prints "Deleted 2 clips." and exits with failure.
    co_return known.size() == wanted.size() ? success : failure;
}

/// The hash given to pin or unpin, checked.
QString givenHash(Invocation &invocation) {
    // parse has already required exactly one positional argument before pin or unpin calls this.
    const QString hash = invocation.parser().positionalArguments().constFirst();
    if (!looksLikeHash(hash)) {
        invocation.usageError(QStringLiteral("'%1' is not a clip hash.").arg(hash));
    }
    return hash;
}

QCoro::Task<int> pin(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("pin")));
    invocation.parser().setApplicationDescription(
        QStringLiteral("Pin a clip of the room's history (its hash as 'history' prints it). "
                       "Pinned clips are kept,\nsealed, in a room of their own, so they stay "
                       "when newer clips push them out of the\nhistory; 'history --pinned' "
                       "lists them. At most %1 clips are pinned at a time.")
            .arg(pins::maxPinned));
    invocation.parser().addPositionalArgument(QStringLiteral("HASH"),
                                              QStringLiteral("The hash of the clip to pin."));
    invocation.addNetworkOptions();
    invocation.parse(arguments, 1, 1);
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();
    const QString hash = givenHash(invocation);

    const PairingKey key = co_await loadKey(invocation);
    const QString room = co_await key.roomToken();
    const QString pinsRoom = co_await key.pinsRoomToken();
    // The main room is read to find the clip and closed before the pins room is joined, so only
    // one session is open at a time.
    RelaySession mainRoom(relay, room, timeout);
    const QList<RemoteClip> clips = co_await mainRoom.join();
    co_await mainRoom.close();
    RelaySession session(relay, pinsRoom, timeout);
    const QList<RemoteClip> pinned = co_await session.join();
    // Judged on the pins room's current content. A clip already pinned counts as success, with the
    // message on standard output; any other refusal is a failure.
    if (const auto refusal = pins::refusalFor(pinned, hash)) {
        co_await session.close();
        if (refusal->alreadyPinned) {
            writeOut(refusal->message + QLatin1Char('\n'));
            co_return success;
        }
        throw CliExit{failure, refusal->message};
    }
    // Looked up in the main room only after the pins room has allowed the pin.
    const std::optional<RemoteClip> clip = pins::findClip(clips, hash);
    if (!clip) {
        co_await session.close();
        throw CliExit{failure, QStringLiteral("No clip %1 in the room's history.").arg(hash)};
    }
    EncryptedClip copy = pins::pinnedCopy(*clip);
    co_await session.store().append(std::move(copy));
    // Confirmation is awaited under the given hash.
    std::function<bool()> isSettled = [&session, &hash] {
        return session.settledClips().contains(hash);
    };
    const bool settled = co_await session.waitUntil(std::move(isSettled));
    const bool accepted = settled && session.settledClips().value(hash);
    co_await session.close();
    // A timeout is reported before a refusal, as in send.
    if (!settled) {
        throw CliExit{failure, QStringLiteral("The relay did not confirm the pin within %1.")
                                   .arg(session.timeoutText())};
    }
    if (!accepted) {
        throw CliExit{failure, QStringLiteral("The relay refused the pin.")};
    }
    writeOut(QStringLiteral("Pinned %1.\n").arg(hash));
    co_return success;
}

QCoro::Task<int> unpin(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("unpin")));
    invocation.parser().addPositionalArgument(
        QStringLiteral("HASH"), QStringLiteral("The hash of the clip to unpin, as 'history "
                                               "--pinned' prints it."));
    invocation.addNetworkOptions();
    invocation.parse(arguments, 1, 1);
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();
    const QString hash = givenHash(invocation);

    const PairingKey key = co_await loadKey(invocation);
    const QString pinsRoom = co_await key.pinsRoomToken();
    RelaySession session(relay, pinsRoom, timeout);
    const QList<RemoteClip> pinned = co_await session.join();
    // Only a clip in the pins room can be unpinned; the main room is not consulted.
    if (!pins::findClip(pinned, hash)) {
        co_await session.close();
        throw CliExit{failure, QStringLiteral("No pinned clip %1.").arg(hash)};
    }
    QStringList hashes{hash};
    co_await session.store().deleteHashes(std::move(hashes));
    std::function<bool()> deleted = [&session, &hash] {
        return session.deletedHashes().contains(hash);
    };
    const bool confirmed = co_await session.waitUntil(std::move(deleted));
    co_await session.close();
    if (!confirmed) {
        throw CliExit{failure, QStringLiteral("The relay did not confirm the unpin within %1.")
                                   .arg(session.timeoutText())};
    }
    writeOut(QStringLiteral("Unpinned %1.\n").arg(hash));
    co_return success;
}

QCoro::Task<int> clear(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("clear")));
    invocation.addNetworkOptions();
    invocation.parse(arguments, 0, 0);
    const QUrl relay = invocation.relayUrl();
    const std::chrono::milliseconds timeout = invocation.timeoutValue();

    const PairingKey key = co_await loadKey(invocation);
    const QString room = co_await key.roomToken();
    RelaySession session(relay, room, timeout);
    co_await session.join();
    // Reset before the request is sent, so clearedSeen reflects what arrives after it.
    session.forgetCleared();
    co_await session.store().clearAll();
    std::function<bool()> cleared = [&session] { return session.clearedSeen(); };
    const bool confirmed = co_await session.waitUntil(std::move(cleared));
    co_await session.close();
    if (!confirmed) {
        throw CliExit{failure, QStringLiteral("The relay did not confirm clearing within %1.")
                                   .arg(session.timeoutText())};
    }
    writeOut(QStringLiteral("Cleared the room's history.\n"));
    co_return success;
}

/// A queue file name that sorts in creation order: microseconds since the epoch, fixed
/// width, and a random tail so that two shares in the same microsecond do not collide.
QString queueFileName(const QString &extension) {
    // Twenty zero-padded decimal digits, then eight zero-padded hex digits of a 32-bit random
    // number: micros 12345 with random 0xff in a png gives "00000000000000012345-000000ff.png".
    return QStringLiteral("%1-%2.%3")
        .arg(Timestamp::now().micros(), 20, 10, QLatin1Char('0'))
        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'))
        .arg(extension);
}

QByteArray readInputFile(const QString &path) {
    QFile file(path);
    // A directory is refused by name before open is tried, and the whole file is then read.
    if (QFileInfo(path).isDir()) {
        throw CliExit{badInput, QStringLiteral("%1 is a directory.").arg(path)};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw CliExit{badInput,
                      QStringLiteral("Cannot read %1: %2.").arg(path, file.errorString())};
    }
    return file.readAll();
}

/// An image file as queued: PNG, JPEG, GIF and WebP as they are; BMP and TIFF, which
/// the queue does not carry, converted to PNG. Gives the bytes and the queue extension.
QCoro::Task<std::pair<QByteArray, QString>> queuedImage(QString path) {
    // The size is checked twice: on the file's metadata before reading, and on the PNG after
    // conversion, whose size differs from the original.
    if (imageTooLargeToSend(QFileInfo(path).size())) {
        throw CliExit{badInput, QStringLiteral("%1 is too large to send.").arg(path)};
    }
    QByteArray bytes = readInputFile(path);
    const QString mime = imageMimeOf(bytes);
    static const QHash<QString, QString> kept{
        {QStringLiteral("image/png"), QStringLiteral("png")},
        {QStringLiteral("image/jpeg"), QStringLiteral("jpg")},
        {QStringLiteral("image/gif"), QStringLiteral("gif")},
        {QStringLiteral("image/webp"), QStringLiteral("webp")}};
    // Formats the queue carries keep their bytes and get a fixed extension; image/jpeg becomes
    // "jpg".
    if (kept.contains(mime)) {
        co_return std::pair(std::move(bytes), kept.value(mime));
    }
    std::optional<QByteArray> png;
    // Bytes of no recognised image type are not converted, and they end with the same message as a
    // failed conversion.
    if (!mime.isEmpty()) {
        QCoro::Task<std::optional<QByteArray>> converting =
            ImageClipboard::encodeToPng(std::move(bytes));
        png = co_await std::move(converting);
    }
    if (!png) {
        throw CliExit{badInput, QStringLiteral("%1 is not a PNG, JPEG, GIF, WebP, BMP or TIFF "
                                               "image.")
                                    .arg(path)};
    }
    if (imageTooLargeToSend(png->size())) {
        throw CliExit{badInput, QStringLiteral("%1 is too large to send.").arg(path)};
    }
    co_return std::pair(std::move(*png), QStringLiteral("png"));
}

// Checks in order: valid UTF-8, not empty, not only white space, and at most defaultMaxTextBytes.
// The first one that fails decides, always with status badInput.
QByteArray checkedText(const QByteArray &utf8, const QString &what) {
    try {
        (void)crypto::decodeUtf8Strict(utf8);
    } catch (const FormatError &) {
        throw CliExit{badInput, QStringLiteral("%1 is not valid UTF-8 text.").arg(what)};
    }
    if (utf8.isEmpty()) {
        throw CliExit{badInput, QStringLiteral("Nothing to share: the text is empty.")};
    }
    if (SyncEngine::isBlank(QString::fromUtf8(utf8))) {
        throw CliExit{badInput, QStringLiteral("Nothing to share: the text is only white space.")};
    }
    if (utf8.size() > SyncEngine::defaultMaxTextBytes) {
        throw CliExit{badInput, QStringLiteral("%1 is too large to send: %2 bytes, over the limit "
                                               "of 102,400 bytes.")
                                    .arg(what)
                                    .arg(utf8.size())};
    }
    return utf8;
}

QCoro::Task<int> share(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("share")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Put TEXT (standard input when there is no TEXT), an image or a file into the queue\n"
        "of clips to send, and return at once. The Dovrel application or 'dovrel-cli daemon'\n"
        "sends it as soon as it is connected; nothing goes over the network here."));
    const QCommandLineOption imageOption(
        QStringLiteral("image"),
        QStringLiteral("Share this image (PNG, JPEG, GIF, WebP; BMP and TIFF become PNG)."),
        QStringLiteral("FILE"));
    const QCommandLineOption fileOption(
        QStringLiteral("file"),
        QStringLiteral("Share this file: a text file or an image, told by its extension."),
        QStringLiteral("FILE"));
    invocation.parser().addOption(imageOption);
    invocation.parser().addOption(fileOption);
    invocation.parser().addPositionalArgument(
        QStringLiteral("TEXT"), QStringLiteral("The text to share."), QStringLiteral("[TEXT]"));
    invocation.parse(arguments, 0, 1);
    const QCommandLineParser &p = invocation.parser();
    // Counts the sources given. More than one is a usage error, and none means standard input.
    const int given = int(p.isSet(imageOption)) + int(p.isSet(fileOption)) +
                      int(!p.positionalArguments().isEmpty());
    if (given > 1) {
        invocation.usageError(QStringLiteral("Give one of TEXT, --image and --file."));
    }
    // Looked up before any input is read, so a system without a queue directory fails early with
    // status failure.
    const std::optional<QString> directory = ClipQueue::defaultDirectory();
    if (!directory) {
        throw CliExit{failure, QStringLiteral("This system has no queue directory.")};
    }

    QByteArray content;
    QString extension = QStringLiteral("txt");
    if (p.isSet(imageOption)) {
        QCoro::Task<std::pair<QByteArray, QString>> reading = queuedImage(p.value(imageOption));
        std::tie(content, extension) = co_await std::move(reading);
    } else if (p.isSet(fileOption)) {
        const QString path = p.value(fileOption);
        if (QFileInfo(path).isDir()) {
            throw CliExit{badInput, QStringLiteral("%1 is a directory.").arg(path)};
        }
        // The kind is told from the extension alone. An image by extension still goes through
        // queuedImage, which checks its bytes.
        const QMimeType type = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension);
        if (type.name().startsWith(QLatin1String("image/"))) {
            QCoro::Task<std::pair<QByteArray, QString>> reading = queuedImage(path);
            std::tie(content, extension) = co_await std::move(reading);
        } else if (type.inherits(QStringLiteral("text/plain"))) {
            // The metadata size is checked before reading, and checkedText then checks the bytes
            // read.
            if (QFileInfo(path).size() > SyncEngine::defaultMaxTextBytes) {
                throw CliExit{badInput,
                              QStringLiteral("%1 is too large to send: over the limit of 102,400 "
                                             "bytes.")
                                  .arg(path)};
            }
            content = checkedText(readInputFile(path), path);
        } else {
            throw CliExit{badInput, QStringLiteral("%1: unknown kind of file; --file takes text "
                                                   "files and PNG, JPEG, GIF, WebP, BMP or TIFF "
                                                   "images.")
                                        .arg(path)};
        }
    } else if (!p.positionalArguments().isEmpty()) {
        content =
            checkedText(p.positionalArguments().constFirst().toUtf8(), QStringLiteral("The text"));
    } else {
        if (stdinIsTerminal()) {
            writeErr(QStringLiteral("Type the text, then press Ctrl-D.\n"));
        }
        content = checkedText(readStdin(), QStringLiteral("The text"));
    }

    // Refused only after all input has been read and checked, but before anything is written to
    // the queue.
    refuseUnlessSending(*std::make_shared<SettingsPreferences>(), QStringLiteral("Not queued"));
    const QString name = queueFileName(extension);
    // The directory is made if needed; a failure in either step gives one message with status
    // failure.
    if (!ClipQueue::ensureDirectory(*directory) ||
        !ClipQueue::writeFile(*directory, name, content)) {
        throw CliExit{failure,
                      QStringLiteral("Cannot write to the queue directory %1.").arg(*directory)};
    }
    writeOut(QStringLiteral("Queued %1\n").arg(name));
    co_return success;
}

QCoro::Task<int> daemon(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("daemon")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Keep this display's clipboard in sync with the group while the Dovrel window is\n"
        "not running: clips from other devices are put on the clipboard, copies made on\n"
        "this display and shared clips in the queue are sent, and new screenshots are\n"
        "uploaded. While the application runs, it says so and the daemon leaves the\n"
        "clipboard to it. One copy per user; stops on SIGTERM or SIGINT."));
    invocation.addNetworkOptions(false);
    invocation.parse(arguments, 0, 0);
    DaemonOptions options;
    options.relay = invocation.relayUrl();
    const QCommandLineParser &p = invocation.parser();
    // Without --key-file, options.key stays unset and runDaemon finds the key on its own.
    if (p.isSet(invocation.keyFile)) {
        options.key = keyFromFile(p.value(invocation.keyFile));
    }
    co_return co_await runDaemon(std::move(options));
}

QCoro::Task<int> deviceNameCommand(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("name")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Print the name this device gives its clips, or set it to NEW. The application,\n"
        "the daemon and 'send' use the new name from their next clip on. An empty NEW\n"
        "goes back to the computer's name."));
    invocation.parse(arguments, 0, 1);
    auto preferences = std::make_shared<SettingsPreferences>();
    const QStringList given = invocation.parser().positionalArguments();
    QString name;
    if (given.isEmpty()) {
        name = deviceName(*preferences);
    } else {
        try {
            // The name returned is the one printed. An ArgumentError from setting it is a usage
            // error, and the setting is flushed before printing.
            name = setDeviceName(*preferences, given.constFirst());
        } catch (const ArgumentError &error) {
            invocation.usageError(error.message());
        }
        preferences->flush();
    }
    writeOut(oneLine(name) + QLatin1Char('\n'));
    co_return success;
}

/// Stores the mode where the application and the daemon read it at their next decision.
void storeSyncMode(SyncMode mode) {
    // Writes and flushes the mode, then prints it in its text form.
    SettingsPreferences preferences;
    syncmode::write(preferences, mode);
    preferences.flush();
    writeOut(syncmode::format(mode) + QLatin1Char('\n'));
}

QCoro::Task<int> pause(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("pause")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Stop syncing on this device: nothing copied here is sent, and nothing from the\n"
        "other devices is put on the clipboard; the history still updates. The application\n"
        "and the daemon follow at once. What is copied while paused is never sent, not even\n"
        "after 'dovrel-cli resume'. Prints the new mode, \"paused\"."));
    invocation.parse(arguments, 0, 0);
    storeSyncMode(SyncMode::Paused);
    co_return success;
}

QCoro::Task<int> resume(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("resume")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Sync both ways again: the mode becomes send-receive, whatever it was. Copies made\n"
        "before are not sent; the next one is. Prints the new mode."));
    invocation.parse(arguments, 0, 0);
    // Sets send-receive whatever the mode was, so resuming after a "mode send" turns receiving on
    // as well.
    storeSyncMode(SyncMode::SendReceive);
    co_return success;
}

QCoro::Task<int> modeCommand(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("mode")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Print this device's sync mode, or set it to MODE:\n"
        "  send-receive  copies are sent and the others' clips applied (the default)\n"
        "  send          copies are sent; nothing is put on this clipboard\n"
        "  receive       the others' clips are applied; nothing copied here is sent\n"
        "  paused        neither (what 'dovrel-cli pause' sets)\n"
        "The application and the daemon follow at once. What is copied while the mode\n"
        "sends nothing is never sent later."));
    invocation.parser().addPositionalArgument(
        QStringLiteral("MODE"), QStringLiteral("The new mode."), QStringLiteral("[MODE]"));
    invocation.parse(arguments, 0, 1);
    const QStringList given = invocation.parser().positionalArguments();
    if (given.isEmpty()) {
        SettingsPreferences preferences;
        writeOut(syncmode::format(syncmode::read(preferences)) + QLatin1Char('\n'));
        co_return success;
    }
    const std::optional<SyncMode> mode = syncmode::parse(given.constFirst());
    if (!mode) {
        // The rejected word is passed through oneLine before it is echoed in the message.
        invocation.usageError(QStringLiteral("Unknown mode '%1': give send-receive, send, "
                                             "receive or paused.")
                                  .arg(oneLine(given.constFirst())));
    }
    storeSyncMode(*mode);
    co_return success;
}

QCoro::Task<int> verifyWeb(QStringList arguments) {
    Invocation invocation(*findCommand(QStringLiteral("verify-web")));
    invocation.parser().setApplicationDescription(QStringLiteral(
        "Check the web client a relay serves against its release. URL is the page's\n"
        "address as the browser shows it (http://HOST:PORT/app/), or the relay's address\n"
        "(http://HOST:PORT/), whose page is at /app/. Fetches the page's file list\n"
        "(SHA256SUMS) and its signature (SHA256SUMS.minisig), checks the signature against\n"
        "the release keys built into this program, then fetches every listed file and the\n"
        "page itself and compares them with the list.\n"
        "Exit status: 0 the page is the release, unchanged; 1 a file differs or is missing\n"
        "(the first one is named), or the relay could not be reached; 2 the list is not\n"
        "signed, not signed by a release key, or not usable."));
    invocation.parser().addPositionalArgument(QStringLiteral("URL"),
                                              QStringLiteral("The web page's address."));
    // Only --timeout is added: the URL names the server, and no relay option or key is needed.
    invocation.parser().addOption(invocation.timeout);
    invocation.parse(arguments, 1, 1);
    const QString given = invocation.parser().positionalArguments().constFirst();
    // The given address is turned into the page's folder, and messages show the original text made
    // into one line.
    const QUrl folder = webPageFolder(given);
    const std::chrono::milliseconds timeout = invocation.timeoutValue();
    const QString shown = oneLine(given);
    const QString version = co_await verifyWebPage(folder, shown, timeout);
    writeOut(
        QStringLiteral("The web client at %1 is release %2, unchanged.\n").arg(shown, version));
    co_return success;
}

QCoro::Task<int> dispatch(QStringList arguments) {
    // arguments[0] is the program path. With no command word, the general help goes to standard
    // error with status badInput, while an explicit help request prints it to standard output with
    // status 0.
    if (arguments.size() < 2) {
        writeErr(generalHelp());
        co_return badInput;
    }
    const QString name = arguments.at(1);
    const QStringList rest = arguments.mid(2);
    if (name == QLatin1String("--help") || name == QLatin1String("-h") ||
        name == QLatin1String("help")) {
        writeOut(generalHelp());
        co_return success;
    }
    if (name == QLatin1String("--version")) {
        writeOut(QStringLiteral("dovrel-cli %1 (build %2)\n")
                     .arg(QLatin1String(config::version))
                     .arg(config::buildNumber));
        co_return success;
    }
    if (name == QLatin1String("keygen")) {
        co_return co_await keygen(rest);
    }
    if (name == QLatin1String("pair")) {
        co_return co_await pair(rest);
    }
    if (name == QLatin1String("unpair")) {
        co_return co_await unpair(rest);
    }
    if (name == QLatin1String("send")) {
        co_return co_await send(rest);
    }
    if (name == QLatin1String("history")) {
        co_return co_await history(rest);
    }
    if (name == QLatin1String("get")) {
        co_return co_await get(rest);
    }
    if (name == QLatin1String("watch")) {
        co_return co_await watch(rest);
    }
    if (name == QLatin1String("delete")) {
        co_return co_await deleteClips(rest);
    }
    if (name == QLatin1String("clear")) {
        co_return co_await clear(rest);
    }
    if (name == QLatin1String("pin")) {
        co_return co_await pin(rest);
    }
    if (name == QLatin1String("unpin")) {
        co_return co_await unpin(rest);
    }
    if (name == QLatin1String("share")) {
        co_return co_await share(rest);
    }
    if (name == QLatin1String("daemon")) {
        co_return co_await daemon(rest);
    }
    if (name == QLatin1String("name")) {
        co_return co_await deviceNameCommand(rest);
    }
    if (name == QLatin1String("pause")) {
        co_return co_await pause(rest);
    }
    if (name == QLatin1String("resume")) {
        co_return co_await resume(rest);
    }
    if (name == QLatin1String("mode")) {
        co_return co_await modeCommand(rest);
    }
    if (name == QLatin1String("verify-web")) {
        co_return co_await verifyWeb(rest);
    }
    // Any other word ends as bad input.
    throw CliExit{badInput, QStringLiteral("Unknown command '%1'.\nRun 'dovrel-cli --help' for "
                                           "the list of commands.")
                                .arg(name)};
}

} // namespace

QCoro::Task<int> run(QStringList arguments) {
    try {
        co_return co_await dispatch(std::move(arguments));
    } catch (const CliExit &exit) {
        // A CliExit with an empty message only sets the status, as a printed help does with status
        // 0. Any other std::exception prints its text and gives failure.
        if (!exit.message.isEmpty()) {
            writeErr(QStringLiteral("dovrel-cli: %1\n").arg(exit.message));
        }
        co_return exit.code;
    } catch (const std::exception &e) {
        writeErr(QStringLiteral("dovrel-cli: %1\n").arg(QString::fromUtf8(e.what())));
        co_return failure;
    }
}

} // namespace dovrel::cli
