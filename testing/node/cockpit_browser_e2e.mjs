// The cockpit's pages in a real browser (Debian's chromium, headless),
// against alice's daemon at the stand-in relay. Bob and carol act through
// their own cockpit bridges. Run by the C++ end-to-end test one phase at a
// time, with TOSK_BROWSER_CONFIG naming ports, tokens and folders; it
// prints one line per check and exits non-zero when any failed.
import { chromium } from "playwright-core";
import { spawn, execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { join, extname, normalize } from "node:path";

const cfg = JSON.parse(process.env.TOSK_BROWSER_CONFIG || "{}");
const phase = process.argv[2];
const WAIT = 60_000; // a loaded 2-core machine with sanitizers is slow
let failures = 0;
let checks = 0;

function check(ok, what) {
  checks += 1;
  if (ok) console.log(`ok   ${what}`);
  else { failures += 1; console.log(`FAIL ${what}`); }
}

async function until(fn, what, ms = WAIT) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out: ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

async function bridge(who, command) {
  const r = await fetch(`http://127.0.0.1:${who.port}/api/cmd`, {
    method: "POST",
    headers: { "X-Tosk-Token": who.token, "Content-Type": "application/json" },
    body: JSON.stringify(command),
  });
  return r.json();
}

async function dm(from, to, text) {
  const r = await bridge(from, { send: { text, target: { peer: to } } });
  if (!r.ok) throw new Error(`dm from ${from.nick}: ${JSON.stringify(r)}`);
  return r;
}

// In order, a few at a time: the relay link keeps them in order anyway.
async function dms(from, to, texts) {
  for (const t of texts) await dm(from, to, t);
}

function chromiumPath() {
  return execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
}

// Everything but loopback fails inside the browser.
async function launch() {
  const closed = cfg.closed_port;
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    timeout: 120_000,
    args: [
      "--no-sandbox",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      `--proxy-server=http://127.0.0.1:${closed}`,
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
    ],
  });
}

// A page that records dialogs, policy violations and /api/ requests.
async function watched(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  const seen = { dialogs: [], violations: [], api: [], errors: [], missing: [] };
  page.on("dialog", (d) => { seen.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.on("response", (r) => {
    const kind = r.request().resourceType();
    if (r.status() >= 400 && (kind === "stylesheet" || kind === "script")) seen.missing.push(`${r.status()} ${r.url()}`);
  });
  page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) seen.api.push(r.url()); });
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  page.on("console", (m) => { if (/Content Security Policy/i.test(m.text())) seen.violations.push(m.text()); });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations.push(e.violatedDirective + " " + e.blockedURI);
    });
  });
  return { page, seen };
}

const alice = () => ({ nick: "alice", port: cfg.alice.port, token: cfg.alice.token });
const bob = () => cfg.bob;
const carol = () => cfg.carol;
const base = () => `http://127.0.0.1:${cfg.alice.port}`;

async function tickerTexts(page) {
  return page.$$eval("#ticker .tick .text", (els) => els.map((e) => e.textContent));
}

// Waits for a ticker line holding `text`; a timeout names what was there.
async function tickerShows(page, text, ms = WAIT) {
  try {
    await page.locator("#ticker .tick .text", { hasText: text }).first().waitFor({ timeout: ms });
  } catch (e) {
    throw new Error(`no ticker line "${text}"; the ticker holds: ${JSON.stringify((await tickerTexts(page)).slice(-20))}`);
  }
}

async function shot(page, name) {
  await page.screenshot({ path: join(cfg.out_dir, `${name}.png`), fullPage: true });
  console.log(`screenshot ${join(cfg.out_dir, name + ".png")}`);
}

// A direct message from a caller labelled "agentx" in alice's world (a
// probe of the C++ test binary).
function agentDm(to, text) {
  const env = { ...cfg.alice.env, PATH: process.env.PATH, TOSK_E2E_AGENT_DM_TO: to, TOSK_E2E_AGENT_DM_TEXT: text };
  const child = spawn(cfg.agent_exe, ["--gtest_filter=CockpitBrowserAgent.SendsOneDm"], { env });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { out += d; });
  return new Promise((resolve) => child.on("close", (code) => resolve({ code, out })));
}

const HOSTILE = [
  "<img src=x onerror=alert(1)>",
  "<script>alert(1)</script>",
  "[x](javascript:alert(1))",
  '@bob"><b>x',
];

