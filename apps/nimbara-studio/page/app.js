// Nimbara Studio's page: the parameter panel, the preview and the render form, all through the
// server's HTTP API (docs/studio.md). Plain script, no build step, nothing from elsewhere.
'use strict';

// ---------- the API ----------

// The server sets a cookie when the page is opened with ?token=; the header makes every request
// independent of cookie settings as well.
const TOKEN = new URLSearchParams(location.search).get('token') || '';

class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function api(method, path, body, signal) {
  const init = { method, headers: {}, credentials: 'same-origin', cache: 'no-store', signal };
  if (TOKEN) init.headers['X-Nimbara-Token'] = TOKEN;
  if (typeof body === 'string') {
    init.headers['Content-Type'] = 'text/plain; charset=utf-8';
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try {
      const answer = await response.json();
      if (answer && answer.error) message = answer.error;
    } catch (_) { /* not JSON: keep the status line */ }
    throw new ApiError(message, response.status);
  }
  return response;
}
const apiJson = async (method, path, body) => (await api(method, path, body)).json();

// ---------- small helpers ----------

const $ = (selector, root = document) => root.querySelector(selector);
const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const isNumber = (x) => typeof x === 'number' && Number.isFinite(x);

// Numbers as a person reads them: at most six significant digits, no trailing zeros.
function fmt(x) {
  if (!isNumber(x)) return x === null ? 'nan' : String(x);
  return String(parseFloat(x.toPrecision(6)));
}

function toHex(rgb) {
  return '#' + rgb.map((c) => Math.round(clamp(isNumber(c) ? c : 0, 0, 1) * 255)
    .toString(16).padStart(2, '0')).join('');
}
function fromHex(hex) {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255);
}

let toastTimer = 0;
function toast(message, kind = 'error') {
  const box = $('#toast');
  box.textContent = message;
  box.className = 'toast' + (kind === 'error' ? '' : ' ' + kind);
  box.hidden = false;
  box.onclick = () => { box.hidden = true; };
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; }, kind === 'error' ? 7000 : 3000);
}
function status(text) { $('#status').textContent = text; }

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// ---------- state ----------

const state = {
  params: [],            // the last parameter array from the server
  controls: new Map(),   // symbol -> { param, row, update(param) }
  version: 0,            // counts the settings changes the server has applied
  pending: 0,            // changes queued or in flight
  view: 'sphere',        // sphere, texture or both
  rotate: 0,
  tilt: 0,
  limb: 0,
  time: 0,
  playing: false,
  libraryName: '',
  history: [],           // preset snapshots for undo and redo
  historyIndex: -1,
  renderError: false,
};

// ---------- the change queue ----------

// Changes go to the server one at a time, in order; the preview renders only when none is
// pending, so every picture it shows belongs to the latest settings.
let queue = Promise.resolve();

function markChanging() {
  $('#preview').dataset.state = 'rendering';
}

function enqueue(task) {
  state.pending++;
  markChanging();
  const run = queue.then(task).then(
    () => { state.version++; },
    async (error) => {
      toast(error.message);
      // Nothing changed on the server: show its settings again, in the field being typed in too.
      try { applyParameters(await apiJson('GET', '/api/parameters'), true); } catch (_) { /* shown */ }
    },
  ).finally(() => {
    state.pending--;
    requestRender();
  });
  queue = run;
  return run;
}

// Parameter changes while a slider moves are merged into one request per round trip.
let paramBatch = null;
function setParameters(values, commit) {
  if (!paramBatch) {
    paramBatch = {};
    enqueue(async () => {
      const batch = paramBatch;
      paramBatch = null;
      applyParameters(await apiJson('POST', '/api/parameters', batch));
    });
  }
  Object.assign(paramBatch, values);
  if (commit) snapshot();
}

// The gradient likewise: only the latest knots of a drag are sent.
let gradientPending = null;
function setGradient(knots, commit) {
  if (!gradientPending) {
    enqueue(async () => {
      const knotsNow = gradientPending;
      gradientPending = null;
      await apiJson('PUT', '/api/gradient', { knots: knotsNow });
      applyParameters(await apiJson('GET', '/api/parameters'));
    });
  }
  gradientPending = knots.map((k) => ({ ...k }));
  if (commit) snapshot();
}

function setLink(target) {
  enqueue(async () => {
    await apiJson('PUT', '/api/link', { target });
    applyParameters(await apiJson('GET', '/api/parameters'));
  });
  snapshot();
}

function loadPreset(toml, label) {
  enqueue(async () => {
    applyParameters(await apiJson('PUT', '/api/preset', toml));
    if (label) status(label);
  });
  snapshot();
}

function loadLibraryPreset(name) {
  enqueue(async () => {
    applyParameters(await apiJson('PUT', '/api/preset?name=' + encodeURIComponent(name), ''));
    state.libraryName = name;
    status(`Preset ${name}`);
  });
  snapshot();
}

// ---------- undo and redo: snapshots of the preset after finished changes ----------

// Changes finished within a moment of each other (a slider stepped with the keyboard, a
// colour dragged) make one step of the history.
let snapshotTimer = 0;
function snapshot() {
  clearTimeout(snapshotTimer);
  snapshotTimer = setTimeout(takeSnapshot, 400);
  updateHistoryButtons();
}

function takeSnapshot() {
  clearTimeout(snapshotTimer);
  snapshotTimer = 0;
  queue = queue.then(async () => {
    try {
      const toml = await (await api('GET', '/api/preset')).text();
      if (state.history[state.historyIndex] === toml) return;
      state.history.length = state.historyIndex + 1;
      state.history.push(toml);
      if (state.history.length > 200) state.history.shift();
      state.historyIndex = state.history.length - 1;
    } catch (_) { /* the next snapshot catches up */ }
    updateHistoryButtons();
  });
}

function stepHistory(delta) {
  if (snapshotTimer) takeSnapshot();
  enqueue(async () => {
    const index = state.historyIndex + delta;
    if (index < 0 || index >= state.history.length) return;
    state.historyIndex = index;
    updateHistoryButtons();
    applyParameters(await apiJson('PUT', '/api/preset', state.history[index]));
  });
}

function updateHistoryButtons() {
  $('#undo').disabled = state.historyIndex <= 0 && !snapshotTimer;
  $('#redo').disabled = state.historyIndex >= state.history.length - 1;
}

// ---------- the parameter panel ----------

const isChoice = (p) => Array.isArray(p.choices) && p.choices.length > 0;

