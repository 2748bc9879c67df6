// Command-line options in the form the program's commands share: "-name value",
// "-name=value", with one or two leading dashes; a flag also stands alone
// ("-background", "-devices-enabled=false"). Parsing stops at the first
// argument that is not an option, or after "--".
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace dv::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string* target, std::string usage, std::string fallback = "");
  void Bool(std::string name, bool* target, std::string usage, bool fallback = false);
  void Duration(std::string name, core::Duration* target, std::string usage, core::Duration fallback = {});

  enum class Outcome { kOk, kHelp, kError };
  // On kError, `error` holds the message ("flag provided but not defined: -x").
  Outcome Parse(std::span<const std::string> args, std::string* error);

  // Parse for a command: on an error prints it and the usage to standard error
  // and answers `error_status`; on a help request prints the usage and answers
  // 0; otherwise answers nothing and the command goes on.
  std::optional<int> ParseCommand(std::span<const std::string> args, int error_status);

  const std::vector<std::string>& Args() const { return rest_; }
  bool Given(std::string_view name) const { return given_.contains(std::string(name)); }
  // "Usage of NAME:" and the option list, one option per two lines.
  std::string Usage() const;

 private:
  struct Flag {
    std::string kind;  // "string", "bool", "duration"
    std::string usage;
    std::string fallback_text;
    std::function<bool(std::string_view)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> given_;
  std::vector<std::string> rest_;
};

// Splits an option value at commas, trims white space around each item and
// drops empty items ("a, b,,c " gives a, b, c; "" gives nothing).
std::vector<std::string> SplitCommaList(std::string_view value);

}  // namespace dv::cli
