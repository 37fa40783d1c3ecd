// config.dat: writing through the JSON library's MessagePack support (which
// picks the shortest form of every length), reading with our own cursor
// because the reading rules go beyond what a JSON document can hold (field
// numbers as keys, binary keys, duplicate detection).
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "msgpack_reader.h"
#include "tosk_config/config.h"
#include "tosk_config/files.h"
#include "tosk_config/paths.h"
#include "tosk_protocol/codec/reader.h"
#include "tosk_protocol/log.h"

namespace tosk_config {

namespace {

using tosk_protocol::Error;
using msgpack::Kind;

// The position in this table is the field number: array position i and integer key i both mean
// field i. So "nick" is 0 and "agent_events" is 9. Reordering the table changes how every existing
// file is read. The same names serve as map keys and appear in error messages.
constexpr std::array<std::string_view, Config::field_count> field_names{
    "nick",           "server",         "setup_complete", "stun_servers", "p2p_ipv6_only",
    "remember_login", "disabled_hosts", "notifications",  "dm_relay",     "agent_events"};

// Every decoding failure in this file is reported under the "invalid_data" code through this
// helper.
std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error("invalid_data", std::move(message)));
}

// Produces messages such as "invalid type: <kind>, expected a boolean for `dm_relay`". `field`
// indexes field_names, so it must be below field_count.
std::unexpected<Error> wrong_type(const msgpack::Header& h, std::string_view expected, std::size_t field) {
  return invalid(fmt::format("invalid type: {}, expected {} for `{}`", msgpack::describe(h.kind), expected,
                             field_names[field]));
}

// The settings a file leaves out: the defaults, except that a file without
// "remember_login" was written before the switch existed and keeps no login.
Config absent_values() {
  Config c;
  c.remember_login = false;
  return c;
}

// h.uint is the string length from the header. The payload call consumes exactly that many bytes.
// Text that is not UTF-8 is rejected, so every string stored in a Config is valid UTF-8.
Result<std::string> read_text(msgpack::Reader& r, const msgpack::Header& h) {
  auto bytes = r.payload(h.uint);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(tosk_protocol::as_chars(*bytes));
  if (!tosk_protocol::valid_utf8(text)) return invalid("invalid UTF-8 in string");
  return text;
}

// Unlike the nick, a nil value is a type error here.
Result<std::string> read_string(msgpack::Reader& r, std::size_t field) {
  auto h = r.next();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->kind != Kind::str) return wrong_type(*h, "a string", field);
  return read_text(r, *h);
}

// The list is cleared only after the header proves to be an array, and the element count comes
// from that header, so a count of 0 yields an empty list. If an element fails, the list is left
// partly filled, but the error ends the whole parse.
Status read_list(msgpack::Reader& r, std::size_t field, std::vector<std::string>& out) {
  auto h = r.next();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->kind != Kind::array) return wrong_type(*h, "an array of strings", field);
  out.clear();
  for (std::uint64_t i = 0; i < h->uint; ++i) {
    auto s = read_string(r, field);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return {};
}

Status read_bool(msgpack::Reader& r, std::size_t field, bool& out) {
  auto h = r.next();
  if (!h) return std::unexpected(std::move(h.error()));
  if (h->kind != Kind::boolean) return wrong_type(*h, "a boolean", field);
  out = h->boolean;
  return {};
}

// Consumes exactly one value, so the cursor lands on the next key or array element. The case
// numbers must match the indices in field_names.
Status read_field(msgpack::Reader& r, std::size_t field, Config& c) {
  switch (field) {
    case 0: {
      auto h = r.next();
      if (!h) return std::unexpected(std::move(h.error()));
      // to_msgpack writes nil when there is no nick, so nil reads back as "no nick".
      if (h->kind == Kind::nil) {
        c.nick.reset();
        return {};
      }
      if (h->kind != Kind::str) return wrong_type(*h, "a string or nil", field);
      auto s = read_text(r, *h);
      if (!s) return std::unexpected(std::move(s.error()));
      c.nick = std::move(*s);
      return {};
    }
    case 1: {
      auto s = read_string(r, field);
      if (!s) return std::unexpected(std::move(s.error()));
      c.server = std::move(*s);
      return {};
    }
    case 2: return read_bool(r, field, c.setup_complete);
    case 3: return read_list(r, field, c.stun_servers);
    case 4: return read_bool(r, field, c.p2p_ipv6_only);
    case 5: return read_bool(r, field, c.remember_login);
    case 6: return read_list(r, field, c.disabled_hosts);
    case 7: return read_bool(r, field, c.notifications);
    case 8: return read_bool(r, field, c.dm_relay);
    case 9: return read_bool(r, field, c.agent_events);
    // Both callers keep `field` below field_count, so this case only guards direct misuse.
    default: return invalid("field number out of range");
  }
}

// This sentinel is one past the last real field number, so it can never name a field.
constexpr std::size_t unknown_field = Config::field_count;

