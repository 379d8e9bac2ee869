/*
 * Keeps each device's subscriptions in one file, a JSON line apiece, oldest first. A change locks
 * the mutex, reads the whole file, edits the list in memory and writes it back, so nothing is
 * cached between calls. read() and write() take no lock themselves: the public methods already
 * hold the mutex, which is not recursive.
 */
#include "push/subscription_store.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/paths.hpp"

namespace linkhost::push {

std::string subscription_json(const Subscription& subscription) {
  // The URL is stored as given, so parsing the line again yields an equal Subscription. dump()
  // without an indent puts it on one line, which read() relies on.
  nlohmann::ordered_json json = {{"endpoint", subscription.endpoint.url},
                                 {"keys",
                                  {{"p256dh", base64url(subscription.keys.p256dh)},
                                   {"auth", base64url(subscription.keys.auth)}}}};
  return json.dump();
}

Result<std::shared_ptr<SubscriptionStore>> SubscriptionStore::open(
    const std::filesystem::path& state_dir) {
  const auto dir = state_dir / paths::push_dir;
  if (auto made = files::make_dirs(dir); !made) return fail(made.error());
  files::remove_temp_files(dir);
  // The constructor merely keeps the path, so the directory has to exist by now.
  return std::make_shared<SubscriptionStore>(dir);
}

Result<std::vector<Subscription>> SubscriptionStore::read(std::string_view device) const {
  std::vector<Subscription> out;
  auto text = files::read_file(paths::named_log(dir_, device));
  if (!text) {
    // No file means no subscriptions. Other errors must fail: taken as an empty list, they would
    // let add() overwrite the existing entries.
    if (text.error().kind == ErrorKind::not_found) return out;
    return fail(text.error());
  }
  files::for_each_line(*text, [&](std::string_view line) {
    if (auto parsed = parse_subscription(line)) out.push_back(std::move(*parsed));
  });
  return out;
}

Result<void> SubscriptionStore::write(std::string_view device,
                                      const std::vector<Subscription>& subscriptions) {
  const auto path = paths::named_log(dir_, device);
  if (subscriptions.empty()) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so forgetting an unknown device succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return fail(Error::io("remove " + path.string() + ": " + ec.message()));
    return files::sync_dir(dir_);
  }
  std::string text;
  for (const Subscription& s : subscriptions)
    text += subscription_json(s) + "\n";
  return files::replace_file(path, text);
}

Result<void> SubscriptionStore::add(std::string_view device, const Subscription& subscription) {
  std::lock_guard lock(mu_);
  auto current = read(device);
  if (!current) return fail(current.error());
  // Erasing before the size check means a repeated endpoint at the limit pushes nothing out. With
  // nine entries, the erase below drops the first.
  std::erase_if(*current,
                [&](const Subscription& s) { return s.endpoint.url == subscription.endpoint.url; });
  current->push_back(subscription);
  if (current->size() > max_per_device)
    current->erase(current->begin(), current->end() - max_per_device);
  return write(device, *current);
}

Result<bool> SubscriptionStore::remove(std::string_view device, std::string_view endpoint_url) {
  std::lock_guard lock(mu_);
  auto current = read(device);
  if (!current) return fail(current.error());
  const auto removed = std::erase_if(
      *current, [&](const Subscription& s) { return s.endpoint.url == endpoint_url; });
  // Nothing is written when nothing matched, so the file stays as it was.
  if (removed == 0) return false;
  if (auto written = write(device, *current); !written) return fail(written.error());
  return true;
}

Result<std::vector<Subscription>> SubscriptionStore::list(std::string_view device) const {
  std::lock_guard lock(mu_);
  return read(device);
}

Result<void> SubscriptionStore::remove_device(std::string_view device) {
  std::lock_guard lock(mu_);
  return write(device, {});
}

}  // namespace linkhost::push