// Ticker texts per event kind: [event, tag, text] (null: no line).
const now = Math.floor(Date.now() / 1000);
const TICKER_CASES = [
  [{ PeerMessage: { room_id: "r1", room_label: "ops", from: "bob", text: "hi", ts: 1, msg_id: 1 } }, "PeerMessage", "[ops] bob: hi"],
  [{ PeerMessage: { room_id: "r1", room_label: null, from: "bob", text: "hi", ts: 1, msg_id: 1 } }, "PeerMessage", "[r1] bob: hi"],
  [{ Dm: { from: "alice", to: "bob", text: "yo", ts: 1, msg_id: 2 } }, "Dm", "alice → bob: yo"],
  // Received ones carry no recipient: the session's nick stands in.
  [{ Dm: { from: "bob", to: "", text: "yo", ts: 1, msg_id: 2 } }, "Dm", "bob → alice: yo"],
  [{ Roster: { room_id: "r1", mode: "", host: null, name: null, members: [] } }, "Roster", "[system] roster r1 (host=(relay), mode=?): (empty)"],
  [{ Roster: { room_id: "r1", mode: "chat", host: "bob", name: null, members: [{ nick: "a", joined_ts: 0 }, { nick: "b", joined_ts: 0 }] } },
    "Roster", "[system] roster r1 (host=bob, mode=chat): a, b"],
  [{ PeerLeft: { room_id: "r1", peer: "bob" } }, "PeerLeft", "[system] bob left r1"],
  [{ BbsPost: { id: 7, nick: "bob", subject: "", text: "t", ts: now, pot: "5", upvotes: 2 } }, "BbsPost", "[bbs #7 ⬆2 ◎5] bob (just now): t"],
  [{ BbsPost: { id: 7, nick: "bob", subject: "S", text: "t", ts: now - 120, pot: "5", upvotes: 2 } }, "BbsPost", "[bbs #7 ⬆2 ◎5] bob (2m): S\n    t"],
  [{ BbsReply: { id: 9, thread_id: 7, nick: "bob", subject: "", text: "r", ts: now - 7200, pot: "0", upvotes: 0 } }, "BbsReply", "  ↳ [9 ⬆0 ◎0] bob (2h): r"],
  [{ BbsFlux: "12" }, "BbsFlux", "[flux] 12"],
  [{ CohortBoardPost: { cohort_id: 3, thread: { id: 7, nick: "bob", subject: "", text: "t", ts: now - 3 * 86400, pot: "1", upvotes: 1 } } },
    "CohortBoardPost", "[b#3] [bbs #7 ⬆1 ◎1] bob (3d): t"],
  [{ CohortBoardReply: { cohort_id: 3, reply: { id: 9, thread_id: 7, nick: "bob", subject: "", text: "r", ts: now, pot: "0", upvotes: 0 } } },
    "CohortBoardReply", "[b#3]   ↳ [9 ⬆0 ◎0] bob (just now): r"],
  [{ System: { code: "p2p_unreachable", msg: "no tunnel" } }, "p2p_unreachable", "no tunnel"],
  [{ System: { code: "", msg: "plain" } }, "System", "plain"],
  [{ Error: { code: "", msg: "boom" } }, "Error", "[system] error: boom"],
  [{ Error: { code: "rate_limited", msg: "slow" } }, "Error", "[system] rate_limited: slow"],
  [{ RoomInvite: { room_id: "r", from: "bob", name: null, ts: 1, text: "bob invites you" } }, "RoomInvite", "bob invites you"],
  [{ FileOffer: { transfer_id: "t1", from: "bob", name: "a.txt", size_bytes: 12 } }, "FileOffer",
    "file_offer: bob wants to send a.txt (12 bytes) — run: tosk recv accept t1"],
  [{ FileProgress: { transfer_id: "t1", direction: "Recv", done_bytes: 2, total_bytes: 3 } }, "FileProgress", "file_progress: t1 — 66%"],
  [{ FileProgress: { transfer_id: "t1", direction: "Recv", done_bytes: 0, total_bytes: 0 } }, "FileProgress", "file_progress: t1 — 0%"],
  [{ FileDone: { transfer_id: "t1", name: "a.txt", dest: "/tmp/a.txt" } }, "FileDone", "file_done: a.txt saved to /tmp/a.txt"],
  [{ FileError: { transfer_id: "t1", reason: "gone" } }, "FileError", "file_error: gone"],
  [{ Auth: { authenticated: true, auth_error: null } }, "Auth", "authenticated"],
  [{ Auth: { authenticated: false, auth_error: "bad token" } }, "Auth", "bad token"],
  [{ Auth: { authenticated: false, auth_error: null } }, "Auth", "signed out"],
  [{ RelayState: { state: "connected", pending_ops: 0 } }, "RelayState", "connected"],
  [{ RelayState: { state: "", pending_ops: 3 } }, "RelayState", "? (3 pending)"],
  [{ DeliveryConfirmed: { msg_id: 5, by: "bob" } }, "DeliveryConfirmed", "delivered: #5 confirmed by bob"],
  [{ FocusChanged: { room: "ops", peer: null } }, "FocusChanged", "focus: room ops"],
  [{ FocusChanged: { room: null, peer: "bob" } }, "FocusChanged", "focus: @bob"],
  [{ FocusChanged: { room: null, peer: null } }, "FocusChanged", "focus: cleared"],
  [{ LobbyCurrent: { thread_id: 4 } }, "LobbyCurrent", "lobby: #4"],
  [{ LobbyCurrent: { thread_id: null } }, "LobbyCurrent", "lobby: none"],
  [{ LobbyReset: { thread_id: 4 } }, "LobbyReset", "lobby #4: scrollback cleared"],
  [{ LobbyMemberOnline: "bob" }, "LobbyMemberOnline", "bob joined the lobby"],
  [{ LobbyMemberOffline: "bob" }, "LobbyMemberOffline", "bob left the lobby"],
  [{ RoomList: { rooms: [{ id: "r1", name: "ops" }, { id: "r2", name: null }] } }, "RoomList", "rooms: ops, r2"],
  [{ RoomList: { rooms: [] } }, "RoomList", "rooms: none"],
  [{ SomethingNew: "as text" }, "SomethingNew", "as text"],
  [{ SomethingNew: { x: 1 } }, null, null],
  [{ System: { code: "x", msg: "" } }, null, null],
];

