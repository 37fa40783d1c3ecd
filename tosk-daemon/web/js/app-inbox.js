// The local inbox page: the daemon's durable inbox as conversations, one
// conversation's messages, read marks, room invitations and replies to
// direct messages. Message text is peers' text: it is rendered by building
// elements from a small Markdown subset, never as markup.
"use strict";

(function () {
  var S = window.TOSK_SITE;
  var el = S.el;
  var head = document.getElementById("head");
  var view = document.getElementById("view");
  var CONSUMER = "web";

  head.appendChild(el("h1", null, "local inbox"));

  // ---- Markdown subset ----
  var FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})(.*)$/;
  var HEADING = /^(#{1,6}) (.*)$/;
  var BULLET = /^[-*+] (.*)$/;
  var NUMBERED = /^(\d{1,9})[.)] (.*)$/;
  var NICK_REF = /^@([a-z0-9._-]{1,42})(?![a-z0-9._-])/;
  var THREAD_REF = /^#(\d{1,10})(?::(\d{1,10}))?(?![0-9])/;

  function refLink(text, href) {
    var a = el("a", "ref", text);
    a.href = href;
    a.rel = "noopener noreferrer";
    a.target = "_blank";
    return a;
  }

  // Plain text with "@nick" and "#thread[:reply]" references as links.
  function appendRefs(parent, text) {
    var plain = "";
    function flush() {
      if (plain) parent.appendChild(document.createTextNode(plain));
      plain = "";
    }
    var i = 0;
    while (i < text.length) {
      var c = text[i];
      var atStart = i === 0 || /[\s(]/.test(text[i - 1]);
      if (atStart && (c === "@" || c === "#")) {
        var rest = text.slice(i);
        var m = c === "@" ? NICK_REF.exec(rest) : THREAD_REF.exec(rest);
        if (m) {
          flush();
          var href = c === "@"
            ? S.origin + "/@" + m[1]
            : S.origin + "/bbs/" + m[1] + (m[2] ? "#reply-" + m[2] : "");
          parent.appendChild(refLink(m[0], href));
          i += m[0].length;
          continue;
        }
      }
      plain += c;
      i += 1;
    }
    flush();
  }

  // Code spans between equal runs of backticks; references elsewhere.
  function appendInline(parent, text) {
    var i = 0;
    var start = 0;
    while (i < text.length) {
      if (text[i] !== "`") { i += 1; continue; }
      var n = 0;
      while (text[i + n] === "`") n += 1;
      var close = -1;
      var j = i + n;
      while (j < text.length) {
        if (text[j] !== "`") { j += 1; continue; }
        var m = 0;
        while (text[j + m] === "`") m += 1;
        if (m === n) { close = j; break; }
        j += m;
      }
      if (close < 0) { i += n; continue; }
      appendRefs(parent, text.slice(start, i));
      parent.appendChild(el("code", null, text.slice(i + n, close)));
      i = close + n;
      start = i;
    }
    appendRefs(parent, text.slice(start));
  }

  function appendLines(parent, lines) {
    lines.forEach(function (line, k) {
      if (k > 0) parent.appendChild(el("br"));
      appendInline(parent, line);
    });
  }

  function renderMarkdown(text) {
    var root = el("div", "md");
    var lines = String(text).replace(/\r\n?/g, "\n").split("\n");
    var para = [];
    var list = null; // {node, ordered, item, itemLines}

    function endPara() {
      if (!para.length) return;
      if (para.every(function (l) { return l.charAt(0) === ">"; })) {
        var q = el("blockquote");
        appendLines(q, para.map(function (l) { return l.replace(/^> ?/, ""); }));
        root.appendChild(q);
      } else {
        var p = el("p");
        appendLines(p, para);
        root.appendChild(p);
      }
      para = [];
    }
    function endItem() {
      if (list && list.item) appendLines(list.item, list.itemLines);
      if (list) { list.item = null; list.itemLines = []; }
    }
    function endList() {
      endItem();
      list = null;
    }
    function addItem(ordered, first, content) {
      endPara();
      if (!list || list.ordered !== ordered) {
        endList();
        list = { node: el(ordered ? "ol" : "ul"), ordered: ordered, item: null, itemLines: [] };
        if (ordered && first !== 1) list.node.start = first;
        root.appendChild(list.node);
      }
      endItem();
      list.item = el("li");
      list.itemLines = [content];
      list.node.appendChild(list.item);
    }

    for (var i = 0; i < lines.length; i++) {
      var line = lines[i];
      var fence = FENCE_OPEN.exec(line);
      if (fence && !(fence[1][0] === "`" && fence[2].indexOf("`") >= 0)) {
        endPara();
        endList();
        var ch = fence[1][0];
        var len = fence[1].length;
        var closing = new RegExp("^ {0,3}\\" + ch + "{" + len + ",}\\s*$");
        var body = [];
        i += 1;
        while (i < lines.length && !closing.test(lines[i])) { body.push(lines[i]); i += 1; }
        var pre = el("pre");
        pre.appendChild(el("code", null, body.join("\n")));
        root.appendChild(pre);
        continue;
      }
      if (line.trim() === "") { endPara(); endList(); continue; }
      var h = HEADING.exec(line);
      if (h) {
        endPara();
        endList();
        var hn = el("h" + h[1].length, "md-h");
        appendInline(hn, h[2]);
        root.appendChild(hn);
        continue;
      }
      var b = BULLET.exec(line);
      if (b) { addItem(false, 0, b[1]); continue; }
      var n = NUMBERED.exec(line);
      if (n && (list || !para.length || Number(n[1]) === 1)) { addItem(true, Number(n[1]), n[2]); continue; }
      if (list) { list.itemLines.push(line); continue; }
      para.push(line);
    }
    endPara();
    endList();
    return root;
  }

  // ---- read marks ----
  // C = the conversation the shown messages carry, H = the highest seq
  // shown: walk the consumer's unread records while each is keyed C with
  // seq <= H; acknowledge through the last one passed (null: nothing).
  function ackThrough(shown, unread) {
    if (!shown.length) return null;
    var convo = shown[0].convo;
    var highest = shown.reduce(function (h, m) { return Math.max(h, m.seq); }, 0);
    var through = null;
    for (var i = 0; i < unread.length; i++) {
      if (unread[i].convo !== convo || unread[i].seq > highest) break;
      through = unread[i].seq;
    }
    return through;
  }

  var TRUST = {
    unverified: "The relay asserted this nick; nothing cryptographic was checked.",
    known: "Opened with your key — the sender held the matching secret, but no human has confirmed whose key it is.",
    verified: "From a key you confirmed against a fingerprint out of band (tosk verify) — the strongest rung.",
    signed: "Carried a retained signature over a canonical preimage — re-checkable later, even after the connection is gone.",
  };

  window.TOSK_INBOX = { renderMarkdown: renderMarkdown, ackThrough: ackThrough, trust: TRUST };

  if (!S.local) {
    var p = el("p", null, "Your relay inbox lives on the public site at ");
    var a = el("a", null, S.origin + "/inbox");
    a.href = S.origin + "/inbox";
    p.appendChild(a);
    p.appendChild(document.createTextNode(". For the inbox on this machine, install tosk and run "));
    p.appendChild(el("code", null, "tosk web"));
    p.appendChild(document.createTextNode("."));
    view.appendChild(p);
    return;
  }

  var api = S.api;
  head.appendChild(el("p", "tagline",
    "the daemon's durable inbox: everything that reached this machine, readable and answerable from the browser."));

  var listPane = el("div", "convo-list");
  listPane.id = "convo-list";
  var openPane = el("div", "convo-open");
  openPane.id = "convo-open";
  var layout = el("div", "inbox-layout");
  layout.appendChild(listPane);
  layout.appendChild(openPane);
  view.appendChild(layout);

  function ok(r, what) {
    if (!r || !r.ok) throw new Error(r && r.error && r.error.msg ? r.error.msg : what);
    return r.result;
  }

  function ago(ms) {
    var d = Math.max(0, Math.floor((Date.now() - Number(ms || 0)) / 1000));
    if (d < 60) return d + "s ago";
    if (d < 3600) return Math.floor(d / 60) + "m ago";
    if (d < 86400) return Math.floor(d / 3600) + "h ago";
    return Math.floor(d / 86400) + "d ago";
  }

  function openKey() {
    var h = location.hash.slice(1);
    if (!h) return "";
    try { return decodeURIComponent(h); } catch (e) { return ""; }
  }

  // ---- conversation list ----
  function loadList() {
    return api.cmd({ inbox_list: { convo: null, unread_only: true, limit: 1, since_seq: null, consumer: CONSUMER } })
      .then(function (r) {
        var summary = ok(r, "inbox_list").inbox_list;
        // The newest 500 records: recv reads forward from its cursor.
        var from = Math.max(0, Number(summary.cursor) - 500);
        return api.cmd({ recv: { cursor: from, consumer: CONSUMER, filter: "All", convo: null, max: 500, wait_ms: 0, ack: false } })
          .then(function (r2) { drawList(summary, ok(r2, "recv").recv.messages || []); });
      })
      .catch(function (e) {
        listPane.textContent = "";
        listPane.appendChild(el("p", "bad", e.message));
      });
  }

  function drawList(summary, messages) {
    var unread = {};
    (summary.unread || []).forEach(function (u) { unread[u.convo] = u; });
    var newest = {};
    messages.forEach(function (m) {
      if (!newest[m.convo] || newest[m.convo].seq < m.seq) newest[m.convo] = m;
    });
    var rows = Object.keys(newest).map(function (k) { return newest[k]; });
    rows.sort(function (x, y) { return y.seq - x.seq; });
    listPane.textContent = "";
    if (!rows.length) {
      listPane.appendChild(el("p", "muted", "nothing in the inbox yet."));
      return;
    }
    var needs = rows.filter(function (m) { return unread[m.convo] && unread[m.convo].count > 0; });
    var seen = rows.filter(function (m) { return !(unread[m.convo] && unread[m.convo].count > 0); });
    var grouped = needs.length > 0 && seen.length > 0;
    function group(title, items) {
      if (grouped) listPane.appendChild(el("h3", "group", title));
      var ul = el("ul", "convos");
      items.forEach(function (m) { ul.appendChild(listRow(m, unread[m.convo])); });
      listPane.appendChild(ul);
    }
    group("needs you", needs);
    group("seen it, nothing to do", seen);
  }

  function listRow(m, u) {
    var li = el("li", "convo-row");
    if (u && u.count > 0) {
      var badge = el("span", "badge" + (u.mentions > 0 ? " mention" : ""),
        String(u.count) + (u.mentions > 0 ? " · " + u.mentions + "@" : ""));
      li.appendChild(badge);
    }
    var a = el("a", "convo-key clip", m.convo);
    a.title = m.convo;
    a.href = "#" + encodeURIComponent(m.convo);
    li.appendChild(a);
    li.appendChild(el("span", "age", ago(m.ts)));
    return li;
  }

  // ---- open conversation ----
  var shownKey = null;
  var messagesBox = null;
  // What this page sent, per conversation: the inbox keeps only what came
  // in, so without these a sent reply would leave no trace.
  var sentLines = {};

  function drawOpen(key) {
    openPane.textContent = "";
    shownKey = key;
    messagesBox = null;
    if (!key) {
      openPane.appendChild(el("p", "muted", "pick a conversation."));
      return;
    }
    var back = el("a", "back", "← conversations");
    back.href = "#";
    openPane.appendChild(back);
    var title = el("h2", "convo-title clip", key);
    title.title = key;
    openPane.appendChild(title);
    messagesBox = el("div", "messages");
    openPane.appendChild(messagesBox);
    if (key.charAt(0) === "@") openPane.appendChild(replyForm(key.slice(1)));
    else openPane.appendChild(el("p", "muted", "replies to rooms and lobbies live in the terminal for now."));
  }

  // Forward 100 at a time; the last 100 are shown.
  function fetchConvo(key) {
    var kept = [];
    function page(since) {
      return api.cmd({ inbox_list: { convo: key, unread_only: false, limit: 100, since_seq: since, consumer: CONSUMER } })
        .then(function (r) {
          var got = ok(r, "inbox_list").inbox_list.messages || [];
          kept = kept.concat(got).slice(-100);
          if (got.length < 100) return kept;
          return page(got[got.length - 1].seq);
        });
    }
    return page(null);
  }

  function loadOpen() {
    var key = shownKey;
    if (!key || !messagesBox) return Promise.resolve();
    var box = messagesBox;
    return fetchConvo(key).then(function (messages) {
      if (box !== messagesBox) return;
      drawMessages(box, messages);
      return acknowledge(messages);
    }).catch(function (e) {
      if (box !== messagesBox) return;
      box.textContent = "";
      box.appendChild(el("p", "bad", e.message));
    });
  }

  // One "web" cursor covers every conversation: only unread records of this
  // conversation, up to what is shown, with nothing older elsewhere.
  function acknowledge(shown) {
    if (!shown.length) return null;
    return api.cmd({ inbox_list: { convo: null, unread_only: true, limit: 500, since_seq: null, consumer: CONSUMER } })
      .then(function (r) {
        var through = ackThrough(shown, ok(r, "inbox_list").inbox_list.messages || []);
        if (through === null) return null;
        return api.cmd({ inbox_ack: { consumer: CONSUMER, through_seq: through } });
      });
  }

  function drawMessages(box, messages) {
    var nearBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
    box.textContent = "";
    if (!messages.length) box.appendChild(el("p", "muted", "no messages here."));
    messages.forEach(function (m) {
      var item = el("div", "msg");
      item.dataset.seq = String(m.seq);
      var meta = el("div", "meta");
      meta.appendChild(el("span", "from", m.from));
      meta.appendChild(el("span", "age", ago(m.ts)));
      meta.appendChild(el("span", "transport", m.transport));
      var trust = el("span", "trust trust-" + (TRUST[m.trust] ? m.trust : "other"), m.trust);
      if (TRUST[m.trust]) trust.title = TRUST[m.trust];
      meta.appendChild(trust);
      item.appendChild(meta);
      item.appendChild(renderMarkdown(m.text));
      if (TRUST[m.trust]) item.appendChild(el("p", "trust-why", TRUST[m.trust]));
      if (m.kind === "invite" && m.room_id) item.appendChild(acceptButton(m.room_id));
      box.appendChild(item);
    });
    (sentLines[shownKey] || []).forEach(function (s) { box.appendChild(sentLine(s)); });
    if (nearBottom) box.scrollTop = box.scrollHeight;
  }

  function sentLine(s) {
    var item = el("div", "msg sent" + (s.failed ? " failed" : ""));
    var meta = el("div", "meta");
    meta.appendChild(el("span", "from", "you"));
    meta.appendChild(el("span", "age", ago(s.ts)));
    meta.appendChild(el("span", "status", s.status));
    item.appendChild(meta);
    item.appendChild(renderMarkdown(s.text));
    return item;
  }

  // The daemon's answer to a send, as the user needs it.
  function sentStatus(result) {
    if (result && result.send_mailboxed) return "queued at the relay — delivers when they return";
    if (result && result.send_relay_unconfirmed) return "handed to the relay — delivery unconfirmed";
    // Their device has not acknowledged a message of ours through the relay
    // yet, or the message could not be kept on disk: nothing goes again if
    // it is lost.
    if (result && result.send_relayed && !result.send_relayed.kept) return "relayed once — not sent again if lost";
    return "sent";
  }

  function acceptButton(roomId) {
    var wrap = el("div", "accept");
    var button = el("button", null, "accept invite");
    button.type = "button";
    var note = el("span", "note");
    button.addEventListener("click", function () {
      button.disabled = true;
      api.cmd({ room_accept: { room_id: roomId } }).then(function (r) {
        if (r && r.ok) note.textContent = "joined ✓ — the room is live in your terminal";
        else note.textContent = r && r.error && r.error.msg ? r.error.msg : "could not join";
      }, function () { note.textContent = "could not join"; }).then(function () { button.disabled = false; });
    });
    wrap.appendChild(button);
    wrap.appendChild(note);
    return wrap;
  }

  function replyForm(nick) {
    var form = el("div", "reply");
    var input = el("input");
    input.type = "text";
    input.maxLength = 8192;
    input.placeholder = "message " + nick + "…";
    input.id = "reply-input";
    var button = el("button", null, "send");
    button.type = "button";
    var note = el("p", "note");
    note.id = "reply-note";
    function send() {
      var text = input.value;
      if (!text) return;
      note.textContent = "";
      var key = "@" + nick;
      function record(status, failed) {
        (sentLines[key] = sentLines[key] || []).push({ text: text, ts: Date.now(), status: status, failed: failed });
        if (messagesBox && shownKey === key) messagesBox.appendChild(sentLine(sentLines[key][sentLines[key].length - 1]));
        if (messagesBox) messagesBox.scrollTop = messagesBox.scrollHeight;
      }
      api.cmd({ send: { text: text, target: { peer: nick } } }).then(function (r) {
        if (r && r.ok) { input.value = ""; record(sentStatus(r.result), false); reload(); return; }
        var why = r && r.error && r.error.msg ? r.error.msg : "send failed";
        note.textContent = why;
        record("not sent: " + why, true);
      }, function () { note.textContent = "send failed"; record("not sent", true); });
    }
    button.addEventListener("click", send);
    input.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter" && !ev.isComposing) { ev.preventDefault(); send(); }
    });
    form.appendChild(input);
    form.appendChild(button);
    form.appendChild(note);
    return form;
  }

  // Events come in bursts: one reload at a time, and one more after it when
  // anything arrived meanwhile.
  var running = null;
  var dirty = false;
  function reload() {
    if (running) { dirty = true; return running; }
    running = Promise.all([loadList(), loadOpen()]).then(function () {
      running = null;
      if (dirty) { dirty = false; return reload(); }
    });
    return running;
  }

  function route() {
    drawOpen(openKey());
    reload();
  }

  window.addEventListener("hashchange", route);
  route();
  api.events(function (ev) {
    if (ev.Dm || ev.PeerMessage || ev.System) reload();
  });
})();
