#include "tosk_ipc/drain.h"

namespace tosk_ipc {

std::vector<std::string> drain_lines(IpcClient client, std::chrono::nanoseconds idle,
                                     std::optional<std::size_t> max_lines,
                                     std::optional<std::string_view> stop_kind,
                                     const EventFormatter& format) {
  std::vector<std::string> lines;
  for (;;) {
    // Quiet for `idle`, the end of the stream and a failure all end the drain.
    auto ev = client.read_event(deadline_after(idle));
    if (!ev || !*ev) break;
    if (stop_kind && (*ev)->kind_name() == *stop_kind) break;
    auto line = format(**ev);
    if (!line) continue;
    lines.push_back(std::move(line->text));
    if (max_lines && lines.size() >= *max_lines) break;
  }
  return lines;
}

}  // namespace tosk_ipc
