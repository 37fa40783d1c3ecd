// Shared by every page: navigation, theme, text size, copy buttons, load
// time, and (under the cockpit, when the daemon injected its token) the
// client for the daemon's /api/ routes. No framework, no build step.
"use strict";

(function () {
  // The public site. Under the cockpit every link but "/" goes there.
  var SITE_ORIGIN = "https://relay.tosk.dev";

  // Read once; kept in memory only, never stored.
  var token = typeof window.TOSK_LOCAL_TOKEN === "string" ? window.TOSK_LOCAL_TOKEN : null;
  var local = token !== null;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function siteLink(path) {
    if (path === "/" || !local) return path;
    return SITE_ORIGIN + path;
  }

  // ---- navigation ----
  var NAV = [
    ["/", "cockpit"],
    ["/board", "board"],
    ["/inbox", "inbox"],
    ["/docs", "docs"],
    ["/login", "sign in"],
  ];

  function drawNav() {
    var nav = document.getElementById("nav");
    if (nav) {
      nav.textContent = "";
      var brand = el("a", "brand", "tosk");
      brand.href = "/";
      nav.appendChild(brand);
      NAV.slice(1).forEach(function (n) {
        var a = el("a", "nav-link", n[1]);
        a.href = siteLink(n[0]);
        if (local) a.rel = "noopener noreferrer";
        nav.appendChild(a);
      });
    }
    var tabs = el("nav", "tabbar");
    tabs.setAttribute("aria-label", "tabs");
    NAV.forEach(function (n) {
      var a = el("a", "tab", n[1]);
      a.href = siteLink(n[0]);
      if (local && n[0] !== "/") a.rel = "noopener noreferrer";
      tabs.appendChild(a);
    });
    document.body.appendChild(tabs);
  }

  // ---- theme: auto, dark, light ----
  var THEMES = ["auto", "dark", "light"];

  function storageGet(k) {
    try { return window.localStorage.getItem(k); } catch (e) { return null; }
  }
  function storageSet(k, v) {
    try {
      if (v === null) window.localStorage.removeItem(k);
      else window.localStorage.setItem(k, v);
    } catch (e) { /* private mode: the choice lasts for the page */ }
  }

  function currentTheme() {
    var t = storageGet("theme");
    return THEMES.indexOf(t) > 0 ? t : "auto";
  }

  function applyTheme(mode) {
    if (mode === "auto") document.documentElement.removeAttribute("data-theme");
    else document.documentElement.setAttribute("data-theme", mode);
    var b = document.getElementById("theme-toggle");
    if (b) b.textContent = "theme: " + mode;
  }

  function wireTheme() {
    applyTheme(currentTheme());
    var b = document.getElementById("theme-toggle");
    if (!b) return;
    b.addEventListener("click", function () {
      var next = THEMES[(THEMES.indexOf(currentTheme()) + 1) % THEMES.length];
      storageSet("theme", next === "auto" ? null : next);
      applyTheme(next);
    });
  }

  // ---- text size: three steps ----
  var SIZES = ["small", "normal", "large"];

  function applySize(size) {
    document.documentElement.setAttribute("data-textsize", size);
    var b = document.getElementById("text-size");
    if (b) b.textContent = "text: " + size;
  }

  function wireTextSize() {
    var footer = document.querySelector("footer");
    var b = document.getElementById("text-size");
    if (!b && footer) {
      b = el("button", "linkish");
      b.id = "text-size";
      b.type = "button";
      footer.insertBefore(b, footer.firstChild);
    }
    var size = SIZES.indexOf(storageGet("tosk_textsize")) >= 0 ? storageGet("tosk_textsize") : "normal";
    applySize(size);
    if (!b) return;
    b.addEventListener("click", function () {
      var cur = document.documentElement.getAttribute("data-textsize");
      var next = SIZES[(SIZES.indexOf(cur) + 1) % SIZES.length];
      storageSet("tosk_textsize", next);
      applySize(next);
    });
  }

  // ---- click-to-copy on code blocks, also on ones added later ----
  function wireCopy() {
    document.addEventListener("click", function (ev) {
      var pre = ev.target && ev.target.closest ? ev.target.closest("pre") : null;
      if (!pre) return;
      var text = pre.textContent;
      var done = function () {
        if (pre.querySelector(".copied")) return;
        var mark = el("span", "copied", "Copied ✓");
        pre.appendChild(mark);
        setTimeout(function () { mark.remove(); }, 1500);
      };
      if (navigator.clipboard && navigator.clipboard.writeText) {
        navigator.clipboard.writeText(text).then(done, function () {});
      }
    });
  }

  // ---- load time and section reveal ----
  function showLoadTime() {
    var f = document.getElementById("load-time");
    if (f) f.textContent = "loaded in " + Math.round(performance.now()) + " ms";
  }

  function reveal() {
    var sections = document.querySelectorAll("section");
    sections.forEach(function (s) { s.classList.add("reveal"); });
    requestAnimationFrame(function () {
      sections.forEach(function (s) { s.classList.add("shown"); });
    });
  }

  // ---- the daemon's API (only with an injected token) ----
  var refreshing = null;

  // After a restart the daemon has a new token; the page it serves now
  // carries it.
  function refreshToken() {
    if (refreshing) return refreshing;
    refreshing = fetch("/", { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { return r.ok ? r.text() : ""; })
      .then(function (html) {
        var m = /window\.TOSK_LOCAL_TOKEN="([0-9a-f]{64})"/.exec(html);
        if (m) token = m[1];
        return !!m;
      })
      .catch(function () { return false; })
      .then(function (ok) { refreshing = null; return ok; });
    return refreshing;
  }

  function rawFetch(path, method, body) {
    var init = { method: method || "GET", headers: { "X-Tosk-Token": token }, cache: "no-store" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(path, init);
  }

  // The reply as JSON. A 401 fetches the new token once and repeats the call.
  function call(path, method, body) {
    return rawFetch(path, method, body).then(function (r) {
      if (r.status !== 401) return r.json();
      var used = token;
      return refreshToken().then(function (ok) {
        if (!ok || token === used) return r.json();
        return rawFetch(path, method, body).then(function (again) { return again.json(); });
      });
    });
  }

  function cmd(command) {
    return call("/api/cmd", "POST", command);
  }

  // A streamed GET cut at blank lines; each `data:` line is one event.
  function events(onEvent) {
    function again(ms) { setTimeout(open, ms); }
    function open() {
      rawFetch("/api/events").then(function (r) {
        if (r.status === 401) {
          refreshToken().then(function () { again(3000); });
          return;
        }
        if (!r.ok || !r.body) { again(3000); return; }
        var reader = r.body.getReader();
        var decoder = new TextDecoder("utf-8");
        var buf = "";
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) { again(2000); return; }
            buf += decoder.decode(chunk.value, { stream: true });
            var cut;
            while ((cut = buf.indexOf("\n\n")) >= 0) {
              var piece = buf.slice(0, cut);
              buf = buf.slice(cut + 2);
              piece.split("\n").forEach(function (line) {
                if (line.indexOf("data:") !== 0) return;
                var obj;
                try { obj = JSON.parse(line.slice(5)); } catch (e) { return; }
                try { onEvent(obj); } catch (e) { /* one bad event must not stop the stream */ }
              });
            }
            return pump();
          });
        }
        return pump().catch(function () { again(2000); });
      }, function () { again(3000); });
    }
    open();
  }

  window.TOSK_SITE = {
    origin: SITE_ORIGIN,
    local: local,
    el: el,
    api: local ? { call: call, cmd: cmd, events: events } : null,
  };

  function init() {
    drawNav();
    wireTheme();
    wireTextSize();
    wireCopy();
    reveal();
    if (document.readyState === "complete") showLoadTime();
    else window.addEventListener("load", showLoadTime);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
