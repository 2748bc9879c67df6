// GetManagedObjects replies made in memory with sd-bus, for the tests, the
// benchmark and the fuzz target of the reply decoder: no bus, no BlueZ. The
// program itself loads libsystemd at run time; whatever includes this links it.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <systemd/sd-bus.h>

#include "platform/bluetooth.h"

namespace dv::testing {

// A message to fill and then read as if it had arrived. sd-bus makes messages
// only for a bus that has started; this one starts on a socket pair and never
// sends anything.
class BuiltMessage {
 public:
  // Builds the bus on one end of a socket pair and starts it, then makes an empty
  // GetManagedObjects method call to fill. Any failing step aborts through check. The peer end is
  // never read or written.
  BuiltMessage() {
    int fds[2];
    // socketpair reports failure as -1 with errno, so the result is mapped to the negative value
    // check expects; the printed code is then 1, not errno.
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0 ? 0 : -1, "socketpair");
    peer_ = fds[1];
    check(sd_bus_new(&bus_), "sd_bus_new");
    // The one socket serves as both the bus's input and output.
    check(sd_bus_set_fd(bus_, fds[0], fds[0]), "sd_bus_set_fd");
    check(sd_bus_start(bus_), "sd_bus_start");
    check(sd_bus_message_new_method_call(
              bus_, &m_, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"),
          "sd_bus_message_new_method_call");
  }
  // The message is released before the bus. sd_bus_close_unref closes the bus's end, and peer_,
  // which the bus never held, is closed here.
  ~BuiltMessage() {
    sd_bus_message_unref(m_);
    sd_bus_close_unref(bus_);
    ::close(peer_);
  }
  // Copying is deleted because two copies would unref the same message and bus and close the same
  // peer.
  BuiltMessage(const BuiltMessage&) = delete;
  BuiltMessage& operator=(const BuiltMessage&) = delete;

  // The message stays owned by this object; the pointer is valid only while the object lives.
  sd_bus_message* get() const { return m_; }

  // Ends the message and moves the read position to its start.
  sd_bus_message* Seal() {
    // Sealing with cookie 1 and no timeout turns the message from one being written into one that
    // can be read.
    check(sd_bus_message_seal(m_, 1, 0), "sd_bus_message_seal");
    Rewind();
    return m_;
  }
  // With complete set to 1, the read position goes back to the very start of the message, so a
  // test can decode the same message again.
  void Rewind() { check(sd_bus_message_rewind(m_, 1), "sd_bus_message_rewind"); }

  // A failed append means the test itself is wrong.
  static void check(int r, const char* what) {
    // sd-bus reports failures as negative values, which this prints and then aborts on, so a test
    // never goes on with a half-built message.
    if (r < 0) {
      std::fprintf(stderr, "%s: error %d\n", what, -r);
      std::abort();
    }
  }