function sameValue(a, b) { return JSON.stringify(a) === JSON.stringify(b); }

// `force` also resets the field that has the focus (after a refused value).
function applyParameters(params, force = false) {
  state.params = params;
  state.force = force;
  const symbols = params.map((p) => p.symbol).join(',');
  if (symbols !== state.panelSymbols) buildPanel(params);
  for (const p of params) {
    const control = state.controls.get(p.symbol);
    if (!control) continue;
    control.param = p;
    control.row.disabled = !p.enabled;
    for (const input of $$('input, select, button', control.row)) input.disabled = !p.enabled;
    control.update(p);
    $('.param-name', control.row).classList.toggle('changed', !sameValue(p.value, p.default));
  }
  state.force = false;
  applyFilter();
}

function buildPanel(params) {
  state.panelSymbols = params.map((p) => p.symbol).join(',');
  state.controls.clear();
  const panel = $('#params');
  panel.replaceChildren();
  const groups = new Map();
  for (const p of params) {
    const key = p.group || '';
    if (!groups.has(key)) groups.set(key, { name: p.group_name || 'General', params: [] });
    groups.get(key).params.push(p);
  }
  for (const [key, group] of groups) {
    const body = el('div', { class: 'group-body' });
    const section = el('section', { class: 'group', dataset: { group: key } },
      el('button', {
        class: 'group-head', type: 'button',
        onclick: () => section.classList.toggle('collapsed'),
      },
      chevron(), group.name, el('span', { class: 'count' }, String(group.params.length))),
      body);
    for (const p of group.params) {
      const control = makeControl(p);
      state.controls.set(p.symbol, control);
      body.append(control.row);
    }
    panel.append(section);
  }
}

function chevron() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 10 10');
  svg.setAttribute('class', 'chevron');
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', 'M1.5 3 5 7l3.5-4');
  svg.append(path);
  return svg;
}

function makeControl(p) {
  const type = String(p.type || '').toUpperCase();
  if (isChoice(p)) return choiceControl(p);
  if (type === 'BOOL') return boolControl(p);
  if (type === 'COLOR') return colorControl(p);
  if (type === 'VECTOR') return vectorControl(p);
  if (type === 'GRADIENT') return gradientControl(p);
  if (type === 'SHADERLINK') return linkControl(p);
  if (type === 'REAL' || type === 'LONG') return numberControl(p);
  return textControl(p);
}

// A parameter row: a fieldset, so that `disabled` on it greys out and blocks all its inputs.
function row(p, control, wide) {
  const title = [p.symbol, p.unit && p.unit !== '' ? p.unit.toLowerCase() : null,
    isNumber(p.min) && isNumber(p.max) ? `range ${fmt(p.min)} to ${fmt(p.max)}` : null,
    'double-click to reset'].filter(Boolean).join(' · ');
  const name = el('label', { class: 'param-name', title, ondblclick: () => resetParameter(p.symbol) },
    p.name || p.symbol);
  // data-symbol is on the inputs themselves, where `disabled` is read; the row has data-param.
  return el('fieldset', { class: 'param' + (wide ? ' wide' : ''), dataset: { param: p.symbol } },
    name, el('div', { class: 'param-control' }, ...control));
}

function resetParameter(symbol) {
  const control = state.controls.get(symbol);
  if (!control || control.row.disabled) return;
  const p = control.param;
  const type = String(p.type).toUpperCase();
  if (type === 'GRADIENT') setGradient(p.default.knots || [], true);
  else if (type === 'SHADERLINK') setLink(p.default || '');
  else setParameters({ [p.symbol]: p.default }, true);
}

const UNIT_SUFFIX = { PERCENT: '%', DEGREE: '°', METER: 'm' };

function numberControl(p) {
  const integer = String(p.type).toUpperCase() === 'LONG';
  let lo = isNumber(p.slider_min) ? p.slider_min : p.min;
  let hi = isNumber(p.slider_max) ? p.slider_max : p.max;
  // No slider where its range is unknown or too wide to aim at (seeds, counts in the millions).
  const hasSlider = isNumber(lo) && isNumber(hi) && hi > lo && (!integer || hi - lo <= 100000);
  const step = isNumber(p.step) && p.step > 0 ? p.step : integer ? 1 : hasSlider ? (hi - lo) / 1000 : 0;
  const slider = hasSlider ? el('input', {
    type: 'range', min: lo, max: hi, step: step || 'any', dataset: { symbol: p.symbol },
    'aria-label': p.name,
  }) : null;
  const field = el('input', {
    type: 'number', min: isNumber(p.min) ? p.min : null, max: isNumber(p.max) ? p.max : null,
    step: integer ? 1 : 'any', dataset: { symbol: p.symbol }, 'aria-label': p.name,
  });
  const unit = el('span', { class: 'unit' }, UNIT_SUFFIX[p.unit] || '');
  let dragging = false;

  const fill = () => {
    if (!slider) return;
    const t = (Number(slider.value) - lo) / (hi - lo);
    slider.style.setProperty('--fill', (clamp(t, 0, 1) * 100).toFixed(2) + '%');
  };
  if (slider) {
    slider.addEventListener('pointerdown', () => { dragging = true; });
    slider.addEventListener('input', () => {
      const v = Number(slider.value);
      field.value = fmt(v);
      field.classList.remove('invalid');
      fill();
      setParameters({ [p.symbol]: v }, false);
    });
    slider.addEventListener('change', () => {
      dragging = false;
      setParameters({ [p.symbol]: Number(slider.value) }, true);
    });
  }
  field.addEventListener('change', () => {
    const text = field.value.trim();
    if (text === '') { field.value = fmt(controlFor(p.symbol).param.value); return; }
    // The server checks the hard range and answers with nimbara-render's own message.
    const v = Number(text);
    if (slider) { slider.value = String(clamp(v, lo, hi)); fill(); }
    setParameters({ [p.symbol]: v }, true);
  });
  field.addEventListener('keydown', (event) => {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    // Arrow keys step by the slider's step (ten times with Shift) rather than by 1.
    if (integer) return;
    event.preventDefault();
    const by = (step || 0.01) * (event.shiftKey ? 10 : 1) * (event.key === 'ArrowUp' ? 1 : -1);
    let v = Number(field.value) + by;
    if (isNumber(p.min)) v = Math.max(v, p.min);
    if (isNumber(p.max)) v = Math.min(v, p.max);
    field.value = fmt(parseFloat(v.toPrecision(12)));
    field.dispatchEvent(new Event('change'));
  });

  const control = {
    param: p,
    row: row(p, [slider, field, unit].filter(Boolean)),
    update(q) {
      if (!isNumber(q.value)) { field.value = ''; field.placeholder = fmt(q.value); return; }
      if (document.activeElement !== field || state.force) field.value = fmt(q.value);
      field.classList.toggle('invalid', false);
      if (slider && !dragging) { slider.value = String(clamp(q.value, lo, hi)); fill(); }
    },
  };
  return control;
}

