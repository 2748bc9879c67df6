// The connection worker of one source: register, report, read the event
// stream, and start over with back-off when anything fails.
#include <algorithm>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "credentials/credentials.h"
#include "crypto/tls.h"
#include "net/client.h"
#include "remote/wire.h"
#include "sources/connection.h"
#include "sources/manager.h"
#include "sources/stream.h"

namespace dv::sources {
namespace {

using Steady = std::chrono::steady_clock;

// Send stops reading once this many bytes are held, so a longer answer is parsed from its first 1
// MiB only.
constexpr std::size_t kMaxAnswer = 1 << 20;
// An alert is delivered only when its time lies from 15 s before the receive time to 1 s after it.
constexpr core::Duration kAlertPast = std::chrono::seconds(15);
constexpr core::Duration kAlertFuture = std::chrono::seconds(1);
// Delivered alert IDs are remembered this long, so a repeat within the window is dropped; receive
// prunes older entries.
constexpr core::Duration kSeenFor = std::chrono::seconds(60);

// These texts become the connection's error for the state connect sets from the HTTP status.
constexpr std::string_view kUnconfigured = "Access token and certificate fingerprint required";
constexpr std::string_view kVersionMismatch = "Remote protocol 2 required; upgrade all nodes";
constexpr std::string_view kDuplicate = "Duplicate source or node instance already connected";

// An answer of 300 or more.
inline constexpr ErrorCode kRequestError{"remote returned HTTP"};

// For example, status 503 gives "remote returned HTTP 503".
Error RequestError(int status) { return Error(kRequestError, fmt::format("remote returned HTTP {}", status)); }

std::string BaseURL(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Waits for `d` or until `stop`; false when stopped.
bool Sleep(std::stop_token stop, core::Duration d) {
  std::mutex m;
  std::unique_lock lock(m);
  std::condition_variable_any cv;
  // The predicate is always false and nothing notifies the variable, so only the timeout or a stop
  // request wakes it. The result therefore comes from the stop check: true after the full wait,
  // false when stopped. A zero or negative `d` returns at once.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Adds up to a quarter of `d` at random: for 4 s the extra is between 0 and 1 s. The generator is
// per thread, so workers share no state. Below four ticks the quarter is zero and no jitter is
// added.
core::Duration Jitter(core::Duration d) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto quarter = d.count() / 4;
  if (quarter <= 0) return core::Duration::zero();
  return core::Duration(std::uniform_int_distribution<core::Duration::rep>(0, quarter)(rng));
}

}  // namespace

// One worker's network setting and the status of the last failed request.
struct Manager::Attempt {
  std::string base;  // the source URL without trailing slashes
  std::string token;
  // Points into the context that connect holds for the whole worker loop.
  crypto::NativeContext* tls_context = nullptr;
  Timings timings;
  // connect resets this to 0 before each attempt; only Post sets it.
  int status = 0;  // the HTTP status of the attempt's request error

  // A request that reads the answer's head within `timeout`, with the client's
  // bounds for connecting, the handshake and the head.
  net::ClientOptions Options(core::Duration timeout, std::stop_token token) const {
    net::ClientOptions o;
    o.timeout = timeout;
    o.connect_timeout = timings.connect_timeout;
    o.handshake_timeout = timings.handshake_timeout;
    o.header_timeout = timings.header_timeout;
    o.keep_alive = timings.keep_alive;
    o.tls_context = tls_context;
    o.tls_check = crypto::VerifyPeer;
    o.stop = std::move(token);
    return o;
  }

  // Posts `body` with `credential` within `timeout`. Returns the answer's
  // status, and its body decoded from at most its first 1 MiB when `read` is
  // true and the status is below 300.
  struct Answer {
    int status = 0;
    core::Json body;
  };
  Result<Answer> Send(std::string_view path,
                      std::string_view credential,
                      const core::OrderedJson& body,
                      bool read,
                      core::Duration timeout,
                      std::stop_token token) const {
    // The deadline is taken before opening, so the body read shares one `timeout` with connecting
    // and the head.
    const auto deadline = Steady::now() + timeout;
    net::ClientRequest req;
    req.method = "POST";
    req.url = base + std::string(path);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + std::string(credential));
    req.body = core::DumpCompact(body);
    auto opened = net::OpenStream(req, Options(timeout, std::move(token)));
    if (!opened) return Fail(opened.error().Wrap("server request failed"));
    net::ResponseStream& res = **opened;
    Answer answer{res.status, {}};
    // A failing status, or `read` false, returns with an empty body and leaves the stream unread.
    if (res.status >= 300 || !read) return answer;
    res.SetDeadline(deadline);
    std::string text;
    while (text.size() < kMaxAnswer) {
      auto piece = res.Read();
      if (!piece) {
        if (piece.error().Is(net::kStreamEnd)) break;
        return Fail(piece.error().Wrap("server request failed"));
      }
      // Appends at most the bytes still allowed, so `text` never exceeds kMaxAnswer.
      text.append(piece->substr(0, kMaxAnswer - text.size()));
    }
    auto parsed = core::ParseJSON(text);
    if (!parsed) return Fail("invalid registration response");
    answer.body = std::move(*parsed);
    return answer;
  }

