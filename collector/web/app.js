// The dashboard: reads the API every few seconds, takes actions after a
// confirmation. Every request carries the token from this tab's session
// storage (the sign-in page put it there); texts from terminals are shown
// with textContent only, never parsed as HTML.
'use strict';

const state = { terminals: [], jobsRunning: false };

function token() { return sessionStorage.getItem('tessel_token') || ''; }

async function api(path, options = {}) {
  const headers = Object.assign({}, options.headers || {});
  if (token()) headers['Authorization'] = 'Bearer ' + token();
  const r = await fetch(path, Object.assign({}, options, { headers }));
  if (r.status === 401) document.getElementById('token-box').hidden = false;
  let body = null;
  const type = r.headers.get('content-type') || '';
  if (type.startsWith('application/json')) body = await r.json();
  return { ok: r.ok, status: r.status, body };
}

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function toast(text) {
  const t = document.getElementById('toast');
  t.textContent = text;
  t.classList.add('shown');
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => t.classList.remove('shown'), 4000);
}

function confirmAction(text) {
  const d = document.getElementById('confirm');
  document.getElementById('confirm-text').textContent = text;
  return new Promise((resolve) => {
    d.addEventListener('close', () => resolve(d.returnValue === 'ok'), { once: true });
    d.returnValue = '';
    d.showModal();
  });
}

function ago(ms) {
  if (!ms) return 'never';
  const s = Math.max(0, Math.round((Date.now() - ms) / 1000));
  if (s < 60) return s + ' s ago';
  if (s < 3600) return Math.round(s / 60) + ' min ago';
  return new Date(ms).toLocaleString();
}

function describe(r) {
  return r.ok ? 'done' : (r.body && r.body.error) || ('failed (' + r.status + ')');
}

