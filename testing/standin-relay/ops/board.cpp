/*
 * Serves bulletin-board requests from one link against the shared World: posting threads and
 * replies, upvotes, deleting one's own posts, paging threads, viewing a thread and subscribing.
 * Threads and replies take their ids from the one counter next_post_id, so an id names at most one
 * post of either kind, and ids rise in posting order. Each new thread or reply is queued as a push
 * to every subscribed nick, the poster included. A message that is not a board request returns
 * nullopt, so the caller can pass it to another handler.
 */
#include <algorithm>

#include "ops/ops.h"
#include "tosk_protocol/time.h"

namespace tosk_standin::ops {

namespace server = tosk_protocol::signaling::server;
using tosk_protocol::BbsTargetKind;
using tosk_protocol::Nick;
using tosk_protocol::ProtocolErrorCode;

namespace {

void push_to_subscribers(World& w, const ServerMsg& msg) {
  for (const auto& nick : w.subscribers) w.pushes.push_back(Push{nick, msg});
}

Replies post_ok(std::optional<OpId> op, std::int64_t id) { return {ServerMsg(server::BbsPostOk{op, id})}; }

tosk_protocol::BbsThread* find_thread(World& w, std::int64_t id) {
  auto it = std::find_if(w.threads.begin(), w.threads.end(), [&](const auto& t) { return t.id == id; });
  return it == w.threads.end() ? nullptr : &*it;
}

tosk_protocol::BbsReply* find_reply(World& w, std::int64_t id) {
  auto it = std::find_if(w.replies.begin(), w.replies.end(), [&](const auto& r) { return r.id == id; });
  return it == w.replies.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Replies> board(World& w, LinkInfo& link, std::optional<OpId> op, const ClientMsg& m) {
  // The link must already carry a nick. That nick becomes the author of new posts and is the owner
  // that deletes are checked against.
  const Nick author = Nick::from_stored(*link.nick);
  if (const auto* p = m.get_if<client::BbsPost>()) {
    tosk_protocol::BbsThread t;
    // Replies draw from this same counter, so after thread 1 a reply gets 2 and the next thread
    // gets 3.
    t.id = w.next_post_id++;
    t.nick = author;
    t.subject = p->subject;
    t.text = p->text;
    t.ts = tosk_protocol::now_secs();
    t.pot = tosk_protocol::Flux{"0"};
    w.threads.push_back(t);
    w.lobbies[t.id];  // every thread has its lobby
    push_to_subscribers(w, ServerMsg(server::BbsNewThread{t}));
    return post_ok(op, t.id);
  }
  if (const auto* p = m.get_if<client::BbsReply>()) {
    auto* t = find_thread(w, p->thread_id);
    if (t == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
    tosk_protocol::BbsReply r;
    r.id = w.next_post_id++;
    r.thread_id = t->id;
    r.nick = author;
    r.subject = p->subject;
    r.text = p->text;
    r.ts = tosk_protocol::now_secs();
    r.pot = tosk_protocol::Flux{"0"};
    // The parent thread's reply count and last reply stamp are updated here, so a thread list
    // shows the new reply without reading w.replies.
    ++t->reply_count;
    t->last_reply_ts = r.ts;
    w.replies.push_back(r);
    push_to_subscribers(w, ServerMsg(server::BbsNewReply{r}));
    return post_ok(op, r.id);
  }
  if (const auto* p = m.get_if<client::BbsUpvote>()) {
    if (p->kind == BbsTargetKind::Thread) {
      auto* t = find_thread(w, p->id);
      if (t == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
      ++t->upvotes;
    } else {
      auto* r = find_reply(w, p->id);
      if (r == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
      ++r->upvotes;
    }
    // The answer echoes the id that was upvoted; no new id is made.
    return post_ok(op, p->id);
  }
  if (const auto* p = m.get_if<client::BbsDelete>()) {
    // Only a post by the requesting nick matches. Someone else's post is refused with NotFound,
    // the same as a post that does not exist.
    const auto mine = [&](const auto& x) { return x.id == p->id && x.nick == author; };
    const bool gone = p->kind == BbsTargetKind::Thread ? std::erase_if(w.threads, mine) > 0
                                                       : std::erase_if(w.replies, mine) > 0;
    if (!gone) return op_result(op, ProtocolErrorCode::NotFound);
    return post_ok(op, p->id);
  }
  if (const auto* p = m.get_if<client::BbsList>()) {
    std::vector<tosk_protocol::BbsThread> page;
    // Threads are appended in rising id order, so walking from the back pages newest first. With
    // threads 1 to 5, before_id 4 and limit 2, the page holds 3 and then 2.
    for (auto it = w.threads.rbegin(); it != w.threads.rend() && page.size() < p->limit; ++it) {
      if (p->before_id && it->id >= *p->before_id) continue;
      page.push_back(*it);
    }
    return Replies{ServerMsg(server::BbsThreads{op, std::move(page)})};
  }
  if (const auto* p = m.get_if<client::BbsThread>()) {
    auto* t = find_thread(w, p->id);
    if (t == nullptr) return op_result(op, ProtocolErrorCode::NotFound);
    std::vector<tosk_protocol::BbsReply> rs;
    // The view lists replies in posting order.
    for (const auto& r : w.replies) {
      if (r.thread_id == t->id) rs.push_back(r);
    }
    return Replies{ServerMsg(server::BbsThreadView{op, *t, std::move(rs)})};
  }
  if (m.is<client::BbsSubscribe>()) {
    w.subscribers.insert(*link.nick);
    return op_result(op);
  }
  return std::nullopt;
}

}  // namespace tosk_standin::ops
