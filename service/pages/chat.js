// The chat page: new lines come as they are posted (server-sent events; polling where those
// do not get through), older ones on request. Text is only ever set as text, never as markup.
(() => {
  const list = document.getElementById("chat");
  const older = document.getElementById("older");
  const operator = list.dataset.op !== "";
  const PAGE = 200;

  function timeOf(at) {
    const t = new Date(at * 1000);
    const el = document.createElement("time");
    el.dateTime = t.toISOString();
    el.textContent = t.toLocaleTimeString([], {hour: "2-digit", minute: "2-digit"});
    el.title = t.toLocaleString();
    return el;
  }

  function lineOf(l) {
    const li = document.createElement("li");
    li.className = "line";
    li.dataset.id = l.id;
    const who = document.createElement("b");
    who.className = "who";
    who.textContent = l.name;
    const mark = document.createElement("span");
    mark.className = "mark mark-" + l.platform;
    mark.textContent = "(" + l.from + ")";
    const colon = document.createElement("b");
    colon.textContent = ":";
    const text = document.createElement("span");
    text.className = "text";
    text.textContent = l.text;
    li.append(timeOf(l.at), " ", who, " ", mark, colon, " ", text);
    if (operator)
      for (const [step, label] of [["delete", "Delete"], ["block", "Block"]]) {
        const b = document.createElement("button");
        b.type = "submit";
        b.setAttribute("form", "moderate");
        b.name = "step";
        b.value = step + ":" + l.id;
        b.textContent = label;
        li.append(" ", b);
      }
    return li;
  }

  // The times the page came with are the server's (UTC): shown in the reader's own.
  for (const t of list.querySelectorAll("time")) {
    const at = Date.parse(t.dateTime);
    if (!isNaN(at)) t.replaceWith(timeOf(at / 1000));
  }

  function stickToBottom(fn) {
    const atBottom = window.innerHeight + window.scrollY >= document.body.scrollHeight - 40;
    fn();
    if (atBottom) window.scrollTo(0, document.body.scrollHeight);
  }

  const seq = id => Number(id.slice(1));

  // The newest lines are brought in line with those shown, touching only what changed: a
  // deleted line goes, a new one comes in its place by age, and every other line stays the
  // element it was (a button a reader is on keeps the keyboard). Older lines the reader asked
  // for stay.
  async function refresh() {
    const r = await fetch("/chat/lines", {cache: "no-store"});
    if (!r.ok) return;
    const lines = await r.json();
    const from = lines.length ? seq(lines[0].id) : 0;
    const fresh = new Set(lines.map(l => l.id));
    stickToBottom(() => {
      for (const li of [...list.children])
        if (seq(li.dataset.id) >= from && !fresh.has(li.dataset.id)) li.remove();
      const shown = new Set([...list.children].map(li => li.dataset.id));
      let next = list.firstElementChild;
      for (const l of lines) {
        if (shown.has(l.id)) continue;
        while (next && seq(next.dataset.id) < seq(l.id)) next = next.nextElementSibling;
        list.insertBefore(lineOf(l), next);
      }
    });
  }

  older.addEventListener("click", async () => {
    const first = list.firstElementChild;
    if (!first) return;
    const r = await fetch("/chat/lines?before=" + encodeURIComponent(first.dataset.id), {cache: "no-store"});
    if (!r.ok) return;
    const lines = await r.json();
    list.prepend(...lines.map(lineOf));
    if (lines.length < PAGE) older.hidden = true;
  });
  older.hidden = list.children.length < PAGE;

  let polling = null;
  function poll() {
    if (!polling) polling = setInterval(() => refresh().catch(() => {}), 5000);
  }
  if (window.EventSource) {
    const events = new EventSource("/chat/events");
    events.addEventListener("chat", () => refresh().catch(() => {}));
    events.onerror = () => {
      // The browser tries again by itself; meanwhile, and if it never gets through, poll.
      poll();
    };
    events.onopen = () => {
      if (polling) { clearInterval(polling); polling = null; }
    };
  } else {
    poll();
  }
  window.scrollTo(0, document.body.scrollHeight);
})();
