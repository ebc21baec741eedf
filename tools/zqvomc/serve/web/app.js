// The gateway's page: stations and gates refreshed every two seconds, a
// history chart (uPlot) with zoom and pan, and the write form.
"use strict";
(function () {
  const REFRESH_MS = 2000;
  const MAX_PAGES = 100;
  const zqv = (window.zqv = { chart: null, points: [], updates: 0 });
  const $ = (id) => document.getElementById(id);

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c == null ? "" : c);
    return e;
  }
  function when(rfc) {
    if (!rfc) return "–";
    const d = new Date(rfc);
    return isNaN(d) ? rfc : d.toLocaleString();
  }
  function shown(v) {
    if (v === null || v === undefined) return "–";
    if (typeof v === "number") return String(Math.round(v * 1e6) / 1e6);
    return String(v);
  }
  async function getJson(url) {
    const r = await fetch(url, { cache: "no-store" });
    const j = await r.json();
    if (!r.ok) throw new Error(j.error || r.statusText);
    return j;
  }

  // Stations and their gates.
  let writes = false;
  let knownHistory = "";
  function render(st, gt) {
    $("site").textContent = st.site;
    document.title = "zqvomc " + st.site;
    const down = st.stations.filter((s) => s.reachable === false).length;
    const summary = $("summary");
    summary.replaceChildren(
      `${st.stations.length} stations, `,
      el("span", { class: down ? "bad" : "" }, `${down} not answering`),
      `, broker ${st.broker_connected ? "connected" : "not connected"}, `,
      st.store && st.store.free_bytes != null
        ? el("span", { class: st.store.low_on_space ? "bad" : "", id: "disk-free" },
          `disk ${(st.store.free_bytes / 1073741824).toFixed(1)} GB free${st.store.low_on_space ? " (low)" : ""}, `)
        : "",
      `updated ${new Date().toLocaleTimeString()}`
    );
    const byStation = new Map();
    for (const g of gt.gates) {
      if (g.quality === null && !g.writable) continue; // history only: in the chart's list
      if (!byStation.has(g.station)) byStation.set(g.station, []);
      byStation.get(g.station).push(g);
    }
    const cards = st.stations.map((s) => {
      const rows = (byStation.get(s.station) || []).map((g) =>
        el("tr", { "data-gate": g.address, class: [g.alarm ? "alarm" : "", g.alarm_state || "", g.quality || ""].join(" ").trim() },
          el("td", { class: "address" }, g.address),
          el("td", { class: "kind" }, g.kind),
          el("td", { class: "value" }, shown(g.value)),
          el("td", { class: "quality" }, g.quality || "–"),
          el("td", { class: "time" }, when(g.time)))
      );
      const stats = s.stats;
      return el("div", { class: "station" + (s.reachable === false ? " down" : ""), "data-station": String(s.station) },
        el("h3", {}, `Station ${String(s.station).padStart(3, "0")} · ${s.line}`,
          el("span", { class: "badge" }, s.reachable == null ? "not asked yet" : s.reachable ? "answers" : "does not answer")),
        el("div", { class: "meta" },
          `last contact ${when(s.last_contact)} · result ${s.result || "–"} · requests ${stats.requests}, ` +
          `retries ${stats.retries}, CRC errors ${stats.crc_errors}, time-outs ${stats.timeouts}` +
          (stats.calls ? ` · calls ${stats.calls}, ${Math.round(stats.call_seconds)} s on the line` : "")),
        s.history_error
          ? el("div", { class: "history-error" },
            `${s.history_error} · ${s.history_held} values held until the store takes them`)
          : "",
        stats.history_bad_times
          ? el("div", { class: "history-error" },
            `${stats.history_bad_times} history values not stored: a time the driver could not convert (after 2038)`)
          : "",
        el("table", {},
          el("thead", {}, el("tr", {}, el("th", {}, "gate"), el("th", { class: "kind" }, "kind"), el("th", {}, "value"),
            el("th", {}, "quality"), el("th", { class: "time" }, "time"))),
          el("tbody", {}, ...(rows.length ? rows : [el("tr", {}, el("td", { class: "empty", colspan: "5" }, "no values yet"))]))));
    });
    $("stations").replaceChildren(...cards);

    writes = st.writes;
    $("write-off").hidden = writes;
    const writable = gt.gates.filter((g) => g.writable).map((g) => g.address);
    const ws = $("write-gate");
    if (ws.options.length !== writable.length) {
      ws.replaceChildren(...writable.map((a) => el("option", { value: a }, a)));
    }
    const history = gt.gates.filter((g) => g.history > 0).map((g) => `${g.address}:${g.history}`);
    const polled = gt.gates.filter((g) => g.kind === "value" && g.quality !== null).map((g) => g.address);
    const key = history.join(",") + "|" + polled.join(",");
    if (key !== knownHistory) {
      knownHistory = key;
      const sel = $("chart-gates");
      const chosen = new Set([...sel.selectedOptions].map((o) => o.value));
      const names = [...new Set([...gt.gates.filter((g) => g.history > 0).map((g) => g.address), ...polled])].sort();
      sel.replaceChildren(...names.map((a) => {
        const g = gt.gates.find((x) => x.address === a);
        const o = el("option", { value: a }, g.history > 0 ? `${a} (${g.history})` : a);
        o.selected = chosen.has(a);
        return o;
      }));
    }
  }

  async function refresh() {
    try {
      const [st, gt] = await Promise.all([getJson("api/stations"), getJson("api/gates")]);
      render(st, gt);
      zqv.updates++;
    } catch (e) {
      $("summary").textContent = "gateway not reached: " + e.message;
    }
    setTimeout(refresh, REFRESH_MS);
  }

  // The chart.
  async function loadSeries(gate, source, from, to) {
    const out = [];
    let url = `api/history?gate=${encodeURIComponent(gate)}&source=${source}&from=${from}&to=${to}&limit=10000`;
    for (let page = 0; page < MAX_PAGES; page++) {
      const j = await getJson(url);
      for (const s of j.samples) if (typeof s.value === "number") out.push([s.t, s.value]);
      if (!j.next) break;
      url = `api/history?gate=${encodeURIComponent(gate)}&source=${source}&cursor=${j.next}&to=${to}&limit=10000`;
    }
    return out;
  }

  // Rows for uPlot: the times of all series in order; a series with k
  // samples at one time fills k rows there, so that every sample is drawn.
  function align(series) {
    const counts = new Map();
    for (const pts of series) {
      const here = new Map();
      for (const [t] of pts) here.set(t, (here.get(t) || 0) + 1);
      for (const [t, n] of here) counts.set(t, Math.max(counts.get(t) || 0, n));
    }
    const times = [...counts.keys()].sort((a, b) => a - b);
    const x = [];
    const start = new Map();
    for (const t of times) {
      start.set(t, x.length);
      for (let i = 0; i < counts.get(t); i++) x.push(t);
    }
    const data = [x];
    for (const pts of series) {
      const y = new Array(x.length).fill(null);
      const used = new Map();
      for (const [t, v] of pts) {
        const k = used.get(t) || 0;
        used.set(t, k + 1);
        y[start.get(t) + k] = v;
      }
      data.push(y);
    }
    return data;
  }

  const COLORS = ["#0969da", "#cf222e", "#1a7f37", "#8250df", "#bf8700", "#1b7c83"];
  function wheelZoom() {
    return {
      hooks: {
        ready: (u) => {
          u.over.addEventListener("wheel", (e) => {
            e.preventDefault();
            const { min, max } = u.scales.x;
            if (min == null) return;
            const at = u.posToVal(e.offsetX, "x");
            const f = e.deltaY < 0 ? 0.75 : 1 / 0.75;
            u.setScale("x", { min: at - (at - min) * f, max: at + (max - at) * f });
          }, { passive: false });
        },
      },
    };
  }
  function chartWidth() {
    return Math.max(280, $("chart").clientWidth - 8);
  }
  async function draw() {
    const gates = [...$("chart-gates").selectedOptions].map((o) => o.value).slice(0, 6);
    if (!gates.length) {
      $("chart-status").textContent = "pick one or more gates";
      return;
    }
    const source = $("chart-source").value;
    const to = Math.floor(Date.now() / 1000) + 3600;
    const from = Math.max(0, to - 3600 - Number($("chart-range").value));
    $("chart-status").textContent = "loading…";
    try {
      const series = await Promise.all(gates.map((g) => loadSeries(g, source, from, to)));
      const data = align(series);
      zqv.points = series.map((s) => s.length);
      if (zqv.chart) zqv.chart.destroy();
      const opts = {
        width: chartWidth(),
        height: Math.min(420, Math.max(220, Math.round(window.innerHeight * 0.45))),
        cursor: { drag: { x: true, y: false } },
        scales: { x: { time: true } },
        series: [{}, ...gates.map((g, i) => ({ label: g, stroke: COLORS[i % COLORS.length], width: 1.5, spanGaps: true,
          points: { show: data[0].length < 400 } }))],
        axes: [{}, { size: 60 }],
        plugins: [wheelZoom()],
      };
      zqv.chart = new uPlot(opts, data, $("chart"));
      zqv.full = data[0].length ? [data[0][0], data[0][data[0].length - 1]] : null;
      $("chart-status").textContent = gates.map((g, i) => `${g}: ${zqv.points[i]} points`).join(", ");
      $("chart").setAttribute("data-points", zqv.points.join(","));
    } catch (e) {
      $("chart-status").textContent = "not drawn: " + e.message;
    }
  }
  function zoom(f) {
    const u = zqv.chart;
    if (!u || u.scales.x.min == null) return;
    const { min, max } = u.scales.x;
    const mid = (min + max) / 2;
    u.setScale("x", { min: mid - ((max - min) / 2) * f, max: mid + ((max - min) / 2) * f });
  }
  function pan(share) {
    const u = zqv.chart;
    if (!u || u.scales.x.min == null) return;
    const { min, max } = u.scales.x;
    const d = (max - min) * share;
    u.setScale("x", { min: min + d, max: max + d });
  }

  // Writes.
  async function write(ev) {
    ev.preventDefault();
    const result = $("write-result");
    result.className = "note";
    result.textContent = "writing…";
    const headers = { "Content-Type": "application/json" };
    const token = $("write-token").value;
    if (token) headers.Authorization = "Bearer " + token;
    try {
      const r = await fetch("api/gates/" + encodeURIComponent($("write-gate").value), {
        method: "POST", headers, body: JSON.stringify({ value: $("write-value").value }),
      });
      const j = await r.json();
      result.className = r.ok ? "ok" : "refused";
      result.textContent = r.ok ? `written: ${j.value}` : `refused (${r.status}): ${j.error || "failed"}`;
    } catch (e) {
      result.className = "refused";
      result.textContent = "refused: " + e.message;
    }
  }

  $("chart-load").addEventListener("click", draw);
  $("zoom-in").addEventListener("click", () => zoom(0.5));
  $("zoom-out").addEventListener("click", () => zoom(2));
  $("pan-left").addEventListener("click", () => pan(-0.25));
  $("pan-right").addEventListener("click", () => pan(0.25));
  $("zoom-reset").addEventListener("click", () => {
    if (zqv.chart && zqv.full) zqv.chart.setScale("x", { min: zqv.full[0], max: zqv.full[1] });
  });
  $("write-form").addEventListener("submit", write);
  window.addEventListener("resize", () => {
    if (zqv.chart) zqv.chart.setSize({ width: chartWidth(), height: zqv.chart.height });
  });
  refresh();
})();
