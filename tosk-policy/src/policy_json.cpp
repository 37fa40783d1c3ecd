/*
 * Reads a policy file from JSON text into a PolicySet. nlohmann's SAX parser drives TreeBuilder,
 * which builds a shallow Node tree that keeps repeated keys and cuts off nesting past kept_depth.
 * read_set and read_rules then walk the tree, rejecting wrong types and duplicates where repeats
 * are not allowed. Unknown member names are collected in an Unknown instead of failing the parse.
 * parse_policy_file returns both the set and those names; parse_policy_json keeps only the set.
 */
#include "tosk_policy/policy_json.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tosk_protocol/display.h"

namespace tosk_policy::policy {

namespace {

using tosk_protocol::Error;
using tosk_protocol::Result;

// A JSON tree that, unlike nlohmann's own, keeps every occurrence of a repeated
// member, so that the reader can tell where repeats are allowed.
struct Member;
// Only the fields matching kind are filled: unsigned_value for unsigned_int, text for string,
// items for array, members for object. Other scalars record their kind alone.
struct Node {
  enum class Kind : std::uint8_t { null, boolean, integer, unsigned_int, floating, string, array, object };
  Kind kind = Kind::null;
  std::uint64_t unsigned_value = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  Node value;
};

// Containers are kept down to this depth: top level, "agent", one label's
// rules, and a rules member ("allow", "rate", ...). Deeper containers are
// recorded by kind only, so hostile nesting costs neither memory nor stack.
constexpr std::size_t kept_depth = 4;

// This is the SAX handler. Every callback returns true to keep parsing, except parse_error, which
// stops the parse with error_ set.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return value(Node{.kind = Node::Kind::null}); }
  bool boolean(bool) { return value(Node{.kind = Node::Kind::boolean}); }
  bool number_integer(json::number_integer_t) { return value(Node{.kind = Node::Kind::integer}); }
  // nlohmann reports non-negative integers through this callback, so a negative number arrives as
  // the integer kind and keeps no value.
  bool number_unsigned(json::number_unsigned_t v) {
    return value(Node{.kind = Node::Kind::unsigned_int, .unsigned_value = v});
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return value(Node{.kind = Node::Kind::floating});
  }
  bool string(json::string_t& s) {
    return value(Node{.kind = Node::Kind::string, .text = std::move(s)});
  }
  bool binary(json::binary_t&) { return value(Node{.kind = Node::Kind::null}); }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    // The key waits in key_ until the next value or container is placed. Inside a skipped
    // container, keys are dropped just like values.
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep the
    // position and the reason.
    std::string_view what = ex.what();
    // The tag is removed only when the message starts with '[' and contains "] ". Any other
    // message is kept whole.
    if (auto tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Stores n as the root, in the innermost array, or under the pending key in the innermost
  // object, and returns a pointer to the stored copy. key_ is moved out, so each key is used once.
  Node* place(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.push_back(Member{std::move(key_), std::move(n)});
    return &parent.members.back().value;
  }
  bool value(Node n) {
    // Scalars inside a skipped container are discarded.
    if (skipped_ == 0) place(std::move(n));
    return true;
  }
  // Only the innermost open container ever grows, so the pointers kept in
  // `open_` stay valid.
  bool open(Node::Kind kind) {
    // Inside a skipped container, each nested open only deepens the skip count.
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    Node* n = place(Node{.kind = kind});
    // At the depth limit the container is still placed, empty but of the right kind, so readers
    // can report a type error. Its contents are then skipped. Example: in "allow": [["x"]] the
    // inner array is stored as an empty array, and read_patterns rejects it as not a string.
    if (open_.size() < kept_depth) open_.push_back(n);
    else skipped_ = 1;
    return true;
  }
  bool close() {
    // A close that takes skipped_ to 0 is the close of the cut-off container itself, so open_ must
    // not be popped for it.
    if (skipped_ > 0) --skipped_;
    else open_.pop_back();
    return true;
  }

  Node root_;
  std::vector<Node*> open_;
  std::size_t skipped_ = 0;
  std::string key_;
  std::string error_;
};

// Every reader failure carries the error code "bad_policy".
Error malformed(std::string message) { return Error("bad_policy", std::move(message)); }

Result<void> check_unique(const Node& object, std::string_view where) {
  // The string_views point into the member keys and stay valid while object lives. The first
  // repeat found is reported with its key and location.
  std::set<std::string_view> seen;
  for (const auto& m : object.members) {
    if (!seen.insert(m.key).second) {
      return std::unexpected(malformed(fmt::format("duplicate member \"{}\" in {}", m.key, where)));
    }
  }
  return {};
}

Result<std::vector<std::string>> read_patterns(const Node& n, std::string_view what) {
  // A single non-string item rejects the whole list. An empty array gives an empty list.
  if (n.kind != Node::Kind::array) {
    return std::unexpected(malformed(fmt::format("{} must be an array of strings", what)));
  }
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    if (item.kind != Node::Kind::string) {
      return std::unexpected(malformed(fmt::format("{} must be an array of strings", what)));
    }
    out.push_back(item.text);
  }
  return out;
}

// The members the format does not know, in the order met, named for a
// person: a key from the file is escaped, and past a cap only counted.
class Unknown {
 public:
  void add(std::string_view key, std::string_view where) {
    // Keys come from the file, so they are escaped for display. Once max_unknown_named names are
    // held, further keys are only counted.
    if (names_.size() < max_unknown_named) {
      names_.push_back(fmt::format("\"{}\" {}", tosk_protocol::escape_display(key), where));
    } else {
      ++unnamed_;
    }
  }
  std::vector<std::string> take() && {
    // Being rvalue-qualified, this is meant to be called once, as its last use. It appends an "and
    // N more" line only if some keys went unnamed.
    if (unnamed_ > 0) names_.push_back(fmt::format("and {} more", unnamed_));
    return std::move(names_);
  }