// What the page says after "check for update", per version reply.
const UPDATE_CASES = [
  [{ ok: true, staged: "0.43.0", update: { consecutive_failures: 0, last_error: null, last_ok_ts: 1 } },
    "v0.43.0 staged: restart to apply"],
  [{ ok: true, staged: null, update: { consecutive_failures: 0, last_error: null, last_ok_ts: 1700000000 } },
    "up to date"],
  [{ ok: true, staged: null, update: { consecutive_failures: 2, last_error: "manifest: 503", last_ok_ts: 1700000000 } },
    "check failed: manifest: 503"],
  [{ ok: true, staged: null, update: { consecutive_failures: 0, last_error: null, last_ok_ts: null } },
    "no update check has run yet (self-update may be turned off)"],
];

// ---------------------------------------------------------------- phases

async function cockpit(browser) {
  const context = await browser.newContext();
  const { page, seen } = await watched(context);
  await page.goto(base() + "/");
  const session = page.locator(".card", { hasText: "session" });
  await session.locator(".row", { hasText: "relay" }).locator(".value.good").waitFor();
  const rows = await session.locator(".row").allTextContents();
  check(rows.some((r) => r.includes("nick") && r.includes("alice")), "session shows the nick");
  check(rows.some((r) => r.includes("relay") && r.includes("connected")), "session shows the relay connected");
  check(rows.some((r) => r.includes("logged in") && r.includes("yes")), "session shows logged in");
  await page.locator(".card", { hasText: "daemon" }).locator(".row", { hasText: "0.42.28" }).waitFor();
  check(true, "daemon card shows version 0.42.28");
  await page.locator(".card", { hasText: "approvals" }).getByText("nothing waiting on you.").waitFor();
  check(true, "approvals card is empty");
  check(seen.missing.length === 0, `every style sheet and script the page loads is served (${seen.missing})`);

  const notes = await page.evaluate((cases) => cases.map((c) => window.TOSK_COCKPIT.updateNote(c[0])), UPDATE_CASES);
  UPDATE_CASES.forEach((c, i) => check(notes[i] === c[1], `after an update check: ${JSON.stringify(notes[i])}`));
  // This daemon runs with self-update off: its check never runs.
  await page.getByRole("button", { name: "check for update" }).click();
  await page.locator("#daemon-note", { hasText: "no update check has run yet" }).waitFor();
  check(true, "a check that did not run is not called up to date");

  const lines = await page.evaluate((cases) => cases.map((c) => window.TOSK_COCKPIT.tickerLine(c[0])), TICKER_CASES);
  TICKER_CASES.forEach((c, i) => {
    const want = c[1] === null ? null : [c[1], c[2]];
    check(JSON.stringify(lines[i]) === JSON.stringify(want), `ticker ${Object.keys(c[0])[0]}: ${JSON.stringify(lines[i])}`);
  });

  // The event reader must be open before anything is sent.
  await until(async () => (await bridge(alice(), { focus: { target: { peer: "bob" } } })) &&
    (await tickerTexts(page)).includes("focus: @bob"), "event stream open");

  await dm(bob(), "alice", "hello from bob");
  await tickerShows(page, "bob → alice: hello from bob");
  check(true, "a DM from bob reaches the ticker without a reload");

  await dms(bob(), "alice", HOSTILE);
  for (const h of HOSTILE) {
    await tickerShows(page, "bob → alice: " + h);
  }
  const injected = await page.$$eval("#ticker img, #ticker script, #ticker b", (e) => e.length);
  check(injected === 0, "hostile DMs stay text in the ticker");

  // An agent held for approval, then released; a second one denied.
  const first = agentDm("bob", "agent says hi");
  const prompt = page.locator(".prompt", { hasText: "agentx wants send.dm: " });
  const early = await Promise.race([prompt.waitFor().then(() => null), first]);
  if (early) throw new Error(`the agent's DM ended without a prompt: exit ${early.code}: ${early.out}`);
  check(true, "the approval prompt appears without a reload");
  await prompt.getByRole("button", { name: "approve" }).click();
  const approved = await first;
  check(approved.code === 0 && approved.out.includes("agent dm: ok"), `the approved DM succeeds (exit ${approved.code})`);
  await page.locator(".card", { hasText: "approvals" }).getByText("nothing waiting on you.").waitFor();
  const second = agentDm("bob", "agent again");
  await prompt.waitFor();
  await prompt.getByRole("button", { name: "deny" }).click();
  const denied = await second;
  check(denied.out.includes("agent dm error: policy_confirm_denied"),
    `the denied DM fails with policy_confirm_denied (${denied.out.split("\n").filter((l) => l.startsWith("agent dm")).join()})`);

  // 250 events: the ticker keeps 200 lines.
  for (let i = 0; i < 250; i += 1) {
    await bridge(alice(), { focus: { target: { peer: i % 2 ? "bob" : "carol" } } });
  }
  await bridge(alice(), { focus: { target: { peer: "last" } } });
  await tickerShows(page, "focus: @last");
  const count = await page.locator("#ticker .tick").count();
  check(count === 200, `the ticker holds 200 lines (${count})`);

  const violations = await page.evaluate(() => window.__violations);
  check(violations.length === 0 && seen.violations.length === 0,
    `no policy violation (${JSON.stringify(violations.concat(seen.violations))})`);
  check(seen.dialogs.length === 0, "no dialog opened");
  check(seen.errors.length === 0, `no script error (${seen.errors.join("; ")})`);
  await shot(page, "cockpit");

  // Restart: the page follows the daemon to its new token.
  const before = /TOSK_LOCAL_TOKEN="([0-9a-f]{64})"/.exec(await (await fetch(base() + "/")).text())[1];
  await page.getByRole("button", { name: "restart daemon" }).click();
  await page.getByText("back on v0.42.28").waitFor({ timeout: 90_000 });
  check(true, "restart ends with \"back on v0.42.28\"");
  const after = /TOSK_LOCAL_TOKEN="([0-9a-f]{64})"/.exec(await (await fetch(base() + "/")).text())[1];
  check(before !== after, "the restarted daemon injects a different token");
  // The event reader reconnects on its own; bob's DM may race it, so send
  // until one shows.
  await until(async () => {
    const n = Date.now();
    await dm(bob(), "alice", "after restart " + n);
    try {
      await page.locator("#ticker .tick .text", { hasText: "after restart " + n }).waitFor({ timeout: 5000 });
      return true;
    } catch (e) { return false; }
  }, "a DM after the restart reaches the ticker", 90_000);
  check(true, "a DM after the restart reaches the ticker");
  await context.close();
}

