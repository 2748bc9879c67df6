// SHA256SUMS files as the release repository serves them: the input's first
// line names the asset, the rest is the file. What is found must be a valid
// checksum written in the file, and the answer must not change when the lines
// end in CR LF or when a line for another file is added.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "firmware/release.h"

namespace {

bool SameAnswer(const dv::Result<std::string>& a, const dv::Result<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return 0;
  const std::string_view filename = input.substr(0, end);
  const std::string_view sums = input.substr(end + 1);

  const auto found = dv::firmware::FindChecksum(sums, filename);
  if (found && (!dv::firmware::ValidChecksum(*found) || sums.find(*found) == std::string_view::npos)) std::abort();

  std::string crlf;
  for (char c : sums) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  if (!SameAnswer(found, dv::firmware::FindChecksum(crlf, filename))) std::abort();

  const std::string other = std::string(sums) + "\n" + std::string(64, '0') + "  " + std::string(filename) + ".sig\n";
  if (!SameAnswer(found, dv::firmware::FindChecksum(other, filename))) std::abort();
  return 0;
}
