// The update journal as the daemon and the updater read it after a crash, a
// disk error or a hand edit. What is accepted must have a valid identity, and
// must read back unchanged once written again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/files.h"
#include "update/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto op = dv::update::DecodeJournal(text);
  if (!op) return 0;
  if (!dv::update::ValidOperationID(op->ID) || !dv::update::ValidStable(op->TargetVersion)) std::abort();
  auto again = dv::update::DecodeJournal(dv::update::EncodeJournal(*op));
  if (!again) std::abort();
  if (dv::update::EncodeJournal(*again) != dv::update::EncodeJournal(*op)) std::abort();
  return 0;
}
