// The local commands that manage a client's connection and event stream, the
// daemon's own state and identity, the relay sign-in and directory, the user's
// settings and the consent policy's approvals. Plain values; thread-safe to
// copy. A unit command carries nothing; a record command lists its fields in
// wire order, and `type_name` is its name in JSON reading errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tosk_protocol/cmd_types.h"
#include "tosk_protocol/codec/codec.h"

namespace tosk_protocol::cmd {

// Starts this connection's live event stream (socket server).
struct Subscribe {
  static constexpr std::string_view wire_name = "subscribe";
  static constexpr bool unit = true;
  friend bool operator==(Subscribe, Subscribe) = default;
};

struct Shutdown {
  static constexpr std::string_view wire_name = "shutdown";
  static constexpr bool unit = true;
  friend bool operator==(Shutdown, Shutdown) = default;
};

struct Status {
  static constexpr std::string_view wire_name = "status";
  static constexpr bool unit = true;
  friend bool operator==(Status, Status) = default;
};

struct Whoami {
  static constexpr std::string_view wire_name = "whoami";
  static constexpr bool unit = true;
  friend bool operator==(Whoami, Whoami) = default;
};

// The own nick and peer key: the material of an identity card.
struct IdCard {
  static constexpr std::string_view wire_name = "id_card";
  static constexpr bool unit = true;
  friend bool operator==(IdCard, IdCard) = default;
};

struct Snapshot {
  static constexpr std::string_view wire_name = "snapshot";
  static constexpr bool unit = true;
  friend bool operator==(Snapshot, Snapshot) = default;
};

// Sign in to the relay with the nick and token a sign-in key redeemed to.
struct Login {
  static constexpr std::string_view wire_name = "login";
  static constexpr std::string_view type_name = "Login";
  std::string nick;
  std::string token;
  static constexpr auto fields() {
    return std::tuple{Field{"nick", &Login::nick}, Field{"token", &Login::token}};
  }
  friend bool operator==(const Login&, const Login&) = default;
};

struct Logout {
  static constexpr std::string_view wire_name = "logout";
  static constexpr bool unit = true;
  friend bool operator==(Logout, Logout) = default;
};

// Ask the relay about a nick.
struct Whois {
  static constexpr std::string_view wire_name = "whois";
  static constexpr std::string_view type_name = "Whois";
  std::string nick;
  static constexpr auto fields() { return std::tuple{Field{"nick", &Whois::nick}}; }
  friend bool operator==(const Whois&, const Whois&) = default;
};

struct NetDiag {
  static constexpr std::string_view wire_name = "net_diag";
  static constexpr bool unit = true;
  friend bool operator==(NetDiag, NetDiag) = default;
};

// Change some of the user's settings.
struct PrefsSet {
  static constexpr std::string_view wire_name = "prefs_set";
  static constexpr std::string_view type_name = "PrefsSet";
  ConfigPatch patch;
  static constexpr auto fields() { return std::tuple{Field{"patch", &PrefsSet::patch}}; }
  friend bool operator==(const PrefsSet&, const PrefsSet&) = default;
};

// Start this connection's live event stream; `take` is carried but unused.
struct Attach {
  static constexpr std::string_view wire_name = "attach";
  static constexpr std::string_view type_name = "Attach";
  bool take = false;
  static constexpr auto fields() { return std::tuple{Field{"take", &Attach::take}}; }
  friend bool operator==(const Attach&, const Attach&) = default;
};

struct Detach {
  static constexpr std::string_view wire_name = "detach";
  static constexpr bool unit = true;
  friend bool operator==(Detach, Detach) = default;
};

// Declares the caller: the agent it acts for (none for a human), the client
// program and its version.
struct Hello {
  static constexpr std::string_view wire_name = "hello";
  static constexpr std::string_view type_name = "Hello";
  std::optional<std::string> agent_label;
  std::string client;
  std::string version;
  static constexpr auto fields() {
    return std::tuple{Field{"agent_label", &Hello::agent_label}, Field{"client", &Hello::client},
                      Field{"version", &Hello::version}};
  }
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct PolicyPending {
  static constexpr std::string_view wire_name = "policy_pending";
  static constexpr bool unit = true;
  friend bool operator==(PolicyPending, PolicyPending) = default;
};

// Approve (`allow`) or deny the held command of a pending consent prompt.
struct PolicyDecide {
  static constexpr std::string_view wire_name = "policy_decide";
  static constexpr std::string_view type_name = "PolicyDecide";
  std::string token;
  bool allow = false;
  static constexpr auto fields() {
    return std::tuple{Field{"token", &PolicyDecide::token}, Field{"allow", &PolicyDecide::allow}};
  }
  friend bool operator==(const PolicyDecide&, const PolicyDecide&) = default;
};

// Replaces this connection's stream with a record stream (socket server).
struct AttachRecords {
  static constexpr std::string_view wire_name = "attach_records";
  static constexpr bool unit = true;
  friend bool operator==(AttachRecords, AttachRecords) = default;
};

struct EventsSnapshot {
  static constexpr std::string_view wire_name = "events_snapshot";
  static constexpr bool unit = true;
  friend bool operator==(EventsSnapshot, EventsSnapshot) = default;
};

}  // namespace tosk_protocol::cmd
