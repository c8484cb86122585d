/*
 * Runs one hiredis asynchronous connection on an Asio strand. connect creates the context,
 * installs Watch as hiredis's event hooks so that socket readiness comes back through the strand,
 * and queues AUTH, SELECT and PING ahead of anything else. send hands each command to hiredis with
 * a heap Pending; onReply takes that Pending back and calls its handler once, or resends the
 * script as EVAL on NOSCRIPT. A null _context is the shared sign that the connection is down:
 * onConnect failure, onDisconnect, lose and the watchdog all clear it and then call retryLater.
 * command and run post to the strand, so any thread may call them.
 */
#include "relay/redis_connection.h"

#include "relay/log.h"
#include "relay/store.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace dovrel::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// retryLater doubles the delay after each failed attempt (100, 200, 400, 800, 1600, 3200 ms) and
// caps it at 5 s; onReply resets it to this value on any reply.
constexpr auto firstBackoff = 100ms;
constexpr auto maxBackoff = 5s;

} // namespace

/// The adapter hiredis drives: it asks for readiness to read or write through the
/// hooks below, and is told of it on the connection's strand. The descriptor never owns
/// the socket (hiredis closes it); `context` is cleared once hiredis frees its context.
struct RedisConnection::Watch : std::enable_shared_from_this<Watch> {
    // The descriptor runs on the connection's strand, so each wait's completion runs there too.
    Watch(Strand strand, int fd, redisAsyncContext *context)
        : descriptor(std::move(strand), fd)
        , context(context) {}

    asio::posix::stream_descriptor descriptor;
    redisAsyncContext *context;
    // reading and writing are what hiredis currently asks for; the Armed flags mark a wait already
    // outstanding, so each direction has at most one wait.
    bool reading = false;
    bool writing = false;
    bool readArmed = false;
    bool writeArmed = false;

    // Does nothing once hiredis has freed the context. After each read it arms again while hiredis
    // still wants to read.
    void armRead() {
        if (readArmed || !context) {
            return;
        }
        readArmed = true;
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [self = shared_from_this()](boost::system::error_code ec) {
                                  self->readArmed = false;
                                  if (ec || !self->context || !self->reading) {
                                      return;
                                  }
                                  // May free the context: `cleanup` then clears it.
                                  redisAsyncHandleRead(self->context);
                                  if (self->reading) {
                                      self->armRead();
                                  }
                              });
    }

    void armWrite() {
        if (writeArmed || !context) {
            return;
        }
        writeArmed = true;
        // Before the connect completes, a posted write would go out too early, so that case waits
        // for writability instead.
        if (context->c.flags & REDIS_CONNECTED) {
            // A connected socket almost always takes the bytes: write once the commands
            // sent in this pass are all in, without a round through the reactor first.
            asio::post(descriptor.get_executor(), [self = shared_from_this()] {
                self->writeArmed = false;
                if (!self->context || !self->writing) {
                    return;
                }
                redisAsyncHandleWrite(self->context);
                if (self->writing) {
                    self->waitWritable(); // the socket's buffer is full
                }
            });
            return;
        }
        waitWritable(); // connecting: writable once connected
    }

    // Sets writeArmed itself because both armWrite's connecting path and the posted write's
    // full-buffer path call it.
    void waitWritable() {
        if (!context) {
            return;
        }
        writeArmed = true;
        descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                              [self = shared_from_this()](boost::system::error_code ec) {
                                  self->writeArmed = false;
                                  if (ec || !self->context || !self->writing) {
                                      return;
                                  }
                                  redisAsyncHandleWrite(self->context);
                                  if (self->writing) {
                                      self->waitWritable();
                                  }
                              });
    }

    // data is ev.data, which connect sets to the Watch that _watch owns.
    static Watch &of(void *data) { return *static_cast<Watch *>(data); }
    static void addRead(void *data) {
        of(data).reading = true;
        of(data).armRead();
    }
    static void delRead(void *data) { of(data).reading = false; }
    static void addWrite(void *data) {
        of(data).writing = true;
        of(data).armWrite();
    }
    static void delWrite(void *data) { of(data).writing = false; }
    // hiredis calls this when it frees the context; every pending completion then sees a null
    // context and returns.
    static void cleanup(void *data) {
        auto &watch = of(data);
        watch.context = nullptr;
        watch.reading = watch.writing = false;
        (void)watch.descriptor.release(); // cancels the waits; hiredis closes the socket
    }
};