const controlFor = (symbol) => state.controls.get(symbol);

function choiceControl(p) {
  const select = el('select', { dataset: { symbol: p.symbol }, 'aria-label': p.name });
  for (const c of p.choices) {
    select.append(el('option', { value: c.name, dataset: { value: String(c.value) } }, c.label || c.name));
  }
  select.addEventListener('change', () => setParameters({ [p.symbol]: select.value }, true));
  return {
    param: p,
    row: row(p, [select]),
    update(q) {
      let choice = q.choices.find((c) => c.value === q.value || c.name === q.value);
      if (!choice) {
        // A value outside the choices (stored with --unchecked): shown, not offered.
        const name = String(q.value);
        if (!$$('option', select).some((o) => o.value === name)) {
          select.append(el('option', { value: name, disabled: true }, `${name} (not a choice)`));
        }
        choice = { name };
      }
      select.value = choice.name;
    },
  };
}

function boolControl(p) {
  const box = el('input', { type: 'checkbox', dataset: { symbol: p.symbol }, 'aria-label': p.name });
  box.addEventListener('change', () => setParameters({ [p.symbol]: box.checked }, true));
  return {
    param: p,
    row: row(p, [el('label', { class: 'switch' }, box, el('span'))]),
    update(q) { box.checked = q.value === true; },
  };
}

function colorControl(p) {
  const picker = el('input', { type: 'color', dataset: { symbol: p.symbol }, 'aria-label': p.name });
  const swatch = el('span', { class: 'swatch' }, picker);
  const values = el('span', { class: 'color-values' });
  const show = (rgb) => {
    swatch.style.background = toHex(rgb);
    values.textContent = rgb.map((c) => (isNumber(c) ? c.toFixed(3) : 'nan')).join('  ');
    values.title = `r, g, b: ${rgb.map(fmt).join(', ')}`;
  };
  picker.addEventListener('input', () => {
    const rgb = fromHex(picker.value);
    show(rgb);
    setParameters({ [p.symbol]: rgb }, false);
  });
  picker.addEventListener('change', () => setParameters({ [p.symbol]: fromHex(picker.value) }, true));
  return {
    param: p,
    row: row(p, [swatch, values]),
    update(q) {
      if (!Array.isArray(q.value)) return;
      // The picker holds 8 bits per channel; values are sent only when the user picks.
      if (document.activeElement !== picker || state.force) picker.value = toHex(q.value);
      show(q.value);
    },
  };
}

function vectorControl(p) {
  const fields = ['x', 'y', 'z'].map((axis) => el('input', {
    type: 'number', step: 'any', 'aria-label': `${p.name} ${axis}`, dataset: { symbol: p.symbol, axis },
    min: isNumber(p.min) ? p.min : null, max: isNumber(p.max) ? p.max : null,
  }));
  const send = () => {
    const v = fields.map((f) => Number(f.value));
    if (v.some((c) => !Number.isFinite(c))) return;
    setParameters({ [p.symbol]: v }, true);
  };
  fields.forEach((f) => f.addEventListener('change', send));
  const grid = el('div', { class: 'vector' },
    ...fields.map((f, i) => el('label', {}, 'XYZ'[i], f)));
  return {
    param: p,
    row: row(p, [grid]),
    update(q) {
      if (!Array.isArray(q.value)) return;
      fields.forEach((f, i) => { if (document.activeElement !== f || state.force) f.value = fmt(q.value[i]); });
    },
  };
}

function textControl(p) {
  const input = el('input', { type: 'text', dataset: { symbol: p.symbol }, spellcheck: 'false', 'aria-label': p.name });
  input.addEventListener('change', () => setParameters({ [p.symbol]: input.value }, true));
  return {
    param: p,
    row: row(p, [input]),
    update(q) { if (document.activeElement !== input || state.force) input.value = q.value === null ? '' : String(q.value); },
  };
}

// The flow-shader link: none, a colour, an image file or a preset file (files on the server's
// computer, as --flow-shader takes them).
function linkControl(p) {
  const kind = el('select', { dataset: { symbol: p.symbol }, 'aria-label': `${p.name} kind` },
    el('option', { value: '' }, 'None'),
    el('option', { value: 'color' }, 'Colour'),
    el('option', { value: 'image' }, 'Image'),
    el('option', { value: 'preset' }, 'Preset'));
  const path = el('input', {
    type: 'text', spellcheck: 'false', placeholder: 'file on the server', 'aria-label': `${p.name} file`,
  });
  const picker = el('input', { type: 'color', 'aria-label': `${p.name} colour` });
  const swatch = el('span', { class: 'swatch' }, picker);
  const box = el('div', { class: 'link-field' }, kind, swatch, path);
  let color = [0.5, 0.5, 0.5];
  const layout = () => {
    swatch.hidden = kind.value !== 'color';
    path.hidden = kind.value === '' || kind.value === 'color';
  };
  const send = () => {
    layout();
    if (kind.value === '') setLink('');
    else if (kind.value === 'color') setLink('color:' + color.map(fmt).join(','));
    else if (path.value.trim() !== '') setLink(`${kind.value}:${path.value.trim()}`);
  };
  kind.addEventListener('change', send);
  path.addEventListener('change', send);
  picker.addEventListener('change', () => {
    color = fromHex(picker.value);
    swatch.style.background = picker.value;
    send();
  });
  return {
    param: p,
    row: row(p, [box], false),
    update(q) {
      const target = typeof q.value === 'string' ? q.value : '';
      const colon = target.indexOf(':');
      const k = colon > 0 ? target.slice(0, colon) : '';
      const rest = colon > 0 ? target.slice(colon + 1) : '';
      kind.value = ['color', 'image', 'preset'].includes(k) ? k : '';
      if (k === 'color') {
        const c = rest.split(',').map(Number);
        if (c.length === 3 && c.every(Number.isFinite)) color = c;
        picker.value = toHex(color);
        swatch.style.background = toHex(color);
      } else if (document.activeElement !== path || state.force) {
        path.value = rest;
      }
      path.title = rest;
      layout();
    },
  };
}

