// BlueZ's device objects, read over the system bus with sd-bus. D-Bus stays in
// this file: the rest of the program sees plain records.
#include "platform/bluetooth.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <systemd/sd-bus.h>

#include "platform/posix/bluetooth_decode.h"
#include "platform/posix/poll_wait.h"
#include "platform/library.h"
#include "platform/posix/reason.h"

namespace dv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Connecting, the handshake and the call together: a stack or bus that does
// not answer must hold up neither a pass nor a stop for longer.
constexpr auto kCallBound = std::chrono::seconds(3);

constexpr const char* kLibrary = "libsystemd.so.0";
constexpr std::string_view kObjectsSignature = "a{oa{sa{sv}}}";

// The sd-bus functions this file calls. They are looked up in libsystemd at
// the first call rather than linked: linked, libsystemd and the libraries it
// needs would load at every start of the program, the hook command's too,
// which runs for every agent event and reads no Bluetooth device.
#define DV_SD_BUS_FUNCTIONS(X)      \
  X(sd_bus_open_system)             \
  X(sd_bus_close_unref)             \
  X(sd_bus_process)                 \
  X(sd_bus_get_fd)                  \
  X(sd_bus_get_events)              \
  X(sd_bus_get_timeout)             \
  X(sd_bus_call_async)              \
  X(sd_bus_slot_unref)              \
  X(sd_bus_message_new_method_call) \
  X(sd_bus_message_set_auto_start)  \
  X(sd_bus_message_ref)             \
  X(sd_bus_message_unref)           \
  X(sd_bus_message_get_error)       \
  X(sd_bus_message_get_signature)   \
  X(sd_bus_message_enter_container) \
  X(sd_bus_message_exit_container)  \
  X(sd_bus_message_read_basic)      \
  X(sd_bus_message_peek_type)       \
  X(sd_bus_message_skip)

struct SdBus {
#define DV_SD_BUS_FIELD(name) decltype(&::name) name = nullptr;
  DV_SD_BUS_FUNCTIONS(DV_SD_BUS_FIELD)
#undef DV_SD_BUS_FIELD
};

Result<SdBus> Load() {
  auto library = SharedLibrary::Open(kLibrary);
  if (!library) return Fail(library.error());
  SdBus sd;
#define DV_SD_BUS_RESOLVE(name) DV_TRY(library->Resolve(sd.name, #name));
  DV_SD_BUS_FUNCTIONS(DV_SD_BUS_RESOLVE)
#undef DV_SD_BUS_RESOLVE
  return sd;
}

// Loaded once: a failure is kept as well, so that every later call fails with
// the same text.
const Result<SdBus>& Library() {
  static const Result<SdBus> library = Load();
  return library;
}

// Owners of sd-bus objects; they exist only once the library has loaded.
struct BusRelease {
  void operator()(sd_bus* bus) const { Library()->sd_bus_close_unref(bus); }
};
struct MessageRelease {
  void operator()(sd_bus_message* message) const { Library()->sd_bus_message_unref(message); }
};
struct SlotRelease {
  void operator()(sd_bus_slot* slot) const { Library()->sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;

// An eventfd that a stop request writes to, ending the poll it is part of.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  int fd() const { return fd_; }
  void Signal() const {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }

 private:
  const int fd_;
};

// A property this file keeps: its D-Bus type and where its value goes.
struct Basic {
  std::string_view text;
  std::uint32_t number = 0;
};
struct Field {
  std::string_view name;
  char type;
  void (*store)(BluetoothDevice&, const Basic&);
};

constexpr std::string_view kDeviceInterface = "org.bluez.Device1";
constexpr std::string_view kBatteryInterface = "org.bluez.Battery1";

constexpr Field kDeviceFields[] = {
    {"Address", 's', [](BluetoothDevice& d, const Basic& v) { d.Address = v.text; }},
    {"Alias", 's', [](BluetoothDevice& d, const Basic& v) { d.Alias = v.text; }},
    {"Name", 's', [](BluetoothDevice& d, const Basic& v) { d.Name = std::string(v.text); }},
    {"Class", 'u', [](BluetoothDevice& d, const Basic& v) { d.Class = v.number; }},
    {"Appearance",
     'q',
     [](BluetoothDevice& d, const Basic& v) { d.Appearance = static_cast<std::uint16_t>(v.number); }},
    {"Icon", 's', [](BluetoothDevice& d, const Basic& v) { d.Icon = v.text; }},
    {"Connected", 'b', [](BluetoothDevice& d, const Basic& v) { d.Connected = v.number != 0; }},
};
constexpr Field kBatteryFields[] = {
    {"Percentage", 'y', [](BluetoothDevice& d, const Basic& v) { d.BatteryPercent = static_cast<int>(v.number); }},
};

// Walks a reply. sd-bus checks every type against the signature as it reads,
// so a reply that lies about its contents fails here instead of being misread.
class Reader {
 public:
  Reader(const SdBus& sd, sd_bus_message* message) : sd_(sd), m_(message) {}

