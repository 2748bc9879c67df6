/*
 * Serves the device part of the HTTP API: the device list, the per-device actions under
 * /v1/devices/<id>/... and the serial-port selection. DeviceAction splits the path, lets the
 * firmware view through without the write guard, and sends every other request through
 * require_write before Settings, ShowInfo, Connect, Firmware or Upgrade. These validate the body
 * and turn the devices' error codes into HTTP statuses. All routes share one DeviceEndpoints; when
 * it holds no devices, the list is empty, actions answer 404 and the serial-port view reports
 * itself disabled.
 */
#include "httpapi/devices.h"

#include <array>

#include "device/firmware.h"
#include "device/ports.h"
#include "device/status.h"
#include "httpapi/server.h"

namespace dv::httpapi {
namespace {

using namespace std::chrono_literals;
using Endpoints = std::shared_ptr<const DeviceEndpoints>;

constexpr std::string_view kDevicesPrefix = "/v1/devices/";
// The most names one serial-port selection may list; the error message in SerialPorts states the
// same number.
constexpr std::size_t kMaxSelectedPorts = 128;
// The longest that Eject and SetPorts wait for a serial port's release before the request answers
// 504.
constexpr auto kReleaseWait = 5s;

void NotFound(net::ResponseWriter& w) { net::Error(w, 404, "404 page not found"); }

void MethodNotAllowed(net::ResponseWriter& w, std::string_view allow) {
  w.Header().Set("Allow", allow);
  net::Error(w, 405, "method not allowed");
}

bool Is(const Error& e, const ErrorCode& code) { return e.Is(code); }

// One entry of the device list: the status and what the panel may do with it.
core::OrderedJson DeviceView(const device::Status& s) {
  core::OrderedJson v = device::ToJSON(s);
  v["connection_type"] = "local";
  // The flags follow the state: settings only when online, eject when a port is held and the
  // device is not released, offline or upgrading, and reconnect only once released.
  v["can_configure"] = s.State == "online";
  v["can_eject"] = !s.Port.empty() && s.State != "released" && s.State != "offline" && s.State != "upgrading";
  v["can_reconnect"] = s.State == "released";
  // The prefix plus the id, the same form that DeviceAction splits.
  v["action_path"] = std::string(kDevicesPrefix) + s.DeviceID;
  v["key"] = s.DeviceID;
  return v;
}

core::OrderedJson SerialPortsView(const DeviceEndpoints& e) {
  core::OrderedJson v;
  // Without devices the view keeps the same shape, with empty lists, so the panel reads one layout
  // either way.
  if (e.devices) {
    v = device::ToJSON(e.devices->Ports());
  } else {
    v["ports"] = core::OrderedJson::array();
    v["selected_ports"] = core::OrderedJson::array();
  }
  v["enabled"] = e.devices != nullptr;
  // Configurable needs both devices to apply a selection and sources to save it, the two things
  // SerialPorts uses.
  v["configurable"] = e.devices != nullptr && e.sources != nullptr;
  return v;
}

// An integer that fits an int; anything else (a fraction, null, text, a
// number out of range) is not one.
std::optional<int> Integer(const core::Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Unsigned and signed integers are read separately, so a large unsigned value is range-checked
  // without wrapping. Example: 3000000000 is above the int maximum and gives nullopt.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  const auto n = v.get<std::int64_t>();
  if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(n);
}

// Settings and the information screen answer alike.
void WriteDeviceResult(net::ResponseWriter& w, const Result<void>& r) {
  // Accepted work answers 202 with no body; an unsupported feature gives 422, an offline device
  // 503 and any other failure 409.
  if (r) return w.WriteHeader(202);
  if (Is(r.error(), device::kFeatureUnsupported)) return net::Error(w, 422, r.error().message());
  if (Is(r.error(), device::kDeviceOffline)) return net::Error(w, 503, r.error().message());
  net::Error(w, 409, r.error().message());
}

void Settings(const DeviceEndpoints& e, const std::string& id, net::Request& r, net::ResponseWriter& w) {
  // Only a prefix of the media type is compared, so "application/json; charset=utf-8" passes.
  if (!r.Header("Content-Type").starts_with("application/json")) return net::Error(w, 400, "application/json required");
  bool trailing = false;
  // An oversized body counts as a parse failure and answers "invalid JSON".
  auto parsed = r.body_too_large ? Result<core::Json>(Fail("too large")) : core::ParseFirstJSON(r.body, &trailing);
  // null passes this test, only to be refused below as not exactly one setting.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return net::Error(w, 400, "invalid JSON");
  if (trailing) return net::Error(w, 400, "exactly one JSON value required");
  // The body must be an object with exactly one key, such as {"rotation":90}; two settings in one
  // request are refused.
  if (!parsed->is_object() || parsed->size() != 1) return net::Error(w, 400, "exactly one setting required");
  const std::string key = parsed->begin().key();
  const core::Json& value = parsed->begin().value();

  if (key == "clock_rgb") {
    std::array<std::optional<int>, 3> rgb;
    // The object needs exactly three members, found by the names r, g and b, so
    // {"r":1,"g":2,"x":3} fails on the missing b.
    bool ok = value.is_object() && value.size() == 3;
    for (std::size_t i = 0; ok && i < 3; ++i) {
      const auto channel = value.find(std::string(1, "rgb"[i]));
      ok = channel != value.end() && channel->is_number_integer();
      // An integer outside an int's range becomes -1, which the range check below then refuses, as
      // it refuses 300.
      if (ok) rgb[i] = Integer(*channel).value_or(-1);
    }
    if (!ok) return net::Error(w, 400, "clock RGB requires integer r, g and b channels");
    for (const auto& c : rgb) {
      if (*c < 0 || *c > 255) return net::Error(w, 400, "clock RGB channels must be between 0 and 255");
    }
    return WriteDeviceResult(w, e.devices->SetClockRGB(id, {*rgb[0], *rgb[1], *rgb[2]}));
  }
  if (key == "clock_theme") {
    if (!value.is_string() || !device::ValidateClockTheme(value.get<std::string>())) {
      return net::Error(w, 400, "invalid clock theme");
    }
    return WriteDeviceResult(w, e.devices->SetClockTheme(id, value.get<std::string>()));
  }
  // Every remaining setting is a plain integer, so a text or fraction answers "integer setting
  // required" even when the key is unknown.
  const auto number = Integer(value);
  if (!number) return net::Error(w, 400, "integer setting required");
  if (key == "tft_brightness" || key == "led_brightness") {
    if (*number < 0 || *number > 100) return net::Error(w, 400, "brightness must be between 0 and 100 percent");
  } else if (key == "rotation") {
    if (*number != 0 && *number != 90 && *number != 180 && *number != 270) {
      return net::Error(w, 400, "invalid rotation");
    }
  } else {
    return net::Error(w, 400, "unknown setting");
  }
  e.logger.Info("device setting update requested", {{"device_id", id}, {"setting", key}, {"value", *number}});
  WriteDeviceResult(w, e.devices->Set(id, key, *number));
}

void ShowInfo(const DeviceEndpoints& e, const std::string& id, net::Request& r, net::ResponseWriter& w) {
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"seconds"}, body)) return;
  int seconds = 10;
  // A missing or null seconds keeps the default of 10.
  if (body.is_object() && body.contains("seconds") && !body["seconds"].is_null()) {
    const auto n = Integer(body["seconds"]);
    // A value that is not an integer makes the body malformed. An integer too large for an int
    // gets the bounds message instead, for example 99999999999.
    if (!n) {
      // Out of an int's range still reads as a number out of bounds.
      if (!body["seconds"].is_number_integer()) return net::Error(w, 400, "invalid JSON");
      return net::Error(w, 400, "seconds must be between 0 and 60");
    }
    seconds = *n;
  }
  if (seconds < 0 || seconds > 60) return net::Error(w, 400, "seconds must be between 0 and 60");
  e.logger.Info("device information display requested", {{"device_id", id}, {"seconds", seconds}});
  WriteDeviceResult(w, e.devices->ShowInfo(id, seconds));
}