async function inboxPage(context, hash = "") {
  const { page, seen } = await watched(context);
  await page.goto(base() + "/app/inbox/" + hash);
  return { page, seen };
}

async function summary(who = alice()) {
  const r = await bridge(who, { inbox_list: { convo: null, unread_only: true, limit: 500, since_seq: null, consumer: "web" } });
  if (!r.ok) throw new Error(JSON.stringify(r));
  return r.result.inbox_list;
}

function unreadOf(s, convo) {
  const u = (s.unread || []).find((x) => x.convo === convo);
  return u ? u.count : 0;
}

async function inbox(browser) {
  const context = await browser.newContext();
  // Everything before this phase is read: the inbox starts clean.
  const start = await summary();
  if (start.cursor > 0) await bridge(alice(), { inbox_ack: { consumer: "web", through_seq: start.cursor } });

  await dm(carol(), "alice", "hello from carol");
  await until(async () => unreadOf(await summary(), "@carol") === 1, "carol's DM stored");
  let { page, seen } = await inboxPage(context);
  await page.getByText("the daemon's durable inbox", { exact: false }).waitFor();
  await page.locator(".convo-row", { hasText: "@carol" }).locator(".badge").waitFor();
  check(await page.locator(".group").count() === 0, "one kind of row: no group headings");
  await page.getByText("pick a conversation.").waitFor();

  // Opening carol's conversation reads it.
  await page.locator(".convo-row a", { hasText: "@carol" }).click();
  await page.locator(".msg", { hasText: "hello from carol" }).waitFor();
  await until(async () => unreadOf(await summary(), "@carol") === 0, "carol's conversation acknowledged");
  check(true, "opening carol's conversation acknowledges it");

  await dms(bob(), "alice", ["first from bob", ...HOSTILE, "see `code` and #12:3 and (@carol)"]);
  await until(async () => unreadOf(await summary(), "@bob") === 6, "bob's DMs stored");
  await page.goto(base() + "/app/inbox/");
  const needs = page.locator(".group", { hasText: "needs you" });
  await needs.waitFor();
  const order = await page.$$eval("#convo-list > *", (els) => els.map((e) => e.textContent));
  const bobAt = order.findIndex((t) => t.includes("@bob"));
  check(order[bobAt - 1] === "needs you" && /^6/.test(order[bobAt]), `@bob under "needs you" with badge 6 (${JSON.stringify(order)})`);
  check(order.includes("seen it, nothing to do") && order[order.indexOf("seen it, nothing to do") + 1].includes("@carol"),
    "@carol under \"seen it, nothing to do\"");
  await shot(page, "inbox-list");

  await page.locator(".convo-row a", { hasText: "@bob" }).click();
  const firstMsg = page.locator(".msg", { hasText: "first from bob" });
  await firstMsg.waitFor();
  const meta = await firstMsg.locator(".meta").textContent();
  const why = await firstMsg.locator(".trust-why").textContent();
  const trust = await firstMsg.locator(".trust").textContent();
  const explanations = await page.evaluate(() => window.TOSK_INBOX.trust);
  check(meta.includes("bob") && /relay_sealed|p2p|relay_plain|local/.test(meta), `sender and transport shown (${meta})`);
  check(explanations[trust] === why, `trust "${trust}" carries its explanation`);
  await until(async () => unreadOf(await summary(), "@bob") === 0 && (await summary()).unread.length === 0,
    "only bob unread: the web summary then shows nothing unread");
  check(true, "with only bob unread, opening him leaves nothing unread");

  for (const h of HOSTILE) await page.locator(".msg .md", { hasText: h.startsWith("@bob") ? '"><b>x' : h }).waitFor();
  const injected = await page.$$eval(".messages img, .messages script, .messages b", (e) => e.length);
  check(injected === 0, "hostile DMs stay text in the inbox");
  const links = await page.$$eval(".messages a", (els) => els.map((a) => [a.textContent, a.href, a.rel]));
  const bobLinks = links.filter((l) => l[0] === "@bob");
  check(bobLinks.length === 1 && bobLinks[0][1] === cfg.site_origin + "/@bob" && bobLinks[0][2] === "noopener noreferrer",
    `only "@bob" becomes a link to the public site (${JSON.stringify(links)})`);
  check(links.every((l) => l[1].startsWith(cfg.site_origin + "/")), "every link goes to the public site");
  check(await page.locator(".messages code", { hasText: "code" }).count() === 1, "code spans render as code");
  check(links.some((l) => l[0] === "#12:3") && links.some((l) => l[0] === "@carol"), "thread and nick references become links");

  // An older unread DM from carol: nothing is acknowledged for bob's new one.
  const acks = [];
  page.on("request", (r) => { if ((r.postData() || "").includes('"inbox_ack"')) acks.push(r.postData()); });
  await dm(carol(), "alice", "older from carol");
  await until(async () => unreadOf(await summary(), "@carol") === 1, "carol's second DM stored");
  // The summary the page reads before it acknowledges what shows bob's new DM.
  const decided = page.waitForResponse(async (r) => {
    if (!(r.request().postData() || "").includes('"limit":500')) return false;
    return (await r.text()).includes("newer from bob");
  });
  await dm(bob(), "alice", "newer from bob");
  await page.locator(".msg", { hasText: "newer from bob" }).waitFor();
  check(true, "a DM arriving while the conversation is open appears without a reload");
  await decided;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  const after = await summary();
  check(acks.length === 0 && unreadOf(after, "@carol") === 1 && unreadOf(after, "@bob") === 1,
    `with an older unread DM from carol, nothing is acknowledged (${acks.length} acks)`);

  // The page's rule answers the shared table.
  const table = JSON.parse(readFileSync(cfg.mark_read_table, "utf8"));
  const answers = await page.evaluate((cases) => {
    const expand = (ranges) => ranges.flatMap(([a, b, c]) => Array.from({ length: b - a + 1 }, (_, i) => ({ seq: a + i, convo: c })));
    return cases.map((c) => window.TOSK_INBOX.ackThrough(expand(c.listing), expand(c.unread)));
  }, table.cases);
  table.cases.forEach((c, i) => check(answers[i] === c.answer, `read mark rule: ${c.name} (${answers[i]})`));

  // Enter sends a reply that reaches bob.
  await page.locator("#reply-input").fill("reply from the browser");
  await page.locator("#reply-input").press("Enter");
  await until(async () => (await page.locator("#reply-input").inputValue()) === "", "the input empties");
  await until(async () => {
    const r = await bridge(bob(), { inbox_list: { convo: "@alice", unread_only: false, limit: 500, since_seq: null, consumer: "web" } });
    return r.ok && r.result.inbox_list.messages.some((m) => m.text === "reply from the browser");
  }, "the reply reaches bob");
  check(true, "Enter sends a reply that reaches bob");
  await shot(page, "inbox-conversation");

  await page.goto(base() + "/app/inbox/");
  await page.locator(".convo-row", { hasText: "@carol" }).locator(".badge").waitFor();
  check(true, "carol keeps her badge");
  check(seen.dialogs.length === 0, "no dialog opened");
  await context.close();
}

