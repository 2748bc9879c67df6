// One description per JSON record: a table of its fields (key, member, whether
// the key is left out when the value is empty) drives writing it as a document,
// writing it straight to text, and reading it back.
//
// A record type T is described by a function found by argument-dependent lookup
// next to T:
//
//   constexpr auto RecordOf(std::type_identity<T>) {
//     return core::Describe("T", core::Field{"key", &T::Member},
//                                core::Field{"other", &T::Other, core::Omit::kEmpty});
//   }
//
// Keys come out in table order. What a member's type means in JSON:
//   std::string, bool, integers, double  string, boolean, number (a double that
//                                        is not finite is written as null)
//   core::Time                           RFC 3339 text (the zero time too)
//   core::Json                           an object, written as it is
//   std::optional<T>, std::shared_ptr<T> T, or null when there is none
//   std::vector<T>                       an array
//   std::map<std::string, T>             an object, keys in ascending order
//   a described record                   an object
// Empty, for Omit::kEmpty: "", 0, false, the zero time, no value, an empty list,
// map or object.
// Flatten{&T::Inner} writes the fields of a described member record at T's own
// level, in its place.
//
// Reading follows the rule of core/json.h: an absent key or null leaves the
// member as it is; a value of the wrong type is an error naming the key; keys
// not in the table are ignored.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/time.h"

namespace dv::core {

enum class Omit : std::uint8_t { kNever, kEmpty };

template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::kNever;
};
template <typename R, typename M>
Field(std::string_view, M R::*) -> Field<R, M>;
template <typename R, typename M>
Field(std::string_view, M R::*, Omit) -> Field<R, M>;

template <typename R, typename M>
struct Flatten {
  M R::*member;
};
template <typename R, typename M>
Flatten(M R::*) -> Flatten<R, M>;

template <typename... F>
struct Description {
  std::string_view name;  // for errors: "cannot read array into <name>"
  std::tuple<F...> fields;
};

template <typename... F>
constexpr Description<F...> Describe(std::string_view name, F... fields) {
  return {name, {fields...}};
}

template <typename T>
concept Described = requires {
  RecordOf(std::type_identity<T>{});
};

template <typename T>
Result<void> ReadFields(const Json& value, T& out);

namespace record {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsShared : std::false_type {};
template <typename T>
struct IsShared<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <typename T>
constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (kInteger<T> || std::is_floating_point_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, Json>) {
    return !v.is_object() || v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsShared<T>::value) {
    if (!v) return true;
    using Target = std::remove_const_t<typename T::element_type>;
    if constexpr (IsVector<Target>::value || IsMap<Target>::value) return v->empty();
    return false;
  } else {
    return false;  // records: always written
  }
}

template <typename T>
void Write(JsonWriter& w, const T& v);
template <typename T>
OrderedJson Document(const T& v);

template <typename R, typename... F>
void WriteFields(JsonWriter& w, const R& r, const std::tuple<F...>& fields);
template <typename R, typename... F>
void PutFields(OrderedJson& j, const R& r, const std::tuple<F...>& fields);

template <typename T>
void Write(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (kInteger<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (kInteger<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : v) Write(w, item);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      Write(w, item);
    }
    w.EndObject();
  } else {
    static_assert(Described<T>, "no JSON form for this member type");
    w.BeginObject();
    WriteFields(w, v, RecordOf(std::type_identity<T>{}).fields);
    w.EndObject();
  }
}

template <typename T>
OrderedJson Document(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return v;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.Format();
  } else if constexpr (std::is_same_v<T, Json>) {
    return ToOrdered(v);
  } else if constexpr (IsOptional<T>::value || IsShared<T>::value) {
    return v ? Document(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson list = OrderedJson::array();
    for (const auto& item : v) list.push_back(Document(item));
    return list;
  } else if constexpr (IsMap<T>::value) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, item] : v) object[key] = Document(item);
    return object;
  } else {
    static_assert(Described<T>, "no JSON form for this member type");
    OrderedJson object = OrderedJson::object();
    PutFields(object, v, RecordOf(std::type_identity<T>{}).fields);
    return object;
  }
}

template <typename F>
struct IsFlatten : std::false_type {};
template <typename R, typename M>
struct IsFlatten<Flatten<R, M>> : std::true_type {};

// Calls emit(key, value) for each field of `r` that is written, in table order:
// a flattened record's fields in its place, empty ones left out where the table
// says so.
template <typename R, typename... F, typename Emit>
void EachWritten(const R& r, const std::tuple<F...>& fields, Emit&& emit) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& value = r.*(f.member);
          if constexpr (IsFlatten<std::decay_t<decltype(f)>>::value) {
            EachWritten(value, RecordOf(std::type_identity<std::decay_t<decltype(value)>>{}).fields, emit);
          } else if (f.omit != Omit::kEmpty || !Empty(value)) {
            emit(f.key, value);
          }
        };
        (one(field), ...);
      },
      fields);
}