  // A request of the session: an answer of 300 or more fails by its status
  // alone, which `status` keeps for the worker to tell the cause.
  Result<core::Json> Post(std::string_view path,
                          std::string_view credential,
                          const core::OrderedJson& body,
                          bool read,
                          core::Duration timeout,
                          std::stop_token token) {
    // Transport and parse failures pass through unchanged and leave `status` as it was.
    auto answer = Send(path, credential, body, read, timeout, std::move(token));
    if (!answer) return Fail(answer.error());
    if (answer->status >= 300) {
      status = answer->status;
      return Fail(RequestError(answer->status));
    }
    return std::move(answer->body);
  }
};

void Manager::setState(Connection& c, std::string_view state, std::string message) {
  std::lock_guard lock(mu_);
  if (!currentLocked(c)) return;
  // Logs only a real change; repeated "connecting" states across retries stay quiet.
  if (c.state != state) logger_.Info("source connection changed", {{"name", c.config.Name}, {"state", state}});
  c.state = state;
  c.error = std::move(message);
  // Any state but "online" marks the projection offline at the clock's time and wakes listeners
  // with an empty change.
  if (state != "online") {
    c.projected->offline(clock_());
    notify({});
  }
}

void Manager::receive(Connection& c, const remote::Envelope& envelope) {
  std::lock_guard lock(mu_);
  if (!currentLocked(c)) return;
  const core::Time now = clock_();
  c.lastSeen = now;
  // The same "node:epoch" form subscribed uses when it resets the projection.
  const std::string generation = c.serverID + ":" + c.epoch;
  if (envelope.Kind == "snapshot" && envelope.Snapshot) {
    c.projected->apply(envelope.Snapshot.get(), generation, now);
    notify({});
  } else if (envelope.Kind == "alert" && envelope.Alert) {
    const remote::Alert& a = *envelope.Alert;
    // With now at 100 s, an alert at 80 s is older than 85 s and dropped. One at 101.5 s is too
    // far ahead. One before `c.start` belongs to an earlier epoch. An ID already in `seen` is a
    // repeat.
    if (!(a.At < now.Add(-kAlertPast)) && !(a.At > now.Add(kAlertFuture)) && !(a.At < c.start) &&
        !c.seen.contains(a.ID)) {
      c.seen[a.ID] = now;
      logger_.Debug(
          "remote alert delivered",
          {{"source", c.config.Name}, {"provider", a.Provider}, {"session_id", a.SessionID}, {"kind", a.Kind}});
      notify(service::Change{a.Provider, a.SessionID, a.Kind, a.At, generation});
    }
  }
  // Runs on every envelope, so `seen` holds only alerts from the last minute.
  std::erase_if(c.seen, [&](const auto& entry) { return now.Sub(entry.second) > kSeenFor; });
}

void Manager::connect(std::shared_ptr<Connection> c) {
  // Without a token or fingerprint, the worker stops here and does not retry.
  if (c->config.Token.empty() || c->config.Fingerprint.empty()) {
    return setState(*c, "unconfigured", std::string(kUnconfigured));
  }
  auto pinned = credentials::PinnedTLS(c->config.Fingerprint);
  // A bad fingerprint or TLS setup also ends the worker, because retrying cannot change it.
  if (!pinned) return setState(*c, "error", pinned.error().message());
  auto context = pinned->NewContext();
  if (!context) return setState(*c, "error", context.error().message());

  const std::stop_token stop = c->cancel.get_token();
  Attempt attempt;
  attempt.base = BaseURL(c->config.URL);
  attempt.token = c->config.Token;
  attempt.tls_context = context->native_handle();
  attempt.timings = timings_;

  core::Duration backoff = timings_.first_backoff;
  while (!stop.stop_requested()) {
    setState(*c, "connecting", {});
    attempt.status = 0;
    const auto started = Steady::now();
    auto result = session(*c, attempt);
    // When stopped, the worker returns without writing a state.
    if (stop.stop_requested()) return;

    if (!result && result.error().Is(kRequestError)) {
      const int code = attempt.status;
      // Only a status failure reaches this branch. The code is the one Post stored during this
      // attempt.
      if (code == 401 || code == 403) {
        setState(*c, "authentication_failed", result.error().message());
      } else if (code == 404 || code == 426) {
        setState(*c, "version_mismatch", std::string(kVersionMismatch));
      } else if (code == 409) {
        setState(*c, "error", std::string(kDuplicate));
      } else {
        setState(*c, "offline", result.error().message());
      }
    } else {
      // Transport, parse and registration failures all count as "offline" and are retried.
      setState(*c, "offline", result ? std::string("Connection lost") : result.error().message());
    }

    // A session that outlived `stable_session` restarts back-off from the first step. For example,
    // with first_backoff 1 s and max_backoff 30 s, quick failures wait 1, 2, 4, 8, 16, then 30 s,
    // each plus up to a quarter more.
    const core::Duration delay = Steady::now() - started > timings_.stable_session ? timings_.first_backoff : backoff;
    if (!Sleep(stop, delay + Jitter(delay))) return;
    backoff = std::min(delay * 2, timings_.max_backoff);
  }
}

Result<void> Manager::session(Connection& c, Attempt& attempt) {
  std::stop_source own;
  // Stopping the worker's cancel also stops `own`, and the reporter can stop `own` alone. Either
  // way the stream and all requests of this session end. The link is dropped when session returns.
  std::stop_callback link(c.cancel.get_token(), [&own] { own.request_stop(); });
  const std::stop_token stop = own.get_token();

  // Copied under the lock, so the node's name and id stay steady for the whole session.
  std::string own_id, own_name;
  {
    std::lock_guard lock(mu_);
    own_id = config_.NodeID;
    own_name = config_.Name;
  }

  const remote::Registration registration{remote::kProtocol, own_id, own_name, true, generation_};
  auto answer = attempt.Post(
      "/v2/subscriptions/register", attempt.token, remote::ToJSON(registration), true, timings_.request_timeout, stop);
  if (!answer) return Fail(answer.error());
  auto registered = remote::RegisteredFromJSON(*answer);
  if (!registered) return Fail(registered.error());
  // A lease or node id that is not 64 characters is refused before anything is recorded.
  if (registered->Protocol != remote::kProtocol || registered->Lease.size() != 64 || registered->NodeID.size() != 64) {
    return Fail("unsupported registration response");
  }

  // The lease is given back on every way out, stopped or not, within its own
  // time bound.
  auto result = subscribed(c, attempt, *registered, own, own_id);
  (void)attempt.Send("/v2/subscriptions/unregister",
                     registered->Lease,
                     core::OrderedJson::object(),
                     false,
                     timings_.unregister_timeout,
                     {});
  return result;
}

Result<void> Manager::subscribed(Connection& c,
                                 Attempt& attempt,
                                 const remote::Registered& registered,
                                 std::stop_source& own,
                                 const std::string& own_id) {
  const std::stop_token stop = own.get_token();
  // A new epoch of the node starts its projection afresh; the same one resumes
  // the stream after the last event read.
  std::string last_id;
  {
    std::lock_guard lock(mu_);
    // Same epoch: the stream resumes after the last event read. A new epoch clears that point and
    // the seen alerts, empties the projection under the new generation, and restarts the alert
    // window at now.
    if (registered.Epoch == c.epoch) {
      last_id = c.lastID;
    } else {
      c.lastID.clear();
      c.seen.clear();
      c.projected->apply(nullptr, registered.NodeID + ":" + registered.Epoch, clock_());
      c.start = clock_();
    }
    for (const auto& [id, other] : connections_) {
      // Another connection already bound to this node makes the session fail and retry with
      // back-off.
      if (other.get() != &c && other->serverID == registered.NodeID) return Fail("duplicate source node");
    }
    if (registered.NodeID == own_id) return Fail("cannot subscribe to the local node");
    // The epoch, lease and node id are recorded only after both checks pass.
    c.epoch = registered.Epoch;
    c.lease = registered.Lease;
    c.serverID = registered.NodeID;
  }

  const remote::Report report{true, generation_};
  // One report must succeed before the stream opens; a refused lease fails here with its status.
  DV_TRY(attempt.Post(
      "/v2/subscriptions/report", registered.Lease, remote::ToJSON(report), false, timings_.request_timeout, stop));

  net::ClientRequest req;
  req.url = attempt.base + "/v2/subscriptions/stream";
  req.headers.Set("Authorization", "Bearer " + registered.Lease);
  req.headers.Set("Accept", "text/event-stream");
  // Sends the resume point only for a same-epoch reconnect that had read events.
  if (!last_id.empty()) req.headers.Set("Last-Event-ID", last_id);
  // No bound on the whole stream: only on connecting, the handshake and the
  // head; then on the silence between lines (readStream).
  auto opened = net::OpenStream(
      req, attempt.Options(timings_.connect_timeout + timings_.handshake_timeout + timings_.header_timeout, stop));
  if (!opened) return Fail("stream connection failed");
  std::unique_ptr<net::ResponseStream> stream = std::move(*opened);
  // Anything but a 200 event stream fails the session, with the status in the message.
  if (stream->status != 200 || !stream->headers.Get("Content-Type").starts_with("text/event-stream")) {
    return Failf("stream returned HTTP {}", stream->status);
  }

  // Online: the reporter posts on a fixed beat beside the reader (a slow report
  // does not push the next one back; beats missed meanwhile are dropped).
  setState(c, "online", {});
  // The lambda captures locals by reference; it is joined below before they go out of scope.
  std::jthread reporter([&] {
    auto next = Steady::now() + timings_.report_interval;
    // A negative wait, when behind schedule, posts at once. A stop request ends the loop.
    while (Sleep(stop, next - Steady::now())) {
      if (!attempt.Post("/v2/subscriptions/report",
                        registered.Lease,
                        remote::ToJSON(report),
                        false,
                        timings_.request_timeout,
                        stop)) {
        // A failed report requests stop on `own`, whose token the stream was opened with.
        own.request_stop();
        return;
      }
      // With a 10 s interval and a report ending at 35 s, `next` advances from 10 through 20 and
      // 30 to 40. The beats at 20 and 30 are skipped, not sent in a burst.
      const auto now = Steady::now();
      while (next <= now) next += timings_.report_interval;
    }
  });
  auto result = readStream(c, *stream, registered.Epoch, last_id);
  // The state is set before stopping the reporter, so listeners learn of the loss at once.
  setState(c, "offline", "Connection lost");
  own.request_stop();
  // Must come before returning, because the reporter holds references to this frame.
  reporter.join();
  return result;
}

Result<void> Manager::readStream(Connection& c,
                                 net::ResponseStream& stream,
                                 std::string_view epoch,
                                 std::string_view last_id) {
  EventParser parser;
  // The checker starts at this epoch and resume point, so events it rejects never reach receive.
  EventChecker checker{std::string(epoch), last_id};
  const EventParser::Dispatch dispatch = [&](const StreamEvent& event) -> Result<void> {
    auto checked = checker.Check(event);
    if (!checked) {
      if (checked.error().Is(kStreamGap)) {
        std::lock_guard lock(mu_);
        // After a gap, the next connection opens without Last-Event-ID.
        c.lastID.clear();
      }
      return Fail(checked.error());
    }
    // An event the checker passes but does not deliver is skipped without moving the resume point.
    if (!*checked) return {};
    receive(c, **checked);
    if (!event.id.empty()) {
      std::lock_guard lock(mu_);
      // The resume point advances only after the event was applied.
      c.lastID = event.id;
    }
    return {};
  };
  // A node sends at least a comment line every few seconds: one silent for the
  // silence limit is gone, and the read ends by its deadline.
  stream.SetDeadline(Steady::now() + timings_.silence_limit);
  while (true) {
    auto piece = stream.Read();
    if (!piece) {
      if (piece.error().Is(net::kStreamEnd)) return Fail("stream closed");
      return Fail(kStreamInterrupted);
    }
    auto lines = parser.Feed(*piece, dispatch);
    if (!lines) return Fail(lines.error());
    // Only complete lines extend the deadline; partial bytes alone do not keep a silent node
    // alive.
    if (*lines > 0) stream.SetDeadline(Steady::now() + timings_.silence_limit);
  }
}

}  // namespace dv::sources