// An invitation in alice's inbox, accepted in the page. The stand-in relay
// cannot host a room's creation, so the conversation holding the invitation
// is answered here; the accept goes to alice's daemon.
async function invite(browser) {
  const context = await browser.newContext();
  const room = "0123456789abcdef0123456789abcdef";
  const sent = [];
  let answer = "daemon";
  await context.route("**/api/cmd", async (route) => {
    const body = JSON.parse(route.request().postData() || "null");
    if (body && body.inbox_list && body.inbox_list.convo === "@dave") {
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, result: { inbox_list: {
        lines: [], unread: [], cursor: 900, messages: [{ seq: 900, convo: "@dave", from: "dave", text: "dave invites you to a room",
          ts: Date.now(), trust: "known", transport: "relay_sealed", mention: false, addressed: true, kind: "invite", room_id: room }] } } }) });
    }
    if (body && body.room_accept) {
      sent.push(body);
      if (answer !== "daemon") return route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) });
    }
    return route.continue();
  });
  const { page } = await inboxPage(context, "#%40dave");
  const button = page.getByRole("button", { name: "accept invite" });
  await button.click();
  await page.getByText("joined ✓ — the room is live in your terminal").waitFor();
  check(JSON.stringify(sent[0]) === JSON.stringify({ room_accept: { room_id: room } }), `room_accept sent as ${JSON.stringify(sent[0])}`);
  const rooms = await bridge(alice(), "room_list");
  const ids = rooms.ok ? rooms.result.room_list.rooms.map((r) => r.id) : [];
  check(ids.some((id) => id.includes(room)), `the room is in alice's room list (${JSON.stringify(ids)})`);
  await shot(page, "inbox-invite");

  answer = { ok: false, error: { code: "room_not_found", msg: "no such room" } };
  await button.click();
  await page.locator(".accept .note", { hasText: "no such room" }).waitFor();
  check(true, "a refused accept shows the error's message");
  answer = { ok: false };
  await button.click();
  await page.locator(".accept .note", { hasText: "could not join" }).waitFor();
  check(true, "a refusal without a message shows \"could not join\"");
  await context.close();
}