  // Enters the next container; false at the end of the enclosing one.
  Result<bool> Enter(char type, const char* contents) {
    const int r = sd_.sd_bus_message_enter_container(m_, type, contents);
    if (r < 0) return fail(r);
    return r > 0;
  }
  Result<void> Exit() {
    const int r = sd_.sd_bus_message_exit_container(m_);
    if (r < 0) return fail(r);
    return {};
  }
  Result<void> Skip(const char* types) {
    const int r = sd_.sd_bus_message_skip(m_, types);
    if (r < 0) return fail(r);
    return {};
  }
  // The next string or object path; it lives as long as the message.
  Result<std::string_view> Text(char type) {
    const char* text = nullptr;
    const int r = sd_.sd_bus_message_read_basic(m_, type, &text);
    if (r < 0) return fail(r);
    if (r == 0 || text == nullptr) return fail(-EBADMSG);
    return std::string_view(text);
  }
  // The signature of the variant at the read position.
  Result<std::string_view> VariantContents() {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_.sd_bus_message_peek_type(m_, &type, &contents);
    if (r < 0) return fail(r);
    if (r == 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) return fail(-EBADMSG);
    return std::string_view(contents);
  }
  // The basic value of `type` inside the variant at the read position.
  Result<Basic> VariantValue(char type) {
    const char contents[] = {type, '\0'};
    DV_TRY(Enter(SD_BUS_TYPE_VARIANT, contents));
    Basic value;
    int r = 0;
    switch (type) {
      case SD_BUS_TYPE_STRING: {
        const char* text = nullptr;
        r = sd_.sd_bus_message_read_basic(m_, type, &text);
        if (text != nullptr) value.text = text;
        break;
      }
      case SD_BUS_TYPE_UINT32: r = sd_.sd_bus_message_read_basic(m_, type, &value.number); break;
      case SD_BUS_TYPE_UINT16: {
        std::uint16_t n = 0;
        r = sd_.sd_bus_message_read_basic(m_, type, &n);
        value.number = n;
        break;
      }
      case SD_BUS_TYPE_BYTE: {
        std::uint8_t n = 0;
        r = sd_.sd_bus_message_read_basic(m_, type, &n);
        value.number = n;
        break;
      }
      case SD_BUS_TYPE_BOOLEAN: {
        int b = 0;
        r = sd_.sd_bus_message_read_basic(m_, type, &b);
        value.number = b != 0 ? 1 : 0;
        break;
      }
      default: r = -EINVAL;
    }
    if (r < 0) return fail(r);
    if (r == 0) return fail(-EBADMSG);
    DV_TRY(Exit());
    return value;
  }

 private:
  static std::unexpected<Error> fail(int r) { return Failf("decode GetManagedObjects reply: {}", Reason(-r)); }