void Connect(const DeviceEndpoints& e,
             const std::string& id,
             const std::string& action,
             net::Request& r,
             net::ResponseWriter& w) {
  if (r.method != "POST") return MethodNotAllowed(w, "POST");
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {}, body)) return;
  const bool eject = action == "eject";
  // Eject waits for the release, up to kReleaseWait or until the request is cancelled; reconnect
  // only starts the work. Hence 200 against 202 below.
  const auto result = eject ? e.devices->Eject(device::Wait::For(kReleaseWait, r.stop), id) : e.devices->Reconnect(id);
  if (result) return w.WriteHeader(eject ? 200 : 202);
  const Error& err = result.error();
  if (Is(err, device::kUnknownDevice)) return net::Error(w, 404, err.message());
  if (Is(err, device::kDeviceOffline) || Is(err, device::kDeviceNotReady)) return net::Error(w, 409, err.message());
  // A wait that ran out or was cancelled answers 504, because the release was still under way when
  // it ended.
  if (Is(err, device::kWaitTimedOut) || Is(err, device::kWaitCancelled)) {
    return net::Error(w, 504, "serial release is still in progress");
  }
  e.logger.Error("device connection action failed", {{"device_id", id}, {"action", action}, {"error", err}});
  net::Error(w, 500, "could not release serial port");
}