/// A command on its way: what to call with the answer, and for a script sent by its
/// digest, what to send again should Redis not know the digest.
struct RedisConnection::Pending {
    Handler handler;
    const RedisScript *script = nullptr;
    // Kept only for a script, so that a NOSCRIPT reply can resend the same arguments.
    std::vector<std::string> args;
};

RedisConnection::RedisConnection(asio::io_context &io, RedisAddress address)
    : _strand(asio::make_strand(io))
    , _address(std::move(address))
    , _retryTimer(_strand)
    , _watchdog(_strand)
    , _backoff(firstBackoff) {}

// stop runs synchronously here rather than posted, so the object is never used after destruction.
RedisConnection::~RedisConnection() {
    stop();
}

void RedisConnection::start() {
    asio::post(_strand, [self = shared_from_this()] {
        self->connect();
        self->scheduleWatchdog();
    });
}

void RedisConnection::stop() {
    // Set first so that the replies failed by redisAsyncFree drop their handlers in onReply, and
    // so that connect, retryLater and scheduleWatchdog do nothing from now on.
    _stopped = true;
    _retryTimer.cancel();
    _watchdog.cancel();
    // _context is cleared before the free, so onDisconnect sees a different context and returns.
    if (auto *context = std::exchange(_context, nullptr)) {
        redisAsyncFree(context); // the handlers in flight are dropped: see onReply
    }
}

void RedisConnection::connect() {
    if (_stopped) {
        return;
    }
    _context = redisAsyncConnect(_address.host.c_str(), _address.port);
    // A context that is allocated but carries err is freed here and retried, just like a null one.
    if (!_context || _context->err) {
        const std::string why = _context ? _context->errstr : "out of memory";
        if (_context) {
            redisAsyncFree(std::exchange(_context, nullptr));
        }
        // _logged allows one log line per outage; the PING handler clears it once a reconnection
        // answers.
        if (!_logged) {
            logLine("redis connection failed: " + why + "; retrying with back-off");
            _logged = true;
        }
        retryLater();
        return;
    }
    // The static callbacks recover the connection from this raw pointer.
    _context->data = this;
    redisAsyncSetConnectCallback(_context, &RedisConnection::onConnect);
    redisAsyncSetDisconnectCallback(_context, &RedisConnection::onDisconnect);
    _watch = std::make_shared<Watch>(_strand, _context->c.fd, _context);
    _context->ev.data = _watch.get();
    _context->ev.addRead = &Watch::addRead;
    _context->ev.delRead = &Watch::delRead;
    _context->ev.addWrite = &Watch::addWrite;
    _context->ev.delWrite = &Watch::delWrite;
    _context->ev.cleanup = &Watch::cleanup;
    redisEnableKeepAlive(&_context->c);

    // Whatever is sent next queues behind these, in order.
    const auto refuse = [self = shared_from_this()](const char *what) {
        return [self, what](std::exception_ptr error, const redisReply *) {
            if (!error) {
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &failure) {
                // The connection is useless; the password never reaches a log line.
                asio::post(self->_strand,
                           [self, why = std::string(what) + failure.what()] { self->lose(why); });
            }
        };
    };
    // AUTH is sent only when a password is set, and SELECT only when db is not 0.
    if (!_address.password.empty()) {
        send({"AUTH", _address.password}, refuse("redis refused the password: "));
    }
    if (_address.db != 0) {
        send({"SELECT", std::to_string(_address.db)}, refuse("redis refused the database: "));
    }
    // The first answer after a logged outage proves the connection is back and re-enables failure
    // logging.
    send({"PING"}, [self = shared_from_this()](std::exception_ptr error, const redisReply *) {
        if (!error && self->_logged) {
            logLine("redis connection is back");
            self->_logged = false;
        }
    });
}

