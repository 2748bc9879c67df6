/*
 * Case-insensitive header fields, path-parameter and cookie lookup on a request, and the
 * plain-text error answer. Headers keeps its fields as an ordered list that may hold duplicates.
 * Get returns the first field whose name matches, Values returns every match, and Set removes
 * every match before appending one. Name matching for all of these goes through EqualFold.
 */
#include "net/http.h"

#include <algorithm>
#include <cctype>

namespace dv::net {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first, then each byte after std::tolower, so "Content-Type" equals
  // "content-type".
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// The old fields for the name are all removed and the new one is appended, so it moves to the end
// of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string_view Request::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // Parameter names are compared by exact case, unlike header names.
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      // When there is no ';', find returns npos and min turns it into the line's length. The
      // remove_prefix call is clamped the same way, so the last part empties the line. For
      // example, "a=1; b=2" yields "a=1", then " b=2", which is trimmed to "b=2".
      const std::size_t semi = std::min(line.find(';'), line.size());
      std::string_view part = line.substr(0, semi);
      line.remove_prefix(std::min(semi + 1, line.size()));
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      const std::size_t eq = part.find('=');
      // Parts with no '=' are skipped. The cookie name is matched by exact case.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of surrounding double quotes is removed: a quoted x gives x. A lone quote
      // character is kept.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void Error(ResponseWriter& w, int status, std::string_view message) {
  // Both headers are set before WriteHeader so that they go out with the status.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

}  // namespace dv::net