int FirmwareErrorCode(const Error& e) {
  if (Is(e, device::kUnknownDevice)) return 404;
  if (Is(e, device::kDeviceOffline)) return 503;
  if (Is(e, device::kDeviceNotReady)) return 409;
  if (Is(e, device::kFeatureUnsupported)) return 422;
  // Any error that is not one of these device states counts as a bad gateway.
  return 502;
}

void WriteFirmwareError(net::ResponseWriter& w, const Error& e) { net::Error(w, FirmwareErrorCode(e), e.message()); }

// The online firmware of a device: its view, a release check, an upgrade to
// the release found.
void Firmware(const DeviceEndpoints& e,
              const std::string& id,
              const std::string& action,
              net::Request& r,
              net::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  const bool view = action.empty();
  const std::string_view needed = view ? "GET" : "POST";
  // The view takes GET or HEAD; check and upgrade take only POST, and the Allow header names the
  // one method expected.
  if (r.method != needed && !(view && r.method == "HEAD")) return MethodNotAllowed(w, needed);
  if (view) {
    auto v = e.devices->FirmwareUpdate(id);
    if (!v) return WriteFirmwareError(w, v.error());
    return WriteJSON(w, 200, device::ToJSON(*v));
  }
  core::Json body;
  if (action == "check") {
    if (!DecodeDeviceJSON(w, r, {}, body)) return;
    // A null body got through the decode but is refused here: check needs an object.
    if (body.is_null()) return net::Error(w, 400, "JSON object required");
    auto [v, result] = e.devices->CheckFirmware(r.stop, id);
    if (result) return WriteJSON(w, 200, device::ToJSON(v));
    // A failed check is part of the view.
    if (FirmwareErrorCode(result.error()) == 502) return WriteJSON(w, 502, device::ToJSON(v));
    return WriteFirmwareError(w, result.error());
  }
  if (!DecodeDeviceJSON(w, r, {"target_version"}, body)) return;
  const core::Json* target = body.is_object() && body.contains("target_version") ? &body["target_version"] : nullptr;
  // target_version must be a non-empty string: a number or other type is malformed JSON, while
  // missing, null or "" answers that it is required.
  if (target != nullptr && !target->is_null() && !target->is_string()) return net::Error(w, 400, "invalid JSON");
  if (target == nullptr || target->is_null() || target->get<std::string>().empty()) {
    return net::Error(w, 400, "target_version is required");
  }
  auto op = e.devices->UpgradeLatest(id, target->get<std::string>());
  if (!op) return WriteFirmwareError(w, op.error());
  WriteJSON(w, 202, device::ToJSON(*op));
}

