// Runs in the head, before the first paint: a page opens in the theme the
// footer's toggle stored (site.js wires the toggle) instead of flashing the
// system's one first.
"use strict";

(function () {
  var t = null;
  try { t = window.localStorage.getItem("theme"); } catch (e) { /* storage off: the system's theme */ }
  if (t === "dark" || t === "light") document.documentElement.setAttribute("data-theme", t);
})();
