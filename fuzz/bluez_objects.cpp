// What BlueZ answers to GetManagedObjects: a reply built from the input, with
// objects, interfaces and properties named as BlueZ names them or otherwise,
// and values of any D-Bus type, the expected ones among them. sd-bus checks a
// message before anything reads it, so this is every reply the decoder can
// meet: it must skip what it does not keep, whatever its shape, and never fail
// on a well-formed reply.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/posix/bluetooth_decode.h"
#include "support/bluez_reply.h"

namespace {

// The input, a byte at a time; zeros once it is used up.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Take() { return next_ < size_ ? data_[next_++] : 0; }
  bool Empty() const { return next_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

constexpr std::string_view kBasics = "ybnqiuxtdsog";
constexpr std::array<const char*, 6> kPaths = {
    "/", "/org/bluez", "/org/bluez/hci0", "/org/bluez/hci0/dev_AA_BB", "/org/bluez/hci1/dev_AA_BB", "/x"};
constexpr std::array<const char*, 6> kInterfaces = {"org.bluez.Device1",
                                                    "org.bluez.Battery1",
                                                    "org.bluez.Adapter1",
                                                    "org.freedesktop.DBus.Properties",
                                                    "org.bluez.MediaControl1",
                                                    ""};
// Each kept property with its type, then names nobody keeps.
constexpr std::array<std::pair<const char*, char>, 11> kProperties = {{{"Address", 's'},
                                                                       {"Alias", 's'},
                                                                       {"Name", 's'},
                                                                       {"Class", 'u'},
                                                                       {"Appearance", 'q'},
                                                                       {"Icon", 's'},
                                                                       {"Connected", 'b'},
                                                                       {"Percentage", 'y'},
                                                                       {"UUIDs", 'v'},
                                                                       {"", 'v'},
                                                                       {"Percentage\xc3\xa9", 'v'}}};

// A complete type from the input, nested at most `depth` more levels.
std::string MakeType(Bytes& in, int depth) {
  const std::uint8_t pick = in.Take() % (depth > 0 ? kBasics.size() + 4 : kBasics.size());
  if (pick < kBasics.size()) return std::string(1, kBasics[pick]);
  switch (pick - kBasics.size()) {
    case 0: return "a" + MakeType(in, depth - 1);
    case 1: return "a{" + std::string(1, kBasics[in.Take() % kBasics.size()]) + MakeType(in, depth - 1) + "}";
    case 2: return "(" + MakeType(in, depth - 1) + MakeType(in, depth - 1) + ")";
    default: return "v";
  }
}

// The length of the complete type at the start of `signature`.
std::size_t TypeLength(std::string_view signature) {
  if (signature.empty()) return 0;
  if (signature[0] == 'a') return 1 + TypeLength(signature.substr(1));
  if (signature[0] != '(' && signature[0] != '{') return 1;
  std::size_t at = 1;
  while (at < signature.size() && signature[at] != ')' && signature[at] != '}') {
    const std::size_t n = TypeLength(signature.substr(at));
    if (n == 0) return 0;
    at += n;
  }
  return at + 1;
}

// Appends one value of the complete type `type`; false when sd-bus refused it
// (a signature grown past its limits), which ends this input.
bool AppendValue(sd_bus_message* m, std::string_view type, Bytes& in, int depth) {
  const char c = type[0];
  switch (c) {
    case 's': {
      std::string text;
      for (std::uint8_t n = in.Take() % 12; n > 0; --n) text.push_back(static_cast<char>(' ' + in.Take() % 95));
      return sd_bus_message_append_basic(m, c, text.c_str()) >= 0;
    }
    case 'o': return sd_bus_message_append_basic(m, c, kPaths[in.Take() % kPaths.size()]) >= 0;
    case 'g': return sd_bus_message_append_basic(m, c, "a{sv}") >= 0;
    case 'a': {
      const std::string element(type.substr(1, TypeLength(type.substr(1))));
      if (sd_bus_message_open_container(m, 'a', element.c_str()) < 0) return false;
      for (std::uint8_t n = in.Take() % 4; n > 0; --n) {
        if (!AppendValue(m, element, in, depth)) return false;
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case '(':
    case '{': {
      const std::string contents(type.substr(1, TypeLength(type) - 2));
      if (sd_bus_message_open_container(m, c == '(' ? 'r' : 'e', contents.c_str()) < 0) return false;
      for (std::string_view rest = contents; !rest.empty();) {
        const std::size_t n = TypeLength(rest);
        if (!AppendValue(m, rest.substr(0, n), in, depth)) return false;
        rest.remove_prefix(n);
      }
      return sd_bus_message_close_container(m) >= 0;
    }
    case 'v': {
      const std::string inner = depth > 0 ? MakeType(in, depth - 1) : "u";
      if (sd_bus_message_open_container(m, 'v', inner.c_str()) < 0) return false;
      if (!AppendValue(m, inner, in, depth - 1)) return false;
      return sd_bus_message_close_container(m) >= 0;
    }
    default: {
      // Fixed-size basic types: eight bytes of the input, the wider types
      // reading as much of them as they take (a double may be NaN).
      alignas(8) std::uint8_t raw[8];
      for (auto& b : raw) b = in.Take();
      if (c == 'b') raw[0] &= 1, raw[1] = raw[2] = raw[3] = 0;
      return sd_bus_message_append_basic(m, c, raw) >= 0;
    }
  }
}

bool AppendObjects(sd_bus_message* m, Bytes& in) {
  if (sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}") < 0) return false;
  for (std::uint8_t objects = in.Take() % 8; objects > 0 && !in.Empty(); --objects) {
    if (sd_bus_message_open_container(m, 'e', "oa{sa{sv}}") < 0) return false;
    if (sd_bus_message_append_basic(m, 'o', kPaths[in.Take() % kPaths.size()]) < 0) return false;
    if (sd_bus_message_open_container(m, 'a', "{sa{sv}}") < 0) return false;
    for (std::uint8_t interfaces = in.Take() % 5; interfaces > 0; --interfaces) {
      if (sd_bus_message_open_container(m, 'e', "sa{sv}") < 0) return false;
      if (sd_bus_message_append_basic(m, 's', kInterfaces[in.Take() % kInterfaces.size()]) < 0) return false;
      if (sd_bus_message_open_container(m, 'a', "{sv}") < 0) return false;
      for (std::uint8_t properties = in.Take() % 10; properties > 0; --properties) {
        const auto& [name, usual] = kProperties[in.Take() % kProperties.size()];
        // Mostly the type BlueZ gives the property, sometimes any other.
        const std::string type = usual != 'v' && in.Take() % 4 != 0 ? std::string(1, usual) : MakeType(in, 3);
        if (sd_bus_message_open_container(m, 'e', "sv") < 0) return false;
        if (sd_bus_message_append_basic(m, 's', name) < 0) return false;
        if (sd_bus_message_open_container(m, 'v', type.c_str()) < 0) return false;
        if (!AppendValue(m, type, in, 3)) return false;
        if (sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0) return false;
      }
      if (sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0) return false;
    }
    if (sd_bus_message_close_container(m) < 0 || sd_bus_message_close_container(m) < 0) return false;
  }
  return sd_bus_message_close_container(m) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  dv::testing::BuiltMessage message;
  if (!AppendObjects(message.get(), in)) return 0;
  auto devices = dv::platform::DecodeManagedObjects(message.Seal());
  // Every reply built here is well formed: the decoder must read it through.
  if (!devices) std::abort();
  return 0;
}