 private:
  // The constructor aborts before returning if any of these cannot be set, so a living object
  // always holds all three.
  sd_bus* bus_ = nullptr;
  sd_bus_message* m_ = nullptr;
  int peer_ = -1;
};

// A property value: its signature and how to append it inside the variant.
struct Value {
  // The enclosing variant is opened with this signature, so append must write exactly one value of
  // that type.
  std::string signature;
  std::function<void(sd_bus_message*)> append;
};

// The string is moved into the lambda, so the Value can still be appended after the caller's
// argument is gone.
inline Value Text(std::string s) {
  return {"s", [s = std::move(s)](sd_bus_message* m) {
            BuiltMessage::check(sd_bus_message_append_basic(m, 's', s.c_str()), "append s");
          }};
}
inline Value Path(std::string s) {
  return {"o", [s = std::move(s)](sd_bus_message* m) {
            BuiltMessage::check(sd_bus_message_append_basic(m, 'o', s.c_str()), "append o");
          }};
}
// U32, U16, I16 and Byte copy the number into the lambda and pass its address, since append_basic
// reads the value through a pointer.
inline Value U32(std::uint32_t v) {
  return {"u", [v](sd_bus_message* m) { BuiltMessage::check(sd_bus_message_append_basic(m, 'u', &v), "append u"); }};
}
inline Value U16(std::uint16_t v) {
  return {"q", [v](sd_bus_message* m) { BuiltMessage::check(sd_bus_message_append_basic(m, 'q', &v), "append q"); }};
}
inline Value I16(std::int16_t v) {
  return {"n", [v](sd_bus_message* m) { BuiltMessage::check(sd_bus_message_append_basic(m, 'n', &v), "append n"); }};
}
inline Value Byte(std::uint8_t v) {
  return {"y", [v](sd_bus_message* m) { BuiltMessage::check(sd_bus_message_append_basic(m, 'y', &v), "append y"); }};
}
inline Value Bool(bool v) {
  return {"b", [v](sd_bus_message* m) {
            // sd-bus takes a 'b' value through a pointer to int, so the bool is first copied into
            // an int.
            const int b = v ? 1 : 0;
            BuiltMessage::check(sd_bus_message_append_basic(m, 'b', &b), "append b");
          }};
}
// An empty list still yields a valid, empty array of strings.
inline Value Texts(std::vector<std::string> list) {
  return {"as", [list = std::move(list)](sd_bus_message* m) {
            BuiltMessage::check(sd_bus_message_open_container(m, 'a', "s"), "open as");
            for (const auto& s : list) BuiltMessage::check(sd_bus_message_append_basic(m, 's', s.c_str()), "append s");
            BuiltMessage::check(sd_bus_message_close_container(m), "close as");
          }};
}
// BlueZ's ManufacturerData shape: company id to a variant holding bytes.
inline Value Manufacturer(std::uint16_t company, std::vector<std::uint8_t> bytes) {
  // One dictionary entry: the company id, then a variant holding the bytes as "ay". Containers are
  // closed in the reverse order of opening.
  return {"a{qv}", [company, bytes = std::move(bytes)](sd_bus_message* m) {
            BuiltMessage::check(sd_bus_message_open_container(m, 'a', "{qv}"), "open a{qv}");
            BuiltMessage::check(sd_bus_message_open_container(m, 'e', "qv"), "open {qv}");
            BuiltMessage::check(sd_bus_message_append_basic(m, 'q', &company), "append q");
            BuiltMessage::check(sd_bus_message_open_container(m, 'v', "ay"), "open v");
            // For 'y' the element count, bytes.size(), is also the byte count.
            BuiltMessage::check(sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size()), "append ay");
            BuiltMessage::check(sd_bus_message_close_container(m), "close v");
            BuiltMessage::check(sd_bus_message_close_container(m), "close {qv}");
            BuiltMessage::check(sd_bus_message_close_container(m), "close a{qv}");
          }};
}
// A variant holding a variant.
inline Value Nested(Value inner) {
  // Nested(Text("x")) writes a variant "v" that holds a variant "s" that holds "x"; the inner
  // Value's signature opens the inner variant.
  return {"v", [inner = std::move(inner)](sd_bus_message* m) {
            BuiltMessage::check(sd_bus_message_open_container(m, 'v', inner.signature.c_str()), "open v");
            inner.append(m);
            BuiltMessage::check(sd_bus_message_close_container(m), "close v");
          }};
}

// Properties are written in the order given, and a repeated name is written again; nothing here
// merges or sorts them.
struct Interface {
  std::string name;
  std::vector<std::pair<std::string, Value>> properties;
};
struct Object {
  std::string path;
  std::vector<Interface> interfaces;
};

// Appends a GetManagedObjects body ("a{oa{sa{sv}}}") holding `objects`.
inline void AppendObjects(sd_bus_message* m, const std::vector<Object>& objects) {
  using C = BuiltMessage;
  // The nesting follows "a{oa{sa{sv}}}": an array of object path entries, each holding an array of
  // interface name entries, each holding an array of property name to variant entries. Every open
  // is matched by a close at the same level.
  C::check(sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}"), "open objects");
  for (const Object& object : objects) {
    C::check(sd_bus_message_open_container(m, 'e', "oa{sa{sv}}"), "open object");
    C::check(sd_bus_message_append_basic(m, 'o', object.path.c_str()), "append path");
    C::check(sd_bus_message_open_container(m, 'a', "{sa{sv}}"), "open interfaces");
    for (const Interface& interface : object.interfaces) {
      C::check(sd_bus_message_open_container(m, 'e', "sa{sv}"), "open interface");
      C::check(sd_bus_message_append_basic(m, 's', interface.name.c_str()), "append interface");
      C::check(sd_bus_message_open_container(m, 'a', "{sv}"), "open properties");
      for (const auto& [name, value] : interface.properties) {
        C::check(sd_bus_message_open_container(m, 'e', "sv"), "open property");
        C::check(sd_bus_message_append_basic(m, 's', name.c_str()), "append property");
        // The variant is opened with the Value's own signature, so properties of any type go
        // through this one loop.
        C::check(sd_bus_message_open_container(m, 'v', value.signature.c_str()), "open value");
        value.append(m);
        C::check(sd_bus_message_close_container(m), "close value");
        C::check(sd_bus_message_close_container(m), "close property");
      }
      C::check(sd_bus_message_close_container(m), "close properties");
      C::check(sd_bus_message_close_container(m), "close interface");
    }
    C::check(sd_bus_message_close_container(m), "close interfaces");
    C::check(sd_bus_message_close_container(m), "close object");
  }
  // After the outer array is closed, the caller still has to Seal the message before reading it.
  C::check(sd_bus_message_close_container(m), "close objects");
}