// Upload of an image and cancellation of an upgrade.
void Upgrade(const DeviceEndpoints& e,
             const std::string& id,
             const std::string& action,
             net::Request& r,
             net::ResponseWriter& w) {
  if (r.method != "POST") return MethodNotAllowed(w, "POST");
  Result<std::optional<device::UpgradeOperation>> result;
  if (action == "cancel-upgrade") {
    core::Json body;
    if (!DecodeDeviceJSON(w, r, {}, body)) return;
    if (body.is_null()) return net::Error(w, 400, "JSON object required");
    auto cancelled = e.devices->CancelUpgrade(id);
    // A cancel yields no operation, so on success the result is left empty and the response below
    // is a bare 202.
    result = cancelled ? Result<std::optional<device::UpgradeOperation>>(std::nullopt) : Fail(cancelled.error());
  } else {
    const std::string_view type = r.Header("Content-Type");
    // Parameters after ';' are ignored, so "application/octet-stream; x=1" passes.
    if (type.substr(0, type.find(';')) != "application/octet-stream") {
      return net::Error(w, 400, "application/octet-stream required");
    }
    // A body that hit the size limit is refused with 413 before anything reads it.
    if (r.body_too_large) return net::Error(w, 413, "firmware upload exceeds limit or is incomplete");
    // The image is checked first, then handed over without a copy.
    auto started = e.devices->Upgrade(id, std::move(r.body));
    result = started ? Result<std::optional<device::UpgradeOperation>>(std::move(*started)) : Fail(started.error());
  }
  if (!result) {
    const Error& err = result.error();
    if (Is(err, device::kDeviceOffline)) return net::Error(w, 503, err.message());
    if (Is(err, device::kFeatureUnsupported)) {
      return net::Error(w, 422, "device requires a base firmware with serial OTA support");
    }
    if (Is(err, device::kDeviceNotReady)) return net::Error(w, 409, err.message());
    // Any other upgrade error, including whatever Upgrade finds wrong with the image, answers 400
    // with its message.
    return net::Error(w, 400, err.message());
  }
  if (!*result) return w.WriteHeader(202);
  WriteJSON(w, 202, device::ToJSON(**result));
}

