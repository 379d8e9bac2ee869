/*
 * Exercises the store on a temporary directory, through its public methods and by looking at the
 * files beneath them. Subscriptions are built by make(), which goes through the real parser, and
 * lists are mostly compared by endpoint URL in order, since that order decides which entry is
 * dropped first.
 */
#include "push/subscription_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "testing/dir.hpp"

namespace linkhost::push {
namespace {

// parse_subscription checks that this is a point on the curve, so arbitrary bytes of the right
// length would not do.
constexpr std::string_view p256dh =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";

// Parsing fills in host, origin and target, so the result equals what the store reads back.
// auth_byte overwrites the first byte of the secret, which gives one endpoint two distinguishable
// sets of keys.
Subscription make(std::string_view endpoint, std::uint8_t auth_byte = 1) {
  auto parsed =
      parse_subscription(R"({"endpoint":")" + std::string(endpoint) + R"(","keys":{"p256dh":")" +
                         std::string(p256dh) + R"(","auth":"BTBZMqHH6r4Tts7J_aSIgg"}})");
  EXPECT_TRUE(parsed) << parsed.error().message;
  Subscription s = parsed.value_or(Subscription{});
  s.keys.auth[0] = auth_byte;
  return s;
}

// An error gives an empty vector, so tests that expect an empty list call value() on the Result
// instead.
std::vector<std::string> endpoints(const Result<std::vector<Subscription>>& list) {
  std::vector<std::string> out;
  if (list)
    for (const auto& s : *list)
      out.push_back(s.endpoint.url);
  return out;
}

TEST(SubscriptionStore, AddReplaceRemovePerDevice) {
  files::TestDir dir;
  auto store = SubscriptionStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().message;
  auto& s = **store;
  EXPECT_TRUE(s.list("pixel").value().empty());
  ASSERT_TRUE(s.add("pixel", make("https://fcm.googleapis.com/a")));
  ASSERT_TRUE(s.add("pixel", make("https://web.push.apple.com/b")));
  ASSERT_TRUE(s.add("tablet", make("https://fcm.googleapis.com/c")));
  // The same endpoint again: its keys are replaced, and it becomes the newest.
  ASSERT_TRUE(s.add("pixel", make("https://fcm.googleapis.com/a", 7)));
  const auto pixel = s.list("pixel");
  EXPECT_EQ(endpoints(pixel), (std::vector<std::string>{"https://web.push.apple.com/b",
                                                        "https://fcm.googleapis.com/a"}));
  EXPECT_EQ(pixel->back(), make("https://fcm.googleapis.com/a", 7));

  EXPECT_EQ(s.remove("pixel", "https://web.push.apple.com/b"), true);
  // A false here is a successful answer, "nothing to remove", not an error.
  EXPECT_EQ(s.remove("pixel", "https://web.push.apple.com/b"), false);
  EXPECT_EQ(s.remove("nobody", "https://web.push.apple.com/b"), false);
  EXPECT_EQ(endpoints(s.list("pixel")), (std::vector<std::string>{"https://fcm.googleapis.com/a"}));

  ASSERT_TRUE(s.remove_device("pixel"));
  EXPECT_TRUE(s.list("pixel").value().empty());
  // An emptied device leaves no file behind, rather than an empty one.
  EXPECT_FALSE(std::filesystem::exists(paths::named_log(dir.path() / paths::push_dir, "pixel")));
  EXPECT_EQ(endpoints(s.list("tablet")),
            (std::vector<std::string>{"https://fcm.googleapis.com/c"}));
  ASSERT_TRUE(s.remove_device("never-subscribed"));
}

TEST(SubscriptionStore, KeepsTheNewestAndSurvivesReopening) {
  files::TestDir dir;
  std::vector<std::string> added;
  {
    // The first store is gone at the end of this block, so what the second one lists must come
    // from disk.
    auto store = SubscriptionStore::open(dir.path());
    ASSERT_TRUE(store);
    // Two more than the limit of 8: entries 0 to 9 are added, 0 and 1 are dropped, and 2 to 9
    // remain in order.
    for (std::size_t i = 0; i < SubscriptionStore::max_per_device + 2; ++i) {
      added.push_back("https://fcm.googleapis.com/" + std::to_string(i));
      ASSERT_TRUE((*store)->add("pixel", make(added.back())));
    }
  }
  auto store = SubscriptionStore::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(endpoints((*store)->list("pixel")),
            std::vector<std::string>(added.begin() + 2, added.end()));
}

TEST(SubscriptionStore, FilesAreOwnerOnlyAndDamagedLinesSkipped) {
  files::TestDir dir;
  auto store = SubscriptionStore::open(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->add("pixel", make("https://fcm.googleapis.com/a")));
  const auto push_dir = dir.path() / paths::push_dir;
  const auto file = paths::named_log(push_dir, "pixel");
  struct stat st {};
  ASSERT_EQ(::stat(push_dir.c_str(), &st), 0);
  // The mask leaves the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This line stops inside a string, so it is not valid JSON. The intact line after it must still
  // be found.
  ASSERT_TRUE(files::append_line(file, "{\"endpoint\":\"torn"));
  ASSERT_TRUE(files::append_line(file, subscription_json(make("https://web.push.apple.com/b"))));
  EXPECT_EQ(
      endpoints((*store)->list("pixel")),
      (std::vector<std::string>{"https://fcm.googleapis.com/a", "https://web.push.apple.com/b"}));
  // The next change writes only what decodes.
  ASSERT_TRUE((*store)->remove("pixel", "https://fcm.googleapis.com/a"));
  // The whole content is compared, which shows that the torn line went away with the rewrite as
  // well as the removed entry.
  EXPECT_EQ(files::read_file(file).value_or(""),
            subscription_json(make("https://web.push.apple.com/b")) + "\n");
}

}  // namespace
}  // namespace linkhost::push
