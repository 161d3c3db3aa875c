// JSON Schema validation of tool arguments. A compiled schema is immutable and
// shared by every server that publishes the tool.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace norvalith::mcp {

class SchemaValidator {
 public:
  static Result<std::shared_ptr<const SchemaValidator>> Compile(const nlohmann::ordered_json& schema);
  ~SchemaValidator();

  // Empty on success; otherwise a description of every mismatch found.
  Status Validate(const nlohmann::json& instance) const;

 private:
  struct Impl;
  SchemaValidator();
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvalith::mcp