 private:
  std::vector<std::string> names_;
  std::size_t unnamed_ = 0;
};

Result<AgentRules> read_rules(const Node& n, std::string_view where, Unknown& unknown) {
  if (n.kind != Node::Kind::object) {
    return std::unexpected(malformed(fmt::format("{} must be an object", where)));
  }
  // Duplicates are rejected first, so each known key below is assigned at most once.
  if (auto ok = check_unique(n, where); !ok) return std::unexpected(ok.error());
  AgentRules rules;
  for (const auto& m : n.members) {
    const std::string what = fmt::format("\"{}\" of {}", m.key, where);
    std::vector<std::string>* list = m.key == "allow"     ? &rules.allow
                                     : m.key == "deny"    ? &rules.deny
                                     : m.key == "confirm" ? &rules.confirm
                                                          : nullptr;
    if (list) {
      auto patterns = read_patterns(m.value, what);
      if (!patterns) return std::unexpected(patterns.error());
      *list = std::move(*patterns);
    } else if (m.key == "rate") {
      // Rate patterns are not checked for repeats; a later one replaces an earlier one. Their
      // texts are stored unparsed, so a bad text passes here and is skipped later by rate_for.
      if (m.value.kind != Node::Kind::object) {
        return std::unexpected(malformed(fmt::format("{} must be an object of strings", what)));
      }
      for (const auto& r : m.value.members) {
        if (r.value.kind != Node::Kind::string) {
          return std::unexpected(malformed(fmt::format("{} must be an object of strings", what)));
        }
        rules.rate.insert_or_assign(r.key, r.value.text);
      }
    } else if (m.key == "dm_targets") {
      // t is read before the kind test. A non-string node has empty text, so it fails the
      // comparison as well.
      const std::string& t = m.value.text;
      if (m.value.kind != Node::Kind::string || (t != "any" && t != "contacts" && t != "none")) {
        return std::unexpected(
            malformed(fmt::format("{} must be \"any\", \"contacts\" or \"none\"", what)));
      }
      rules.dm_targets = t == "any" ? DmTargets::any
                         : t == "contacts" ? DmTargets::contacts
                                           : DmTargets::none;
    } else {
      unknown.add(m.key, fmt::format("in {}", where));
    }
  }
  return rules;
}

Result<PolicySet> read_set(const Node& root, Unknown& unknown) {
  if (root.kind != Node::Kind::object) {
    return std::unexpected(malformed("the top level must be an object"));
  }
  if (auto ok = check_unique(root, "the top level"); !ok) return std::unexpected(ok.error());
  PolicySet set;  // version 1, no agents, default rules that allow nothing
  for (const auto& m : root.members) {
    if (m.key == "version") {
      // Negative numbers, floats and strings fail the kind test. 4294967296 passes the kind test
      // but fails the bound.
      if (m.value.kind != Node::Kind::unsigned_int || m.value.unsigned_value > UINT32_MAX) {
        return std::unexpected(malformed("\"version\" must be an integer from 0 to 4294967295"));
      }
      set.version = static_cast<std::uint32_t>(m.value.unsigned_value);
    } else if (m.key == "default") {
      auto rules = read_rules(m.value, "\"default\"", unknown);
      if (!rules) return std::unexpected(rules.error());
      set.default_rules = std::move(*rules);
    } else if (m.key == "agent") {
      if (m.value.kind != Node::Kind::object) {
        return std::unexpected(malformed("\"agent\" must be an object"));
      }
      // Labels inside "agent" may repeat. Each copy is still checked, and the later one replaces
      // the earlier. Labels are escaped in error messages.
      for (const auto& a : m.value.members) {
        auto rules = read_rules(a.value, fmt::format("agent \"{}\"", tosk_protocol::escape_display(a.key)), unknown);
        if (!rules) return std::unexpected(rules.error());
        set.agent.insert_or_assign(a.key, std::move(*rules));
      }
    } else {
      unknown.add(m.key, "at the top level");
    }
  }
  return set;
}

}  // namespace

Result<ParsedPolicy> parse_policy_file(std::string_view bytes) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // Strict mode requires the whole input to be one JSON value, and comments are rejected. Any
    // std::exception escaping the parse becomes a bad_policy error carrying its message.
    ok = nlohmann::json::sax_parse(bytes, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(malformed(e.what()));
  }
  // A false return means parse_error ran and recorded its message.
  if (!ok) return std::unexpected(malformed(builder.error()));
  Unknown unknown;
  auto set = read_set(builder.root(), unknown);
  if (!set) return std::unexpected(std::move(set.error()));
  return ParsedPolicy{std::move(*set), std::move(unknown).take()};
}

Result<PolicySet> parse_policy_json(std::string_view bytes) {
  auto parsed = parse_policy_file(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->set);
}

}  // namespace tosk_policy::policy
