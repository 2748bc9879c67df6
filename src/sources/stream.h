// Reading a subscription's event stream: server-sent events split into lines
// and events (EventParser), and the checks every event must pass before it is
// applied (EventChecker). Both are pure: bytes in, events and errors out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "remote/wire.h"

namespace dv::sources {

inline constexpr std::size_t kMaxStreamLine = 4 << 20;
inline constexpr std::size_t kMaxStreamData = 4 << 20;

inline constexpr ErrorCode kStreamInterrupted{"stream interrupted"};
inline constexpr ErrorCode kStreamGap{"stream sequence gap"};

struct StreamEvent {
  std::string id;
  std::string data;
};

class EventParser {
 public:
  using Dispatch = std::function<Result<void>(const StreamEvent&)>;

  // Splits `bytes` (any piece of the stream) into lines and hands every
  // complete event to `dispatch`, stopping at the first error: its own, or
  // "stream message too large", or kStreamInterrupted for a line over 4 MiB.
  // Returns the number of lines completed, each of which is activity.
  Result<std::size_t> Feed(std::string_view bytes, const Dispatch& dispatch);

 private:
  Result<void> Line(std::string_view line, const Dispatch& dispatch);

  std::string partial_;  // an incomplete line
  StreamEvent pending_;
  bool has_data_ = false;
};

// The checks of one stream, from the registration's epoch and the id the
// stream was resumed from (empty: a fresh start).
class EventChecker {
 public:
  EventChecker(std::string epoch, std::string_view last_id);

  // The envelope to deliver, nothing for a duplicate, or the protocol error
  // that ends the stream (kStreamGap when the caller must forget the resume id).
  Result<std::optional<remote::Envelope>> Check(const StreamEvent& event);

 private:
  std::string epoch_;
  std::optional<std::uint64_t> previous_;
};

// Parses an unsigned decimal number (digits only).
std::optional<std::uint64_t> ParseSequence(std::string_view text);

}  // namespace dv::sources
