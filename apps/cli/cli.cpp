/*
 * Turns CLI11 parse results into one-line reports and gives options range checks worded for
 * people. A failed parse goes from parse to error_line, which walks the chosen subcommands from
 * the program inward and tries three explanations in order: a word nobody took, a missing command,
 * then CLI11's own text. The line then goes through complain and note to standard error.
 * Suggestions come from nearest, which ranks candidates by edit distance and falls back to a
 * unique prefix. Apart from the two version strings there is no shared state; each report is
 * worked out from the parsed app.
 */
#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/log.hpp"

namespace cli {

// Set by the generated version source.
extern const char* const project_version;
extern const char* const project_commit;

namespace {

// The apps the command line chose, from the program down to the innermost subcommand.
std::vector<const CLI::App*> chosen_chain(const CLI::App& app) {
  std::vector<const CLI::App*> chain = {&app};
  // Without a filter, get_subcommands gives only the subcommands that were parsed, so the walk
  // stops at the first level where none was chosen. Only the first one is followed at each level.
  for (auto subs = app.get_subcommands(); !subs.empty(); subs = subs.front()->get_subcommands())
    chain.push_back(subs.front());
  return chain;
}

// The named subcommands of `app`.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  // The filter that accepts everything makes CLI11 list the defined subcommands, not just the
  // parsed ones. Option groups are subcommands without a name, so they are left out below.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (!sub->get_name().empty()) names.push_back(sub->get_name());
  return names;
}

// Every option name of `app`, its option groups included ("--token", "-h").
void add_option_names(const CLI::App& app, std::vector<std::string>& names) {
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames())
      names.push_back("--" + name);
    for (const auto& name : option->get_snames())
      names.push_back("-" + name);
  }
  // Only nameless subcommands, the option groups, are entered. The options of a named command
  // count only when the caller passes that command itself.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (sub->get_name().empty()) add_option_names(*sub, names);
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words)
    out += (out.empty() ? "" : ", ") + word;
  return out;
}

std::string in_quotes(std::string_view word) {
  std::string out(1, '"');
  out.append(word).push_back('"');
  return out;
}

// Returns text ready to append, with its leading space, or an empty string, which unknown_word
// tests to decide whether to list the commands instead.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  const auto near = nearest(word, candidates);
  return near ? " (did you mean " + in_quotes(*near) + "?)" : "";
}

// The report of the first word the parse did not take, or nothing when every word was taken.
std::optional<std::string> unknown_word(const std::vector<const CLI::App*>& chain) {
  for (const CLI::App* level : chain) {
    // A named copy, because `word` below refers into it. The outermost level with leftovers is
    // reported first.
    const auto left = level->remaining();
    if (left.empty()) continue;
    const std::string& word = left.front();
    // A lone "-" is not treated as an option.
    if (word.size() > 1 && word.front() == '-') {
      // Drops an attached value, so "--tokn=x" is looked up as "--tokn"; without '=' find gives
      // npos and the whole word stays.
      const std::string name = word.substr(0, word.find('='));
      std::vector<std::string> options;
      // Options of every chosen level are candidates, so a typo after "history" can match an
      // option of the program or of "history".
      for (const CLI::App* app : chain)
        add_option_names(*app, options);
      return "unknown option " + in_quotes(name) + suggestion(name, options);
    }
    const CLI::App* innermost = chain.back();
    const auto commands = command_names(*innermost);
    if (!commands.empty() && innermost->get_subcommands().empty()) {
      const std::string near = suggestion(word, commands);
      return "unknown command " + in_quotes(word) +
             (near.empty() ? "; the commands are " + joined(commands) : near);
    }
    return "unexpected argument " + in_quotes(word);
  }
  return std::nullopt;
}

// A RequiredError because no subcommand was given: which ones there are.
std::optional<std::string> missing_command(const CLI::App& innermost,
                                           const CLI::ParseError& error) {
  // CLI11 raises RequiredError for a missing option or argument too. A command without subcommands
  // of its own yields nothing below, so that its text "device is required" is kept.
  if (error.get_name() != "RequiredError" || !innermost.get_subcommands().empty())
    return std::nullopt;
  const auto commands = command_names(innermost);
  if (commands.empty()) return std::nullopt;
  // The program itself has no parent, so its message names no command.
  std::string where = innermost.get_parent() ? " after " + in_quotes(innermost.get_name()) : "";
  return "a command is needed" + where + ": " + joined(commands);
}

// Damerau-Levenshtein distance (optimal string alignment): insertions, deletions, changes and
// swaps of two adjacent characters each count one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; row and
  // column 0 are pure deletions and insertions. For "pnig" and "ping", d[3][3] is d[1][1] + 1 = 1
  // through the swap, and the equal last letter keeps it 1.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The words of a number as a person writes it: "86400", "0.001".
