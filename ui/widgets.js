// Tooltips (one shared floating box) and toasts.

import { $, el } from './text.js';

const tooltip = { box: null, target: null, showTimer: 0, hideTimer: 0 };

function placeTooltip(target) {
  const box = tooltip.box;
  const r = target.getBoundingClientRect();
  const w = box.offsetWidth;
  const h = box.offsetHeight;
  const margin = 8;
  let top = r.top - h - 6;
  if (target.dataset.tipPos === 'below' || top < margin) top = r.bottom + 6;
  let left = r.left + r.width / 2 - w / 2;
  left = Math.max(margin, Math.min(left, window.innerWidth - w - margin));
  top = Math.max(margin, Math.min(top, window.innerHeight - h - margin));
  box.style.left = `${Math.round(left)}px`;
  box.style.top = `${Math.round(top)}px`;
}

export function setupTooltips() {
  tooltip.box = $('tooltip');
  document.addEventListener('mouseover', (ev) => {
    const target = ev.target instanceof Element ? ev.target.closest('[data-tip]') : null;
    if (!target || target === tooltip.target) return;
    clearTimeout(tooltip.showTimer);
    clearTimeout(tooltip.hideTimer);
    tooltip.target = target;
    tooltip.showTimer = setTimeout(() => {
      if (!target.isConnected) return;
      tooltip.box.textContent = target.dataset.tip;
      tooltip.box.classList.remove('hidden');
      placeTooltip(target);
    }, 400);
  });
  document.addEventListener('mouseout', (ev) => {
    if (!tooltip.target) return;
    const to = ev.relatedTarget instanceof Element ? ev.relatedTarget.closest('[data-tip]') : null;
    if (to === tooltip.target) return;
    clearTimeout(tooltip.showTimer);
    tooltip.target = null;
    tooltip.hideTimer = setTimeout(() => tooltip.box.classList.add('hidden'), 80);
  });
}


export function toast(text) {
  const node = el('div', 'toast', text);
  $('toasts').appendChild(node);
  setTimeout(() => node.classList.add('fade'), 3000);
  setTimeout(() => node.remove(), 3300);
}
