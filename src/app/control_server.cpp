/*
 * Answers requests on the daemon's control socket with coroutines on the supervisor context: one
 * accepts connections, and one per connection reads a frame, decodes it, runs the request and
 * replies before reading the next. The connections share one State, whose flags refuse a second
 * reload or a handover while a reload is open and let a retire through only after a handover was
 * sent. A reload stays on one connection from prepare through record to commit, and the record in
 * force changes only at the commit.
 */
#include "app/control_server.h"

#include <fcntl.h>
#include <map>
#include <span>
#include <memory>
#include <openssl/crypto.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "app/control_message.h"
#include "app/control_settings.h"
#include "app/takeover_channel.h"
#include "base/console.h"
#include "base/secret.h"
#include "base/version.h"
#include "config/record_json.h"
#include "system/unix_socket.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/reload.h"
#include "tunnel/takeover.h"

namespace halvorine {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using Clock = std::chrono::steady_clock;

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// What the daemon keeps of a record it runs: everything but the key texts.
Config withoutKeys(Config record) {
    if (record.TicketKeysData) Wipe(*record.TicketKeysData);
    if (!record.Tunnels) return record;
    for (Tunnel& tunnel : *record.Tunnels) {
        // Both ends of a tunnel can carry key pairs, and either list may be absent.
        for (List<CertKeyPair>* pairs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
            if (!pairs->has_value()) continue;
            for (CertKeyPair& pair : **pairs) {
                Wipe(pair.KeyPem);
                Wipe(pair.Passphrase);
            }
        }
    }
    return record;
}

// Handed over by move, so that withoutKeys works on this record instead of on a second copy of its
// keys.
void wipeRecord(Config& record) { record = withoutKeys(std::move(record)); }

// Gives the error back as a value: a cancelled or closed stream then ends a loop quietly instead
// of throwing through the coroutine.
asio::awaitable<std::error_code> waitFor(Descriptor& stream, Descriptor::wait_type what) {
    std::error_code ec;
    co_await stream.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

}  // namespace

// Each coroutine started here holds a shared_ptr to the State or runs inside one that does, so a
// conversation outlives the ControlServer that was destroyed around it. The context, engine and
// output choices are held by reference and must outlive those coroutines too.
class ControlServer::State : public std::enable_shared_from_this<ControlServer::State> {
public:
    State(asio::io_context& supervisor, UniqueFd listener, RunningTunnels& engine, const OutputChoices& outputs,
          const Config& running, bool mono, ControlLimits limits, TakeoverHooks hooks)
        : supervisor_(supervisor), listener_(supervisor, listener.release()), engine_(engine), outputs_(outputs),
          running_(withoutKeys(running)), mono_(mono), limits_(limits), hooks_(std::move(hooks)),
          started_(unixNow()) {
        // For a daemon that took over, its own start counts as the last reload, so status shows a
        // time at once.
        if (hooks_.tookOver) reloaded_ = started_;
    }

    void start() { asio::co_spawn(supervisor_, accept(shared_from_this()), RethrowUnexpected{}); }

    int listener() { return listener_.native_handle(); }

    // Closing completes accept()'s pending wait with an error, which ends that coroutine. It may
    // run twice, from retire() and again from the destructor; the second close finds nothing to
    // do.
    void stop() {
        std::error_code ignored;
        listener_.close(ignored);
    }

private:
    asio::io_context& supervisor_;
    Descriptor listener_;
    RunningTunnels& engine_;
    const OutputChoices& outputs_;
    // Replaced only in install() after a commit; status, refusal and retire all read it.
    Config running_;  // the record in force, without its keys
    bool mono_;
    ControlLimits limits_;
    TakeoverHooks hooks_;
    int64_t started_;
    std::optional<int64_t> reloaded_;
    // Conversations in progress: raised in accept() before the spawn, lowered in serve() once
    // converse() returns.
    int clients_ = 0;
    // Needed because a reload suspends many times, and other connections run meanwhile.
    bool reloading_ = false;  // a reload is between its prepare and its end
    // Set once both handover frames went out and never cleared; a retire may then come on a
    // different connection.
    bool handedOver_ = false;  // another daemon may take over
    bool retired_ = false;

