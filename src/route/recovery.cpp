// Crash recovery: finishing the messages a stop left queued but not logged.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "route/route.hpp"

namespace linkhost {

using link_proto::Direction;
using link_proto::HistoryEntry;
using link_proto::SpoolEntry;

std::vector<std::string> finish_interrupted(const HistoryStore& history, const SpoolStore& spools) {
  std::vector<std::string> lines;
  using Key = std::pair<std::string, std::string>;  // sender, message id
  const std::vector<std::string> devices = spools.devices();
  // Queued but not logged: the last batch a crash cut short sits at the end of the queues.
  std::vector<SpoolEntry> unfinished;  // oldest first, each once
  std::set<Key> seen;
  std::map<std::string, std::set<Key>> holding;  // device -> the unfinished messages it has
  for (const auto& device : devices) {
    // Only the last batch can be unfinished, it sits at the end of the queue (nothing is routed
    // before this runs), and a batch is at most batch_messages long: the entries before it are
    // older and not looked at, so that the time this takes is bounded whatever the queues hold.
    // Routing makes a sender's log before it queues: a sender without one had it deleted by
    // hand, and it is not made again.
    std::size_t examined = 0;
    std::vector<SpoolEntry> newest_first;
    auto walked = spools.walk_back(device, [&](const SpoolEntry& e) {
      if (e.msg_id && history.has_log(e.from) && !history.logged(e.from, Direction::In, *e.msg_id))
        newest_first.push_back(e);
      return ++examined < batch_messages;
    });
    if (!walked) {
      lines.push_back("cannot check the queue of device " + device + ": " + walked.error().message);
      continue;
    }
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
      Key key{it->from, *it->msg_id};
      holding[device].insert(key);
      if (seen.insert(key).second) unfinished.push_back(*it);
    }
  }
  // Each device gets what it lacks in one write; a message is logged only once every device
  // that lacked it has it.
  std::map<Key, std::string> failed;  // why a message could not be queued everywhere
  std::map<Key, std::size_t> added;
  for (const auto& device : devices) {
    std::vector<SpoolEntry> lacking;
    for (const auto& e : unfinished)
      if (!holding[device].contains({e.from, *e.msg_id})) lacking.push_back(e);
    if (lacking.empty()) continue;
    auto queued = spools.append(device, lacking);
    for (const auto& e : lacking) {
      const Key key{e.from, *e.msg_id};
      if (queued)
        ++added[key];
      else
        failed.try_emplace(key, queued.error().message);
    }
  }
  std::vector<HistoryStore::Row> rows;
  for (const auto& e : unfinished)
    if (!failed.contains({e.from, *e.msg_id}))
      rows.push_back(
          {e.from, HistoryEntry{e.msg_id, e.ts_ms, Direction::In, e.from, e.body, e.json}});
  if (auto logged = rows.empty() ? Result<std::vector<bool>>{} : history.append_rows(rows); !logged)
    for (const auto& row : rows)
      failed.try_emplace({row.endpoint, *row.entry.msg_id}, logged.error().message);
  for (const auto& e : unfinished) {
    const Key key{e.from, *e.msg_id};
    if (const auto why = failed.find(key); why != failed.end()) {
      lines.push_back("cannot finish routing msg_id " + *e.msg_id + " from " + e.from + ": " +
                      why->second);
      continue;
    }
    lines.push_back("finished routing msg_id " + *e.msg_id + " from " + e.from +
                    " that a stop interrupted: queued for " + std::to_string(added[key]) +
                    " more device(s)");
  }
  return lines;
}

}  // namespace linkhost