// ---------- the gradient editor ----------

const INTERPOLATIONS = [
  ['smoothknot', 'Smooth knot'], ['linear', 'Linear'], ['linearknot', 'Linear knot'],
  ['cubic', 'Cubic knot'], ['cubicbias', 'Cubic bias'], ['none', 'Step'],
  ['expup', 'Exponential up'], ['expdown', 'Exponential down'],
];

// The host's gradient lookup, to draw the strip from the knots as the shader looks them up. The
// knots' colours are display colours; under linear workflow the render interpolates them in
// linear light, so there the strip's mid-tones between very different knots differ a little.
function gradientLookup(knots) {
  const safeBias = (b) => (Number.isNaN(b) ? 0.5 : clamp(b, 1e-6, 1 - 1e-6));
  const prepared = knots.map((k) => ({
    color: k.color.map((c) => c * (k.brightness ?? 1)),
    position: Number.isNaN(k.position) ? 0 : clamp(k.position, 0, 1),
    bias: safeBias(k.bias ?? 0.5),
    interpolation: k.interpolation || 'smoothknot',
  })).map((k, i) => ({ ...k, i })).sort((a, b) => a.position - b.position || a.i - b.i);
  const lerp = (a, b, t) => a.map((x, i) => x + (b[i] - x) * t);
  const applyBias = (t, b) => t / ((1 / b - 2) * (1 - t) + 1);
  const hermite = (y0, y1, d0, d1, s) => {
    const s2 = s * s; const s3 = s2 * s;
    return (2 * s3 - 3 * s2 + 1) * y0 + (s3 - 2 * s2 + s) * d0 + (3 * s2 - 2 * s3) * y1 + (s3 - s2) * d1;
  };
  const monotone = (y0, y1, y2, h0, h1) => {
    if (!(h0 > 0) || !(h1 > 0)) return 0;
    const d0 = (y1 - y0) / h0; const d1 = (y2 - y1) / h1;
    if (!(d0 * d1 > 0)) return 0;
    const w0 = 2 * h1 + h0; const w1 = h1 + 2 * h0;
    const m = (w0 + w1) / (w0 / d0 + w1 / d1);
    return Number.isFinite(m) ? m : 0;
  };
  const slope = (k) => {
    if (k === 0 || k + 1 >= prepared.length) return [0, 0, 0];
    const a = prepared[k - 1]; const b = prepared[k]; const c = prepared[k + 1];
    return [0, 1, 2].map((j) => monotone(a.color[j], b.color[j], c.color[j],
      b.position - a.position, c.position - b.position));
  };
  const biasedCubic = (t, bias) => {
    if (bias === 0.5) return t * t * (3 - 2 * t);
    const mid = 1 - bias;
    if (t < mid) return 0.5 * hermite(0, 1, 0, 3 * mid, t / mid);
    return 0.5 + 0.5 * hermite(0, 1, 3 * (1 - mid), 0, (t - mid) / (1 - mid));
  };
  return (x) => {
    if (prepared.length === 0) return [0, 0, 0];
    const first = prepared[0]; const last = prepared[prepared.length - 1];
    if (!(x > first.position)) return first.color;
    if (x >= last.position) return last.color;
    let i = 0;
    while (!(x < prepared[i + 1].position)) i++;
    const a = prepared[i]; const b = prepared[i + 1];
    const span = b.position - a.position;
    const u = (x - a.position) / span;
    const t = applyBias(u, a.bias);
    switch (a.interpolation) {
      case 'cubic': {
        const ma = slope(i); const mb = slope(i + 1);
        return [0, 1, 2].map((j) => hermite(a.color[j], b.color[j], ma[j] * span, mb[j] * span, t));
      }
      case 'cubicbias': return lerp(a.color, b.color, biasedCubic(u, a.bias));
      case 'smoothknot': return lerp(a.color, b.color, t * t * (3 - 2 * t));
      case 'none': return a.color;
      case 'expup': return lerp(a.color, b.color, t * t);
      case 'expdown': return lerp(a.color, b.color, 1 - (1 - t) * (1 - t));
      default: return lerp(a.color, b.color, t);
    }
  };
}

