// A source's projection: the sessions, counts and Codex usage a remote node
// sent last, as this node shows them. Written by the source's connection only,
// read by every snapshot of the sources manager; every read hands out a copy.
#pragma once

#include <shared_mutex>
#include <string>

#include "codexusage/usage.h"
#include "core/time.h"
#include "model/session.h"
#include "remote/wire.h"

namespace dv::sources {

// A status whose sessions share nothing mutable with `status`.
model::Status CopyStatus(const model::Status& status);

class Projection {
 public:
  Projection();

  // Replaces everything by `snapshot` (nothing without one) received at `now`
  // from the remote run `generation` ("server id:epoch").
  void apply(const remote::Snapshot* snapshot, std::string generation, core::Time now);
  // The source is unreachable: live sessions show "offline", running tasks stop
  // counting at `now`, usage is forgotten.
  void offline(core::Time now);

  model::Status status() const;
  codexusage::Snapshot usage() const;
  std::string generation() const;

 private:
  mutable std::shared_mutex mu_;
  model::Status status_;
  codexusage::Snapshot usage_;
  std::string generation_;
};

}  // namespace dv::sources
