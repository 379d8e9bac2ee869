// What a push tells the phone, before encryption: a small JSON object naming the sender, the
// start of the message and its id, with less of it on request, and the topic under which a newer
// push from the same sender replaces an older one.
//
//   std::string text = payload_json({.from = "alice", .body = "hi", .msg_id = id}, Content::full);
//   // {"from":"alice","body":"hi","msg_id":"..."}
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace linkhost::push {

// How much of a message a push carries: everything, only the sender, or only the id.
enum class Content { full, sender, none };

// "full", "sender" or "none".
[[nodiscard]] Result<Content> parse_content(std::string_view text);
std::string_view content_name(Content content);

// The next smaller content (full, then sender, then none); none stays none.
Content smaller(Content content);

struct PushMessage {
  std::string from{};    // the sending endpoint
  std::string body{};    // the message text
  std::string msg_id{};  // its id
};

// The characters of the body a push carries at most.
inline constexpr std::size_t body_characters = 100;

// {"from":FROM,"body":FIRST_100_CHARACTERS,"msg_id":ID}, without "body" for Content::sender and
// without "from" and "body" for Content::none. Characters are Unicode scalar values; bytes that
// are not UTF-8 become U+FFFD.
std::string payload_json(const PushMessage& message, Content content);

// The Topic header for pushes from `sender`: 32 URL-safe base64 characters of its SHA-256.
std::string topic_for(std::string_view sender);

}  // namespace linkhost::push