  const SdBus& sd_;
  sd_bus_message* m_;
};

// Reads one interface's properties ("a{sv}") into `device`, keeping those of
// `fields` that have the expected type and skipping the rest.
Result<void> ReadProperties(Reader& in, std::span<const Field> fields, BluetoothDevice& device) {
  DV_TRY(in.Enter(SD_BUS_TYPE_ARRAY, "{sv}"));
  while (true) {
    auto entered = in.Enter(SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (!entered) return Fail(entered.error());
    if (!*entered) break;
    auto name = in.Text(SD_BUS_TYPE_STRING);
    if (!name) return Fail(name.error());
    auto contents = in.VariantContents();
    if (!contents) return Fail(contents.error());
    const auto field = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == *name; });
    if (field != fields.end() && contents->size() == 1 && (*contents)[0] == field->type) {
      auto value = in.VariantValue(field->type);
      if (!value) return Fail(value.error());
      field->store(device, *value);
    } else {
      DV_TRY(in.Skip("v"));
    }
    DV_TRY(in.Exit());
  }
  return in.Exit();
}

// Reads one object's interfaces ("a{sa{sv}}"); true when it has Device1.
Result<bool> ReadObject(Reader& in, BluetoothDevice& device) {
  bool is_device = false;
  DV_TRY(in.Enter(SD_BUS_TYPE_ARRAY, "{sa{sv}}"));
  while (true) {
    auto entered = in.Enter(SD_BUS_TYPE_DICT_ENTRY, "sa{sv}");
    if (!entered) return Fail(entered.error());
    if (!*entered) break;
    auto interface = in.Text(SD_BUS_TYPE_STRING);
    if (!interface) return Fail(interface.error());
    if (*interface == kDeviceInterface) {
      is_device = true;
      DV_TRY(ReadProperties(in, kDeviceFields, device));
    } else if (*interface == kBatteryInterface) {
      DV_TRY(ReadProperties(in, kBatteryFields, device));
    } else {
      DV_TRY(in.Skip("a{sv}"));
    }
    DV_TRY(in.Exit());
  }
  DV_TRY(in.Exit());
  return is_device;
}

// An error reply in words that stay the same while its cause does. The text
// that comes with an error name is left out: the bus puts serial numbers,
// process ids and the like in it.
Error ErrorReply(const sd_bus_error* error) {
  const std::string_view name = error != nullptr && error->name != nullptr ? error->name : "";
  if (name == SD_BUS_ERROR_NAME_HAS_NO_OWNER || name == SD_BUS_ERROR_SERVICE_UNKNOWN) {
    return Error("BlueZ is not running (org.bluez is not on the system bus)");
  }
  if (name == SD_BUS_ERROR_TIMEOUT) return Error(kBluetoothTimedOut);
  return Error(fmt::format("GetManagedObjects failed: {}", name.empty() ? "unnamed error" : name));
}

struct Pending {
  const SdBus* sd;
  Message reply;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* pending = static_cast<Pending*>(userdata);
  pending->reply.reset(pending->sd->sd_bus_message_ref(reply));
  return 0;
}

// Runs the bus until the reply is in, the deadline passes or `stop` is
// triggered. sd-bus does the handshake and sends the queued call as the
// socket allows; nothing here blocks but the poll, which the stop request
// wakes.
Result<void> AwaitReply(const SdBus& sd,
                        sd_bus* bus,
                        const Pending& pending,
                        Clock::time_point deadline,
                        const std::stop_token& stop,
                        const Wakeup& wakeup) {
  while (true) {
    if (stop.stop_requested()) return Fail(kBluetoothCanceled);
    const int processed = sd.sd_bus_process(bus, nullptr);
    if (processed < 0) return Failf("system bus: {}", Reason(-processed));
    if (pending.reply) return {};
    if (Clock::now() >= deadline) return Fail(kBluetoothTimedOut);
    if (processed > 0) continue;

    const int fd = sd.sd_bus_get_fd(bus);
    const int events = sd.sd_bus_get_events(bus);
    if (fd < 0) return Failf("system bus: {}", Reason(-fd));
    if (events < 0) return Failf("system bus: {}", Reason(-events));
    int millis = PollMillis(deadline);
    std::uint64_t until = 0;
    if (sd.sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_usec =
          static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
      const std::uint64_t left = until > now_usec ? (until - now_usec + 999) / 1'000 : 0;
      millis = static_cast<int>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(millis)));
    }
    std::array<pollfd, 2> fds{pollfd{fd, static_cast<short>(events), 0}, pollfd{wakeup.fd(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), millis) < 0 && errno != EINTR) return Failf("system bus: {}", Reason(errno));
  }
}

}  // namespace

