// Rate windows of the consent policy: one fixed window per agent label and
// concrete capability. A window opens at the first counted use and lasts the
// rule's length; it is not sliding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tosk_policy/capability.h"

namespace tosk_daemon::policy::rate {

using tosk_policy::capability::Capability;

struct Window {
  std::uint64_t start = 0;  // Unix ms of the first use counted in it
  std::uint32_t count = 0;  // uses counted in it; 0 only before the first
  friend bool operator==(const Window&, const Window&) = default;
};

// The label is the empty text for a caller without one.
struct WindowKey {
  std::string label;
  Capability capability;
  friend bool operator==(const WindowKey&, const WindowKey&) = default;
};

struct WindowKeyHash {
  std::size_t operator()(const WindowKey& k) const {
    return std::hash<std::string>{}(k.label) * 31 + static_cast<std::size_t>(k.capability);
  }
};

// The window after one more use at `now_ms`: inside the window the count
// grows (saturating); once `window_ms` have passed since its start, or with no
// window yet, a new one starts with this use. A clock behind the start counts
// as no time elapsed.
Window counted(std::optional<Window> current, std::uint64_t now_ms, std::uint64_t window_ms);

}  // namespace tosk_daemon::policy::rate
