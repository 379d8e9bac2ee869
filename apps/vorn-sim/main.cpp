// vorn-sim: a stand-in for the `vorn` network tool, for tests and demos. Its network lives in the
// directory named by VORN_SIM_WORLD; see --help for every command. This file reads the command
// lines; the commands are in endpoints.cpp and inbox.cpp.
#include <CLI/CLI.hpp>
#include <memory>

#include "cli.hpp"
#include "commands.hpp"
#include "io.hpp"

namespace vorn_sim {
namespace {

// The table of states repeats what result_line and send_command print, and the command list
// repeats the options registered below, so a change to either needs the same change here.
constexpr const char* footer = R"(
Commands (each explained further by COMMAND --help):
  endpoint list [--json] [--show-all]
  endpoint digest EP [--json] [--after N]        entries of EP with seq > N
  endpoint digest EP --follow [--json] [--after N]
                                                 new entries as they are added, until killed
  endpoint set NAME [--state S] [--node NODE]    create or change an endpoint
  endpoint remove NAME
  endpoint post EP --from F [--text T] [--json-payload P]
                                                 add a digest entry (text from stdin without --text)
  send TARGET --from F [--user-msg] [--json-payload P]
                                                 send stdin as the body; prints the result line
  bind NAME                                      prints BOUND:NAME token=TOKEN
  deliver NAME --from F [--type T] [--json-payload P] [--body B]
                                                 queue a message for NAME (body from stdin
                                                 without --body; type defaults to msg) and
                                                 print "delivered to NAME: " and the message
  listen NAME [--socket PATH]                    print NAME's queued and new messages, until killed;
                                                 with --socket, write them to an inbound socket
                                                 and take each once acknowledged
  wait-followers EP [--count N] [--timeout-ms MS]
                                                 wait until exactly N followers of EP are ready

The world: every command works on the directory named by the environment variable
VORN_SIM_WORLD (created when missing). It holds plain files guarded by a lock file,
so any number of vorn-sim processes may run at once.

Endpoint states and the line a send to such an endpoint prints:
  active     SENT:NAME
  remote     SENT(WAN):NAME@NODE     (set with --node)
  busy       QUEUED:NAME
  idle-only  QUEUED(idle-only):NAME
  suspended  DEFERRED                (left out of endpoint list unless --show-all)
  unknown    NO_PERCH:NAME on standard output, a reason on standard error, exit status 1

Digest entries are JSON objects {"seq":N,"ts_ms":MS,"from":F,"text":T[,"json":P]};
seq counts from 1 per endpoint and is what --after compares against.
Messages printed by listen: {"headers":[["from",F],["type",T][,["json",P]]],"body":B}.

Exit status: 0 on success, 1 on failure (with a reason on standard error),
2 for command-line mistakes (one line starting "vorn-sim: ").

Example:
  export VORN_SIM_WORLD=$(mktemp -d)
  vorn-sim endpoint set ops --state busy
  echo hello | vorn-sim send ops --from mobile-gw --user-msg --json-payload '{"k":1}'
  vorn-sim endpoint digest ops --json --after 0
)";

// Each add_* registers one command on `parent`; its option values live in the callback, which
// stores the command's exit status in `code`.

template <class Options>
std::shared_ptr<Options> options() {
  // The parser keeps references to these values and fills them after add_* has returned; the
  // pointer copied into the callback keeps them alive until then.
  return std::make_shared<Options>();
}

// Tells an option left out from one given as empty: --text "" yields an empty string, which
// post_command uses as it is, while no --text yields nullopt and makes it read standard input.
std::optional<std::string> given(const CLI::Option* option, const std::string& value) {
  return option->count() ? std::optional(value) : std::nullopt;
}

void add_list(CLI::App& parent, int& code) {
  struct Options {
    bool json = false, show_all = false;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "list",
      R"(Print the endpoints: with --json as {"endpoints":[{"name","state"[,"node"]}...]}, )"
      R"(else one "NAME<tab>STATE[<tab>NODE]" line each.)");
  cmd->add_flag("--json", o->json, "JSON output");
  cmd->add_flag("--show-all", o->show_all, "include suspended endpoints");
  // code is captured by reference, so the status lands in main's variable while the command line
  // is being parsed.
  cmd->callback([o, &code] { code = list_command(o->json, o->show_all); });
}

void add_digest(CLI::App& parent, int& code) {
  struct Options {
    std::string endpoint, after;
    bool json = false, follow = false;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "digest", R"(Print EP's digest entries after the cursor: with --json as )"
                R"({"endpoint":EP,"cursor":LAST_SEQ,"entries":[...]}, else one "#SEQ FROM: TEXT" )"
                R"(line each. With --follow, print each entry added from now on (or after )"
                R"(--after) as one line, compact JSON with --json, until killed.)");
  cmd->add_option("endpoint", o->endpoint, "the endpoint")->required();
  cmd->add_flag("--json", o->json, "JSON output");
  auto* after = cli::whole_number(
      cmd->add_option("--after", o->after, "only entries whose seq is greater"), 0, UINT64_MAX);
  cmd->add_flag("--follow", o->follow, "keep printing new entries until killed");
  cmd->callback([o, after, &code] {
    std::optional<std::uint64_t> cursor;
    // Absent and 0 differ under --follow: without --after it starts at the newest entry, while
    // --after 0 first prints the whole digest. Without --follow, both print everything, as seq
    // starts at 1.
    if (after->count()) cursor = cli::parse_decimal<std::uint64_t>(o->after);
    // snapshot puts the name into its JSON, so a name that is not valid UTF-8 is refused before
    // either command opens the world.
    if (!utf8_or_report("the endpoint name", o->endpoint))
      code = exit_failed;
    else
      code =
          o->follow ? follow(o->endpoint, o->json, cursor) : snapshot(o->endpoint, o->json, cursor);
  });
}

void add_set(CLI::App& parent, int& code) {
  struct Options {
    std::string name, state, node;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "set", "Create endpoint NAME (state active) or change it; prints its JSON.");
  cmd->add_option("name", o->name, "the endpoint")->required();
  cmd->add_option("--state", o->state, "active, remote, busy, idle-only or suspended");
  cmd->add_option("--node", o->node, "the node of a remote endpoint");
  // Options left out stay empty, and set_command reads empty as no change: "set gw --state busy"
  // keeps gw's node. For the same reason an empty --node does not clear a stored one.
  cmd->callback([o, &code] { code = set_command(o->name, o->state, o->node); });
}

void add_remove(CLI::App& parent, int& code) {
  // A single value needs no struct: the shared string is itself the option's storage.
  auto name = options<std::string>();
  auto* cmd = parent.add_subcommand("remove", "Remove endpoint NAME (its digest stays).");
  cmd->add_option("name", *name, "the endpoint")->required();
  cmd->callback([name, &code] { code = remove_command(*name); });
}

void add_post(CLI::App& parent, int& code) {
  struct Options {
    std::string endpoint, from, text, json;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "post", "Add an entry to EP's digest, as if an agent wrote it; prints the entry.");
  cmd->add_option("endpoint", o->endpoint, "the endpoint")->required();
  cmd->add_option("--from", o->from, "the writer")->required();
  auto* text = cmd->add_option("--text", o->text, "the text (else standard input)");
  auto* json = cmd->add_option("--json-payload", o->json, "a JSON payload to attach");
  // The subcommand owns its options, so the raw pointers text and json remain usable here. Whether
  // they were given is known only after parsing, which is why given is called inside the callback.
  cmd->callback([o, text, json, &code] {
    code = post_command(o->endpoint, o->from, given(text, o->text), given(json, o->json));
  });
}

void add_send(CLI::App& parent, int& code) {
  struct Options {
    std::string target, from, json;
    bool user_msg = false;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "send",
      "Send standard input as a message to TARGET: adds it to TARGET's digest and inbox "
      "and prints the result line its state calls for.");
  cmd->add_option("target", o->target, "the receiving endpoint")->required();
  cmd->add_option("--from", o->from, "the sending endpoint")->required();
  cmd->add_flag("--user-msg", o->user_msg, "mark it a user message (type user-msg, else msg)");
  auto* json = cmd->add_option("--json-payload", o->json, "the JSON payload");
  // The body has no option: send_command reads standard input even when a payload is given.
  cmd->callback([o, json, &code] {
    code = send_command(o->target, o->from, o->user_msg, given(json, o->json));
  });
}

void add_bind(CLI::App& parent, int& code) {
  auto name = options<std::string>();
  auto* cmd = parent.add_subcommand(
      "bind", R"(Bind NAME (created active when missing); prints "BOUND:NAME token=TOKEN".)");
  cmd->add_option("name", *name, "the endpoint")->required();
  cmd->callback([name, &code] { code = bind_command(*name); });
}

void add_deliver(CLI::App& parent, int& code) {
  struct Options {
    std::string name, json;
    // The parser writes from, type and body straight into the message, so the preset type survives
    // when --type is left out. The payload goes through a separate string, because the message
    // must also record that there was none.
    Message message{.from = "", .type = "msg", .json = std::nullopt, .body = ""};
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "deliver", "Deliver a message from an agent to NAME's inbox, for listen to print.");
  cmd->add_option("name", o->name, "the receiving endpoint")->required();
  cmd->add_option("--from", o->message.from, "the sending agent")->required();
  cmd->add_option("--type", o->message.type, "the message type (default msg)");
  auto* json = cmd->add_option("--json-payload", o->json, "a JSON payload");
  auto* body = cmd->add_option("--body", o->message.body, "the text (else standard input)");
  cmd->callback([o, json, body, &code] {
    o->message.json = given(json, o->json);
    // Presence counts, not content: --body "" delivers an empty body instead of waiting for
    // standard input.
    code = deliver_command(o->name, o->message, body->count() > 0);
  });
}

void add_listen(CLI::App& parent, int& code) {
  struct Options {
    std::string name, socket;
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "listen",
      "Print each message delivered to NAME as one compact JSON line, until killed. "
      "Messages wait in the inbox until a listener prints them; each is printed once. With "
      "--socket, write them to that inbound socket instead: each is taken from the inbox only "
      "once the host answers it with {\"stored\":…}, and what was not acknowledged is sent "
      "again after connecting anew.");
  cmd->add_option("name", o->name, "the endpoint")->required();
  auto* socket = cmd->add_option("--socket", o->socket, "the host's inbound socket");
  socket->type_name("PATH");
  cmd->callback([o, socket, &code] {
    // The two listeners take a message at different moments: listen_command once it is printed,
    // listen_socket_command once the host has answered it or it has been refused too often.
    code = socket->count() ? listen_socket_command(o->name, o->socket) : listen_command(o->name);
  });
}

void add_wait_followers(CLI::App& parent, int& code) {
  struct Options {
    // The defaults are text because the callback parses them like typed values. It dereferences
    // the results unchecked, so a new default must be plain decimal digits that fit 64 bits.
    std::string endpoint, count = "1", timeout = "10000";
  };
  auto o = options<Options>();
  auto* cmd = parent.add_subcommand(
      "wait-followers",
      "Wait until exactly N 'endpoint digest EP --follow' runs are ready to print new entries.");
  cmd->add_option("endpoint", o->endpoint, "the endpoint")->required();
  // A count of 0 is allowed and waits until no follower of the endpoint is left.
  cli::whole_number(cmd->add_option("--count", o->count, "how many (default 1)"), 0, 1000000);
  cli::whole_number(
      cmd->add_option("--timeout-ms", o->timeout, "milliseconds to give up after (default 10000)"),
      0, 3600000);
  cmd->callback([o, &code] {
    code = wait_followers(o->endpoint, *cli::parse_decimal<std::uint64_t>(o->count),
                          *cli::parse_decimal<std::uint64_t>(o->timeout));
  });
}

}  // namespace
}  // namespace vorn_sim

