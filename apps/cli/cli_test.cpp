/*
 * Checks the wording of command-line errors and the helpers behind it. A small CLI11 program is
 * parsed with each list of arguments, and the exception goes straight to error_line, so the tests
 * compare the text without printing or exiting. The suggestion rule, the version line and the
 * reading of seconds are then tested by direct calls.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cli {
namespace {

// A program shaped like the real ones: options before a required command, an option group, a
// command with its own options and a command with commands of its own.
struct Program {
  CLI::App app{"test program", "prog"};
  // The limit and timeout are kept as text, as the range checks work on the text typed.
  std::string token, qr, device, limit = "0", timeout = "60";
  bool pretty = false;

  Program() {
    add_version(app);
    app.require_subcommand(1);
    // Subcommands copy this setting when they are added, so it has to come before the
    // add_subcommand calls. It lets a command pass words it does not know up to the program, so
    // program options also work after a command.
    app.fallthrough();
    // CLI11 keeps the group as a nameless subcommand, so "--token" is suggested only if the search
    // for names enters it.
    auto* credentials = app.add_option_group("credentials");
    credentials->add_option("--token", token);
    credentials->add_option("--qr", qr);
    app.add_flag("--pretty", pretty);
    seconds(app.add_option("--timeout", timeout), 0.001, 86400);
    auto* pair = app.add_subcommand("pair");
    pair->add_option("device", device)->required();
    app.add_subcommand("ping");
    app.add_subcommand("endpoints");
    auto* history = app.add_subcommand("history");
    // Shares its string with the argument of "pair"; the tests look at the error line, not at this
    // value.
    history->add_option("endpoint", device)->required();
    whole_number(history->add_option("--limit", limit), 0, 4294967295);
    auto* endpoint = app.add_subcommand("endpoint");
    // A second required level, so that errors inside a command are covered: "lsit" is compared
    // with "list" and "digest", not with the program's commands.
    endpoint->require_subcommand(1);
    endpoint->add_subcommand("list");
    endpoint->add_subcommand("digest");
  }

  // The error line of parsing `args`; "(parsed)" when the parse succeeds.
  std::string error(std::vector<std::string> args) {
    // The pointers refer into `args`, which lives until the parse is over. The first entry stands
    // for the program's name and is not parsed as an argument.
    std::vector<const char*> argv = {"prog"};
    for (const auto& arg : args)
      argv.push_back(arg.c_str());
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
      return error_line(app, e);
    }
    return "(parsed)";
  }
};

TEST(CliErrorLineTest, NamesTheWordNotUnderstoodAndSuggestsTheNearest) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The cases cover each explanation and the edges between them. "hist" is three edits from
  // "history" and is found as a prefix; "launch" is near nothing, so the commands are listed in
  // the order they were added. "--limt" finds an option of the chosen command. 4294967296 is one
  // above the limit, and the last case passes with the limit itself.
  const Case cases[] = {
      {{"--token", "t", "endpionts"}, R"(unknown command "endpionts" (did you mean "endpoints"?))"},
      {{"--token", "t", "pnig"}, R"(unknown command "pnig" (did you mean "ping"?))"},
      {{"--token", "t", "hist"}, R"(unknown command "hist" (did you mean "history"?))"},
      {{"--token", "t", "launch"},
       R"(unknown command "launch"; the commands are pair, ping, endpoints, history, endpoint)"},
      {{"--tokn", "x", "endpoints"}, R"(unknown option "--tokn" (did you mean "--token"?))"},
      {{"--tokn=x", "endpoints"}, R"(unknown option "--tokn" (did you mean "--token"?))"},
      {{"--token", "t", "history", "ops", "--limt", "3"},
       R"(unknown option "--limt" (did you mean "--limit"?))"},
      {{"--token", "t", "--prety", "ping"},
       R"(unknown option "--prety" (did you mean "--pretty"?))"},
      {{"--token", "t", "--zzzzzz", "ping"}, R"(unknown option "--zzzzzz")"},
      {{"--token", "t", "ping", "extra"}, R"(unexpected argument "extra")"},
      {{"endpoint", "lsit"}, R"(unknown command "lsit" (did you mean "list"?))"},
      {{"--token", "t"}, "a command is needed: pair, ping, endpoints, history, endpoint"},
      {{"endpoint"}, R"(a command is needed after "endpoint": list, digest)"},
      {{"--token", "t", "pair"}, "device is required"},
      {{"--token", "t", "history", "ops", "--limit", "-1"},
       R"(--limit: expected a whole number from 0 to 4294967295, got "-1")"},
      {{"--token", "t", "history", "ops", "--limit", "4294967296"},
       R"(--limit: expected a whole number from 0 to 4294967295, got "4294967296")"},
      {{"--timeout", "0", "ping"},
       R"(--timeout: expected a number of seconds from 0.001 to 86400, got "0")"},
      {{"--timeout", "nan", "ping"},
       R"(--timeout: expected a number of seconds from 0.001 to 86400, got "nan")"},
      {{"--timeout", "1e9", "ping"},
       R"(--timeout: expected a number of seconds from 0.001 to 86400, got "1e9")"},
      {{"--timeout", "0.5", "--token", "t", "history", "ops", "--limit", "4294967295"}, "(parsed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new program for each case, since the bound strings would otherwise keep values from the
    // case before.
    Program program;
    EXPECT_EQ(program.error(c.args), c.line);
  }
}

TEST(CliNearestTest, SuggestsOnlyLikelyTypos) {
  const std::vector<std::string> words = {"endpoints", "ping", "pair", "history", "--token"};
  struct Case {
    std::string word;
    std::optional<std::string> suggested;
  };
  // "endpionts" is one swap away, and 2 * 1 is below its 9 characters. "send" is three edits from
  // "ping", one too many, and begins no candidate. The empty word begins every candidate, yet must
  // suggest nothing.
  const Case cases[] = {
      {"endpionts", "endpoints"},  // two letters swapped
      {"endpoint", "endpoints"},   // one left out
      {"pimg", "ping"},            // one changed
      {"--tkoen", "--token"},
      {"p", std::nullopt},  // a prefix of two words
      {"pa", "pair"},       // a prefix of one
      {"hi", "history"},    // a prefix of one
      {"x", std::nullopt},
      {"", std::nullopt},
      {"send", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(nearest(c.word, words), c.suggested);
  }
}

TEST(CliVersionTest, NamesTheProgramAndTheProjectVersion) {
  const std::string line = version_line("linkphone");
  // Only the start is compared, because a commit may follow the version.
  EXPECT_TRUE(line.starts_with(std::string("linkphone ") + PROJECT_VERSION)) << line;
  // Built from this checkout, the commit follows.
  if (line.size() > std::string("linkphone ").size() + std::string(PROJECT_VERSION).size()) {
    // Checks the form of the suffix and not the commit itself, which differs between builds.
    EXPECT_TRUE(line.ends_with(")")) << line;
    EXPECT_NE(line.find(" (commit "), std::string::npos) << line;
  }
}

TEST(CliSecondsTest, FractionsAreAcceptedAndReadBack) {
  EXPECT_DOUBLE_EQ(seconds_value("0.25"), 0.25);
  EXPECT_DOUBLE_EQ(seconds_value("30"), 30);
  // Text that the option would refuse reads as 0, not as a negative time.
  EXPECT_DOUBLE_EQ(seconds_value("-1"), 0);
}

}  // namespace
}  // namespace cli
