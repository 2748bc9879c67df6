/*
 * Turns log records into single text lines and hands them to a shared writer. Logger::Emit stamps
 * the current time and passes a Record to Handler::Handle, which builds the line with Format
 * outside the lock and then writes it under the mutex. Handlers derived through WithAttrs and
 * WithGroup share that mutex and writer. Format writes the bracketed time and level, the message,
 * the preformatted attrs_, and then each record attribute. AppendAttr flattens groups into dotted
 * keys, and Value::AppendTo quotes any text that NeedsQuoting flags.
 */
#include "plainlog/log.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/core.h>

#include "core/text.h"

namespace dv::plainlog {

std::string LevelName(Level level) {
  // A zero difference gives the bare name; otherwise the sign is always written. Level 6 gives 6 -
  // kWarn = 2, so "WARN+2"; level -6 gives "DEBUG-2".
  auto name = [](std::string_view base, Level diff) {
    return diff == 0 ? std::string(base) : fmt::format("{}{:+d}", base, diff);
  };
  // The chain picks the nearest named level at or below `level`; anything below kDebug also lands
  // here with a negative difference.
  if (level < kInfo) return name("DEBUG", level - kDebug);
  if (level < kWarn) return name("INFO", level - kInfo);
  if (level < kError) return name("WARN", level - kWarn);
  return name("ERROR", level - kError);
}

Result<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return kDebug;
  if (text == "info") return kInfo;
  if (text == "warn") return kWarn;
  if (text == "error") return kError;
  return Failf("invalid log level {} (want debug, info, warn, or error)", core::Quote(text));
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      // Anything up to and including space covers tab, line feed and the other control bytes, so
      // no value can break a line.
      if (c <= ' ' || c == '"' || c == '=' || c == 0x7F) return true;
      ++pos;
      continue;
    }
    // Non-ASCII bytes are decoded as UTF-8; an invalid sequence or a non-printable rune forces
    // quoting, and otherwise the scan skips the rune's whole length.
    const auto r = core::DecodeRune(text, pos);
    if (!r.valid || !core::IsPrint(r.rune)) return true;
    pos += r.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    core::AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

void AppendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    core::AppendShortestFloat(out, value, -4, 6);
  }
}

