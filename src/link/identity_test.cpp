/*
 * Exercises creating, loading and rotating the host's credentials against real files, with a
 * temporary directory for each fixture test, then the pure helpers without one. Tests plant raw
 * bytes with `spit`, read them back with `slurp` and compare them with what `load_or_create`
 * returned, so the value in memory and the file on disk are both pinned. The state directory does
 * not exist at the start: a test that plants a file first must make it. File faults and racing
 * threads get tests of their own.
 */
#include "link/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "base/file_faults.hpp"
#include "base/files.hpp"
#include "proto/json.hpp"
#include "testing/fault_walk.hpp"

namespace linkhost {
namespace {

namespace fs = std::filesystem;

// The first test vector of RFC 8032 section 7.1.
constexpr std::string_view rfc_secret_hex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to the secret above; matching it checks the derivation, which a
// round trip through the file alone would not.
constexpr std::string_view rfc_public_hex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Two digits make one byte: "9d61" becomes 0x9d, 0x61. An odd last digit is dropped, and a pair
// without a hex digit makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty checks for existence as well.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole content. The temporary stream closes at the end of the statement, so the
// bytes are in the file before the next line loads it. The parent directory must exist.
void spit(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The mask strips the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also fails on a stray special bit.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// An empty text passes, so callers check the length too. The padding "=" is rejected.
bool base64url(std::string_view text) {
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Gives each test a private `root_`, removed afterwards with everything in it. `dir_` may be
// repointed, but must stay below `root_` to be cleaned up.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated buffer that
    // outlives the call.
    std::string tmpl = (fs::path(::testing::TempDir()) / "identity-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dir_ = root_ / "state";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A failed load is recorded without ending the test, and an all-zero identity with no token is
  // returned, so the caller's comparisons fail normally instead of reading a value that is not
  // there.
  HostIdentity load() {
    auto id = load_or_create(dir_);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : HostIdentity{};
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(IdentityTest, CreatesBothFilesOwnerOnlyInAMissingDirectory) {
  // Two parents are missing as well, so the whole chain has to be created.
  dir_ = root_ / "a" / "b" / "state";
  const HostIdentity id = load();
  EXPECT_EQ(mode_of(dir_), 0700u);

  const std::string key = slurp(dir_ / "link.key");
  ASSERT_EQ(key.size(), 32u);
  // The file holds the raw seed bytes, with no text encoding and no public key.
  EXPECT_EQ(key, std::string(id.key.secret.begin(), id.key.secret.end()));
  EXPECT_EQ(mode_of(dir_ / "link.key"), 0600u);

  const std::string token = slurp(dir_ / "pair.token");
  EXPECT_EQ(token, id.token);
  // 32 bytes are 256 bits at 6 bits per character: 42 characters carry 252 and the 43rd carries
  // the last 4.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(base64url(token)) << token;
  EXPECT_EQ(mode_of(dir_ / "pair.token"), 0600u);

  // Nothing but the two files: no temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_))
    names.push_back(e.path().filename());
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.key", "pair.token"}));
}

TEST_F(IdentityTest, ASecondLoadYieldsTheSameIdentityAndWritesNothing) {
  const HostIdentity first = load();
  struct stat before_key {
  }, before_token{}, after_key{}, after_token{};
  ::stat((dir_ / "link.key").c_str(), &before_key);
  ::stat((dir_ / "pair.token").c_str(), &before_token);

  const HostIdentity second = load();
  EXPECT_EQ(second.key.secret, first.key.secret);
  EXPECT_EQ(second.key.public_key, first.key.public_key);
  EXPECT_EQ(second.token, first.token);
  ::stat((dir_ / "link.key").c_str(), &after_key);
  ::stat((dir_ / "pair.token").c_str(), &after_token);
  // A replacement by rename would bring a new inode, while a rewrite in place would keep the inode
  // but move the modification time; comparing both catches either.
  EXPECT_EQ(after_key.st_ino, before_key.st_ino);
  EXPECT_EQ(after_token.st_ino, before_token.st_ino);
  EXPECT_EQ(after_key.st_mtim.tv_nsec, before_key.st_mtim.tv_nsec);
  EXPECT_EQ(after_token.st_mtim.tv_nsec, before_token.st_mtim.tv_nsec);
}

TEST_F(IdentityTest, KnownAnswerOfTheFirstRfc8032Vector) {
  ASSERT_TRUE(files::make_dirs(dir_));
  spit(dir_ / "link.key", unhex(rfc_secret_hex));
  const HostIdentity id = load();
  EXPECT_EQ(node_id(id.key.public_key), rfc_public_hex);
  EXPECT_EQ(std::string(id.key.secret.begin(), id.key.secret.end()), unhex(rfc_secret_hex));
  EXPECT_EQ(slurp(dir_ / "link.key"), unhex(rfc_secret_hex));
}

TEST_F(IdentityTest, AKeyFileOfTheWrongSizeIsRefusedAndNothingChanges) {
  // An empty file counts as present and wrong, not as missing; 31 and 33 lie on either side of the
  // accepted size.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    fs::remove_all(dir_);
    ASSERT_TRUE(files::make_dirs(dir_));
    const std::string bad(size, '\x42');
    spit(dir_ / "link.key", bad);
    auto id = load_or_create(dir_);
    ASSERT_FALSE(id) << size;
    EXPECT_EQ(id.error(), Error::invalid_data("link.key is not 32 bytes"));
    EXPECT_EQ(slurp(dir_ / "link.key"), bad);
    // The key is checked before the token is touched, so a bad key leaves no new token behind.
    EXPECT_FALSE(fs::exists(dir_ / "pair.token"));

    spit(dir_ / "pair.token", "kept");
    EXPECT_FALSE(load_or_create(dir_));
    EXPECT_EQ(slurp(dir_ / "pair.token"), "kept");
  }
}

TEST_F(IdentityTest, TheTokenIsTheFileTextWithoutSurroundingWhiteSpace) {
  struct Case {
    std::string_view file, token;
  };
  // Only the ends are trimmed: "ab c" keeps its inner space. The no-break space U+00A0 and the
  // ideographic space U+3000 go too, so trimming ASCII alone would fail here. "1234" shows that a
  // token from a file need not have 43 characters.
  const Case cases[] = {
      {"abc\n", "abc"},     {"abc\r\n", "abc"}, {"  abc  ", "abc"},
      {"\tab c\t", "ab c"}, {"1234", "1234"},   {"\u00a0t\u00f6k\u3000", "t\u00f6k"},
      {"x\n\n\n", "x"},
  };
  ASSERT_TRUE(files::make_dirs(dir_));
  for (const auto& c : cases) {
    spit(dir_ / "pair.token", c.file);
    EXPECT_EQ(load().token, c.token) << c.file;
    // Trimming affects the returned value only; the file keeps its white space.
    EXPECT_EQ(slurp(dir_ / "pair.token"), c.file);
  }
}

TEST_F(IdentityTest, ATokenFileThatIsNotUtf8OrBlankIsRefused) {
  struct Case {
    std::string_view file;
    Error want;
  };
  // The first literal is split because the escape \xff would otherwise swallow the following "e"
  // as a hex digit. Offsets count from 0, so the bad byte after "tok" is at 3. White space alone
  // is reported like an empty file, since the check follows the trimming.
  const Case cases[] = {
      {"tok\xff"
       "en",
       Error::invalid_data("invalid UTF-8 byte 0xff at offset 3")},
      {"", Error::invalid_data("pair.token is empty")},
      {" \r\n", Error::invalid_data("pair.token is empty")},
  };
  ASSERT_TRUE(files::make_dirs(dir_));
  for (const auto& c : cases) {
    // Without this the key of the previous round would remain, and the size check below would not
    // show that this load created one.
    fs::remove(dir_ / "link.key");
    spit(dir_ / "pair.token", c.file);
    auto id = load_or_create(dir_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.want);
    // The key is settled first and stays for the next start.
    EXPECT_EQ(slurp(dir_ / "link.key").size(), 32u);
    EXPECT_EQ(slurp(dir_ / "pair.token"), c.file);
  }
}

TEST_F(IdentityTest, AMissingFileIsCreatedAndThePresentOneKept) {
  ASSERT_TRUE(files::make_dirs(dir_));
  spit(dir_ / "link.key", unhex(rfc_secret_hex));
  HostIdentity id = load();
  EXPECT_EQ(node_id(id.key.public_key), rfc_public_hex);
  EXPECT_EQ(id.token.size(), 43u);

  // The reverse case: the token is present and the key is missing.
  fs::remove(dir_ / "link.key");
  spit(dir_ / "pair.token", "hand-written\n");
  id = load();
  EXPECT_EQ(id.token, "hand-written");
  EXPECT_NE(node_id(id.key.public_key), rfc_public_hex);
  EXPECT_EQ(slurp(dir_ / "link.key").size(), 32u);
}

TEST_F(IdentityTest, FileSystemFaultsAreReported) {
  // The state directory is a plain file.
  spit(root_ / "file", "x");
  auto id = load_or_create(root_ / "file");
  ASSERT_FALSE(id);
  EXPECT_NE(id.error().message.find("file"), std::string::npos) << id.error().message;

  // Each credential path is a directory: a read error, and nothing is written over.
  for (std::string_view name : {"link.key", "pair.token"}) {
    // In the second round the key is missing too, so the load gets past the key before it meets
    // the directory in the token's place.
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_ / name));
    id = load_or_create(dir_);
    ASSERT_FALSE(id) << name;
    EXPECT_NE(id.error().message.find(name), std::string::npos) << id.error().message;
    EXPECT_TRUE(fs::is_directory(dir_ / name));
  }
}

// A first start that fails at any step of creating the identity (every open, write, sync and
// rename, each as a full disk, a broken disk and a short write) reports it and leaves no file
// half written; the next start makes or loads a whole identity and keeps whatever was whole.
TEST_F(IdentityTest, ACreationFaultAtAnyStepIsReportedAndLeavesNothingHalfMade) {
  using files::faults::Failure;
  files::faults::Walk walk({Failure::enospc, Failure::eio, Failure::short_write});
  while (walk.next()) {
    SCOPED_TRACE(walk.name());
    dir_ = root_ / ("walk-" + std::to_string(walk.points()));
    walk.arm();
    auto first = load_or_create(dir_);
    const bool fired = walk.fired();
    // A round whose fault never fired is an ordinary first start, so it must succeed and leaves
    // nothing to recover from.
    if (!fired) {
      EXPECT_TRUE(first.has_value());
      continue;
    }
    ASSERT_FALSE(first.has_value()) << "the fault is reported";
    // The iterator throws if the directory is absent, so a fired fault must come after the
    // directory was made.
    for (const auto& f : fs::directory_iterator(dir_)) {
      const std::string name = f.path().filename().string();
      EXPECT_FALSE(files::is_temp_name(name)) << name;
      if (name == "link.key") {
        EXPECT_EQ(slurp(f.path()).size(), 32u);
      } else if (name == "pair.token") {
        EXPECT_EQ(slurp(f.path()).size(), 43u);
      }
    }
    // Empty means the fault struck before the key was in place, and the next start may make any
    // key. Otherwise the fault hit a later step, and the key already written must survive.
    const std::string key_before = fs::exists(dir_ / "link.key") ? slurp(dir_ / "link.key") : "";
    const HostIdentity id = load();
    EXPECT_EQ(id.token.size(), 43u);
    if (!key_before.empty()) {
      EXPECT_EQ(slurp(dir_ / "link.key"), key_before) << "a whole key is kept";
    }
  }
  // Guards against a walk that reaches few or no steps, in which case the loop would pass without
  // testing much.
  EXPECT_GT(walk.points(), 10u);
}

TEST_F(IdentityTest, ConcurrentFirstStartsAgreeOnOneIdentity) {
  // Whether the threads really collide depends on timing, so the race is repeated, each time in a
  // fresh directory.
  for (int round = 0; round < 10; ++round) {
    const fs::path dir = root_ / ("race" + std::to_string(round));
    constexpr int threads = 4;
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<Result<HostIdentity>> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] { got[t] = load_or_create(dir); });
    for (auto& th : pool)
      th.join();
    for (const auto& g : got) {
      // The first round of this loop checks got[0] itself, so the comparisons never read the
      // reference value of a failed load.
      ASSERT_TRUE(g) << g.error().message;
      EXPECT_EQ(g->key.secret, got[0]->key.secret);
      EXPECT_EQ(g->token, got[0]->token);
    }
    // Agreement in memory is not enough: the shared key must also be the one on disk, or the next
    // start would load another identity.
    const std::string key = slurp(dir / "link.key");
    EXPECT_EQ(key, std::string(got[0]->key.secret.begin(), got[0]->key.secret.end()));
    EXPECT_EQ(slurp(dir / "pair.token"), got[0]->token);
  }
}

TEST_F(IdentityTest, RotateTokenReplacesOnlyTheToken) {
  const HostIdentity before = load();
  auto rotated = rotate_token(dir_);
  ASSERT_TRUE(rotated) << rotated.error().message;
  EXPECT_NE(*rotated, before.token);
  EXPECT_EQ(rotated->size(), 43u);
  EXPECT_TRUE(base64url(*rotated));
  EXPECT_EQ(slurp(dir_ / "pair.token"), *rotated);
  EXPECT_EQ(mode_of(dir_ / "pair.token"), 0600u);

  const HostIdentity after = load();
  EXPECT_EQ(after.token, *rotated);
  EXPECT_EQ(after.key.secret, before.key.secret);

  // Rotation does not create the state directory, unlike a load.
  EXPECT_FALSE(rotate_token(root_ / "missing"));
}

// 0x0a must keep its leading zero and 0xf0 must not come out as "0f". Bytes 2 to 30 are 29 zero
// bytes, hence 58 zeros: 4 + 58 + 2 = 64 digits.
TEST(NodeId, IsLowercaseHexHighNibbleFirst) {
  PublicKey key{};
  key[0] = 0x0a;
  key[1] = 0xf0;
  key[31] = 0xff;
  EXPECT_EQ(node_id(key), "0af0" + std::string(58, '0') + "ff");
}

TEST(QrPayload, CarriesNodeIdEndpointAndTokenUnchanged) {
  PublicKey key{};
  key.fill(0xab);
  // The token is the five characters t, quote, k, backslash, n: the quote and the backslash need
  // escaping, and the n is a plain letter, not part of a newline.
  const std::string text = qr_payload(key, "mobile-gw", "t\"k\\n");
  std::string hex;
  for (int i = 0; i < 32; ++i)
    hex += "ab";
  // Comparing the exact text pins the field order and the absence of spaces; decoding it below
  // shows that the escapes restore the token.
  EXPECT_EQ(text, R"({"v":1,"node":")" + hex + R"(","endpoint":"mobile-gw","token":"t\"k\\n"})");
  auto back = link_proto::decode<link_proto::QrPayload>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->v, 1u);
  EXPECT_EQ(back->node, node_id(key));
  EXPECT_EQ(back->endpoint, "mobile-gw");
  EXPECT_EQ(back->token, "t\"k\\n");
}

TEST(TokenOk, AcceptsOnlyTheExactToken) {
  struct Case {
    std::string_view expected, presented;
    bool ok;
  };
  // Covers a difference in the first and in the last character, a prefix, an extension, and letter
  // case.
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "abcd", false}, {"abc", "ab", false},
      {"abc", "", false},   {"", "", true},        {"abc", "ABC", false},  {"abc", "xbc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(token_ok(c.expected, c.presented), c.ok) << c.expected << " / " << c.presented;
  // A default view has a null data pointer, unlike "", so the comparison must also cope with null
  // at length zero.
  EXPECT_TRUE(token_ok(std::string_view(), std::string_view()));
}

}  // namespace
}  // namespace linkhost
