#include "platform/userunit.h"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/core.h>

#include "platform/lookpath.h"
#include "platform/run.h"

namespace dv::platform {
namespace {

constexpr std::size_t kMaxOutput = 1 << 20;
constexpr std::size_t kMaxQuoted = 300;

// What systemctl says when it cannot reach the user's manager: its own words
// over the releases (a missing bus socket, no runtime folder, the newer wording).
constexpr std::array kNoManagerSigns = {
    std::string_view("Failed to connect to bus"),
    std::string_view("Failed to connect to user scope bus"),
    std::string_view("$DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined"),
    std::string_view("not been booted with systemd"),
};

// How systemctl says that the manager does not know a unit ("Unit X not
// loaded." from stop and reset-failed, "Unit X not found." from start).
constexpr std::array kNotLoadedSigns = {std::string_view(" not loaded."), std::string_view(" not found.")};

// The first line of systemctl's standard error that holds anything.
std::string_view FirstLine(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) return line;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return {};
}

// Double-quoted, control characters and non-ASCII bytes escaped, cut to a
// readable length: what another program said, fit for a message and a log line.
std::string Quoted(std::string_view text) {
  const bool cut = text.size() > kMaxQuoted;
  std::string out = "\"";
  for (const char ch : text.substr(0, kMaxQuoted)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

// systemd's unit name characters; a leading "-" would read as an option.
bool ValidServiceName(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  if (unit.size() <= kSuffix.size() || unit.size() > 255 || !unit.ends_with(kSuffix) || unit.front() == '-') {
    return false;
  }
  for (const char c : unit) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != ':' && c != '_' && c != '.' && c != '-' && c != '\\') return false;
  }
  return true;
}

Result<std::string> CheckedUnit(std::string_view unit) {
  if (!ValidServiceName(unit)) return Failf("invalid unit name {}", Quoted(unit));
  return std::string(unit);
}

// The program of a command as `systemctl show` writes it:
// "{ path=/bin/prog ; argv[]=/bin/prog arg ; ignore_errors=no ; ... }". The path
// is written as it is, blanks and all, so it ends where the argument list begins
// (a path that itself holds " ; argv[]=" is cut short: it then names no program
// of ours).
std::string ExecProgram(std::string_view value) {
  constexpr std::string_view kStart = "{ path=";
  constexpr std::string_view kEnd = " ; argv[]=";
  if (!value.starts_with(kStart)) return {};
  value.remove_prefix(kStart.size());
  const auto end = value.find(kEnd);
  return end == std::string_view::npos ? std::string() : std::string(value.substr(0, end));
}

// An argument of a transient unit's command, which the manager expands variables
// in: "$" written as "$$" reaches the program as "$".
std::string LiteralDollars(std::string_view argument) {
  std::string out;
  for (const char c : argument) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

}  // namespace

Result<std::string> UserUnits::run(std::string_view tool,
                                   std::vector<std::string> args,
                                   std::chrono::milliseconds bound,
                                   std::stop_token stop) const {
  std::string command = fmt::format("{} --user", tool);
  for (const auto& a : args) command += " " + a;
  const auto program = LookPath(tool);
  if (!program) {
    return Fail(Error(kNoUserManager, fmt::format("{}: {}: {} is not on PATH", command, kNoUserManager.text, tool)));
  }
  args.insert(args.begin(), {program->string(), "--user"});
  auto ran = RunProgramFor(args, std::move(stop), kMaxOutput, bound);
  if (!ran) return Fail(std::move(ran).error().Wrap(command));
  if (ran->exit_status == 0) return std::move(ran->out);
  const std::string_view line = FirstLine(ran->err);
  const std::string said = line.empty() ? "" : ": " + Quoted(line);
  for (const auto sign : kNoManagerSigns) {
    if (ran->err.find(sign) != std::string::npos) {
      return Fail(Error(kNoUserManager, fmt::format("{}: {}{}", command, kNoUserManager.text, said)));
    }
  }
  std::string message = fmt::format("{}: exit status {}{}", command, ran->exit_status, said);
  for (const auto sign : kNotLoadedSigns) {
    if (line.ends_with(sign)) return Fail(Error(kUnitNotLoaded, std::move(message)));
  }
  return Fail(std::move(message));
}

Result<void> UserUnits::DaemonReload(std::stop_token stop) const {
  DV_TRY(run("systemctl", {"daemon-reload"}, bounds_.other, std::move(stop)));
  return {};
}

Result<void> UserUnits::Enable(std::string_view unit, std::stop_token stop) const {
  auto name = CheckedUnit(unit);
  if (!name) return Fail(std::move(name).error());
  DV_TRY(run("systemctl", {"enable", *name}, bounds_.other, std::move(stop)));
  return {};
}

Result<void> UserUnits::Disable(std::string_view unit, std::stop_token stop) const {
  auto name = CheckedUnit(unit);
  if (!name) return Fail(std::move(name).error());
  DV_TRY(run("systemctl", {"disable", *name}, bounds_.other, std::move(stop)));
  return {};
}

Result<void> UserUnits::Start(std::string_view unit, std::stop_token stop) const {
  auto name = CheckedUnit(unit);
  if (!name) return Fail(std::move(name).error());
  DV_TRY(run("systemctl", {"start", *name}, bounds_.start, std::move(stop)));
  return {};
}

Result<void> UserUnits::Stop(std::string_view unit, std::stop_token stop) const {
  auto name = CheckedUnit(unit);
  if (!name) return Fail(std::move(name).error());
  DV_TRY(run("systemctl", {"stop", *name}, bounds_.stop, std::move(stop)));
  return {};
}

Result<void> UserUnits::ResetFailed(std::string_view unit, std::stop_token stop) const {
  auto name = CheckedUnit(unit);
  if (!name) return Fail(std::move(name).error());
  DV_TRY(run("systemctl", {"reset-failed", *name}, bounds_.other, std::move(stop)));
  return {};
}

Result<void> UserUnits::RunTransient(const TransientService& service, std::stop_token stop) const {
  auto name = CheckedUnit(service.unit);
  if (!name) return Fail(std::move(name).error());
  if (service.argv.empty() || !service.argv[0].starts_with('/') || service.argv[0].find('$') != std::string::npos) {
    return Failf("transient unit {}: the program must be an absolute path without \"$\", not {}",
                 *name,
                 Quoted(service.argv.empty() ? "" : service.argv[0]));
  }
  if (service.stop_post.find_first_of("\r\n") != std::string::npos) {
    return Failf("transient unit {}: ExecStopPost= must be one line", *name);
  }
  std::vector<std::string> args = {"--unit=" + *name, "--collect"};
  if (service.runtime_max.count() > 0) {
    args.insert(args.end(), {"-p", fmt::format("RuntimeMaxSec={}", service.runtime_max.count())});
  }
  if (!service.stop_post.empty()) args.insert(args.end(), {"-p", "ExecStopPost=" + service.stop_post});
  args.push_back(service.argv[0]);
  for (std::size_t i = 1; i < service.argv.size(); ++i) args.push_back(LiteralDollars(service.argv[i]));
  DV_TRY(run("systemd-run", std::move(args), bounds_.start, std::move(stop)));
  return {};
}

Result<UnitState> UserUnits::State(std::string_view unit, std::stop_token stop) const {
  auto name = CheckedUnit(unit);
  if (!name) return Fail(std::move(name).error());
  // One call for all of them, so that they describe the same moment; the answer
  // is read by name, as systemctl orders properties its own way.
  auto out = run("systemctl",
                 {"show", *name, "--property=LoadState,ActiveState,SubState,MainPID,UnitFileState,ExecStart"},
                 bounds_.other,
                 std::move(stop));
  if (!out) return Fail(std::move(out).error());
  UnitState state;
  bool has_active = false;
  bool has_pid = false;
  bool has_exec = false;  // a unit with several commands shows one line each
  std::string_view rest = *out;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "LoadState") {
      state.load_state = value;
    } else if (key == "ActiveState") {
      state.active_state = value;
      has_active = !value.empty();
    } else if (key == "SubState") {
      state.sub_state = value;
    } else if (key == "UnitFileState") {
      state.enabled = value == "enabled";
    } else if (key == "ExecStart" && !has_exec) {
      state.exec_program = ExecProgram(value);
      has_exec = true;
    } else if (key == "MainPID") {
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), state.main_pid);
      has_pid = ec == std::errc() && ptr == value.data() + value.size() && state.main_pid >= 0;
    }
  }
  if (!has_active || !has_pid) {
    return Failf(
        "systemctl --user show {}: no ActiveState or MainPID in its answer {}", *name, Quoted(FirstLine(*out)));
  }
  return state;
}

}  // namespace dv::platform