async function act(t, label, path, body) {
  if (!await confirmAction(label + ' on terminal ' + t.dev_id + (t.name ? ' (' + t.name + ')' : '') + '?')) return;
  const r = await api('/api/v1/terminals/' + t.dev_id + '/' + path, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  let text = label + ': ' + describe(r);
  if (r.ok && r.body && r.body.answer !== undefined) text += ' — answer ' + r.body.answer_int + ' "' + r.body.answer + '"';
  toast(text);
  refreshTerminals();
}

function actionButtons(t) {
  const td = el('td');
  const add = (text, fn) => {
    const b = el('button', text);
    b.dataset.action = text.toLowerCase().replace(/ /g, '-');
    b.addEventListener('click', fn);
    td.appendChild(b);
  };
  add('Lock', () => act(t, 'Lock the door', 'lock', { locked: true }));
  add('Unlock', () => act(t, 'Unlock the door', 'lock', { locked: false }));
  add('Set clock', () => act(t, 'Set the clock to the collector\'s time', 'clock', {}));
  add('Command', async () => {
    const text = prompt('Command for terminal ' + t.dev_id);
    if (text) act(t, 'Command "' + text + '"', 'command', { command: text });
  });
  return td;
}

async function refreshTerminals() {
  const r = await api('/api/v1/terminals');
  const status = document.getElementById('status');
  if (!r.ok) { status.textContent = 'cannot read terminals: ' + describe(r); return; }
  state.terminals = r.body.terminals;
  const online = state.terminals.filter((t) => t.online).length;
  status.textContent = online + ' of ' + state.terminals.length + ' terminals online · updated ' +
      new Date().toLocaleTimeString();
  const tbody = document.querySelector('#terminals tbody');
  tbody.replaceChildren();
  for (const t of state.terminals) {
    const tr = el('tr');
    tr.dataset.devId = t.dev_id;
    tr.appendChild(el('td', t.dev_id));
    tr.appendChild(el('td', t.name));
    tr.appendChild(el('td', t.online ? 'online' : 'offline', t.online ? 'online' : 'offline'));
    tr.appendChild(el('td', ago(t.last_seen_ms)));
    tr.appendChild(el('td', t.records));
    tr.appendChild(el('td', t.firmware));
    tr.appendChild(el('td', t.clock_drift_s === null ? '—' : t.clock_drift_s + ' s'));
    const lock = el('td', t.lock_state === null ? '—' : (t.lock_state ? 'locked' : 'unlocked'));
    lock.className = 'lock-state';
    tr.appendChild(lock);
    tr.appendChild(actionButtons(t));
    tbody.appendChild(tr);
  }
  const select = document.getElementById('upload-terminal');
  const chosen = select.value;
  select.replaceChildren();
  for (const t of state.terminals) {
    const o = el('option', t.dev_id + (t.name ? ' ' + t.name : ''));
    o.value = t.dev_id;
    select.appendChild(o);
  }
  if (chosen) select.value = chosen;
}

async function refreshRecords() {
  const r = await api('/api/v1/records?latest=15');
  if (!r.ok) return;
  const tbody = document.querySelector('#records tbody');
  tbody.replaceChildren();
  for (const x of r.body.records.slice().reverse()) {
    const tr = el('tr');
    tr.appendChild(el('td', x.dev_id));
    tr.appendChild(el('td', x.user_id === null ? x.raw : x.user_id));
    tr.appendChild(el('td', x.punched_at));
    tr.appendChild(el('td', x.state));
    tbody.appendChild(tr);
  }
}

async function refreshFrames() {
  const r = await api('/api/v1/frames?limit=500');
  if (!r.ok) return;
  const gallery = document.getElementById('gallery');
  const have = new Set([...gallery.children].map((f) => f.dataset.id));
  for (const f of r.body.frames) {
    if (have.has(String(f.id))) continue;
    const fig = el('figure');
    fig.dataset.id = f.id;
    const img = el('img');
    img.alt = f.name;
    img.src = f.url;
    fig.appendChild(img);
    fig.appendChild(el('figcaption', f.dev_id + ' · ' + f.name));
    gallery.prepend(fig);
  }
}

async function refreshJobs() {
  const r = await api('/api/v1/jobs');
  if (!r.ok) return;
  const tbody = document.querySelector('#jobs tbody');
  tbody.replaceChildren();
  state.jobsRunning = false;
  for (const j of r.body.jobs.slice().reverse()) {
    if (j.state === 'running') state.jobsRunning = true;
    const tr = el('tr');
    tr.dataset.job = j.id;
    tr.appendChild(el('td', j.id));
    tr.appendChild(el('td', j.dev_id));
    tr.appendChild(el('td', j.kind));
    const td = el('td');
    const p = el('progress');
    p.max = Math.max(1, j.bytes);
    p.value = j.done;
    td.appendChild(p);
    td.appendChild(el('span', ' ' + j.done + ' / ' + j.bytes + ' bytes'));
    tr.appendChild(td);
    const st = el('td', j.state + (j.error ? ': ' + j.error : ''));
    st.className = 'job-state';
    tr.appendChild(st);
    tbody.appendChild(tr);
  }
}

async function upload(e) {
  e.preventDefault();
  const dev = document.getElementById('upload-terminal').value;
  const kind = document.getElementById('upload-kind').value;
  const user = document.getElementById('upload-user').value;
  const finger = document.getElementById('upload-finger').value;
  const file = document.getElementById('upload-file').files[0];
  if (!dev || !file) { toast('Choose a terminal and a file first.'); return; }
  let path;
  if (kind === 'photo') path = 'users/' + user + '/photo';
  else if (kind === 'finger') path = 'users/' + user + '/fingers/' + finger;
  else if (kind === 'firmware') path = 'firmware';
  else path = 'documents/' + kind;
  if (!await confirmAction('Push ' + file.name + ' (' + file.size + ' bytes) as ' + kind +
      (kind === 'photo' || kind === 'finger' ? ' of user ' + user : '') + ' to terminal ' + dev + '?')) return;
  const r = await api('/api/v1/terminals/' + dev + '/' + path, {
    method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: file });
  toast(r.ok ? 'Upload started (job ' + r.body.job + ')' : 'Upload refused: ' + describe(r));
  refreshJobs();
}

function start() {
  document.getElementById('token-form').addEventListener('submit', (e) => {
    e.preventDefault();
    sessionStorage.setItem('tessel_token', document.getElementById('token-input').value.trim());
    document.getElementById('token-box').hidden = true;
    refreshAll();
  });
  document.getElementById('upload-form').addEventListener('submit', upload);
  document.getElementById('csv-link').addEventListener('click', async (e) => {
    e.preventDefault();
    const r = await fetch('/api/v1/records?format=csv', { headers: { 'Authorization': 'Bearer ' + token() } });
    const url = URL.createObjectURL(await r.blob());
    const a = el('a');
    a.href = url;
    a.download = 'records.csv';
    a.click();
    URL.revokeObjectURL(url);
  });
  if (!token()) document.getElementById('token-box').hidden = false;
  refreshAll();
  setInterval(refreshTerminals, 2000);
  setInterval(refreshRecords, 3000);
  setInterval(refreshFrames, 5000);
  setInterval(() => { if (state.jobsRunning) refreshJobs(); }, 500);
}

function refreshAll() { refreshTerminals(); refreshRecords(); refreshFrames(); refreshJobs(); }

start();
