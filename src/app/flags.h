// Command-line flags read the usual way: -name value, -name=value, with one
// or two dashes; parsing stops at the first argument that is not a flag.
// Names must be given in full (no prefix abbreviations).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace norvalith::app {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointers must outlive Parse; each starts at its default.
  void String(std::string* target, std::string name, std::string default_value, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() holds the parser's message.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& error() const { return error_; }
  // Arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of NAME:" and every flag with its type, help text and default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* str = nullptr;
    std::int64_t* num = nullptr;
    std::string default_text;  // as shown in the usage
  };
  Flag* Find(const std::string& name);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace norvalith::app