    // Only root's connections are served, a few at a time; any other is
    // closed before a byte is read.
    static asio::awaitable<void> accept(std::shared_ptr<State> self) {
        for (;;) {
            if (co_await waitFor(self->listener_, Descriptor::wait_read)) co_return;  // closed
            Result<UniqueFd> client = AcceptUnix(self->listener_.native_handle());
            if (!client) {
                // Nothing was there to take after all, so the loop goes back to waiting without a
                // pause.
                if (client.error().code == EAGAIN || client.error().code == ECONNABORTED) continue;
                // Out of descriptors, say: the next try waits a little.
                LoopTimer pause(self->supervisor_.get_executor());
                // The pending connection keeps the listener readable, so retrying at once would
                // spin.
                pause.expires_after(std::chrono::milliseconds(100));
                std::error_code ignored;
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                continue;
            }
            Result<PeerCredentials> peer = PeerCredentialsOf(client.value().get());
            // Leaving the loop body closes the descriptor through UniqueFd. Unreadable credentials
            // count as a refusal, and with a limit of 4 a fifth simultaneous connection is dropped
            // here.
            if (!peer || peer.value().uid != 0 || self->clients_ >= self->limits_.clients) continue;
            ++self->clients_;
            asio::co_spawn(self->supervisor_, serve(self, std::move(client).value()), RethrowUnexpected{});
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<State> self, UniqueFd fd) {
        Descriptor stream(self->supervisor_, fd.release());
        co_await self->converse(stream);
        --self->clients_;
    }

    // One frame, or none when the peer closed, sent something malformed or
    // took too long: nothing for the first byte within the limit, or the
    // rest not within it from the first byte.
    asio::awaitable<std::optional<Frame>> readFrame(Descriptor& stream, uint32_t limit, std::size_t maxFds) {
        FrameReader reader(limit, maxFds);
        Clock::time_point deadline = Clock::now() + limits_.frame;
        bool started = false;
        for (;;) {
            // Reads before the first wait, as the bytes may already have arrived.
            Result<bool> whole = reader.readAvailable(stream.native_handle());
            if (!whole) co_return std::nullopt;
            if (whole.value()) co_return reader.take();
            if (reader.started() && !started) {
                started = true;
                deadline = Clock::now() + limits_.frame;
            }
            std::optional<std::error_code> ec =
                co_await WithinDeadline(waitFor(stream, Descriptor::wait_read), deadline, [&] { stream.cancel(); });
            // An empty optional means the deadline passed, a set error code that the wait itself
            // failed; both end the frame.
            if (!ec || *ec) co_return std::nullopt;
        }
    }

    // Its operand is always named: g++ 12 destroys a temporary of a
    // co_await's operand twice.
    asio::awaitable<bool> reply(Descriptor& stream, const ControlReply& message) {
        std::string bytes = EncodeReply(message);
        bool sent = co_await send(stream, bytes, {});
        co_return sent;
    }

    // bytes (wiped here) with fds, which the caller closes after.
    asio::awaitable<bool> send(Descriptor& stream, std::string& bytes, std::span<const int> fds) {
        FrameWriter writer(bytes, fds);
        // From here on the writer must have its own copy of the text, as this happens before the
        // first write.
        Wipe(bytes);
        Clock::time_point deadline = Clock::now() + limits_.frame;
        for (;;) {
            Result<bool> done = writer.writeAvailable(stream.native_handle());
            if (!done) co_return false;
            if (done.value()) co_return true;
            std::optional<std::error_code> ec =
                co_await WithinDeadline(waitFor(stream, Descriptor::wait_write), deadline, [&] { stream.cancel(); });
            if (!ec || *ec) co_return false;
        }
    }

    // Requests until the client closes or errs; a status at any time, a
    // reload once it has its record.
    asio::awaitable<void> converse(Descriptor& stream) {
        for (;;) {
            // The type is unknown until the frame is decoded, so descriptors are accepted for any
            // request and their number is checked in the branches below.
            std::optional<Frame> frame = co_await readFrame(stream, kMaxMessageFrame, kMaxFrameDescriptors);
            if (!frame) co_return;
            Result<ControlRequest> request = DecodeRequest(frame->bytes);
            if (!request) co_return;
            if (std::holds_alternative<StatusRequest>(request.value())) {
                if (!frame->fds.empty()) co_return;
                ControlReply answer = co_await status();
                if (!co_await reply(stream, answer)) co_return;
                continue;
            }
            if (std::holds_alternative<HandoverRequest>(request.value())) {
                if (!frame->fds.empty() || !co_await handover(stream)) co_return;
                continue;
            }
            if (std::holds_alternative<RetireRequest>(request.value())) {
                if (frame->fds.empty() && handedOver_) co_await retire(stream);
                co_return;
            }
            // Status still works after a retire and a handover gets a refusal, but a prepare ends
            // the connection.
            if (retired_) co_return;
            // A commit is taken only right after its prepare.
            auto* prepare = std::get_if<PrepareRequest>(&request.value());
            // install() indexes the descriptors without checking, so the count must match exactly:
            // two listeners and a metrics listener need three. A commit arriving here has no
            // prepare before it and ends the connection too.
            if (prepare == nullptr || prepare->descriptorCount() != frame->fds.size()) co_return;
            if (!co_await reload(stream, *prepare, frame->fds)) co_return;
        }
    }

    // Joins two sources by tunnel name: the engine knows what listens and how many connections
    // there are, the record knows the address and port.
    asio::awaitable<ControlReply> status() {
        EngineStatus engine = co_await StatusOf(engine_);
        StatusReply r;
        r.pid = ::getpid();
        r.version = std::string(kVersionText);
        r.openssl = OpenSSL_version(OPENSSL_VERSION);
        r.started = started_;
        r.reloaded = reloaded_;
        r.generation = engine.generation;
        r.metrics = running_.Metrics;
        if (hooks_.draining) r.draining = hooks_.draining();
        // Points into running_, which a commit on another connection may replace; no co_await may
        // come between here and the last use.
        std::map<std::string, const Tunnel*> byName;
        for (const Tunnel& tunnel : Items(running_.Tunnels)) byName.emplace(tunnel.Name(), &tunnel);
        for (const TunnelStatus& t : engine.tunnels) {
            auto it = byName.find(t.tunnel);
            // The reply admits ports 1 to 65535 only, so a tunnel outside that range, or one the
            // record does not name, is left out instead of spoiling the whole reply.
            if (it == byName.end() || it->second->Listen.Port < 1 || it->second->Listen.Port > 65535) continue;
            r.tunnels.push_back({t.tunnel, it->second->Listen.Addr, it->second->Listen.Port, t.listening,
                                 t.connections});
        }
        co_return r;
    }

    // What a handover sends: the reply with the descriptors it announces
    // (the control socket's last), then the state with the process's own
    // counts, its keys inside.
    struct HandoverFrames {
        std::string reply;
        std::vector<UniqueFd> fds;
        std::string state;
        // Covers the early exits: a frame that was never passed to send() is wiped here.
        ~HandoverFrames() {
            Wipe(reply);
            Wipe(state);
        }
    };

    // False when the descriptors do not fit on one frame.
    bool framesOf(Handover& handed, HandoverFrames& frames) {
        HandoverReply answer;
        for (HandedListener& l : handed.listeners) {
            answer.listeners.push_back({l.address, l.port});
            frames.fds.emplace_back(l.fd);
        }
        if (handed.metrics) frames.fds.emplace_back(handed.metrics->fd);
        answer.metricsListener = handed.metrics.has_value();
        // Duplicates at 3 or above, clear of the standard streams, and close-on-exec. If that
        // fails, the handover goes on without the control socket, and the -1 is removed so that
        // the count still matches the reply.
        frames.fds.emplace_back(::fcntl(listener_.native_handle(), F_DUPFD_CLOEXEC, 3));
        answer.control = frames.fds.back().get() >= 0;
        if (!answer.control) frames.fds.pop_back();
        handed.state.logDropped = StandardError().dropped();
        TakeoverState state = StateOf(handed.state, ::getpid());
        frames.reply = EncodeReply(answer);
        frames.state = EncodeTakeover(state);
        for (TicketKeyItem& k : state.ticketKeys) Wipe(k.key);
        // Checked once everything is built; on false the caller drops frames, which closes the
        // duplicates and wipes the texts.
        return answer.descriptorCount() <= kMaxFrameDescriptors;
    }

    // Duplicates of every listening socket, then the state another daemon
    // carries on with; nothing changes here.
    asio::awaitable<bool> handover(Descriptor& stream) {
        // The refusal is a proper answer: if it was sent, the connection stays open for further
        // requests.
        if (reloading_ || retired_) {
            const ControlReply busy = RefusedReply{ReloadRefusal::Busy, reloading_ ? "a reload is being prepared"
                                                                                    : "the daemon retired"};
            bool sent = co_await reply(stream, busy);
            co_return sent;
        }
        Handover handed = co_await HandOver(engine_);
        HandoverFrames frames;
        if (!framesOf(handed, frames)) co_return false;
        std::vector<int> fds;
        for (const UniqueFd& fd : frames.fds) fds.push_back(fd.get());
        bool sent = co_await send(stream, frames.reply, fds);
        // These are this process's own copies; once sent, the descriptors in the message live on
        // independently.
        frames.fds.clear();
        if (sent) sent = co_await send(stream, frames.state, {});
        // Both frames must have gone out, as a daemon without the state could not carry on; until
        // then a retire is ignored.
        if (sent) handedOver_ = true;
        co_return sent;
    }

    // Accepts nothing more, control connections included: the daemon that
    // took over holds the sockets. The connections open drain.
    asio::awaitable<void> retire(Descriptor& stream) {
        // Set before the first co_await, so that no new prepare or handover starts while the
        // engine retires.
        retired_ = true;
        stop();
        co_await Retire(engine_, DrainLimitOf(running_).value());
        const ControlReply done = RetiredReply{};
        // The result is ignored: the retirement stands and the hook runs even when the client has
        // gone.
        co_await reply(stream, done);
        if (hooks_.retired) hooks_.retired();
        co_return;
    }

    // Why the daemon cannot take record by a reload, before the engine sees
    // it: what the daemon itself holds since its start.
    std::optional<ReloadRefused> refusal(const Config& record) const {
        auto refuse = [](ReloadRefusal kind, std::string text) {
            return std::optional<ReloadRefused>(ReloadRefused{kind, MakeError(std::move(text))});
        };
        if (reloading_) return refuse(ReloadRefusal::Busy, "another reload is being prepared");
        if (record.User != running_.User || record.Group != running_.Group) {
            return refuse(ReloadRefusal::NeedsRestart,
                          "the daemon runs as user \"" + running_.User + "\" and group \"" + running_.Group +
                              "\", the new configuration names user \"" + record.User + "\" and group \"" +
                              record.Group + "\"");
        }
        if (record.Control != running_.Control) {
            return refuse(ReloadRefusal::NeedsRestart, "the control socket's place changed");
        }
        // install() takes the values of these two without checking, so a record that fails either
        // must stop here.
        if (Err err = LogsConnections(record.Log).err()) return refuse(ReloadRefusal::Settings, err->text);
        if (Err err = DrainLimitOf(record).err()) return refuse(ReloadRefusal::Settings, err->text);
        return std::nullopt;
    }

    // A prepare, its record, then a commit (not on a dry run). False: the
    // connection ends; everything stays as it was unless committed.
    asio::awaitable<bool> reload(Descriptor& stream, const PrepareRequest& prepare, std::vector<UniqueFd>& fds) {
        std::optional<Frame> recordFrame = co_await readFrame(stream, kMaxRecordFrame, 0);
        if (!recordFrame) co_return false;
        Config record;
        Err decoded = DecodeConfig(recordFrame->bytes, record);
        Wipe(recordFrame->bytes);
        if (decoded) {
            // A failed decode may already have filled in some keys.
            wipeRecord(record);
            co_return false;
        }
        std::optional<ReloadRefused> refused = refusal(record);
        if (refused) {
            wipeRecord(record);
            // Dry runs leave the count of failed reloads alone.
            if (!prepare.dryRun) CountRefusedReload(engine_);
            const ControlReply answer = RefusedReply{refused->kind, refused->error.text};
            bool sent = co_await reply(stream, answer);
            co_return sent;
        }
        // No co_await lies between the check in refusal() and this line on the accepted path, so
        // two connections cannot both get past it. It stays set while install() waits for the
        // commit, which readFrame() bounds.
        reloading_ = true;
        bool served = co_await install(stream, prepare, fds, record);
        reloading_ = false;
        co_return served;
    }

    // The engine's part: the new generation built aside, then installed on
    // the commit.
    asio::awaitable<bool> install(Descriptor& stream, const PrepareRequest& prepare, std::vector<UniqueFd>& fds,
                                  Config& record) {
        // Taken before record is moved into the input below; it becomes running_ on the commit.
        Config kept = withoutKeys(record);
        ReloadInput input;
        // Walks the descriptors in the order of the frame: with two listeners, they take 0 and 1
        // and metrics takes 2. release() passes each one's ownership to the input.
        std::size_t next = 0;
        for (const ListenerItem& item : prepare.listeners) {
            input.listeners.push_back({item.address, item.port, fds[next++].release()});
        }
        if (prepare.metricsListener) input.metrics = HandedListener{record.Metrics.value_or(""), 0, fds[next].release()};
        // This and the next line read record, so they must come before the move.
        input.drainLimit = DrainLimitOf(record).value();
        input.reports = Reports{mono_, outputs_.of(LogsConnections(record.Log).value())};
        input.config = std::move(record);
        std::variant<PreparedReloadPtr, ReloadRefused> prepared = co_await PrepareReload(engine_, std::move(input));
        if (auto* refused = std::get_if<ReloadRefused>(&prepared)) {
            if (!prepare.dryRun) CountRefusedReload(engine_);
            const ControlReply answer = RefusedReply{refused->kind, refused->error.text};
            bool sent = co_await reply(stream, answer);
            co_return sent;
        }
        PreparedReloadPtr ready = std::move(std::get<PreparedReloadPtr>(prepared));
        const ControlReply changes = PreparedReply{ChangesOf(*ready)};
        // The client sees the changes before anything is installed. Each return from here to the
        // commit drops the prepared generation and leaves running_ as it was.
        if (!co_await reply(stream, changes)) co_return false;
        if (prepare.dryRun) co_return true;

        std::optional<Frame> frame = co_await readFrame(stream, kMaxMessageFrame, 0);
        if (!frame) co_return false;
        Result<ControlRequest> request = DecodeRequest(frame->bytes);
        // Only a commit may follow; even a status request at this point abandons the reload and
        // ends the connection.
        if (!request || !std::holds_alternative<CommitRequest>(request.value())) co_return false;
        uint64_t generation = co_await CommitReload(engine_, std::move(ready));
        // Updated only once the engine has switched, so status never pairs the old generation's
        // record with a new reload time. The reload stands even if the reply below cannot be sent.
        running_ = std::move(kept);
        reloaded_ = unixNow();
        const ControlReply committed = CommittedReply{generation};
        bool sent = co_await reply(stream, committed);
        co_return sent;
    }
};

ControlServer::ControlServer(asio::io_context& supervisor, UniqueFd listener, RunningTunnels& engine,
                             const OutputChoices& outputs, const Config& running, bool mono, ControlLimits limits,
                             TakeoverHooks hooks)
    : state_(std::make_shared<State>(supervisor, std::move(listener), engine, outputs, running, mono, limits,
                                     std::move(hooks))) {}

// Only accepting stops here; conversations already open keep the State alive until they end.
ControlServer::~ControlServer() { state_->stop(); }

void ControlServer::start() { state_->start(); }

// Finds the file through the listener's descriptor, so the listener must still be open.
void ControlServer::removeSocketFile() const { RemoveSocketFile(state_->listener()); }

}  // namespace halvorine
