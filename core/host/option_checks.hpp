// Value checks for the long-running programs' command lines (CLI11), whose text CLI11 puts after
// "<option>: ".
#pragma once

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace jcr::options {

// A whole number from min to max, named `what` ("number of milliseconds", "whole number").
template <class Int>
CLI::Validator numberIn(Int min, Int max, std::string what) {
  return CLI::Validator(
      [min, max, what](const std::string& value) -> std::string {
        Int n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (ec == std::errc() && end == value.data() + value.size() && n >= min && n <= max)
          return "";
        return "\"" + value + "\" is not a " + what + " from " + std::to_string(min) + " to " +
               std::to_string(max);
      },
      "");
}

inline CLI::Validator millisecondsIn(long min, long max) {
  return numberIn(min, max, "number of milliseconds");
}

// One of the allowed words.
inline CLI::Validator oneOf(std::vector<std::string> allowed) {
  std::string list;
  for (const std::string& a : allowed) list += (list.empty() ? "" : ", ") + a;
  return CLI::Validator(
      [allowed, list](const std::string& value) -> std::string {
        if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return "";
        return "\"" + value + "\" is not one of " + list;
      },
      "");
}

// Parses args (without the program's name) into app's options, an option given twice taking its
// last value; CLI11's exceptions become errors naming the option, and a word no option takes is
// "unknown option".
inline Status parse(CLI::App& app, const std::vector<std::string>& args) {
  for (CLI::Option* opt : app.get_options())
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  try {
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 takes them reversed
  } catch (const CLI::ValidationError& e) {
    return Error::text(std::string("option ") + e.what());
  } catch (const CLI::ArgumentMismatch& e) {
    // Its text begins with the option's name: "--resource: 1 required TEXT missing".
    std::string what = e.what();
    return Error::text("option " + what.substr(0, what.find(':')) + " needs a value");
  } catch (const CLI::ParseError& e) {
    return Error::text(std::string(e.what()) + " (see --help)");
  }
  if (!app.remaining().empty())
    return Error::text("unknown option \"" + app.remaining().front() + "\" (see --help)");
  return {};
}

}  // namespace jcr::options