function gradientControl(p) {
  let knots = [];
  let selected = 0;
  let dragging = null;

  const strip = el('canvas', { class: 'gradient-strip', width: 512, height: 1, dataset: { symbol: p.symbol },
    title: 'Click to add a knot' });
  const marks = el('div', { class: 'knots' });
  const track = el('div', { class: 'gradient-track' }, strip, marks);

  const picker = el('input', { type: 'color', 'aria-label': 'Knot colour' });
  const swatch = el('span', { class: 'swatch' }, picker);
  const position = el('input', { type: 'number', min: 0, max: 1, step: 0.01, 'aria-label': 'Knot position' });
  const brightness = el('input', { type: 'number', step: 0.01, 'aria-label': 'Knot brightness' });
  const bias = el('input', { type: 'number', min: 0, max: 1, step: 0.01, 'aria-label': 'Knot bias' });
  const interpolation = el('select', { 'aria-label': 'Knot interpolation' },
    ...INTERPOLATIONS.map(([value, label]) => el('option', { value }, label)));
  const remove = el('button', { type: 'button', class: 'button', title: 'Delete the knot (Delete)' }, 'Delete');
  const add = el('button', { type: 'button', class: 'button', title: 'Add a knot between the selected one and its neighbour' }, 'Add');
  const hint = el('span', { class: 'hint' });
  const editor = el('div', { class: 'knot-editor' },
    el('span', {}, 'Colour'), swatch,
    el('span', {}, 'Position'), position,
    el('span', {}, 'Bright.'), brightness,
    el('span', {}, 'Bias'), bias,
    el('span', {}, 'Interp.'), el('div', { style: 'grid-column: 2 / -1' }, interpolation),
    el('div', { class: 'knot-actions' }, add, remove, hint));

  const draw = () => {
    const look = gradientLookup(knots);
    const ctx = strip.getContext('2d');
    const image = ctx.createImageData(strip.width, 1);
    for (let x = 0; x < strip.width; x++) {
      const c = look(x / (strip.width - 1));
      for (let j = 0; j < 3; j++) image.data[4 * x + j] = Math.round(clamp(c[j], 0, 1) * 255);
      image.data[4 * x + 3] = 255;
    }
    ctx.putImageData(image, 0, 0);
    marks.replaceChildren(...knots.map((k, i) => {
      const mark = el('button', {
        type: 'button', class: 'knot' + (i === selected ? ' selected' : ''),
        style: `left: ${(clamp(k.position, 0, 1) * 100).toFixed(3)}%; background: ${toHex(k.color)}`,
        title: `Knot ${i + 1}: position ${fmt(k.position)}`, 'aria-label': `Gradient knot ${i + 1}`,
        dataset: { index: i },
      });
      mark.disabled = strip.closest('fieldset')?.disabled || false;
      return mark;
    }));
    const k = knots[selected];
    if (k) {
      if (document.activeElement !== picker || state.force) picker.value = toHex(k.color);
      swatch.style.background = toHex(k.color);
      if (document.activeElement !== position || state.force) position.value = fmt(k.position);
      if (document.activeElement !== brightness || state.force) brightness.value = fmt(k.brightness ?? 1);
      if (document.activeElement !== bias || state.force) bias.value = fmt(k.bias ?? 0.5);
      interpolation.value = k.interpolation || 'smoothknot';
    }
    remove.disabled = knots.length <= 1 || strip.closest('fieldset')?.disabled;
    hint.textContent = `${knots.length} knot${knots.length === 1 ? '' : 's'}`;
  };
  const changed = (commit) => { draw(); setGradient(knots, commit); };

  const positionAt = (clientX) => {
    const box = strip.getBoundingClientRect();
    return clamp((clientX - box.left) / box.width, 0, 1);
  };
  const addAt = (x) => {
    const look = gradientLookup(knots);
    const neighbour = knots.reduce((best, k, i) => (
      Math.abs(k.position - x) < Math.abs(knots[best].position - x) ? i : best), 0);
    knots.push({
      position: parseFloat(x.toFixed(4)), color: look(x).map((c) => parseFloat(c.toFixed(4))),
      brightness: 1, bias: 0.5, interpolation: knots[neighbour]?.interpolation || 'smoothknot',
    });
    selected = knots.length - 1;
    changed(true);
  };
  strip.addEventListener('click', (event) => {
    if (strip.closest('fieldset').disabled) return;
    addAt(positionAt(event.clientX));
  });
  marks.addEventListener('pointerdown', (event) => {
    const mark = event.target.closest('.knot');
    if (!mark || mark.disabled) return;
    selected = Number(mark.dataset.index);
    dragging = { id: event.pointerId, moved: false };
    mark.setPointerCapture(event.pointerId);
    draw();
    marks.querySelector(`[data-index="${selected}"]`)?.focus();
  });
  marks.addEventListener('pointermove', (event) => {
    if (!dragging || dragging.id !== event.pointerId) return;
    dragging.moved = true;
    knots[selected].position = parseFloat(positionAt(event.clientX).toFixed(4));
    changed(false);
    marks.querySelector(`[data-index="${selected}"]`)?.setPointerCapture(event.pointerId);
  });
  const endDrag = () => {
    if (!dragging) return;
    const moved = dragging.moved;
    dragging = null;
    if (moved) changed(true);
  };
  marks.addEventListener('pointerup', endDrag);
  marks.addEventListener('pointercancel', endDrag);
  marks.addEventListener('keydown', (event) => {
    if (!event.target.closest('.knot')) return;
    const k = knots[selected];
    if ((event.key === 'Delete' || event.key === 'Backspace') && knots.length > 1) {
      knots.splice(selected, 1);
      selected = Math.min(selected, knots.length - 1);
      changed(true);
    } else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
      const by = (event.shiftKey ? 0.05 : 0.005) * (event.key === 'ArrowLeft' ? -1 : 1);
      k.position = parseFloat(clamp(k.position + by, 0, 1).toFixed(4));
      changed(true);
      marks.querySelector(`[data-index="${selected}"]`)?.focus();
    } else {
      return;
    }
    event.preventDefault();
  });

  picker.addEventListener('input', () => {
    if (!knots[selected]) return;
    knots[selected].color = fromHex(picker.value);
    changed(false);
  });
  picker.addEventListener('change', () => changed(true));
  const numberEdit = (input, key, lo, hi) => input.addEventListener('change', () => {
    const v = Number(input.value);
    if (!knots[selected] || input.value.trim() === '' || !Number.isFinite(v)) { draw(); return; }
    knots[selected][key] = lo === undefined ? v : clamp(v, lo, hi);
    changed(true);
  });
  numberEdit(position, 'position', 0, 1);
  numberEdit(brightness, 'brightness');
  numberEdit(bias, 'bias', 0, 1);
  interpolation.addEventListener('change', () => {
    if (!knots[selected]) return;
    knots[selected].interpolation = interpolation.value;
    changed(true);
  });
  remove.addEventListener('click', () => {
    if (knots.length <= 1) return;
    knots.splice(selected, 1);
    selected = Math.min(selected, knots.length - 1);
    changed(true);
  });
  add.addEventListener('click', () => {
    const order = knots.map((k, i) => i).sort((a, b) => knots[a].position - knots[b].position);
    const at = order.indexOf(selected);
    const next = order[at + 1] ?? order[at - 1];
    const here = knots[selected]?.position ?? 0.5;
    addAt(next === undefined ? 0.5 : (here + knots[next].position) / 2);
  });

  const body = el('div', { class: 'gradient-editor' }, track, editor);
  const control = {
    param: p,
    row: row(p, [body], true),
    update(q) {
      if (dragging) return;
      const incoming = (q.value && Array.isArray(q.value.knots)) ? q.value.knots : [];
      knots = incoming.map((k) => ({
        position: k.position, color: k.color.slice(), brightness: k.brightness ?? 1,
        bias: k.bias ?? 0.5, interpolation: k.interpolation || 'smoothknot',
      }));
      selected = clamp(selected, 0, Math.max(0, knots.length - 1));
      draw();
    },
  };
  return control;
}

function applyFilter() {
  const text = $('#param-filter').value.trim().toLowerCase();
  for (const control of state.controls.values()) {
    const p = control.param;
    const match = !text || (p.name || '').toLowerCase().includes(text) || p.symbol.toLowerCase().includes(text);
    control.row.classList.toggle('hidden', !match);
  }
  for (const section of $$('.group')) {
    section.hidden = $$('.param:not(.hidden)', section).length === 0;
    if (text) section.classList.remove('collapsed');
  }
}

// ---------- the preview ----------

