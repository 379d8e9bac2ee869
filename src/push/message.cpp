/*
 * Turns a message into the JSON text a push carries, maps content levels to names and back, and
 * derives a sender's topic. The payload is rebuilt from the whole message at each level, so a
 * caller can step down with smaller and call payload_json again until the text fits. The functions
 * keep no state.
 */
#include "push/message.hpp"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "push/p256.hpp"

namespace linkhost::push {
namespace {

// The first `count` Unicode scalar values of the valid UTF-8 `text`.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // The lead byte is passed first, then its continuation bytes (10xxxxxx), so the cut never
    // splits a character: "é" moves at by 2 and seen by 1.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80)
      ++at;
  }
  return text.substr(0, at);
}

}  // namespace

Result<Content> parse_content(std::string_view text) {
  if (text == "full") return Content::full;
  if (text == "sender") return Content::sender;
  if (text == "none") return Content::none;
  return fail(Error::invalid_data("push content \"" + std::string(text) +
                                  "\": expected full, sender or none"));
}

std::string_view content_name(Content content) {
  switch (content) {
    case Content::full:
      return "full";
    case Content::sender:
      return "sender";
    case Content::none:
      break;
  }
  return "none";
}

Content smaller(Content content) {
  return content == Content::full ? Content::sender : Content::none;
}

std::string payload_json(const PushMessage& message, Content content) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // dump() throws on invalid UTF-8 by default, so each field is repaired before it goes in.
  if (content != Content::none) json["from"] = to_valid_utf8(message.from);
  if (content == Content::full)
    json["body"] = std::string(first_characters(to_valid_utf8(message.body), body_characters));
  json["msg_id"] = to_valid_utf8(message.msg_id);
  return json.dump();
}

std::string topic_for(std::string_view sender) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(sender.data()), sender.size(), digest);
  return base64url(Bytes(digest, 24));  // 24 bytes: exactly 32 characters
}

}  // namespace linkhost::push