void RedisConnection::command(std::vector<std::string> args, Handler handler) {
    // The command is posted so that callers on any thread reach send, and so the hiredis context,
    // on the strand only.
    asio::post(_strand, [self = shared_from_this(), args = std::move(args),
                         handler = std::move(handler)]() mutable {
        self->send(std::move(args), std::move(handler));
    });
}

// Builds EVALSHA, digest, key count, keys, args; keys {a, b} with args {x} give "EVALSHA sha 2 a b
// x". Only a pointer to script is kept, so it must live until the reply.
void RedisConnection::run(const RedisScript &script, const std::vector<std::string> &keys,
                          std::vector<std::string> args, Handler handler) {
    std::vector<std::string> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.emplace_back("EVALSHA");
    argv.push_back(script.sha);
    argv.push_back(std::to_string(keys.size()));
    argv.insert(argv.end(), keys.begin(), keys.end());
    std::move(args.begin(), args.end(), std::back_inserter(argv));
    asio::post(_strand, [self = shared_from_this(), script = &script, argv = std::move(argv),
                         handler = std::move(handler)]() mutable {
        self->send(std::move(argv), std::move(handler), script);
    });
}

void RedisConnection::send(std::vector<std::string> args, Handler handler,
                           const RedisScript *script) {
    auto pending = std::make_unique<Pending>();
    pending->handler = std::move(handler);
    pending->script = script;
    // A command sent while the connection is down tries to connect at once, instead of waiting for
    // the retry timer.
    if (!_context && !_stopped) {
        // A command need not wait out the back-off: Redis may be back already (the
        // nodes take joins again once their subscriber is), and one refused connect
        // costs little.
        _retryTimer.cancel();
        connect();
    }
    // connect can fail synchronously; the handler is then called immediately with StoreError.
    if (!_context) {
        if (pending->handler) {
            pending->handler(std::make_exception_ptr(StoreError("redis is unreachable")), nullptr);
        }
        return;
    }
    // argv points into args, which outlives the call; the explicit lengths let arguments hold any
    // bytes.
    std::vector<const char *> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto &arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    // On refusal, pending still owns the Pending and frees it on return.
    if (redisAsyncCommandArgv(_context, &RedisConnection::onReply, pending.get(),
                              static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK) {
        if (pending->handler) {
            pending->handler(std::make_exception_ptr(StoreError("redis connection lost")), nullptr);
        }
        return;
    }
    if (script) {
        pending->args = std::move(args);
    }
    (void)pending.release(); // onReply owns it now
    // The first command after an idle spell restarts the progress clock, so an idle gap does not
    // count toward the watchdog's timeout.
    if (_inFlight++ == 0) {
        _lastProgress = std::chrono::steady_clock::now();
    }
}

void RedisConnection::onReply(redisAsyncContext *context, void *raw, void *privdata) {
    // Takes back the Pending that send released; _inFlight drops even when the handler is skipped.
    std::unique_ptr<Pending> pending(static_cast<Pending *>(privdata));
    auto &self = *static_cast<RedisConnection *>(context->data);
    --self._inFlight;
    if (self._stopped || !pending->handler) {
        return;
    }
    const auto *reply = static_cast<const redisReply *>(raw);
    try {
        // A null reply means the context was freed or lost; the reason comes from errstr, then
        // from _lostBecause set by lose, then "closed".
        if (!reply) {
            std::string why = context->errstr ? context->errstr : "";
            if (why.empty()) {
                why = self._lostBecause.empty() ? "closed" : self._lostBecause;
            }
            pending->handler(std::make_exception_ptr(StoreError("redis connection lost: " + why)),
                             nullptr);
            return;
        }
        // Any reply, error replies included, counts as progress and resets the back-off.
        self._lastProgress = std::chrono::steady_clock::now();
        self._backoff = firstBackoff;
        if (reply->type == REDIS_REPLY_ERROR) {
            const std::string text(reply->str, reply->len);
            // args as run built them: slot 0 held EVALSHA and slot 1 the digest, so they become
            // EVAL and the full text.
            if (pending->script && text.starts_with("NOSCRIPT")) {
                // Sent again as the script itself; it goes after what is in flight,
                // which changes nothing: scripts of one room are ordered by Redis.
                auto args = std::move(pending->args);
                args[0] = "EVAL";
                args[1] = pending->script->text;
                self.send(std::move(args), std::move(pending->handler));
                return;
            }
            pending->handler(std::make_exception_ptr(StoreError("redis: " + text)), nullptr);
            return;
        }
        // reply is freed by hiredis after this returns, so handlers must copy what they keep.
        pending->handler(nullptr, reply);
    } catch (const std::exception &error) {
        // Nothing may unwind through hiredis.
        logLine(std::string("redis reply handler failed: ") + error.what());
    }
}

void RedisConnection::onConnect(const redisAsyncContext *context, int status) {
    // On success there is nothing to do: the commands queued meanwhile are written by Watch.
    if (status == REDIS_OK) {
        return;
    }
    // hiredis frees the context after this, without telling onDisconnect: it was never
    // connected. What was sent meanwhile has failed already.
    auto &self = *static_cast<RedisConnection *>(context->data);
    // A context that stop or lose already released is no longer _context and is ignored.
    if (self._context != context) {
        return;
    }
    self._context = nullptr;
    if (!self._logged) {
        logLine(std::string("redis connection failed: ") +
                (context->errstr && context->errstr[0] ? context->errstr : "refused") +
                "; retrying with back-off");
        self._logged = true;
    }
    self.retryLater();
}

void RedisConnection::onDisconnect(const redisAsyncContext *context, int status) {
    auto &self = *static_cast<RedisConnection *>(context->data);
    if (self._context != context) {
        return; // closed on purpose: lose() or stop()
    }
    self._context = nullptr;
    // The Watch itself lives on while its waits hold shared_ptrs; cleanup has already cleared its
    // context.
    self._watch.reset();
    if (!self._logged) {
        logLine(std::string("redis connection lost: ") +
                (status == REDIS_OK || !context->errstr || !context->errstr[0] ? "closed"
                                                                               : context->errstr) +
                "; reconnecting");
        self._logged = true;
    }
    self.retryLater();
}

void RedisConnection::lose(std::string why) {
    // Does nothing while the connection is already down, so repeated failures cause one reconnect.
    if (!_context) {
        return;
    }
    if (!_logged) {
        logLine("redis connection dropped: " + why + "; reconnecting");
        _logged = true;
    }
    // Set only for the duration of the free, so each failed reply in onReply reports this reason
    // instead of "closed".
    _lostBecause = std::move(why);
    redisAsyncFree(std::exchange(_context, nullptr)); // fails what is in flight
    _watch.reset();
    _lostBecause.clear();
    retryLater();
}

void RedisConnection::retryLater() {
    if (_stopped) {
        return;
    }
    // The current delay is used, then doubled for the next attempt.
    _retryTimer.expires_after(_backoff);
    _retryTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
            self->connect();
        }
    });
    _backoff = std::min<std::chrono::milliseconds>(_backoff * 2, maxBackoff);
}

// Checks once a second, so a silent server is dropped between 5 and 6 s after its last reply while
// commands are pending.
void RedisConnection::scheduleWatchdog() {
    if (_stopped) {
        return;
    }
    _watchdog.expires_after(1s);
    _watchdog.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (self->_context && self->_inFlight > 0 &&
            std::chrono::steady_clock::now() - self->_lastProgress > commandTimeout) {
            self->lose("redis stopped answering");
        }
        self->scheduleWatchdog();
    });
}

} // namespace dovrel::relay