template <typename R, typename... F>
void WriteFields(JsonWriter& w, const R& r, const std::tuple<F...>& fields) {
  EachWritten(r, fields, [&w](std::string_view key, const auto& value) {
    w.Key(key);
    Write(w, value);
  });
}

template <typename R, typename... F>
void PutFields(OrderedJson& j, const R& r, const std::tuple<F...>& fields) {
  EachWritten(r, fields, [&j](std::string_view key, const auto& value) { j[std::string(key)] = Document(value); });
}

inline Error Nested(Error e, std::string_view key) { return e.Wrap(fmt::format("json: field \"{}\"", key)); }

// Reads the non-null `v` of the member `key` into `out`.
template <typename T>
Result<void> Read(const Json& v, std::string_view key, T& out) {
  using detail::WrongType;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(WrongType(key, "string", v.type()));
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Fail(WrongType(key, "boolean", v.type()));
    out = v.get<bool>();
  } else if constexpr (kInteger<T>) {
    // Whole numbers that fit; a fraction or exponent is accepted when the value is whole.
    bool fits = false;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(u);
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      fits = i >= 0 ? static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                    : std::is_signed_v<T> && i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
      if (fits) out = static_cast<T>(i);
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      fits = std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
             d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      if (fits) out = static_cast<T>(d);
    }
    if (!fits) return Fail(WrongType(key, std::is_signed_v<T> ? "integer" : "unsigned integer", v.type()));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Fail(WrongType(key, "number", v.type()));
    out = v.get<double>();
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!v.is_string()) return Fail(WrongType(key, "time string", v.type()));
    auto t = Time::Parse(v.get_ref<const std::string&>());
    if (!t) return Fail(Nested(std::move(t).error(), key));
    out = *t;
  } else if constexpr (std::is_same_v<T, Json>) {
    if (!v.is_object()) return Fail(WrongType(key, "object", v.type()));
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    DV_TRY(Read(v, key, value));
    out = std::move(value);
  } else if constexpr (IsShared<T>::value) {
    std::remove_const_t<typename T::element_type> value{};
    DV_TRY(Read(v, key, value));
    out = std::make_shared<typename T::element_type>(std::move(value));
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Fail(WrongType(key, "array", v.type()));
    T list;
    list.reserve(v.size());
    for (const auto& item : v) {
      typename T::value_type value{};
      if (auto r = Read(item, key, value); !r) return r;
      list.push_back(std::move(value));
    }
    out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (!v.is_object()) return Fail(WrongType(key, "object", v.type()));
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto& slot = out[it.key()];
      if (!it->is_null()) DV_TRY(Read(*it, it.key(), slot));
    }
  } else {
    static_assert(Described<T>, "no JSON form for this member type");
    if (auto r = ReadFields(v, out); !r) return Fail(Nested(std::move(r).error(), key));
  }
  return {};
}

template <typename R, typename... F>
Result<void> ReadTable(const Json& v, R& out, const std::tuple<F...>& fields) {
  Result<void> result;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if constexpr (IsFlatten<std::decay_t<decltype(f)>>::value) {
            auto& inner = out.*(f.member);
            result = ReadTable(v, inner, RecordOf(std::type_identity<std::decay_t<decltype(inner)>>{}).fields);
          } else {
            const Json* member = Member(v, f.key);
            if (member != nullptr) result = Read(*member, f.key, out.*(f.member));
          }
          return static_cast<bool>(result);
        };
        (one(field) && ...);
      },
      fields);
  return result;
}

}  // namespace record

// The record as a document, for callers that add to it or write it to a file.
// Packages bring it into their namespace (`using core::ToJSON;`) next to their
// records' descriptions.
template <Described T>
OrderedJson ToJSON(const T& value) {
  return record::Document(value);
}

// Appends the record as compact text, byte for byte DumpCompact(ToJSON(value)).
template <Described T>
void WriteJSON(JsonWriter& w, const T& value) {
  record::Write(w, value);
}
// `reserve`: the expected size. Large texts grown by doubling cost more in fresh
// memory than in writing; callers that write the same kind of record again pass
// the size of the last one.
template <Described T>
std::string ToJSONText(const T& value, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  JsonWriter w(out);
  record::Write(w, value);
  return out;
}

// Reads the fields of an object into `out`, leaving absent ones as they are. For
// files, null may stand for a record with nothing set (NullIs::kEmpty).
enum class NullIs : std::uint8_t { kError, kEmpty };

template <typename T>
Result<void> ReadFields(const Json& value, T& out, NullIs null) {
  if (null == NullIs::kEmpty && value.is_null()) return {};
  return ReadFields(value, out);
}

template <typename T>
Result<void> ReadFields(const Json& value, T& out) {
  const auto description = RecordOf(std::type_identity<T>{});
  if (!value.is_object()) {
    return Failf("json: cannot read {} into {}", detail::TypeName(value.type()), description.name);
  }
  return record::ReadTable(value, out, description.fields);
}

template <Described T>
Result<T> ReadRecord(const Json& value) {
  T out{};
  DV_TRY(ReadFields(value, out));
  return out;
}

}  // namespace dv::core
