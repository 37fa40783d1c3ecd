// The cockpit page: session, daemon, approvals and the live ticker. Every
// value that came from outside (messages, nicks, notices, prompts, the
// relay) enters the page as text, never as markup.
"use strict";

(function () {
  var S = window.TOSK_SITE;
  var el = S.el;
  var tagline = document.getElementById("tagline");
  var view = document.getElementById("view");

  if (!S.local) {
    tagline.textContent = "the daemon's local control panel";
    view.appendChild(el("p", null,
      "This page is served by your own tosk daemon on localhost: your inbox, direct messages, " +
      "approvals and daemon controls, with no cloud in between."));
    var p = el("p", null, "Install tosk and run ");
    p.appendChild(el("code", null, "tosk web"));
    p.appendChild(document.createTextNode(" to open it."));
    view.appendChild(p);
    return;
  }

  var api = S.api;
  tagline.textContent = "served by your daemon on 127.0.0.1";

  function card(title) {
    var c = el("div", "card");
    c.appendChild(el("h2", null, title));
    var body = el("div", "card-body");
    c.appendChild(body);
    view.appendChild(c);
    return body;
  }

  function row(parent, label, value, cls) {
    var r = el("div", "row");
    r.appendChild(el("span", "label", label));
    r.appendChild(el("span", "value" + (cls ? " " + cls : ""), value));
    parent.appendChild(r);
    return r;
  }

  var sessionBody = card("session");
  var daemonBody = card("daemon");
  var approvalsBody = card("approvals");
  var tickerCard = card("live events");
  var ticker = el("div", "ticker");
  ticker.id = "ticker";
  tickerCard.appendChild(ticker);

  // ---- session ----
  var lastStatus = null;

  function loadSession() {
    return api.call("/api/status").then(function (r) {
      if (!r || !r.ok) throw new Error("status");
      lastStatus = r.result.status;
      drawSession(lastStatus);
    }).catch(function () {
      sessionBody.textContent = "";
      sessionBody.appendChild(el("p", "bad", "daemon unreachable. is it running?"));
    });
  }

  // The sign-in form outlives a redraw: relay and sign-in events redraw the
  // session card, also while a key is being typed or just after a refusal.
  var signIn = { key: "", note: "" };

  function drawSession(s) {
    var active = document.activeElement;
    var typing = !!active && active.id === "signin-key";
    sessionBody.textContent = "";
    row(sessionBody, "nick", s.nick ? s.nick : "—");
    row(sessionBody, "relay", s.relay, s.relay === "connected" ? "good" : "bad");
    row(sessionBody, "logged in", s.authenticated ? "yes" : "no");
    if (s.auth_error) row(sessionBody, "auth error", s.auth_error, "bad");
    if (s.flux !== undefined && s.flux !== null) row(sessionBody, "flux", String(s.flux));
    var rooms = s.rooms || [];
    var list = row(sessionBody, "rooms", String(rooms.length), "rooms").lastChild;
    // A room's id is one long word: each is cut to the card, whole in its title.
    rooms.forEach(function (r) {
      var name = el("span", "room clip", r.name ? r.name : r.id);
      name.title = r.name ? r.name + " (" + r.id + ")" : r.id;
      list.appendChild(name);
    });
    var inbox = el("a", "more", "open inbox →");
    inbox.href = "/app/inbox/";
    sessionBody.appendChild(inbox);
    if (s.authenticated) {
      signIn.key = "";
      signIn.note = "";
    } else {
      drawSignIn(typing);
    }
  }

  // The note of the form on the page now, not of one a redraw replaced.
  function showSignInNote(text) {
    signIn.note = text;
    var note = document.getElementById("signin-note");
    if (note) note.textContent = text;
  }

  function drawSignIn(focus) {
    var box = el("div", "signin");
    var hint = el("p", null, "Get a sign-in key at ");
    var a = el("a", null, S.origin + "/login");
    a.href = S.origin + "/login";
    a.rel = "noopener noreferrer";
    a.target = "_blank";
    hint.appendChild(a);
    hint.appendChild(document.createTextNode(" and paste it here."));
    box.appendChild(hint);
    var input = el("input");
    input.type = "text";
    input.id = "signin-key";
    input.placeholder = "sign-in key";
    input.autocomplete = "off";
    var button = el("button", null, "log in");
    button.type = "button";
    input.value = signIn.key;
    input.addEventListener("input", function () { signIn.key = input.value; });
    var note = el("p", "note", signIn.note);
    note.id = "signin-note";
    button.addEventListener("click", function () {
      var key = input.value.trim();
      if (!key) return;
      showSignInNote("");
      api.call("/api/login/redeem", "POST", { key: key }).then(function (r) {
        if (r && r.done) { loadSession(); return; }
        showSignInNote(r && r.error && r.error.msg ? r.error.msg : "log-in failed: try a fresh key");
      }, function () {
        showSignInNote("the daemon could not be reached");
      });
    });
    box.appendChild(input);
    box.appendChild(button);
    box.appendChild(note);
    sessionBody.appendChild(box);
    if (focus) input.focus();
  }

  // ---- daemon ----
  var daemonNote = el("p", "note");

  // What the reply to an update check says. The check answers the version
  // reply whatever came of it: a check that failed, or that never ran
  // (self-update turned off, or none finished yet), is not "up to date".
  function updateNote(v) {
    if (v.staged) return "v" + v.staged + " staged: restart to apply";
    var u = v.update || {};
    if (u.last_error) return "check failed: " + u.last_error;
    if (u.last_ok_ts === null || u.last_ok_ts === undefined) {
      return "no update check has run yet (self-update may be turned off)";
    }
    return "up to date";
  }
  daemonNote.id = "daemon-note";

  function loadDaemon() {
    return api.call("/api/version").then(function (v) {
      if (!v || !v.ok) throw new Error("version");
      drawDaemon(v);
    }).catch(function () {
      daemonBody.textContent = "";
      daemonBody.appendChild(el("p", "bad", "daemon unreachable. is it running?"));
    });
  }

  function drawDaemon(v) {
    daemonBody.textContent = "";
    row(daemonBody, "version", v.version);
    if (v.staged) row(daemonBody, "staged update", v.staged);
    var check = el("button", null, "check for update");
    check.type = "button";
    check.addEventListener("click", function () {
      daemonNote.textContent = "checking…";
      api.call("/api/update/check", "POST").then(function (r) {
        if (!r || !r.ok) throw new Error("check");
        daemonNote.textContent = updateNote(r);
      }).catch(function () { daemonNote.textContent = "check failed"; });
    });
    var restart = el("button", null, "restart daemon");
    restart.type = "button";
    restart.addEventListener("click", function () {
      daemonNote.textContent = "restarting…";
      api.call("/api/restart", "POST").then(function (r) {
        if (!r || !r.ok) throw new Error("restart");
        pollBack(0);
      }).catch(function () { daemonNote.textContent = "restart request failed"; });
    });
    var buttons = el("div", "buttons");
    buttons.appendChild(check);
    buttons.appendChild(restart);
    daemonBody.appendChild(buttons);
    daemonBody.appendChild(daemonNote);
  }

  // Once a second until the daemon answers again (with its new token).
  function pollBack(failed) {
    setTimeout(function () {
      api.call("/api/version").then(function (v) {
        if (!v || !v.ok) throw new Error("version");
        loadDaemon().then(function () { daemonNote.textContent = "back on v" + v.version; });
        loadSession();
      }).catch(function () {
        if (failed + 1 >= 21) { daemonNote.textContent = "daemon did not come back"; return; }
        pollBack(failed + 1);
      });
    }, 1000);
  }

  // ---- approvals ----
  function loadApprovals() {
    return api.cmd("policy_pending").then(function (r) {
      if (!r || !r.ok) throw new Error(r && r.error ? r.error.msg : "policy_pending");
      drawApprovals(r.result.policy_pending.prompts || []);
    }).catch(function (e) {
      approvalsBody.textContent = "";
      approvalsBody.appendChild(el("p", "bad", e && e.message ? e.message : "could not load approvals"));
    });
  }

  function drawApprovals(prompts) {
    approvalsBody.textContent = "";
    if (!prompts.length) {
      approvalsBody.appendChild(el("p", "muted", "nothing waiting on you."));
      return;
    }
    prompts.forEach(function (p) {
      var item = el("div", "prompt");
      item.appendChild(el("p", "prompt-text", p.agent_label + " wants " + p.capability + ": " + p.summary));
      [["approve", true], ["deny", false]].forEach(function (b) {
        var button = el("button", b[1] ? "approve" : "deny", b[0]);
        button.type = "button";
        button.addEventListener("click", function () {
          api.cmd({ policy_decide: { token: p.token, allow: b[1] } }).then(loadApprovals, loadApprovals);
        });
        item.appendChild(button);
      });
      approvalsBody.appendChild(item);
    });
  }

  // ---- ticker ----
  var MAX_LINES = 200;

  function age(secs) {
    var d = Math.max(0, Math.floor(Date.now() / 1000) - Number(secs || 0));
    if (d < 60) return "just now";
    if (d < 3600) return Math.floor(d / 60) + "m";
    if (d < 86400) return Math.floor(d / 3600) + "h";
    return Math.floor(d / 86400) + "d";
  }

  function boardEntry(prefix, e) {
    return prefix + e.id + " ⬆" + e.upvotes + " ◎" + e.pot + "] " + e.nick + " (" + age(e.ts) + "): ";
  }

  function postText(t) {
    if (t.subject) return boardEntry("[bbs #", t) + t.subject + "\n    " + t.text;
    return boardEntry("[bbs #", t) + t.text;
  }

  function replyText(r) {
    return boardEntry("  ↳ [", r) + r.text;
  }

  function ownNick() {
    return lastStatus && lastStatus.nick ? lastStatus.nick : "you";
  }

  var TEXTS = {
    PeerMessage: function (v) { return "[" + (v.room_label || v.room_id) + "] " + v.from + ": " + v.text; },
    // Received messages leave `to` empty: they are all to this user.
    Dm: function (v) { return v.from + " → " + (v.to || ownNick()) + ": " + v.text; },
    Roster: function (v) {
      var members = (v.members || []).map(function (m) { return m.nick; });
      return "[system] roster " + v.room_id + " (host=" + (v.host || "(relay)") + ", mode=" + (v.mode || "?") +
        "): " + (members.length ? members.join(", ") : "(empty)");
    },
    PeerLeft: function (v) { return "[system] " + v.peer + " left " + v.room_id; },
    BbsPost: postText,
    BbsReply: replyText,
    BbsFlux: function (v) { return "[flux] " + v; },
    CohortBoardPost: function (v) { return "[b#" + v.cohort_id + "] " + postText(v.thread); },
    CohortBoardReply: function (v) { return "[b#" + v.cohort_id + "] " + replyText(v.reply); },
    System: function (v) { return v.msg; },
    Error: function (v) { return "[system] " + (v.code || "error") + ": " + v.msg; },
    RoomInvite: function (v) { return v.text; },
    FileOffer: function (v) {
      return "file_offer: " + v.from + " wants to send " + v.name + " (" + v.size_bytes +
        " bytes) — run: tosk recv accept " + v.transfer_id;
    },
    FileProgress: function (v) {
      var total = Number(v.total_bytes) || 0;
      var pct = total === 0 ? 0 : Math.floor(Number(v.done_bytes) * 100 / total);
      return "file_progress: " + v.transfer_id + " — " + pct + "%";
    },
    FileDone: function (v) { return "file_done: " + v.name + " saved to " + v.dest; },
    FileError: function (v) { return "file_error: " + v.reason; },
    Auth: function (v) { return v.authenticated ? "authenticated" : (v.auth_error || "signed out"); },
    RelayState: function (v) {
      return (v.state || "?") + (Number(v.pending_ops) > 0 ? " (" + v.pending_ops + " pending)" : "");
    },
    DeliveryConfirmed: function (v) { return "delivered: #" + v.msg_id + " confirmed by " + v.by; },
    FocusChanged: function (v) {
      if (v.room) return "focus: room " + v.room;
      if (v.peer) return "focus: @" + v.peer;
      return "focus: cleared";
    },
    LobbyCurrent: function (v) {
      return v.thread_id === null || v.thread_id === undefined ? "lobby: none" : "lobby: #" + v.thread_id;
    },
    LobbyReset: function (v) { return "lobby #" + v.thread_id + ": scrollback cleared"; },
    LobbyMemberOnline: function (v) { return v + " joined the lobby"; },
    LobbyMemberOffline: function (v) { return v + " left the lobby"; },
    RoomList: function (v) {
      var names = (v.rooms || []).map(function (r) { return r.name ? r.name : r.id; });
      return names.length ? "rooms: " + names.join(", ") : "rooms: none";
    },
  };

  // [tag, text] for one event, or null when it has no text.
  function tickerLine(ev) {
    if (!ev || typeof ev !== "object") return null;
    var kind = Object.keys(ev)[0];
    if (kind === undefined) return null;
    var v = ev[kind];
    var text;
    if (Object.prototype.hasOwnProperty.call(TEXTS, kind)) text = TEXTS[kind](v);
    else if (typeof v === "string") text = v;
    if (typeof text !== "string" || text === "") return null;
    var tag = kind === "System" ? (v.code || "System") : kind;
    return [tag, text];
  }

  function clock() {
    var d = new Date();
    return d.getHours() + ":" + String(d.getMinutes()).padStart(2, "0");
  }

  function addLine(tag, text) {
    var nearBottom = ticker.scrollHeight - ticker.scrollTop - ticker.clientHeight <= 40;
    var line = el("div", "tick");
    line.appendChild(el("span", "tag", tag));
    line.appendChild(el("span", "text", text));
    line.appendChild(el("span", "time", clock()));
    ticker.appendChild(line);
    while (ticker.childElementCount > MAX_LINES) ticker.firstElementChild.remove();
    if (nearBottom) ticker.scrollTop = ticker.scrollHeight;
  }

  function onEvent(ev) {
    var line = tickerLine(ev);
    if (line) addLine(line[0], line[1]);
    if (ev.Auth || ev.RelayState) loadSession();
    if (ev.System && ev.System.code === "policy_prompt") loadApprovals();
  }

  window.TOSK_COCKPIT = { tickerLine: tickerLine, updateNote: updateNote };

  loadSession();
  loadDaemon();
  loadApprovals();
  api.events(onEvent);
})();
