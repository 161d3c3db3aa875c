/*
 * Registers string and integer flags that write straight into variables owned by the caller,
 * parses an argument list against them, and renders a sorted usage text. Each registration sets
 * its target to the default at once, so the values are defined even if Parse stops early. Parse
 * walks the arguments left to right and stops at the first problem, recording its message in
 * error_. On success it stores the tail of unparsed arguments for rest().
 */
#include "app/flags.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "logger/quote.h"

namespace norvalith::app {

void FlagSet::String(std::string* target, std::string name, std::string default_value, std::string usage) {
  *target = default_value;
  // An empty default shows no "(default ...)" in the usage; any other default is shown quoted by
  // QuoteGo.
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr,
                        default_value.empty() ? "" : logger::QuoteGo(default_value)});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t default_value, std::string usage) {
  *target = default_value;
  // A zero default likewise shows no default text.
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target,
                        default_value == 0 ? "" : std::to_string(default_value)});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the flags; it and everything after it
    // go to rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects three dashes such as "---x" and a missing name before "=", such as "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", arg);
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (!flag) {
      // help and h count as a help request only when no flag of that name is registered.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    if (!has_value) {
      // Without "=", the next argument is always taken as the value, even one starting with a
      // dash, so "-port -1" stores -1.
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      value = args[++i];
    }
    if (flag->str) {
      *flag->str = value;
    } else {
      errno = 0;
      char* end = nullptr;
      // Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. In "12abc" the end
      // pointer stops on 'a', so the value fails as a parse error.
      const long long v = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || errno != 0 || *end != '\0') {
        error_ = fmt::format("invalid value {} for flag -{}: {}", logger::QuoteGo(value), name,
                             errno == ERANGE ? "value out of range" : "parse error");
        return Outcome::kError;
      }
      *flag->num = v;
    }
  }
  // `i` now points past the last flag, and past a consumed "--", so rest holds only what follows.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting by name keeps the usage in the same order whatever the registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += fmt::format("  -{} {}\n    \t{}", f->name, f->str ? "string" : "int", f->usage);
    if (!f->default_text.empty()) out += fmt::format(" (default {})", f->default_text);
    out += "\n";
  }
  return out;
}

}  // namespace norvalith::app
