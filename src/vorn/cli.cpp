#include "vorn/cli.hpp"

#include <charconv>

#include "base/files.hpp"
#include "base/text.hpp"

namespace linkhost {
namespace {

// A name that the tool would read as an option.
bool looks_like_option(std::string_view name) {
  return name.starts_with('-');
}

// The first word of `line` that begins with `prefix`; words are separated by runs of white space.
std::optional<std::string_view> word_with_prefix(std::string_view line, std::string_view prefix) {
  while (!line.empty()) {
    if (std::size_t n = white_space_prefix(line)) {
      line.remove_prefix(n);
      continue;
    }
    std::size_t end = 0;
    while (end < line.size() && white_space_prefix(line.substr(end)) == 0)
      ++end;
    const std::string_view word = line.substr(0, end);
    if (word.starts_with(prefix)) return word;
    line.remove_prefix(end);
  }
  return std::nullopt;
}

// The parts of an error text that are not empty, one per line.
std::string lines_of(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (auto part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text.append(part);
  }
  return text;
}

}  // namespace

std::string error_output(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r'))
    err.remove_suffix(1);
  return to_valid_utf8(err);
}

Result<std::string> output_of(Result<ToolRun> run) {
  if (!run) return fail(std::move(run.error()));
  if (!run->failure) return std::move(run->out);
  return fail(Error{run->failure->kind, lines_of({to_valid_utf8(first_line(run->out)),
                                                  error_output(run->err), run->failure->message})});
}

std::string result_line(const Result<ToolRun>& run) {
  if (!run) return std::string(first_line(run.error().message));
  if (!run->failure) return std::string(first_line(run->out));
  for (const std::string& part :
       {to_valid_utf8(first_line(run->out)), error_output(run->err), run->failure->message})
    if (!part.empty()) return std::string(first_line(part));
  return {};
}

[[nodiscard]] Result<std::string> list_endpoints(const CliRunner& runner) {
  static constexpr std::array<std::string_view, 4> args = {"endpoint", "list", "--json",
                                                           "--show-all"};
  return output_of(runner.run(args, std::nullopt));
}

[[nodiscard]] Result<std::string> digest_snapshot(const CliRunner& runner,
                                                  std::string_view endpoint, bool want_json,
                                                  std::optional<std::uint64_t> after) {
  if (looks_like_option(endpoint))
    return fail(Error::invalid_data("invalid endpoint name: " + std::string(endpoint)));
  char cursor[24];
  std::array<std::string_view, 6> args = {"endpoint", "digest", endpoint};
  std::size_t n = 3;
  if (want_json) args[n++] = "--json";
  if (after) {
    const auto [end, ec] = std::to_chars(cursor, cursor + sizeof cursor, *after);
    args[n++] = "--after";
    args[n++] = std::string_view(cursor, static_cast<std::size_t>(end - cursor));
  }
  return output_of(runner.run(std::span(args.data(), n), std::nullopt));
}

std::array<std::string_view, 7> send_args(std::string_view target, std::string_view from,
                                          std::string_view json_payload) {
  return {"send", target, "--from", from, "--user-msg", "--json-payload", json_payload};
}

SendOutcome send_message(const CliRunner& runner, std::string_view target, std::string_view from,
                         std::string_view json_payload, std::string_view body) {
  if (looks_like_option(target))
    return SendOutcome::other("invalid target: " + std::string(target));
  const auto args = send_args(target, from, json_payload);
  // A refused send is classified like an accepted one: by its result line.
  return SendOutcome::classify(result_line(runner.run(args, body)));
}

std::optional<std::string> parse_bind_token(std::string_view output) {
  std::optional<std::string_view> bound;
  files::for_each_line(output, [&](std::string_view line) {
    if (!bound && line.starts_with("BOUND:")) bound = line;
  });
  if (!bound) return std::nullopt;
  static constexpr std::string_view key = "token=";
  const auto word = word_with_prefix(*bound, key);
  if (!word) return std::nullopt;
  return std::string(word->substr(key.size()));
}

}  // namespace linkhost
