// Collects what a daemon state published: every live event sent after the
// collector was made, drained without waiting.
#pragma once

#include <string>
#include <vector>

#include "tosk_daemon/state/daemon_state.h"

namespace tosk_test {

class Published {
 public:
  Published(tosk_daemon::state::DaemonState& st, tosk_daemon::rt::Executor ex)
      : events_(st.events->subscribe(ex)), records_(st.subscribe_records(ex)) {}

  std::vector<tosk_protocol::wire::WireEvent> events() {
    std::vector<tosk_protocol::wire::WireEvent> out;
    for (auto r = events_.try_recv(); r.value; r = events_.try_recv()) out.push_back(*r.value);
    return out;
  }
  std::vector<tosk_protocol::EventRecord> records() {
    std::vector<tosk_protocol::EventRecord> out;
    for (auto r = records_.try_recv(); r.value; r = records_.try_recv()) out.push_back(*r.value);
    return out;
  }
  // The notices among the events taken so far, by code.
  static std::vector<std::string> notice_codes(const std::vector<tosk_protocol::wire::WireEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (auto* s = e.get_if<tosk_protocol::wire::WireEvent::System>()) out.push_back(s->value.code);
    }
    return out;
  }

 private:
  tosk_daemon::rt::Broadcast<tosk_protocol::wire::WireEvent>::Receiver events_;
  tosk_daemon::rt::Broadcast<tosk_protocol::EventRecord>::Receiver records_;
};

}  // namespace tosk_test