// Logs alice out again and waits until the session card was drawn anew.
async function redrawnAfterLogout(page) {
  await page.locator("#signin-key").evaluate((input) => { input.dataset.before = "1"; });
  const out = await bridge(alice(), "logout");
  check(out.ok, `logged out again (${JSON.stringify(out)})`);
  await page.waitForFunction(() => {
    const input = document.getElementById("signin-key");
    return input !== null && input.dataset.before === undefined;
  }, null, { timeout: WAIT });
}

async function loginRefused(browser) {
  const context = await browser.newContext();
  const out = await bridge(alice(), "logout");
  check(out.ok, `logged out (${JSON.stringify(out)})`);
  const { page } = await watched(context);
  await page.goto(base() + "/");
  await page.locator("#signin-key").fill("  tosk_browser_key_0123  ");
  // A logout ends the relay link: the sign-in and relay events that follow
  // redraw the session card, as the one before this page may still do.
  await redrawnAfterLogout(page);
  check(await page.locator("#signin-key").inputValue() === "  tosk_browser_key_0123  ",
        "the key being typed outlives a redraw");
  await page.getByRole("button", { name: "log in" }).click();
  await page.locator("#signin-note", { hasText: "key expired" }).waitFor();
  check(true, "a refused key shows the relay's message");
  await redrawnAfterLogout(page);
  check(await page.locator("#signin-note").textContent() === "key expired", "the refusal outlives a redraw");
  await shot(page, "cockpit-signed-out");
  await context.close();
}

async function login(browser) {
  const context = await browser.newContext();
  const { page } = await watched(context);
  await page.goto(base() + "/");
  await page.locator("#signin-key").fill("  tosk_browser_key_0123  ");
  await page.getByRole("button", { name: "log in" }).click();
  await page.locator(".card", { hasText: "session" }).locator(".row", { hasText: "logged in" }).filter({ hasText: "yes" }).waitFor();
  check(true, "a key with spaces around it logs in");
  await context.close();
}

// One conversation as the store holds it, oldest first.
async function storedTexts(convo) {
  let since = null;
  const all = [];
  for (;;) {
    const r = await bridge(alice(), { inbox_list: { convo, unread_only: false, limit: 500, since_seq: since, consumer: "web" } });
    if (!r.ok) throw new Error(JSON.stringify(r));
    const got = r.result.inbox_list.messages;
    all.push(...got.map((m) => m.text));
    if (got.length < 500) return all;
    since = got[got.length - 1].seq;
  }
}

// Alice's inbox starts with 505 DMs from bob ("bulk 1" … "bulk 505").
async function volume(browser) {
  const context = await browser.newContext();
  const stored = await storedTexts("@bob");
  check(stored.length === 505 && stored[504] === "bulk 505", `505 DMs from bob in the inbox (${stored.length})`);
  const { page } = await inboxPage(context, "#%40bob");
  await page.locator(".msg", { hasText: "bulk 505" }).waitFor();
  const shown = await page.$$eval(".msg .md", (els) => els.map((e) => e.textContent));
  check(JSON.stringify(shown) === JSON.stringify(stored.slice(-100)),
    `the conversation shows the last 100 (${shown.length}: ${shown[0]} … ${shown[shown.length - 1]})`);
  await dm(bob(), "alice", "bulk 506");
  await page.locator(".msg", { hasText: "bulk 506" }).waitFor();
  const now = await page.$$eval(".msg .md", (els) => els.map((e) => e.textContent));
  check(now.length === 100 && now[0] === "bulk 407" && now[99] === "bulk 506",
    `the newest arrival appears, still the last 100 (${now[0]} … ${now[now.length - 1]})`);
  await shot(page, "inbox-last-100");

  // Past 500 records the list still follows the newest.
  await page.goto(base() + "/app/inbox/");
  await page.locator(".convo-row", { hasText: "@bob" }).waitFor();
  await dm(carol(), "alice", "carol after the flood");
  await page.locator(".convo-row", { hasText: "@carol" }).waitFor();
  const first = await page.locator(".convo-row").first().textContent();
  check(first.includes("@carol"), `after 505 from bob, a DM from carol is listed first (${first})`);
  await context.close();
}

