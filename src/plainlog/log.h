// Structured logging: every call names a level, a short lower-case message and
// key-value attributes. The Handler writes each record as one line:
//
//   [2026-03-01 09:05:07] [INFO] session state changed session_id=abcd1234 from=working
//
// Lines from any number of threads never interleave: a line is built without a
// lock and written whole under the handler's mutex.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace dv::plainlog {

// Levels are signed integers so that levels between the named four can exist.
using Level = int;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR"; others as the nearest name below plus the
// difference ("INFO+2", "ERROR+4", "DEBUG-2").
std::string LevelName(Level level);
// "debug", "info", "warn" or "error".
Result<Level> ParseLevel(std::string_view text);

struct Attr;

// An attribute value. Text values borrow their characters: a Value, like the
// Attr that holds it, lives only for the duration of the logging call.
class Value {
 public:
  using Group = std::vector<Attr>;

  Value() = default;  // the empty value
  Value(std::string_view text) : v_(text) {}
  Value(const char* text) : v_(std::string_view(text)) {}
  Value(const std::string& text) : v_(std::string_view(text)) {}
  Value(std::string&& text) : v_(std::move(text)) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T n) : v_(static_cast<std::int64_t>(n)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(double f) : v_(f) {}
  Value(bool b) : v_(b) {}
  Value(core::Duration d) : v_(d) {}
  Value(core::Time t) : v_(t) {}
  // Errors and other values are written as their text.
  Value(const Error& e) : v_(e.message()) {}
  static Value Owned(std::string text) {
    Value v;
    v.v_ = std::move(text);
    return v;
  }
  static Value MakeGroup(Group attrs);

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }
  const Group* AsGroup() const {
    const auto* group = std::get_if<std::shared_ptr<const Group>>(&v_);
    return group == nullptr ? nullptr : group->get();
  }
  void AppendTo(std::string& out) const;

 private:
  std::variant<std::monostate,
               std::string_view,
               std::string,
               std::int64_t,
               std::uint64_t,
               double,
               bool,
               core::Duration,
               core::Time,
               std::shared_ptr<const Group>>
      v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

inline Value Value::MakeGroup(Group attrs) {
  Value v;
  // Held by pointer: Attr is still incomplete where the variant is declared.
  v.v_ = std::make_shared<const Group>(std::move(attrs));
  return v;
}

// A group attribute: its members are written with "key." before their keys.
inline Attr Group(std::string_view key, std::initializer_list<Attr> members) {
  return {key, Value::MakeGroup(Value::Group(members))};
}

struct Record {
  core::Time time;
  Level level = kInfo;
  std::string_view message;
  std::span<const Attr> attrs;
};

// Where finished lines go. Write receives one line without its line feed.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void Write(std::string_view line) = 0;
};

// Appends each line and a line feed to a C stream and flushes it.
class StreamWriter final : public LineWriter {
 public:
  explicit StreamWriter(std::FILE* stream) : stream_(stream) {}
  void Write(std::string_view line) override;

 private:
  std::FILE* stream_;
};

class DiscardWriter final : public LineWriter {
 public:
  void Write(std::string_view) override {}
};

class Handler {
 public:
  Handler(std::shared_ptr<LineWriter> writer, Level level);

  bool Enabled(Level level) const { return level >= level_; }
  void Handle(const Record& record) const;

  // Derived handlers share the mutex and the writer.
  Handler WithAttrs(std::span<const Attr> attrs) const;
  Handler WithGroup(std::string_view name) const;

  // The line for a record, without its line feed.
  std::string Format(const Record& record) const;

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<LineWriter> writer_;
  Level level_;
  std::string attrs_;   // the preset attributes, already formatted
  std::string prefix_;  // groups joined by "."
};

// The front end the rest of the program logs through.
class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}
  // A logger that writes nothing.
  static Logger Discard();

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    if (Enabled(level)) Emit(level, message, std::span<const Attr>(attrs.begin(), attrs.size()));
  }
  void Log(Level level, std::string_view message, std::span<const Attr> attrs) const {
    if (Enabled(level)) Emit(level, message, attrs);
  }
  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const { Log(kDebug, message, attrs); }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const { Log(kInfo, message, attrs); }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const { Log(kWarn, message, attrs); }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const { Log(kError, message, attrs); }

 private:
  void Emit(Level level, std::string_view message, std::span<const Attr> attrs) const;

  std::shared_ptr<const Handler> handler_;
};

// Whether a text must be written quoted: empty, or holding a space, tab, double
// quote, equals sign, any other control or non-printable character, or bytes
// that are not UTF-8, so that a value can never split or forge a line.
bool NeedsQuoting(std::string_view text);
void AppendText(std::string& out, std::string_view text);
// Shortest text that reads back to the same double, exponent form when the
// decimal exponent is below -4 or at least 6 (1e+06, 1.5e-07, 0.25).
void AppendFloat(std::string& out, double value);

}  // namespace dv::plainlog