int main(int argc, char** argv) {
  using namespace vorn_sim;
  // Must come before parsing, since the commands run inside cli::parse. Without it, SIGTERM would
  // kill a follower before it removes its marker.
  install_signal_handlers();
  // Declared before app, so it outlives the callbacks that hold a reference to it.
  int code = exit_ok;
  CLI::App app{"vorn-sim: a stand-in for the vorn network tool, for tests and demos.", "vorn-sim"};
  app.footer(footer);
  // Exactly one command is needed; otherwise a bare vorn-sim would run nothing and still return
  // exit_ok.
  app.require_subcommand(1);
  cli::add_version(app);
  auto* endpoint = app.add_subcommand("endpoint", "Endpoints and their digests.");
  // The same rule one level down, so "vorn-sim endpoint" alone is a mistake and not a silent
  // success.
  endpoint->require_subcommand(1);
  // The braces form a list of function pointers, so each add_* must keep the same signature. The
  // list a function stands in decides whether its command is typed after endpoint or directly
  // after vorn-sim.
  for (auto add : {add_list, add_digest, add_set, add_remove, add_post})
    add(*endpoint, code);
  for (auto add : {add_send, add_bind, add_deliver, add_listen, add_wait_followers})
    add(app, code);
  // A value here is a final status and ends the program. Without one, the chosen command's
  // callback has already run and code holds its result.
  if (auto done = cli::parse(app, argc, argv)) return *done;
  return code;
}