std::string number_text(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", value);
  return buf;
}

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  // from_chars would also read "-1", "nan" and "inf", so the first character must be a digit or a
  // dot. The cast matters because isdigit is undefined for negative char values.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text[0] == '.'))
    return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "5s" stops early and is refused, while "1e9" is read and left to
  // the caller's range check.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::string version_line(std::string_view program) {
  std::string line = std::string(program) + " " + project_version;
  if (*project_commit) line += std::string(" (commit ") + project_commit + ")";
  return line;
}

// The version text is built here, so the app must have its name before this call.
void add_version(CLI::App& app) {
  app.set_version_flag("--version", version_line(app.get_name()),
                       "Print the version (and the commit it was built from) and exit");
}

std::optional<int> parse(CLI::App& app, int argc, const char* const* argv) {
  try {
    // CLI11 reports --help and --version by throwing as well; their exit code 0 tells them from
    // mistakes.
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    // --help and --version: CLI11 prints the help of the command asked about, or the version.
    if (e.get_exit_code() == 0) return app.exit(e);
    return complain(app.get_name(), error_line(app, e));
  }
}

std::string error_line(const CLI::App& app, const CLI::ParseError& error) {
  const auto chain = chosen_chain(app);
  // Must come before the missing-command check: a mistyped command also leaves the required
  // subcommand unchosen, and "a command is needed" would hide the typo.
  if (auto unknown = unknown_word(chain)) return *unknown;
  if (auto missing = missing_command(*chain.back(), error)) return *missing;
  return error.what();
}

void note(std::string_view program, std::string_view message) {
  // Only the message is escaped, so a line feed inside an argument cannot split the report, while
  // the final one stays real.
  std::string line = std::string(program) + ": " + linkhost::escape_controls(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

int complain(std::string_view program, std::string_view message, int status) {
  note(program, message);
  return status;
}

std::optional<std::string> nearest(std::string_view word, std::span<const std::string> candidates) {
  // Far longer than any command or option: no typo of one, and not worth the comparison.
  if (word.size() > 64) return std::nullopt;
  std::optional<std::string> best;
  // One more than the largest distance allowed; the strict comparison below also lets the earlier
  // candidate win a tie.
  std::size_t best_distance = 3;
  for (const auto& candidate : candidates) {
    const std::size_t d = edit_distance(word, candidate);
    // Short words tolerate fewer edits: one edit needs at least three characters, two need at
    // least five. So "pa" does not reach "pair" here (2 * 2 is not below 2) but does as a prefix
    // below.
    if (d < best_distance && 2 * d < word.size()) best = candidate, best_distance = d;
  }
  if (best) return best;
  std::optional<std::string> only;
  for (const auto& candidate : candidates) {
    if (word.empty() || !candidate.starts_with(word)) continue;
    // A second match makes the prefix ambiguous: "p" fits both "ping" and "pair".
    if (only) return std::nullopt;
    only = candidate;
  }
  return only;
}

CLI::Option* whole_number(CLI::Option* option, std::uint64_t min, std::uint64_t max) {
  const std::string from = std::to_string(min), to = std::to_string(max);
  const std::string range = "a whole number from " + from + " to " + to;
  // The lambda copies its captures because the option keeps the validator after this function
  // returns. An empty result means accepted; both bounds are included.
  return option
      ->check(CLI::Validator(
          [=](std::string& text) -> std::string {
            // Parsed as 64 bits whatever the range, so 4294967296 is read and then refused by the
            // comparison with `max`.
            const auto value = parse_decimal<std::uint64_t>(text);
            if (value && *value >= min && *value <= max) return {};
            return "expected " + range + ", got " + in_quotes(text);
          },
          ""))
      ->type_name("N (" + from + " to " + to + ")");
}

CLI::Option* seconds(CLI::Option* option, double min, double max) {
  const std::string from = number_text(min), to = number_text(max);
  const std::string range = "a number of seconds from " + from + " to " + to;
  return option
      ->check(CLI::Validator(
          [=](std::string& text) -> std::string {
            // The text is only checked, not converted; a caller that keeps the string reads it
            // later with seconds_value.
            const auto value = parse_seconds(text);
            if (value && *value >= min && *value <= max) return {};
            return "expected " + range + ", got " + in_quotes(text);
          },
          ""))
      ->type_name("SECONDS (" + from + " to " + to + ")");
}

double seconds_value(std::string_view text) {
  // Refused text gives 0, and no range is checked here, so call it on text the option has already
  // accepted.
  return parse_seconds(text).value_or(0);
}

}  // namespace cli
