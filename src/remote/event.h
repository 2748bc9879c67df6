// The node protocol's events as written on a subscriber stream, and the
// snapshot encoder that keeps them cheap when a node has many sessions.
//
// An event is a list of shared pieces of text. A snapshot's sessions are
// encoded in runs of consecutive sessions; a run whose sessions did not change
// since the last snapshot is the same piece again, so an unchanged session is
// encoded once and its bytes are kept once, however many snapshots in the
// history and in the subscribers' queues hold it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "codexusage/usage.h"
#include "core/time.h"
#include "model/session.h"
#include "remote/wire.h"

namespace dv::remote {

struct Event {
  std::vector<std::shared_ptr<const std::string>> pieces;
  std::size_t size = 0;  // bytes on the wire
  // Bytes first made for this event (its own pieces and their list): what
  // keeping it costs beyond the events before it.
  std::size_t fresh = 0;

  std::string Text() const;
};
using EventPtr = std::shared_ptr<const Event>;

// One envelope as written on the stream ("id:", "event:" and "data:" lines and
// an empty line). `reserve`: the expected size of the text.
std::string FormatEvent(const Envelope& e, std::size_t reserve = 0);
// An event of one piece.
EventPtr MakeEvent(std::string text);

// Encodes snapshots of this node's sessions as they are served: every session
// labelled with the node's id, epoch and host label.
class SnapshotEncoder {
 public:
  struct Label {
    std::string SourceID;
    std::string SourceEpoch;
    std::string HostLabel;
  };
  // The sessions of one snapshot, encoded.
  struct Sessions {
    model::Status Head;                                          // counts, total and overall state; no session list
    std::vector<std::shared_ptr<const std::string>> StatusRuns;  // the status's session list
    std::vector<std::shared_ptr<const std::string>> WireRuns;    // the wire sessions with their task clocks
    std::size_t Fresh = 0;                                       // bytes of runs encoded anew
  };

  explicit SnapshotEncoder(Label label) : label_(std::move(label)) {}

  // What a snapshot is for: published (kept by the history), or written to
  // one new stream only. Runs first made for a stream are counted as fresh by
  // the next published snapshot, which holds them without having made them.
  enum class Use : bool { kPublish, kStream };

  // `sessions` as the session manager shares them, sorted. Safe to call from
  // several threads.
  Sessions Encode(const std::vector<std::shared_ptr<const model::Session>>& sessions, Use use = Use::kPublish);

  // The snapshot event: byte for byte FormatEvent of the envelope that holds
  // these sessions, `usage` and `at` under `epoch` and `sequence`.
  static EventPtr Assemble(const Sessions& sessions,
                           const std::string& epoch,
                           std::uint64_t sequence,
                           const codexusage::Snapshot& usage,
                           core::Time at);

 private:
  struct Run {
    std::vector<std::shared_ptr<const model::Session>> members;
    std::shared_ptr<const std::string> status_text;
    std::shared_ptr<const std::string> wire_text;
  };
  Run encodeRun(std::vector<std::shared_ptr<const model::Session>> members) const;

  Label label_;
  std::mutex mu_;
  // The runs of the last snapshot, by the key of their first session.
  std::unordered_map<std::string, Run> runs_;
  std::size_t unpublished_ = 0;  // bytes of runs made for streams since the last publication
};

}  // namespace dv::remote