Result<std::vector<BluetoothDevice>> DecodeManagedObjects(sd_bus_message* reply) {
  const Result<SdBus>& library = Library();
  if (!library) return Fail(library.error());
  const SdBus& sd = *library;
  const char* signature = sd.sd_bus_message_get_signature(reply, 1);
  if (signature == nullptr || signature != kObjectsSignature) {
    return Failf("unexpected GetManagedObjects reply of type \"{}\"", signature != nullptr ? signature : "");
  }
  Reader in(sd, reply);
  std::vector<BluetoothDevice> devices;
  DV_TRY(in.Enter(SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}"));
  while (true) {
    auto entered = in.Enter(SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}");
    if (!entered) return Fail(entered.error());
    if (!*entered) break;
    auto path = in.Text(SD_BUS_TYPE_OBJECT_PATH);
    if (!path) return Fail(path.error());
    BluetoothDevice device;
    auto is_device = ReadObject(in, device);
    if (!is_device) return Fail(is_device.error());
    DV_TRY(in.Exit());
    if (*is_device) {
      device.Path = *path;
      devices.push_back(std::move(device));
    }
  }
  DV_TRY(in.Exit());
  return devices;
}

Result<std::vector<BluetoothDevice>> ReadBluetoothDevices(std::stop_token stop) {
  if (stop.stop_requested()) return Fail(kBluetoothCanceled);
  const Result<SdBus>& library = Library();
  if (!library) return Fail(library.error());
  const SdBus& sd = *library;
  const auto deadline = Clock::now() + kCallBound;

  Wakeup wakeup;
  if (wakeup.fd() < 0) return Failf("system bus: {}", Reason(errno));
  const std::stop_callback on_stop(stop, [&wakeup] { wakeup.Signal(); });

  // Opening connects (DBUS_SYSTEM_BUS_ADDRESS when set, else the standard
  // socket) without waiting for the bus to answer; the handshake happens in
  // AwaitReply, under the same bound as the call.
  sd_bus* raw_bus = nullptr;
  if (const int r = sd.sd_bus_open_system(&raw_bus); r < 0) {
    return Failf("connect to the system bus: {}", Reason(-r));
  }
  const Bus bus(raw_bus);

  sd_bus_message* raw_call = nullptr;
  if (const int r = sd.sd_bus_message_new_method_call(
          bus.get(), &raw_call, "org.bluez", "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
      r < 0) {
    return Failf("system bus: {}", Reason(-r));
  }
  const Message call(raw_call);
  // Reading devices must never start bluetoothd where it is not running.
  if (const int r = sd.sd_bus_message_set_auto_start(call.get(), 0); r < 0) return Failf("system bus: {}", Reason(-r));

  // Declared after the bus: the slot goes first. sd-bus's own time-out for the
  // call is set past the bound, so that the bound alone decides: sd-bus
  // reports a time-out with the same error name as a peer that left.
  Pending pending{&sd, nullptr};
  sd_bus_slot* raw_slot = nullptr;
  const auto bound =
      std::chrono::duration_cast<std::chrono::microseconds>(kCallBound + std::chrono::seconds(1)).count();
  if (const int r =
          sd.sd_bus_call_async(bus.get(), &raw_slot, call.get(), OnReply, &pending, static_cast<std::uint64_t>(bound));
      r < 0) {
    return Failf("system bus: {}", Reason(-r));
  }
  const Slot slot(raw_slot);

  DV_TRY(AwaitReply(sd, bus.get(), pending, deadline, stop, wakeup));
  if (const sd_bus_error* error = sd.sd_bus_message_get_error(pending.reply.get()); error != nullptr) {
    return Fail(ErrorReply(error));
  }
  return DecodeManagedObjects(pending.reply.get());
}

}  // namespace dv::platform