// One device as BlueZ lists it once paired: Device1 with its usual properties,
// Battery1, and the other interfaces BlueZ puts on a device object.
inline Object TypicalDevice(const std::string& adapter, int n) {
  // Six two-digit groups and five colons are 17 characters, plus the terminating zero.
  char address[18];
  // Only n's low 24 bits appear. n = 258 gives "C0:FF:EE:00:01:02", and n and n + 16777216 give
  // the same address.
  std::snprintf(address, sizeof address, "C0:FF:EE:%02X:%02X:%02X", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  std::string path = "/org/bluez/" + adapter + "/dev_" + address;
  // Colons become underscores, as in BlueZ's object paths: with adapter "hci0" and n = 258, the
  // path is "/org/bluez/hci0/dev_C0_FF_EE_00_01_02".
  for (char& c : path) {
    if (c == ':') c = '_';
  }
  const std::string name = "Keyboard " + std::to_string(n);
  // Interfaces without properties become empty a{sv} arrays. Connected is true for even n, and
  // Percentage is n % 101, so always 0 to 100; n = 205 gives 3.
  return Object{
      path,
      {
          {"org.freedesktop.DBus.Introspectable", {}},
          {"org.bluez.Device1",
           {
               {"Address", Text(address)},
               {"AddressType", Text("public")},
               {"Name", Text(name)},
               {"Alias", Text(name)},
               {"Class", U32(0x002540)},
               {"Appearance", U16(0x03C1)},
               {"Icon", Text("input-keyboard")},
               {"Paired", Bool(true)},
               {"Bonded", Bool(true)},
               {"Trusted", Bool(true)},
               {"Blocked", Bool(false)},
               {"LegacyPairing", Bool(false)},
               {"RSSI", I16(-60)},
               {"Connected", Bool(n % 2 == 0)},
               {"UUIDs",
                Texts({"00001124-0000-1000-8000-00805f9b34fb",
                       "00001200-0000-1000-8000-00805f9b34fb",
                       "0000180f-0000-1000-8000-00805f9b34fb",
                       "00001812-0000-1000-8000-00805f9b34fb"})},
               {"Modalias", Text("usb:v046DpB35Bd0007")},
               {"Adapter", Path("/org/bluez/" + adapter)},
               {"ManufacturerData", Manufacturer(0x004C, {1, 2, 3, 4, 5, 6, 7, 8})},
               {"ServicesResolved", Bool(true)},
               {"WakeAllowed", Bool(true)},
           }},
          {"org.freedesktop.DBus.Properties", {}},
          {"org.bluez.Battery1", {{"Percentage", Byte(static_cast<std::uint8_t>(n % 101))}, {"Source", Text("HID")}}},
          {"org.bluez.Input1", {{"ReconnectMode", Text("any")}}},
          {"org.bluez.MediaControl1",
           {{"Connected", Bool(false)}, {"Player", Path("/org/bluez/" + adapter + "/player0")}}},
      }};
}

// Every field of a device in one line, so that a mismatch shows all of it.
inline std::string Show(const platform::BluetoothDevice& d) {
  // opt prints "-" for an absent field, so an absent Name differs from an empty one in the line.
  const auto opt = [](const auto& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
  return fmt::format("{} address={} alias={} name={} class={} appearance={} icon={} connected={} battery={}",
                     d.Path,
                     d.Address,
                     d.Alias,
                     opt(d.Name),
                     opt(d.Class),
                     opt(d.Appearance),
                     d.Icon,
                     d.Connected,
                     opt(d.BatteryPercent));
}

}  // namespace dv::testing
