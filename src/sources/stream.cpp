/*
 * Turns the raw bytes of a server-sent event stream into checked envelopes. EventParser::Feed cuts
 * bytes into lines and carries an unfinished line in partial_ from one call to the next. Line
 * gathers id and data lines into pending_ and hands the event on at a blank line. EventChecker
 * starts from the resume id and holds the epoch and the last accepted sequence. For each event it
 * decides between delivery, a silent drop and an error that ends the stream.
 */
#include "sources/stream.h"

#include <charconv>

#include <fmt/core.h>

#include "core/json.h"
#include "core/text.h"
#include "model/session.h"

namespace dv::sources {

// from_chars accepts no sign, space or prefix, and a value past 2^64-1 reports out of range; with
// the end check, "12a" or "" gives nothing.
std::optional<std::uint64_t> ParseSequence(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<std::size_t> EventParser::Feed(std::string_view bytes, const Dispatch& dispatch) {
  std::size_t lines = 0;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::size_t take = nl == std::string_view::npos ? bytes.size() : nl;
    // The check runs before appending and counts the carried piece plus this chunk's share of the
    // line, so partial_ never grows past 4 MiB.
    if (partial_.size() + take > kMaxStreamLine) return Fail(kStreamInterrupted);
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      break;
    }
    std::string_view line;
    if (partial_.empty()) {
      line = bytes.substr(0, nl);
    } else {
      partial_.append(bytes.substr(0, nl));
      line = partial_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto r = Line(line, dispatch);
    // Cleared only after Line has run, because line may view partial_; it is cleared even when
    // Line failed.
    partial_.clear();
    bytes.remove_prefix(nl + 1);
    ++lines;
    if (!r) return Fail(r.error());
  }
  return lines;
}

Result<void> EventParser::Line(std::string_view line, const Dispatch& dispatch) {
  if (line.starts_with("id:")) {
    pending_.id = core::TrimSpace(line.substr(3));
    return {};
  }
  if (line.starts_with("data:")) {
    std::string_view value = line.substr(5);
    if (value.starts_with(' ')) value.remove_prefix(1);
    // Several data lines are joined with newlines: "data: a" then "data:b" give "a\nb". Only one
    // leading space is stripped.
    if (has_data_) pending_.data.push_back('\n');
    pending_.data.append(value);
    has_data_ = true;
    if (pending_.data.size() > kMaxStreamData) return Fail("stream message too large");
    return {};
  }
  if (!line.empty()) return {};  // "event:", comments such as the heartbeat
  // A blank line that follows only id lines dispatches nothing and drops that id.
  if (!has_data_) {
    pending_.id.clear();
    return {};
  }
  StreamEvent event = std::move(pending_);
  pending_ = {};
  has_data_ = false;
  return dispatch(event);
}

EventChecker::EventChecker(std::string epoch, std::string_view last_id) : epoch_(std::move(epoch)) {
  if (const std::size_t colon = last_id.find(':'); colon != std::string_view::npos) {
    previous_ = ParseSequence(last_id.substr(colon + 1));
  }
}

Result<std::optional<remote::Envelope>> EventChecker::Check(const StreamEvent& event) {
  auto doc = core::ParseJSON(event.data);
  if (!doc) return Fail("invalid stream message");
  auto envelope = remote::EnvelopeFromJSON(*doc);
  if (!envelope) return Fail("invalid stream message");
  if (envelope->Epoch != epoch_) return Fail("stream epoch changed");
  if (envelope->Kind != "snapshot" && envelope->Kind != "alert") return Fail("unsupported stream message");
  if (event.id != fmt::format("{}:{}", envelope->Epoch, envelope->Sequence)) return Fail("invalid stream sequence");
  // Replays at or below the last accepted sequence are dropped without error. Snapshots may skip
  // numbers, but an alert must come next in sequence: with previous at 5, an alert numbered 7 is a
  // gap, while a snapshot numbered 7 is accepted.
  if (previous_ && envelope->Sequence <= *previous_) return std::optional<remote::Envelope>();
  if (envelope->Kind == "alert" && (!previous_ || envelope->Sequence != *previous_ + 1)) return Fail(kStreamGap);
  previous_ = envelope->Sequence;
  if (envelope->Kind == "snapshot" && envelope->Snapshot) {
    for (const auto& s : envelope->Snapshot->Sessions) {
      if (!model::ValidSessionShortName(s.Session.SessionShortName)) return Fail("invalid remote session short name");
    }
  }
  return std::optional<remote::Envelope>(std::move(*envelope));
}

}  // namespace dv::sources
