/*
 * Keeps each registered option as a setter closure in a map keyed by name. Registration writes the
 * fallback into the caller's variable at once, so a flag that never appears still has its value.
 * Parse walks the arguments, feeds each value to the matching setter and records the name in
 * given_. Whatever follows the options is kept in rest_. Usage reads the same map, so options
 * print in name order, and an empty fallback text means no "(default ...)" is shown.
 */
#include "cli/flags.h"

#include <cctype>
#include <cstdio>
#include <optional>

#include <fmt/core.h>

#include "core/text.h"

namespace dv::cli {

// Registering a name a second time replaces the earlier entry; the target keeps the newer
// fallback.
void FlagSet::String(std::string name, std::string* target, std::string usage, std::string fallback) {
  *target = fallback;
  flags_[name] = {
      "string", std::move(usage), fallback.empty() ? "" : core::Quote(fallback), [target](std::string_view v) {
        *target = v;
        return true;
      }};
}

void FlagSet::Bool(std::string name, bool* target, std::string usage, bool fallback) {
  *target = fallback;
  // Only a true default is shown; a false one prints no default.
  flags_[name] = {"bool", std::move(usage), fallback ? "true" : "", [target](std::string_view v) {
                    // Any other spelling, such as "yes", makes the setter fail and Parse report a
                    // parse error.
                    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
                      *target = true;
                    } else if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
                      *target = false;
                    } else {
                      return false;
                    }
                    return true;
                  }};
}

void FlagSet::Duration(std::string name, core::Duration* target, std::string usage, core::Duration fallback) {
  *target = fallback;
  flags_[name] = {"duration",
                  std::move(usage),
                  fallback.count() == 0 ? "" : core::FormatDuration(fallback),
                  [target](std::string_view v) {
                    auto d = core::ParseDuration(v);
                    if (!d) return false;
                    *target = *d;
                    return true;
                  }};
}

// Example: {"-home=/h", "--id", "x", "run"} sets home from its inline value and takes "x" as the
// next argument for id. "run" does not start with a dash, so the loop stops and rest_ is {"run"}.
FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string* error) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or an empty argument is positional and ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;
    int dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;  // "--" ends the options
        break;
      }
      dashes = 2;
    }
    std::string_view body = arg.substr(static_cast<std::size_t>(dashes));
    // Rejects forms such as "---x" and "-=v".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      *error = fmt::format("bad flag syntax: {}", arg);
      return Outcome::kError;
    }
    std::string name(body);
    std::optional<std::string> value;
    if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // "help" and "h" mean help only when no flag of that name is registered.
      if (name == "help" || name == "h") return Outcome::kHelp;
      *error = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    Flag& flag = it->second;
    // A bool flag never takes the next argument: "-v false" sets true and leaves "false" as the
    // first positional.
    if (flag.kind == "bool") {
      if (!flag.set(value.value_or("true"))) {
        *error = fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(*value), name);
        return Outcome::kError;
      }
    } else {
      if (!value) {
        if (i + 1 >= args.size()) {
          *error = fmt::format("flag needs an argument: -{}", name);
          return Outcome::kError;
        }
        // The next argument is taken even if it starts with a dash, so "-home -x" sets home to
        // "-x".
        value = args[++i];
      }
      if (!flag.set(*value)) {
        *error = fmt::format("invalid value {} for flag -{}: parse error", core::Quote(*value), name);
        return Outcome::kError;
      }
    }
    // A repeated flag runs its setter again, and the last value wins.
    given_[name] = true;
  }
  // If "--" was seen, i is already past it, so it is not kept among the arguments.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::optional<int> FlagSet::ParseCommand(std::span<const std::string> args, int error_status) {
  std::string error;
  switch (Parse(args, &error)) {
    case Outcome::kError: fmt::print(stderr, "{}\n{}", error, Usage()); return error_status;
    case Outcome::kHelp: fmt::print(stderr, "{}", Usage()); return 0;
    case Outcome::kOk: break;
  }
  return std::nullopt;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind != "bool") out += " " + flag.kind;
    out += "\n    \t" + flag.usage;
    if (!flag.fallback_text.empty()) out += " (default " + flag.fallback_text + ")";
    out += "\n";
  }
  return out;
}

// Example: "a, b,,c " yields "a", then "b" after trimming, then "" which is dropped, then "c" with
// its space trimmed. When no comma is left, substr takes the rest, so the last item is still
// handled before the break.
std::vector<std::string> SplitCommaList(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace dv::cli