// Each view keeps what it shows; a render is wanted when its key (settings version and query)
// differs. A newer change aborts the request in flight, and an answer that is no longer the
// latest is dropped.
const views = {
  sphere: { name: 'sphere', shownKey: '', full: false, controller: null, failedKey: '' },
  texture: { name: 'texture', shownKey: '', full: false, controller: null, failedKey: '' },
};
const sizes = { sphere: [512, 512], texture: [1024, 512] };

function visibleViews() {
  return state.view === 'both' ? [views.sphere, views.texture] : [views[state.view]];
}

function measure() {
  const box = $('#preview').getBoundingClientRect();
  const dpr = clamp(window.devicePixelRatio || 1, 1, 2);
  const w = Math.max(200, box.width - 44);
  const h = Math.max(200, box.height - 44 - 30);
  const round = (x, lo, hi) => clamp(Math.round(x / 32) * 32, lo, hi);
  let side; let mapWidth;
  if (state.view === 'both') {
    side = Math.min(w * 0.4, h);
    mapWidth = Math.min(w * 0.54, h * 2);
  } else {
    side = Math.min(w, h);
    mapWidth = Math.min(w, h * 2);
  }
  sizes.sphere = [round(side * dpr, 128, 1024), round(side * dpr, 128, 1024)];
  const mw = round(mapWidth * dpr, 256, 2048);
  sizes.texture = [mw, mw / 2];
  for (const v of Object.values(views)) {
    const img = $(`.view-${v.name} img`);
    const [width, height] = sizes[v.name];
    img.style.width = `${width / dpr}px`;
    img.style.aspectRatio = `${width} / ${height}`;
  }
}

function viewQuery(name, size, extra = {}) {
  const q = new URLSearchParams();
  q.set('view', name);
  q.set('size', `${size[0]}x${size[1]}`);
  q.set('time', fmt(state.time));
  if (name === 'sphere') {
    q.set('rotate', fmt(state.rotate));
    q.set('tilt', fmt(state.tilt));
    q.set('limb', fmt(state.limb));
  }
  for (const [key, value] of Object.entries(extra)) q.set(key, value);
  return q.toString();
}

const wantedKey = (v) => `${state.version}|${viewQuery(v.name, sizes[v.name])}`;

function coarseSize([w, h]) {
  return [Math.max(16, Math.round(w / 4)), Math.max(8, Math.round(h / 4))];
}

function requestRender() {
  if (state.pending === 0) {
    for (const v of visibleViews()) renderView(v);
  }
  updatePreviewState();
}

async function fetchPicture(name, size, signal) {
  const response = await api('GET', `/api/render.png?${viewQuery(name, size)}`, undefined, signal);
  const seconds = Number(response.headers.get('X-Nimbara-Render-Seconds'));
  return { blob: await response.blob(), seconds };
}

async function renderView(v) {
  const key = wantedKey(v);
  if ((v.shownKey === key && v.full) || v.requestKey === key || v.failedKey === key) return;
  if (v.controller) v.controller.abort();
  const controller = new AbortController();
  v.controller = controller;
  v.requestKey = key;
  const current = () => !controller.signal.aborted && wantedKey(v) === key && state.pending === 0;
  try {
    if (v.shownKey !== key) {
      const coarse = await fetchPicture(v.name, coarseSize(sizes[v.name]), controller.signal);
      if (!current()) return;
      show(v, coarse.blob, key, false);
    }
    const full = await fetchPicture(v.name, sizes[v.name], controller.signal);
    if (!current()) return;
    show(v, full.blob, key, true);
    if (isNumber(full.seconds) && full.seconds > 0) {
      $('#render-time').textContent = `${sizes[v.name].join('×')} in ${(full.seconds * 1000).toFixed(0)} ms`;
      if (v.name === 'texture' || renderRate.secondsPerPixel === 0) {
        renderRate.secondsPerPixel = full.seconds / (sizes[v.name][0] * sizes[v.name][1]);
        showEstimate();
      }
    }
    state.renderError = false;
  } catch (error) {
    if (error.name === 'AbortError') return;
    v.failedKey = key;
    state.renderError = true;
    toast(error.message);
  } finally {
    if (v.controller === controller) {
      v.controller = null;
      v.requestKey = '';
    }
    updatePreviewState();
    // A change that arrived meanwhile (a view option, the time) wants its own render.
    if (state.pending === 0) for (const w of visibleViews()) if (w.requestKey !== wantedKey(w)) renderView(w);
  }
}

function show(v, blob, key, full) {
  const img = $(`.view-${v.name} img`);
  const url = URL.createObjectURL(blob);
  const old = img.dataset.url;
  img.onload = () => { if (old) URL.revokeObjectURL(old); };
  img.dataset.url = url;
  img.src = url;
  img.classList.toggle('coarse', !full);
  v.shownKey = key;
  v.full = full;
}

function updatePreviewState() {
  const preview = $('#preview');
  const visible = visibleViews();
  const done = state.pending === 0 && visible.every((v) => v.shownKey === wantedKey(v) && v.full);
  const failed = state.pending === 0 && visible.some((v) => v.failedKey === wantedKey(v));
  preview.dataset.state = done ? 'ready' : failed ? 'error' : 'rendering';
  $('.badge-text', preview).textContent = failed ? 'Render failed' : 'Rendering';
}

function setView(name) {
  state.view = name;
  $('#preview').dataset.view = name;
  for (const button of $$('.segmented button')) {
    button.setAttribute('aria-checked', String(button.dataset.view === name));
  }
  $('#limb').closest('label').style.visibility = name === 'texture' ? 'hidden' : '';
  measure();
  requestRender();
}

function showOrientation() {
  $('#orientation').textContent = `rotate ${state.rotate.toFixed(0)}°  tilt ${state.tilt.toFixed(0)}°`;
}

// Dragging the sphere: across turns it (half a turn over the picture's width), up and down tilts.
function setupSphereDrag() {
  const figure = $('.view-sphere');
  const img = $('img', figure);
  let drag = null;
  let frame = 0;
  img.addEventListener('pointerdown', (event) => {
    if (event.button !== 0) return;
    drag = { x: event.clientX, y: event.clientY, rotate: state.rotate, tilt: state.tilt };
    img.setPointerCapture(event.pointerId);
    figure.classList.add('dragging');
  });
  img.addEventListener('pointermove', (event) => {
    if (!drag) return;
    const box = img.getBoundingClientRect();
    const dx = (event.clientX - drag.x) / box.width;
    const dy = (event.clientY - drag.y) / box.height;
    let rotate = drag.rotate - dx * 180;
    rotate = ((rotate % 360) + 540) % 360 - 180;
    state.rotate = rotate;
    state.tilt = clamp(drag.tilt + dy * 180, -90, 90);
    showOrientation();
    markChanging();
    if (!frame) frame = requestAnimationFrame(() => { frame = 0; requestRender(); });
  });
  const end = () => {
    drag = null;
    figure.classList.remove('dragging');
  };
  img.addEventListener('pointerup', end);
  img.addEventListener('pointercancel', end);
}

