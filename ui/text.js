// Text helpers: payload readers, error texts, and the one way outside texts reach the document
// (showText, markedText), with their hidden characters made visible.

export const $ = (id) => document.getElementById(id);


export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function obj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : {};
}

// Payloads are JSON from outside: an object (even one with its own "toString" member) becomes
// its JSON text instead of throwing.
export function str(v) {
  if (v === undefined || v === null) return '';
  if (typeof v === 'string') return v;
  if (typeof v === 'object') {
    try { return JSON.stringify(v); } catch (_) { return ''; }
  }
  return String(v);
}

// Texts from a server, a file or the back end may hold control characters and invisible or
// direction-changing ones (U+202E shows "hs | lruc" for "curl | sh"). Every such text reaches the
// document through showText (or markedText where only a string fits, as in an attribute), which
// turns those characters into visible, marked escapes (\x1B, <U+202E>) in any font. Line breaks
// and tabs stay as they are.
export const MARKED = /[\u0000-\u0008\u000B-\u001F\u007F-\u009F\u00AD\u061C\u200B-\u200F\u2028-\u202E\u2060-\u2069\uFEFF]/g;

export function hex(c, width) {
  return c.toString(16).toUpperCase().padStart(width, '0');
}

function markOf(ch) {
  const c = ch.codePointAt(0);
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) ? `\\x${hex(c, 2)}` : `<U+${hex(c, 4)}>`;
}

export function markedText(text) {
  return str(text).replace(MARKED, markOf);
}

export function showText(node, text) {
  const t = str(text);
  node.replaceChildren();
  let last = 0;
  for (const m of t.matchAll(MARKED)) {
    if (m.index > last) node.appendChild(document.createTextNode(t.slice(last, m.index)));
    const mark = document.createElement('span');
    mark.className = 'ctl';
    mark.textContent = markOf(m[0]);
    node.appendChild(mark);
    last = m.index + m[0].length;
  }
  if (last < t.length) node.appendChild(document.createTextNode(t.slice(last)));
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) showText(node, text);
  return node;
}