// The pages from a plain static server: no token, so no daemon calls.
async function statics(browser) {
  const root = cfg.web_dir;
  const api = [];
  const server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path.startsWith("/api/")) api.push(path);
    const file = normalize(join(root, path.endsWith("/") ? path + "index.html" : path));
    if (!file.startsWith(root) || !existsSync(file)) { res.writeHead(404); res.end(); return; }
    const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css" };
    res.writeHead(200, { "Content-Type": types[extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  const context = await browser.newContext();
  const { page, seen } = await watched(context);
  await page.goto(`http://127.0.0.1:${port}/app/index.html`);
  await page.getByText("the daemon's local control panel").waitFor();
  await page.getByText("tosk web").waitFor();
  check(true, "the cockpit page without a token explains itself");
  const origin = await page.evaluate(() => window.TOSK_SITE.origin);
  check(origin === cfg.site_origin, `site.js names the public site as the command line does (${origin})`);
  await page.goto(`http://127.0.0.1:${port}/app/inbox/index.html`);
  await page.getByText("local inbox").waitFor();
  await page.locator("#view", { hasText: "tosk web" }).waitFor();
  check(true, "the inbox page without a token explains itself");
  await shot(page, "inbox-static");
  await page.waitForLoadState("networkidle");
  check(api.length === 0 && seen.api.length === 0, `no /api/ request without a token (${api.concat(seen.api)})`);
  await context.close();
  server.close();

  // The stored theme is applied by the head's own script, before site.js.
  const themed = await browser.newContext();
  await themed.addInitScript(() => window.localStorage.setItem("theme", "dark"));
  await themed.route("**/site.js", (r) => r.abort());
  const { page: dark, seen: darkSeen } = await watched(themed);
  await dark.goto(base() + "/");
  const theme = await dark.evaluate(() => document.documentElement.getAttribute("data-theme"));
  check(theme === "dark", `the stored theme applies before site.js runs (${theme})`);
  const scheme = await dark.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
  check(scheme === "dark", `a dark theme makes the browser's own parts dark too (${scheme})`);
  check(darkSeen.missing.every((m) => m.endsWith("/site.js")), `no other file is missing (${darkSeen.missing})`);
  await themed.close();

  const off = await browser.newContext({ javaScriptEnabled: false });
  const { page: plain, seen: quiet } = await watched(off);
  await plain.goto(base() + "/");
  await plain.waitForLoadState("networkidle");
  check(quiet.api.length === 0, "with JavaScript off the page makes no /api/ request");
  const reply = await plain.goto(base() + "/api/status");
  const body = await reply.text();
  check(reply.status() === 401 && body === '{"error":{"code":"unauthorized","msg":"missing or invalid X-Tosk-Token"},"ok":false}',
    `navigating to /api/status gets the 401 envelope (${reply.status()} ${body})`);
  await off.close();
}

// The inbox page at a desktop and a phone width: no horizontal overflow,
// a room's long id cut with an ellipsis (whole in its title), badges and
// times on one line, the tab bar clear of the reply box, and a reply shown
// as a sent line. Alice's inbox holds a line in a room with a long id and a
// DM from bob, filed before the daemon started.
async function layout(browser) {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    const context = await browser.newContext({ viewport: { width, height } });
    const { page, seen } = await watched(context);
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    await page.goto(base() + "/app/inbox/");
    const roomRow = page.locator(".convo-row a", { hasText: "rdz_" });
    await roomRow.waitFor();
    check(await overflow() <= 0, `${width}px: the conversation list fits the width (${await overflow()} px over)`);

    await roomRow.click();
    await page.locator(".msg", { hasText: "from the long room" }).waitFor();
    const title = await page.locator(".convo-title").evaluate((e) => {
      const pane = e.parentElement.getBoundingClientRect();
      const r = e.getBoundingClientRect();
      return { full: e.title, text: e.textContent, cut: e.scrollWidth > e.clientWidth,
        ellipsis: getComputedStyle(e).textOverflow === "ellipsis", inside: r.left >= pane.left - 0.5 && r.right <= pane.right + 0.5 };
    });
    check(title.full === title.text && title.full.startsWith("rdz_") && title.ellipsis && title.inside,
      `${width}px: the room id stays inside its pane, cut with an ellipsis, whole in the title (${JSON.stringify(title)})`);
    const wrapped = await page.$$eval(".badge, .convo-row .age, .msg .meta > span",
      (els) => els.filter((e) => e.getClientRects().length > 1).map((e) => e.textContent));
    check(wrapped.length === 0, `${width}px: badges and times keep to one line (${JSON.stringify(wrapped)})`);
    check(await overflow() <= 0, `${width}px: the open room fits the width (${await overflow()} px over)`);
    await shot(page, `inbox-room-${width}`);

    await page.locator(".convo-row a", { hasText: "@bob" }).click();
    await page.locator(".msg", { hasText: "waiting for you" }).waitFor();
    const text = `a reply at ${width}px`;
    await page.locator("#reply-input").fill(text);
    await page.locator("#reply-input").press("Enter");
    const sent = page.locator(".msg.sent", { hasText: text });
    await sent.waitFor();
    const status = await sent.locator(".status").textContent();
    check(!(await sent.evaluate((e) => e.classList.contains("failed"))) && /sent|relay/.test(status),
      `${width}px: the reply shows as a sent line (${status})`);
    check(await overflow() <= 0, `${width}px: the conversation fits the width (${await overflow()} px over)`);
    if (width < 640) {
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      const cover = await page.evaluate(() => ({
        bar: document.querySelector(".tabbar").getBoundingClientRect().top,
        reply: document.getElementById("reply-note").getBoundingClientRect().bottom,
      }));
      check(cover.reply <= cover.bar, `${width}px: the tab bar leaves the reply box clear (${JSON.stringify(cover)})`);
    }
    await shot(page, `inbox-sent-${width}`);
    check(seen.errors.length === 0, `${width}px: no page errors (${JSON.stringify(seen.errors)})`);
    await context.close();
  }
}

// The cockpit page at a desktop and a phone width, with a room whose id is
// long and unbroken (reloaded from alice's disk: "rdz_" and 32 hex digits)
// and two agent actions
// waiting for approval: no horizontal overflow, the room id cut with an
// ellipsis and whole in its title, both prompts inside their card.
async function cockpitLayout(browser) {
  // The prompts show the command as JSON: one unbroken word, and a longer one.
  const held = [agentDm("bob", "held for a decision"), agentDm("bob", "held:" + "0123456789".repeat(8))];
  await until(async () => {
    const r = await bridge(alice(), "policy_pending");
    return r.ok && r.result.policy_pending.prompts.length === 2;
  }, "two approvals waiting");
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    const context = await browser.newContext({ viewport: { width, height } });
    const { page, seen } = await watched(context);
    const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    await page.goto(base() + "/");
    const rooms = page.locator(".card", { hasText: "session" }).locator(".row", { hasText: "rdz_" });
    await rooms.waitFor();
    await page.locator(".prompt").nth(1).waitFor();
    check(await overflow() <= 0, `${width}px: the cockpit page fits the width (${await overflow()} px over)`);
    await shot(page, `cockpit-${width}`);
    const shown = await rooms.evaluate((row) => {
      const e = Array.from(row.querySelectorAll("*")).find((x) => x.children.length === 0 && x.textContent.includes("rdz_"));
      const card = row.closest(".card").getBoundingClientRect();
      const r = e.getBoundingClientRect();
      return { full: e.title, text: e.textContent, cut: e.scrollWidth > e.clientWidth,
        ellipsis: getComputedStyle(e).textOverflow === "ellipsis", inside: r.left >= card.left - 0.5 && r.right <= card.right + 0.5 };
    });
    check(shown.full === shown.text && /^rdz_[0-9a-f]{32}$/.test(shown.full) && shown.ellipsis && shown.inside && (width > 640 || shown.cut),
      `${width}px: the room id stays inside its card, cut with an ellipsis, whole in the title (${JSON.stringify(shown)})`);
    const prompts = await page.$$eval(".prompt", (els) => els.map((e) => {
      const card = e.closest(".card").getBoundingClientRect();
      const r = e.getBoundingClientRect();
      return r.left >= card.left - 0.5 && r.right <= card.right + 0.5;
    }));
    check(prompts.length === 2 && prompts.every(Boolean), `${width}px: both approvals stay inside their card (${JSON.stringify(prompts)})`);
    check(seen.errors.length === 0, `${width}px: no page errors (${JSON.stringify(seen.errors)})`);
    await context.close();
  }
  // Released, so that no agent waits out its approval.
  const r = await bridge(alice(), "policy_pending");
  for (const p of r.ok ? r.result.policy_pending.prompts : []) {
    await bridge(alice(), { policy_decide: { token: p.token, allow: false } });
  }
  const ends = await Promise.all(held);
  check(ends.every((e) => e.out.includes("agent dm error: policy_confirm_denied")),
    `the held actions end denied (${ends.map((e) => e.out.split("\n").filter((l) => l.startsWith("agent dm")).join()).join("; ")})`);
}

const PHASES = { cockpit, "cockpit-layout": cockpitLayout, inbox, invite, layout, "login-refused": loginRefused, login, volume, static: statics };

const browser = await launch();
try {
  if (!PHASES[phase]) throw new Error(`no phase ${phase}`);
  await PHASES[phase](browser);
} catch (e) {
  failures += 1;
  console.log(`FAIL ${phase}: ${e.stack || e}`);
} finally {
  await browser.close();
}
console.log(`${phase}: ${checks} checks, ${failures} failed`);
process.exit(failures ? 1 : 0);
