#include "mcp/validator.h"

#include <string>
#include <vector>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace norvalith::mcp {

struct SchemaValidator::Impl {
  nlohmann::json document;  // the adapter reads from it while parsing
  valijson::Schema schema;
};

SchemaValidator::SchemaValidator() : impl_(std::make_unique<Impl>()) {}
SchemaValidator::~SchemaValidator() = default;

Result<std::shared_ptr<const SchemaValidator>> SchemaValidator::Compile(const nlohmann::ordered_json& schema) {
  std::shared_ptr<SchemaValidator> v(new SchemaValidator());
  try {
    v->impl_->document = nlohmann::json::parse(schema.dump());
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(v->impl_->document);
    parser.populateSchema(adapter, v->impl_->schema);
  } catch (const std::exception& e) {
    return Fail("compile schema: {}", e.what());
  }
  return std::shared_ptr<const SchemaValidator>(std::move(v));
}

namespace {

// valijson names the root "<root>" and each step "[name]"; we write a path
// like "root.signature_object.vc_status" instead.
std::string JoinContext(const std::vector<std::string>& context) {
  std::string out = "root";
  for (const auto& part : context) {
    if (part == "<root>") continue;
    if (part.size() >= 2 && part.front() == '[' && part.back() == ']') {
      out += "." + part.substr(1, part.size() - 2);
    } else {
      out += "." + part;
    }
  }
  return out;
}

}  // namespace

Status SchemaValidator::Validate(const nlohmann::json& instance) const {
  valijson::Validator validator(valijson::Validator::kStrongTypes);
  valijson::ValidationResults results;
  valijson::adapters::NlohmannJsonAdapter adapter(instance);
  bool ok = false;
  try {
    ok = validator.validate(impl_->schema, adapter, &results);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  if (ok) return {};
  // valijson reports the failing leaf first, then each enclosing constraint;
  // the leaves carry the useful text, so keep those that are not a mere
  // summary of a nested failure.
  std::string text;
  valijson::ValidationResults::Error err;
  std::vector<std::string> seen;
  while (results.popError(err)) {
    const std::string line = JoinContext(err.context) + ": " + err.description;
    if (err.description.find("Failed to validate against schema associated with property") != std::string::npos ||
        err.description.find("Failed to validate item") != std::string::npos) {
      continue;
    }
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == line;
    if (dup) continue;
    seen.push_back(line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  if (text.empty()) text = "arguments do not match the input schema";
  return std::unexpected(Error(text));
}

}  // namespace norvalith::mcp
