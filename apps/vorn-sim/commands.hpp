// The vorn-sim commands, each returning its exit status; main.cpp reads their command lines.
// endpoints.cpp has the endpoints, their digests and sends; inbox.cpp the messages delivered to a
// name and their listeners.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "world.hpp"

namespace vorn_sim {

int list_command(bool json, bool show_all);
// The entries of `ep` with seq > `after` (all without it).
int snapshot(const std::string& ep, bool json, std::optional<std::uint64_t> after);
// Prints each entry added after `after` (default: the newest one now) as it appears, one line
// each, until stopped or the reader goes away.
int follow(const std::string& ep, bool json, std::optional<std::uint64_t> after);
int set_command(const std::string& name, const std::string& state, const std::string& node);
int remove_command(const std::string& name);
int post_command(const std::string& ep, const std::string& from, std::optional<std::string> text,
                 const std::optional<std::string>& json);
int send_command(const std::string& target, const std::string& from, bool user_msg,
                 const std::optional<std::string>& json);
int bind_command(const std::string& name);
// Waits until exactly `count` followers of `ep` are ready, at most `timeout_ms`.
int wait_followers(const std::string& ep, std::uint64_t count, std::uint64_t timeout_ms);

int deliver_command(const std::string& name, Message message, bool body_given);
int listen_command(const std::string& name);
// Writes the messages of `name`'s inbox to the inbound socket at `path`, taking each only once
// the host has acknowledged it, and connects again (sending again what was not acknowledged)
// whenever the connection breaks or the host is not there yet.
int listen_socket_command(const std::string& name, const std::string& path);

}  // namespace vorn_sim