// ---------- time and animation ----------

function setTime(t, fromPlayback) {
  const length = Number($('#time-length').value) || 10;
  state.time = parseFloat(clamp(t, 0, fromPlayback ? length : Infinity).toFixed(3));
  const slider = $('#time');
  slider.max = String(length);
  slider.value = String(Math.min(state.time, length));
  slider.style.setProperty('--fill', `${(Math.min(state.time, length) / length) * 100}%`);
  if (document.activeElement !== $('#time-field')) $('#time-field').value = fmt(state.time);
  markChanging();
  requestRender();
}

// Playback advances the time by the time that passed once the picture for the last one is
// shown in full, so it runs as fast as the renders allow and never queues them up.
function togglePlay() {
  state.playing = !state.playing;
  $('#play').classList.toggle('playing', state.playing);
  if (!state.playing) return;
  let last = performance.now();
  const tick = (now) => {
    if (!state.playing) return;
    if ($('#preview').dataset.state === 'ready') {
      const length = Number($('#time-length').value) || 10;
      let t = state.time + (now - last) / 1000;
      if (t > length) t = 0;
      last = now;
      setTime(t, true);
    } else if ($('#preview').dataset.state === 'error') {
      togglePlay();
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

// ---------- presets ----------

async function loadLibrary() {
  const select = $('#preset-library');
  try {
    const list = await apiJson('GET', '/api/presets');
    for (const preset of list) {
      select.append(el('option', { value: preset.name, title: preset.summary || '' },
        preset.name.replace(/_/g, ' ')));
    }
  } catch (error) {
    toast(error.message);
  }
}

async function savePreset() {
  try {
    const toml = await (await api('GET', '/api/preset')).text();
    download(new Blob([toml], { type: 'text/plain' }), `${state.libraryName || 'nimbara'}.toml`);
  } catch (error) {
    toast(error.message);
  }
}

// ---------- the render form: a job into the output folder, or a download ----------

// A job reports its rows. A download is answered only once rendered, so its bar runs on an
// estimate from the preview's own render times (pixels × samples²) until the answer starts,
// then on the bytes that arrive.
const renderRate = { secondsPerPixel: 0 };

function formQuery(form) {
  const data = new FormData(form);
  const name = data.get('view');
  const q = new URLSearchParams(viewQuery(name, [Number(data.get('width')), Number(data.get('height'))]));
  q.set('samples', String(Number(data.get('samples'))));
  return q.toString();
}

function estimateSeconds(form) {
  const { width, height, samples } = form.elements;
  const pixels = Number(width.value) * Number(height.value) * Number(samples.value) ** 2;
  return renderRate.secondsPerPixel > 0 ? pixels * renderRate.secondsPerPixel : 0;
}

function showEstimate() {
  const form = $('#render-form');
  const seconds = estimateSeconds(form);
  const { width, height } = form.elements;
  const megapixels = (Number(width.value) * Number(height.value)) / 1e6;
  $('#render-note').textContent = `${megapixels.toFixed(megapixels < 1 ? 2 : 1)} Mpixel` +
    (seconds >= 0.1 ? ` · about ${seconds < 10 ? seconds.toFixed(1) : seconds.toFixed(0)} s` : '');
}

function setProgress(fraction, text, kind = '') {
  const progress = $('#render-progress');
  progress.hidden = false;
  progress.className = 'progress' + (kind ? ' ' + kind : '');
  $('.progress-bar span', progress).style.width = `${clamp(fraction, 0, 1) * 100}%`;
  $('.progress-text', progress).textContent = text;
  $('.progress-text', progress).title = text;
}

function jobOptions(form) {
  const options = Object.fromEntries(new URLSearchParams(formQuery(form)));
  options.file = form.elements.file.value.trim();
  return options;
}

function showJob(j) {
  const text = {
    running: `${(j.fraction * 100).toFixed(0)} %  ·  ${j.rows_done} of ${j.rows} rows  ·  ${j.seconds.toFixed(1)} s`,
    done: `Written ${j.path}  ·  ${(j.bytes / 1e6).toFixed(1)} MB in ${j.seconds.toFixed(1)} s`,
    failed: j.error || 'Failed',
    cancelled: 'Cancelled',
  }[j.state] || j.state;
  setProgress(j.state === 'done' ? 1 : j.fraction, text,
    j.state === 'done' ? 'done' : j.state === 'running' ? '' : 'failed');
}

async function startJob(event) {
  event.preventDefault();
  const form = $('#render-form');
  if (!form.reportValidity() || renderJob) return;
  let j;
  try {
    j = await apiJson('POST', '/api/jobs', jobOptions(form));
  } catch (error) {
    toast(error.message);
    return;
  }
  renderJob = { id: j.id, controller: null, timer: 0 };
  $('#render-start').disabled = true;
  $('#download').disabled = true;
  $('#render-cancel').hidden = false;
  showJob(j);
  while (j.state === 'running') {
    await new Promise((resolve) => setTimeout(resolve, 250));
    try {
      j = await apiJson('GET', `/api/jobs/${j.id}`);
    } catch (error) {
      toast(error.message);
      break;
    }
    showJob(j);
  }
  if (j.state === 'failed') toast(j.error || 'The render failed');
  renderJob = null;
  $('#render-start').disabled = false;
  $('#download').disabled = false;
  $('#render-cancel').hidden = true;
}

let renderJob = null;
async function downloadPicture() {
  const form = $('#render-form');
  const fields = ['width', 'height', 'samples'].map((n) => form.elements[n]);
  if (!fields.every((f) => f.reportValidity()) || renderJob) return;
  const format = form.elements.format.value;
  const { width, height, view } = form.elements;
  const name = `${state.libraryName || 'nimbara'}-${view.value}-${width.value}x${height.value}.${format}`;
  // Where the browser can, the user picks the file first (the picker needs the click).
  let handle = null;
  if (window.showSaveFilePicker) {
    try {
      handle = await window.showSaveFilePicker({
        suggestedName: name,
        types: [{ description: format.toUpperCase(), accept: { [format === 'png' ? 'image/png' : 'image/x-exr']: ['.' + format] } }],
      });
    } catch (error) {
      if (error.name === 'AbortError') return;
      handle = null;
    }
  }
  const controller = new AbortController();
  const estimate = estimateSeconds(form);
  const started = performance.now();
  renderJob = { controller, timer: 0 };
  $('#render-start').disabled = true;
  $('#download').disabled = true;
  $('#render-cancel').hidden = false;
  const tick = () => {
    const seconds = (performance.now() - started) / 1000;
    const fraction = estimate > 0 ? 0.9 * (1 - Math.exp(-seconds / estimate)) : 0;
    setProgress(fraction, `Rendering ${width.value}×${height.value} · ${seconds.toFixed(1)} s` +
      (estimate > 0 ? ` of about ${estimate.toFixed(1)} s` : ''));
  };
  tick();
  renderJob.timer = setInterval(tick, 100);
  try {
    const response = await api('GET', `/api/render.${format}?${formQuery(form)}`, undefined, controller.signal);
    clearInterval(renderJob.timer);
    const total = Number(response.headers.get('Content-Length')) || 0;
    const chunks = [];
    let received = 0;
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      chunks.push(value);
      received += value.length;
      setProgress(0.9 + (total > 0 ? 0.1 * (received / total) : 0), `Receiving ${(received / 1e6).toFixed(1)} MB`);
    }
    const blob = new Blob(chunks, { type: response.headers.get('Content-Type') || '' });
    if (handle) {
      const writable = await handle.createWritable();
      await writable.write(blob);
      await writable.close();
    } else {
      download(blob, name);
    }
    const seconds = Number(response.headers.get('X-Nimbara-Render-Seconds'));
    const bytes = blob.size < 1e6 ? `${(blob.size / 1e3).toFixed(0)} kB` : `${(blob.size / 1e6).toFixed(1)} MB`;
    const took = seconds < 1 ? `${(seconds * 1000).toFixed(0)} ms` : `${seconds.toFixed(1)} s`;
    setProgress(1, `Saved ${handle ? handle.name : name} · ${bytes}` +
      (isNumber(seconds) ? ` · rendered in ${took}` : ''), 'done');
  } catch (error) {
    if (error.name === 'AbortError') setProgress(0, 'Cancelled', 'failed');
    else {
      setProgress(1, error.message, 'failed');
      toast(error.message);
    }
  } finally {
    clearInterval(renderJob.timer);
    renderJob = null;
    $('#render-start').disabled = false;
    $('#download').disabled = false;
    $('#render-cancel').hidden = true;
  }
}

async function cancelRender() {
  if (!renderJob) return;
  if (renderJob.controller) {
    renderJob.controller.abort();
    return;
  }
  try {
    showJob(await apiJson('DELETE', `/api/jobs/${renderJob.id}`));
  } catch (error) {
    toast(error.message);
  }
}

// ---------- start ----------

function wire() {
  for (const button of $$('.segmented button')) button.addEventListener('click', () => setView(button.dataset.view));
  $('#limb').addEventListener('input', () => {
    state.limb = Number($('#limb').value);
    $('#limb-out').textContent = state.limb.toFixed(2);
    $('#limb').style.setProperty('--fill', `${state.limb * 100}%`);
    markChanging();
    requestRender();
  });
  $('#reset-view').addEventListener('click', () => {
    state.rotate = 0;
    state.tilt = 0;
    showOrientation();
    requestRender();
  });
  $('#time').addEventListener('input', () => setTime(Number($('#time').value)));
  $('#time-field').addEventListener('change', () => {
    const t = Number($('#time-field').value);
    if (Number.isFinite(t) && t >= 0) setTime(t);
  });
  $('#time-length').addEventListener('change', () => setTime(state.time));
  $('#play').addEventListener('click', togglePlay);
  $('#undo').addEventListener('click', () => stepHistory(-1));
  $('#redo').addEventListener('click', () => stepHistory(1));
  $('#preset-library').addEventListener('change', (event) => {
    if (event.target.value) loadLibraryPreset(event.target.value);
  });
  $('#preset-file').addEventListener('change', async (event) => {
    const file = event.target.files[0];
    event.target.value = '';
    if (!file) return;
    if (file.size > 1024 * 1024) { toast(`${file.name}: larger than 1 MiB`); return; }
    state.libraryName = file.name.replace(/\.toml$/i, '');
    $('#preset-library').value = '';
    loadPreset(await file.text(), `Preset ${file.name}`);
  });
  $('#preset-save').addEventListener('click', savePreset);
  $('#param-filter').addEventListener('input', applyFilter);
  $('#render-form').addEventListener('submit', startJob);
  $('#download').addEventListener('click', downloadPicture);
  $('#render-form').elements.format.addEventListener('change', (event) => {
    const file = $('#render-form').elements.file;
    file.value = file.value.replace(/(\.(png|exr))?$/i, '.' + event.target.value);
  });
  $('#render-cancel').addEventListener('click', cancelRender);
  $('#render-form').addEventListener('input', showEstimate);
  showEstimate();
  document.addEventListener('keydown', (event) => {
    const typing = event.target.closest('input[type="text"], input[type="number"], input[type="search"], select');
    if (typing) return;
    const mod = event.ctrlKey || event.metaKey;
    if (mod && event.key.toLowerCase() === 'z') {
      event.preventDefault();
      stepHistory(event.shiftKey ? 1 : -1);
    } else if (mod && event.key.toLowerCase() === 'y') {
      event.preventDefault();
      stepHistory(1);
    } else if (event.key === ' ' && !event.target.closest('button, input')) {
      event.preventDefault();
      togglePlay();
    }
  });
  let resizeTimer = 0;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { measure(); requestRender(); }, 150);
  });
}

async function start() {
  wire();
  setupSphereDrag();
  showOrientation();
  state.pending++;
  setView('sphere');
  try {
    applyParameters(await apiJson('GET', '/api/parameters'));
    status('Connected');
  } catch (error) {
    toast(error.status === 403 ? 'Not allowed in: open the address nimbara-studio printed, with its token.' : error.message);
    status('Not connected');
    state.pending--;
    updatePreviewState();
    return;
  }
  state.pending--;
  takeSnapshot();
  loadLibrary();
  requestRender();
}

start();
