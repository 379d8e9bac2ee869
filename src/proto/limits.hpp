// The sizes the frame codec holds to, apart from the codec, so that the stores can size their
// answers without the stream code.
#pragma once

#include <cstddef>
#include <string_view>

namespace link_proto {

// Bodies are at most this long; the prefix is not counted.
inline constexpr std::size_t frame_limit = 1'048'576;
inline constexpr std::size_t frame_prefix_size = 4;

// The bytes one frame leaves for the rows of a response that lists entries,
// {"result":"TAG","entries":[ROWS]}: the frame limit less the frame's own text.
constexpr std::size_t entries_budget(std::string_view tag) {
  constexpr std::string_view head = R"({"result":")";
  constexpr std::string_view middle = R"(","entries":[)";
  constexpr std::string_view tail = "]}";
  return frame_limit - head.size() - tag.size() - middle.size() - tail.size();
}

}  // namespace link_proto
