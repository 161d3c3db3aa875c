// Argument records and the JSON Schema derived from them.
//
// A record lists its fields once, and both the published input schema and the
// decoder come from that list, so they cannot drift apart:
//
//   struct LinkArgs {
//     bool force = false;
//     static constexpr auto kFields = std::make_tuple(
//         mcp::Optional("force", &LinkArgs::force));
//   };
//
// Field types: std::string -> "string", std::int64_t -> "integer",
// bool -> "boolean", std::vector<std::string> -> ["null","array"] of strings,
// another record -> a nested object built by the same rules. Every object
// carries "additionalProperties": false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace norvalith::mcp {

template <typename R, typename T>
struct FieldDef {
  std::string_view name;
  T R::*member;
  bool required;
};

template <typename R, typename T>
constexpr FieldDef<R, T> Required(std::string_view name, T R::*member) {
  return {name, member, true};
}
template <typename R, typename T>
constexpr FieldDef<R, T> Optional(std::string_view name, T R::*member) {
  return {name, member, false};
}

// The empty argument record.
struct NoArgs {
  static constexpr auto kFields = std::make_tuple();
};

template <typename T>
concept ArgumentRecord = requires { T::kFields; };

namespace detail {

template <typename T>
nlohmann::ordered_json TypeSchema();

template <ArgumentRecord R>
nlohmann::ordered_json RecordSchema() {
  nlohmann::ordered_json schema = {{"type", "object"}};
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  nlohmann::ordered_json required = nlohmann::ordered_json::array();
  std::apply(
      [&](const auto&... field) {
        ((properties[std::string(field.name)] =
              TypeSchema<std::remove_cvref_t<decltype(std::declval<R>().*(field.member))>>(),
          field.required ? required.push_back(std::string(field.name)) : void()),
         ...);
      },
      R::kFields);
  if (!properties.empty()) schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  schema["additionalProperties"] = false;
  return schema;
}

template <typename T>
nlohmann::ordered_json TypeSchema() {
  if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return {{"type", "integer"}};
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return {{"type", {"null", "array"}}, {"items", {{"type", "string"}}}};
  } else if constexpr (ArgumentRecord<T>) {
    return RecordSchema<T>();
  } else {
    static_assert(sizeof(T) == 0, "unsupported argument field type");
  }
}

template <typename T>
Status DecodeValue(const nlohmann::json& in, std::string_view path, T* out);

template <ArgumentRecord R>
Status DecodeRecord(const nlohmann::json& in, std::string_view path, R* out) {
  if (!in.is_object()) return Fail("{}: want object", path.empty() ? "arguments" : path);
  Status status;
  std::apply(
      [&](const auto&... field) {
        (void)((status = [&]() -> Status {
                  auto it = in.find(std::string(field.name));
                  if (it == in.end()) {
                    if (field.required) return Fail("missing property \"{}\"", field.name);
                    return {};
                  }
                  const std::string sub = path.empty() ? std::string(field.name)
                                                       : fmt::format("{}.{}", path, field.name);
                  return DecodeValue(*it, sub, &(out->*(field.member)));
                }(),
                status.has_value()) &&
               ...);
      },
      R::kFields);
  return status;
}

template <typename T>
Status DecodeValue(const nlohmann::json& in, std::string_view path, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return Fail("{}: want string", path);
    *out = in.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) return Fail("{}: want boolean", path);
    *out = in.get<bool>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    if (in.is_number_integer()) {
      if (in.is_number_unsigned() && in.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return Fail("{}: integer out of range", path);
      }
      *out = in.get<std::int64_t>();
    } else if (in.is_number_float()) {
      // 3.0 is an integer in JSON Schema; 3.5 and values past 64 bits are not.
      const double d = in.get<double>();
      if (d != static_cast<double>(static_cast<std::int64_t>(d)) || d >= 9.2233720368547758e18 ||
          d < -9.2233720368547758e18) {
        return Fail("{}: want integer", path);
      }
      *out = static_cast<std::int64_t>(d);
    } else {
      return Fail("{}: want integer", path);
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out->clear();
    if (in.is_null()) return {};
    if (!in.is_array()) return Fail("{}: want array", path);
    for (size_t i = 0; i < in.size(); ++i) {
      if (!in[i].is_string()) return Fail("{}[{}]: want string", path, i);
      out->push_back(in[i].get<std::string>());
    }
  } else if constexpr (ArgumentRecord<T>) {
    return DecodeRecord(in, path, out);
  }
  return {};
}

}  // namespace detail

// The input schema published for, and enforced on, a tool taking record R.
template <ArgumentRecord R>
nlohmann::ordered_json DeriveSchema() {
  return detail::RecordSchema<R>();
}

// Decodes validated arguments into R. Fields left out keep their defaults.
template <ArgumentRecord R>
Result<R> DecodeArguments(const nlohmann::json& arguments) {
  R out{};
  if (auto s = detail::DecodeRecord(arguments, "", &out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace norvalith::mcp
