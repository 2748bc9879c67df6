/*
 * Any phase not among the three final ones, an unknown or empty one included, counts as active.
 */
#include "update/operation.h"

namespace dv::update {

bool ActivePhase(std::string_view p) {
  return p != phase::kSucceeded && p != phase::kRolledBack && p != phase::kFailed;
}

}  // namespace dv::update