// The field a map key names, `unknown_field` for a key to skip, or an error
// for a key of the wrong type.
Result<std::size_t> read_key(msgpack::Reader& r) {
  auto h = r.next();
  if (!h) return std::unexpected(std::move(h.error()));
  // Integer keys are field numbers. Key 3 selects stun_servers, and key 12 becomes unknown_field,
  // whose value is then skipped.
  if (h->kind == Kind::uint) return h->uint < Config::field_count ? h->uint : unknown_field;
  // String and binary keys are both compared byte for byte, with case mattering, against the
  // names. The payload is consumed even when no name matches, so the cursor ends on the value
  // either way.
  if (h->kind == Kind::str || h->kind == Kind::bin) {
    auto bytes = r.payload(h->uint);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto name = tosk_protocol::as_chars(*bytes);
    for (std::size_t i = 0; i < field_names.size(); ++i) {
      if (field_names[i] == name) return i;
    }
    return unknown_field;
  }
  return invalid(fmt::format("invalid type: {}, expected a field name or number as a map key",
                             msgpack::describe(h->kind)));
}

}  // namespace

// ordered_json keeps insertion order, so the map is written in field-number order with names as
// keys. A missing nick is written as nil. Any exception from the library becomes an "internal"
// error.
Result<Bytes> Config::to_msgpack() const {
  try {
    using Json = nlohmann::ordered_json;
    Json m = Json::object();
    m["nick"] = nick ? Json(*nick) : Json(nullptr);
    m["server"] = server;
    m["setup_complete"] = setup_complete;
    m["stun_servers"] = stun_servers;
    m["p2p_ipv6_only"] = p2p_ipv6_only;
    m["remember_login"] = remember_login;
    m["disabled_hosts"] = disabled_hosts;
    m["notifications"] = notifications;
    m["dm_relay"] = dm_relay;
    m["agent_events"] = agent_events;
    Bytes out;
    Json::to_msgpack(m, out);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(Error("internal", e.what()));
  }
}

// Accepts either a positional array or a map. Fields the file leaves out keep absent_values, so
// remember_login is false unless the file says otherwise.
Result<Config> Config::from_msgpack(ByteView bytes) {
  msgpack::Reader r(bytes);
  auto top = r.next();
  if (!top) return std::unexpected(std::move(top.error()));
  Config c = absent_values();

  // The elements fill fields in number order. For example, a 3-element array sets nick, server and
  // setup_complete and leaves the rest absent. Lengths 0 and anything above field_count are
  // rejected.
  if (top->kind == Kind::array) {
    if (top->uint == 0) return invalid("invalid length 0, expected the field `nick` first");
    if (top->uint > field_count) {
      return invalid(fmt::format("invalid length {}, expected at most {} elements", top->uint, field_count));
    }
    for (std::size_t i = 0; i < top->uint; ++i) {
      if (auto ok = read_field(r, i, c); !ok) return std::unexpected(std::move(ok.error()));
    }
    return c;
  }
  if (top->kind != Kind::map) {
    return invalid(fmt::format("invalid type: {}, expected a map or an array", msgpack::describe(top->kind)));
  }
  // Marks each field once it has been set. Two keys naming the same field are an error even when
  // they are spelled differently, such as 0 and "nick".
  std::array<bool, field_count> seen{};
  for (std::uint64_t i = 0; i < top->uint; ++i) {
    auto field = read_key(r);
    if (!field) return std::unexpected(std::move(field.error()));
    // Skipping the whole value of an unknown key keeps the cursor aligned and lets a file with
    // extra keys still load.
    if (*field == unknown_field) {
      if (auto ok = r.skip(); !ok) return std::unexpected(std::move(ok.error()));
      continue;
    }
    if (seen[*field]) return invalid(fmt::format("duplicate field `{}`", field_names[*field]));
    seen[*field] = true;
    if (auto ok = read_field(r, *field, c); !ok) return std::unexpected(std::move(ok.error()));
  }
  return c;
}

// A missing file gives the defaults silently. An unreadable file, an oversized one (above
// config_file_limit) or a corrupt one gives the defaults with a warning. These defaults are
// Config{}, not absent_values.
Config Config::load_or_default(const Env& env) {
  const auto path = storage::config_path(env);
  auto read = storage::read_file_checked(path, config_file_limit);
  if (!read) {
    tosk_protocol::log::warn("cannot read config.dat; using defaults",
                             {{"path", path.string()}, {"error", read.error().message()}});
    return Config{};
  }
  // An empty optional means the file does not exist.
  if (!*read) return Config{};
  auto c = from_msgpack(**read);
  if (!c) {
    const auto error = c.error().message();
    tosk_protocol::log::warn("corrupt config.dat; using defaults", {{"path", path.string()}, {"error", error}});
    return Config{};
  }
  return std::move(*c);
}

Status Config::save(const Env& env) const {
  // Works on a copy so the caller keeps its nick. Without remember_login, no nick is stored, and
  // the next load sees none.
  Config copy = *this;
  if (!copy.remember_login) copy.nick.reset();
  auto bytes = copy.to_msgpack();
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("serialize config"));
  // Written, it would leave the next start with the defaults.
  if (bytes->size() > config_file_limit) {
    return std::unexpected(Error("too_large", fmt::format("settings of {} bytes, over the {} config.dat may hold",
                                                          bytes->size(), config_file_limit)));
  }
  // write_file replaces the file through a temporary file and a rename, so a reader sees either
  // the old settings or the new ones.
  return storage::write_file(storage::config_path(env), *bytes, env);
}

}  // namespace tosk_config
