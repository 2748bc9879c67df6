#include "core/json.h"

namespace dv::core {

namespace {
template <typename To, typename From>
To Convert(const From& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::object: {
      To out = To::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = Convert<To>(it.value());
      return out;
    }
    case value_t::array: {
      To out = To::array();
      for (const auto& item : value) out.push_back(Convert<To>(item));
      return out;
    }
    case value_t::string: return value.template get<std::string>();
    case value_t::boolean: return value.template get<bool>();
    case value_t::number_integer: return value.template get<std::int64_t>();
    case value_t::number_unsigned: return value.template get<std::uint64_t>();
    case value_t::number_float: return value.template get<double>();
    case value_t::binary: return To::binary(value.get_binary());
    case value_t::null:
    case value_t::discarded: break;
  }
  return nullptr;
}
}  // namespace

OrderedJson ToOrdered(const Json& value) { return Convert<OrderedJson>(value); }
Json FromOrdered(const OrderedJson& value) { return Convert<Json>(value); }

namespace detail {

std::string_view TypeName(nlohmann::detail::value_t type) {
  using nlohmann::detail::value_t;
  switch (type) {
    case value_t::null: return "null";
    case value_t::object: return "object";
    case value_t::array: return "array";
    case value_t::string: return "string";
    case value_t::boolean: return "boolean";
    case value_t::number_integer:
    case value_t::number_unsigned:
    case value_t::number_float: return "number";
    case value_t::binary: return "binary";
    case value_t::discarded: break;
  }
  return "value";
}

Error WrongType(std::string_view key, std::string_view want, nlohmann::detail::value_t got) {
  return Error(fmt::format("json: cannot read {} into field \"{}\" of type {}", TypeName(got), key, want));
}

}  // namespace detail
}  // namespace dv::core
