/*
 * Tests FlagSet, a command-line flag parser. Parse registers a string, a bool and a duration flag
 * bound to the fields of Parsed, then runs the parser and collects the outcome, the error text,
 * the bound values, the leftover arguments and whether the bool was given. Defaults reach the
 * bound fields even when there are no arguments.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace dv::cli {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string config;
  bool enabled = true;
  core::Duration timeout{};
  std::vector<std::string> rest;
  bool enabled_given = false;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet flags("daemon");
  flags.String("config", &p.config, "node configuration file", "/home/u/.deskvigil/config.json");
  flags.Bool("devices-enabled", &p.enabled, "enable local devices", true);
  flags.Duration(
      "session-timeout", &p.timeout, "override configured session inactivity timeout", std::chrono::minutes(5));
  p.outcome = flags.Parse(args, &p.error);
  p.rest = flags.Args();
  p.enabled_given = flags.Given("devices-enabled");
  return p;
}

TEST(FlagSet, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool enabled;
    core::Duration timeout;
    std::vector<std::string> rest;
  };
  using std::chrono::minutes;
  // One dash and two work alike, and a value goes after = or as the next word. The bool is the
  // exception: it takes only =value, so a following word becomes positional. Parsing stops at the
  // first non-flag, -- ends the flags, and a flag's value may itself start with a dash.
  const Case cases[] = {
      {{}, "/home/u/.deskvigil/config.json", true, minutes(5), {}},
      {{"-config", "a"}, "a", true, minutes(5), {}},
      {{"--config=b"}, "b", true, minutes(5), {}},
      {{"-devices-enabled=false"}, "/home/u/.deskvigil/config.json", false, minutes(5), {}},
      {{"--devices-enabled", "x"}, "/home/u/.deskvigil/config.json", true, minutes(5), {"x"}},
      {{"-session-timeout", "90s"}, "/home/u/.deskvigil/config.json", true, std::chrono::seconds(90), {}},
      {{"stray", "-config", "c"}, "/home/u/.deskvigil/config.json", true, minutes(5), {"stray", "-config", "c"}},
      {{"--", "-config"}, "/home/u/.deskvigil/config.json", true, minutes(5), {"-config"}},
      {{"-config", "-x"}, "-x", true, minutes(5), {}},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.error;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.enabled, c.enabled);
    EXPECT_EQ(p.timeout, c.timeout);
    EXPECT_EQ(p.rest, c.rest);
  }
  // Given reports only flags that appear in the arguments, even when the value matches the
  // default.
  EXPECT_TRUE(Parse({"-devices-enabled=true"}).enabled_given);
  EXPECT_FALSE(Parse({}).enabled_given);
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Errors name the flag with a single dash, and three dashes count as bad syntax rather than as
  // an unknown flag.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-devices-enabled=maybe"}, R"(invalid boolean value "maybe" for -devices-enabled: parse error)"},
      {{"-session-timeout", "soon"}, R"(invalid value "soon" for flag -session-timeout: parse error)"},
      {{"---config"}, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError);
    EXPECT_EQ(p.error, c.error);
  }
  // -h and --help yield kHelp, not kError.
  EXPECT_EQ(Parse({"-h"}).outcome, FlagSet::Outcome::kHelp);
  EXPECT_EQ(Parse({"--help"}).outcome, FlagSet::Outcome::kHelp);
}

TEST(FlagSet, Usage) {
  FlagSet flags("daemon");
  std::string config;
  bool enabled;
  flags.String("config", &config, "node configuration file", "/c.json");
  flags.Bool("devices-enabled", &enabled, "enable local devices", true);
  // Each flag gets a line with two spaces of indent and its type name, which bools omit, then an
  // indented tab line with the text and the default; a string default is quoted.
  EXPECT_EQ(flags.Usage(),
            "Usage of daemon:\n"
            "  -config string\n    \tnode configuration file (default \"/c.json\")\n"
            "  -devices-enabled\n    \tenable local devices (default true)\n");
}

}  // namespace
}  // namespace dv::cli