void DeviceAction(const DeviceEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  if (!e.devices) return NotFound(w);
  std::vector<std::string> parts;
  // Example: "/v1/devices/<id>/update/check" yields <id>, update and check. A trailing slash adds
  // an empty part, which matches no action.
  std::string_view rest = std::string_view(r.path).substr(kDevicesPrefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The id is checked only for its length of 32 here; an id that matches no device is reported by
  // the devices layer as kUnknownDevice.
  if (parts.size() < 2 || parts.size() > 3 || parts[0].size() != 32) return NotFound(w);
  const std::string& id = parts[0];
  const std::string& action = parts[1];
  // Reading the firmware view is the one action that does not pass require_write.
  if (parts.size() == 2 && action == "update" && (r.method == "GET" || r.method == "HEAD")) {
    return Firmware(e, id, "", r, w);
  }
  // Every other request, including one that later resolves to 404, must pass the write guard
  // first.
  if (!e.require_write(w, r)) return;
  if (parts.size() == 3) {
    if (action == "update" && (parts[2] == "check" || parts[2] == "upgrade")) return Firmware(e, id, parts[2], r, w);
    return NotFound(w);
  }
  // A method other than GET or HEAD on update reaches Firmware as the view, which answers 405
  // naming GET.
  if (action == "update") return Firmware(e, id, "", r, w);
  if (action == "upgrade" || action == "cancel-upgrade") return Upgrade(e, id, action, r, w);
  if (action == "eject" || action == "reconnect") return Connect(e, id, action, r, w);
  // settings and show-info are matched together with their method, so any other method on them
  // ends in 404, not 405.
  if (action == "settings" && r.method == "PATCH") return Settings(e, id, r, w);
  if (action == "show-info" && r.method == "POST") return ShowInfo(e, id, r, w);
  NotFound(w);
}

void DeviceList(const DeviceEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  if (r.method != "GET" && r.method != "HEAD") return net::Error(w, 405, "method not allowed");
  core::OrderedJson list = core::OrderedJson::array();
  if (e.devices) {
    for (const auto& s : e.devices->List()) list.push_back(DeviceView(s));
  }
  WriteJSON(w, 200, list);
}

void SerialPorts(const DeviceEndpoints& e, net::Request& r, net::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  if (r.method == "GET" || r.method == "HEAD") return WriteJSON(w, 200, SerialPortsView(e));
  if (!e.require_write(w, r)) return;
  if (!e.devices || !e.sources) return net::Error(w, 503, "serial port selection unavailable");
  core::Json body;
  if (!DecodeDeviceJSON(w, r, {"selected_ports"}, body)) return;
  const core::Json* requested = body.is_object() && body.contains("selected_ports") ? &body["selected_ports"] : nullptr;
  // Shape is checked before size: a non-array, or an array holding a non-string, answers "invalid
  // JSON", and only a well-formed list can fail the 128 limit.
  if (requested != nullptr && !requested->is_null()) {
    // Present but not a list of texts: the body does not read as the request.
    if (!requested->is_array()) return net::Error(w, 400, "invalid JSON");
    for (const auto& name : *requested) {
      if (!name.is_string()) return net::Error(w, 400, "invalid JSON");
    }
  }
  // A missing or null selected_ports is refused; an empty array is accepted and deselects every
  // port.
  if (requested == nullptr || requested->is_null() || requested->size() > kMaxSelectedPorts) {
    return net::Error(w, 400, "selected_ports must be an array of at most 128 serial port names");
  }

  // The lock is held across the snapshot, the save and the apply, so two selections cannot
  // interleave between reading the config and writing it.
  std::lock_guard lock(*e.source_writes);
  const device::PortSnapshot snapshot = e.devices->Ports();
  std::vector<std::string> chosen;
  for (const auto& item : *requested) {
    const std::string name = item.get<std::string>();
    const device::SerialPortStatus* found = nullptr;
    for (const auto& p : snapshot.Ports) {
      if (p.Name == name) found = &p;
    }
    if (found == nullptr) {
      // A COM name in another case: the listed spelling (ContainsPort ignores
      // case for COM names only).
      for (const auto& p : snapshot.Ports) {
        if (device::ContainsPort({p.Name}, name)) found = &p;
      }
    }
    // A port may be chosen when it is present now or already selected, so a selected port that is
    // unplugged can stay in the list.
    if (found == nullptr || !(found->Present || found->Selected)) {
      return net::Error(w, 400, "select a listed serial port");
    }
    // Duplicates are compared by the listed spelling, so "com3" and "COM3" both resolve to the
    // listed name and the second is refused.
    if (std::find(chosen.begin(), chosen.end(), found->Name) != chosen.end()) {
      return net::Error(w, 400, "duplicate serial port selection");
    }
    chosen.push_back(found->Name);
  }

  // The rest of the configuration is taken from the current view, so only the port list changes.
  nodeconfig::Config cfg = e.sources->View().Config;
  cfg.DevicePorts = chosen;
  // The selection is saved before it is applied, which is why the failures below say it was saved.
  if (auto saved = e.sources->Update(cfg); !saved) {
    e.logger.Error("serial port selection save failed", {{"error", saved.error()}});
    return net::Error(w, 500, "could not save serial port selection");
  }
  if (auto applied = e.devices->SetPorts(device::Wait::For(kReleaseWait, r.stop), chosen); !applied) {
    if (Is(applied.error(), device::kWaitTimedOut) || Is(applied.error(), device::kWaitCancelled)) {
      return net::Error(w, 504, "selection saved; serial release is still in progress");
    }
    e.logger.Error("deselected serial release failed", {{"error", applied.error()}});
    return net::Error(w, 500, "selection saved; could not close deselected serial port");
  }
  WriteJSON(w, 200, SerialPortsView(e));
}

}  // namespace

// The serial-ports routes are registered per method but share one handler, which branches on the
// method itself.
void AddDeviceRoutes(net::Router& router, Endpoints endpoints) {
  router.Handle("/v1/devices", [e = endpoints](net::Request& r, net::ResponseWriter& w) { DeviceList(*e, r, w); });
  router.Handle("/v1/devices/", [e = endpoints](net::Request& r, net::ResponseWriter& w) { DeviceAction(*e, r, w); });
  router.Handle("GET /v1/serial-ports",
                [e = endpoints](net::Request& r, net::ResponseWriter& w) { SerialPorts(*e, r, w); });
  router.Handle("PATCH /v1/serial-ports",
                [e = endpoints](net::Request& r, net::ResponseWriter& w) { SerialPorts(*e, r, w); });
}

}  // namespace dv::httpapi