namespace {

// Writes only the last two decimal digits: 7 gives "07", 123 gives "23".
void AppendTwo(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Non-negative years are zero-padded to four digits (987 gives "0987"); negative years are written
// unpadded.
void AppendYear(std::string& out, std::int32_t year) {
  char buf[16];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, year);
  const auto n = static_cast<std::size_t>(end - buf);
  if (year >= 0 && n < 4) out.append(4 - n, '0');
  out.append(buf, n);
}

// 2026-03-01T09:05:07.250+08:00: milliseconds always, "Z" for UTC.
void AppendLogTime(std::string& out, const core::Time& t) {
  const auto c = t.ToCivil();
  AppendYear(out, c.year);
  out.push_back('-');
  AppendTwo(out, c.month);
  out.push_back('-');
  AppendTwo(out, c.day);
  out.push_back('T');
  AppendTwo(out, c.hour);
  out.push_back(':');
  AppendTwo(out, c.minute);
  out.push_back(':');
  AppendTwo(out, c.second);
  out.push_back('.');
  // 250'000'000 ns gives 250 ms, written as '2' followed by AppendTwo's "50".
  const unsigned ms = static_cast<unsigned>(t.Nanosecond() / 1'000'000);
  out.push_back(static_cast<char>('0' + ms / 100));
  AppendTwo(out, ms % 100);
  const std::int32_t offset = t.Offset();
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The offset is in seconds: 28800 gives 480 minutes, "+08:00"; -12600 gives 210, "-03:30".
  // Leftover seconds are dropped.
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  out.push_back(offset < 0 ? '-' : '+');
  AppendTwo(out, static_cast<unsigned>(minutes / 60));
  out.push_back(':');
  AppendTwo(out, static_cast<unsigned>(minutes % 60));
}

void AppendAttr(std::string& out, std::string_view prefix, const Attr& attr) {
  // An attribute with neither key nor value writes nothing.
  if (attr.key.empty() && attr.value.IsEmpty()) return;
  std::string key;
  // Prefix "req" and key "id" give "req.id"; an empty key takes the prefix alone, so a group with
  // an empty key inlines its members.
  if (!prefix.empty() && !attr.key.empty()) {
    key.reserve(prefix.size() + 1 + attr.key.size());
    key.append(prefix).push_back('.');
    key.append(attr.key);
  } else {
    key = prefix.empty() ? attr.key : prefix;
  }
  // A group writes nothing itself and recurses with the joined key as the members' prefix.
  if (const auto* group = attr.value.AsGroup()) {
    for (const auto& member : *group) AppendAttr(out, key, member);
    return;
  }
  out.push_back(' ');
  out += key;
  out.push_back('=');
  attr.value.AppendTo(out);
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const { AppendText(out, ""); }
    void operator()(std::string_view s) const { AppendText(out, s); }
    void operator()(const std::string& s) const { AppendText(out, s); }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    void operator()(std::uint64_t n) const { out += std::to_string(n); }
    void operator()(double f) const { AppendFloat(out, f); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(core::Duration d) const { AppendText(out, core::FormatDuration(d)); }
    void operator()(const core::Time& t) const {
      std::string text;
      AppendLogTime(text, t);
      AppendText(out, text);
    }
    // Groups never reach here through AppendAttr, which expands them first.
    void operator()(const std::shared_ptr<const Group>&) const {}
  };
  std::visit(Visitor{out}, v_);
}

void StreamWriter::Write(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

Handler::Handler(std::shared_ptr<LineWriter> writer, Level level)
    : mu_(std::make_shared<std::mutex>()), writer_(std::move(writer)), level_(level) {}

Handler Handler::WithAttrs(std::span<const Attr> attrs) const {
  // The copy shares mu_ and writer_; the attributes are formatted now under the current prefix, so
  // a later WithGroup does not rename them.
  Handler h = *this;
  for (const auto& a : attrs) AppendAttr(h.attrs_, prefix_, a);
  return h;
}

Handler Handler::WithGroup(std::string_view name) const {
  Handler h = *this;
  if (name.empty()) return h;
  if (!h.prefix_.empty()) h.prefix_.push_back('.');
  h.prefix_.append(name);
  return h;
}

std::string Handler::Format(const Record& record) const {
  std::string line;
  line.reserve(128 + record.message.size() + record.attrs.size() * 24);
  // The header has second precision and a space separator, unlike time values, which get
  // AppendLogTime.
  const auto c = record.time.ToCivil();
  line.push_back('[');
  AppendYear(line, c.year);
  line.push_back('-');
  AppendTwo(line, c.month);
  line.push_back('-');
  AppendTwo(line, c.day);
  line.push_back(' ');
  AppendTwo(line, c.hour);
  line.push_back(':');
  AppendTwo(line, c.minute);
  line.push_back(':');
  AppendTwo(line, c.second);
  line += "] [";
  line += LevelName(record.level);
  line += "] ";
  line.append(record.message);
  line += attrs_;
  for (const auto& attr : record.attrs) AppendAttr(line, prefix_, attr);
  return line;
}

void Handler::Handle(const Record& record) const {
  // Only the write is serialized, so threads format lines concurrently.
  const std::string line = Format(record);
  std::lock_guard lock(*mu_);
  writer_->Write(line);
}

Logger Logger::Discard() {
  // A threshold of kError + 1000 makes Enabled false for the named levels, and DiscardWriter drops
  // anything that still arrives.
  return Logger(std::make_shared<const Handler>(std::make_shared<DiscardWriter>(), kError + 1000));
}

void Logger::Emit(Level level, std::string_view message, std::span<const Attr> attrs) const {
  handler_->Handle(Record{core::Time::Now(), level, message, attrs});
}

}  // namespace dv::plainlog
