// ------------------------------------------------------ item search fields
// Every place that picks an item (document and order lines, report filters)
// has a text field that asks the server for items by code, name or any
// barcode and shows at most 50 matches under it; a slower, older answer is
// never drawn over a newer one. Beside the text field a hidden input holds
// the chosen item's id and fires "change" when it changes, so the forms read
// and listen to it as they did a drop-down.
//
// Keys: ↑/↓ move the highlight, Esc closes the list; Enter takes the item
// whose code or any barcode equals the text exactly (asked of the server at
// once, the answer awaited, keys typed meanwhile held; a scanner types the
// code and Enter), else the highlighted match, then moves on to the field
// named by data-item-next in the same row. No match: "未找到编码或条码为「…」的商品".
//
// The hidden input's data-item-empty gives the value of "nothing chosen" (a
// filter's "全部商品"): an emptied field then chooses it. Without it an
// emptied or unmatched text goes back to the chosen item when the field is
// left.

var ITEM_MATCH_LIMIT = 50;
var ITEM_SEARCH_DELAY_MS = 120;
var ITEM_IDS_PER_REQUEST = 200;
var itemCache = {};     // id -> item object, from every answer
// A report filter's item field: empty is "全部商品" (id 0).
var ITEM_FILTER_OPTIONS = { empty: '0', placeholder: '全部商品（编码 / 名称 / 条码）' };

var itemMenu = {
  el: null,        // the one list element, under the field being typed in
  input: null,     // the text field it belongs to
  matches: [],
  index: -1,
  text: null,      // the text the shown matches answer
  seq: 0,          // newest search or lookup; older answers are dropped
  timer: 0
};

function rememberItems(list) {
  (Array.isArray(list) ? list : []).forEach(function (item) {
    if (item && item.id !== undefined) itemCache[Number(item.id)] = item;
  });
  return Array.isArray(list) ? list : [];
}

function cachedItem(id) {
  return Object.prototype.hasOwnProperty.call(itemCache, Number(id)) ? itemCache[Number(id)] : null;
}

// The texts a stored document's lines carry for their items (deleted items
// too, as a reprint shows them): what a line shows of an item the item list
// no longer returns.
var lineItemTexts = {};   // id -> {id, code, name, unit}

function rememberLineItems(lines) {
  (Array.isArray(lines) ? lines : []).forEach(function (l) {
    if (!l || !l.item_id || l.item_code === undefined) return;
    lineItemTexts[Number(l.item_id)] = { id: l.item_id, code: l.item_code, name: l.item_name, unit: l.unit };
  });
}

// The cached item, else the texts a document line gave for it.
function knownItem(id) {
  return cachedItem(id) ||
    (Object.prototype.hasOwnProperty.call(lineItemTexts, Number(id)) ? lineItemTexts[Number(id)] : null);
}

function itemSearchPath(text) {
  return '/api/items?q=' + encodeURIComponent(text) + '&limit=' + ITEM_MATCH_LIMIT;
}

function itemExactPath(text) {
  return '/api/items?exact=' + encodeURIComponent(text);
}

function itemNotFoundText(text) {
  return '未找到编码或条码为「' + text + '」的商品';
}

// The item an exact lookup names: an equal code before an equal barcode
// (another item may carry the code as a barcode), else the first by code.
function exactItem(list, text) {
  var items = Array.isArray(list) ? list : [];
  for (var i = 0; i < items.length; i++) if (items[i].code === text) return items[i];
  for (var j = 0; j < items.length; j++) {
    var codes = [items[j].barcode].concat(Array.isArray(items[j].barcodes) ? items[j].barcodes : []);
    if (codes.indexOf(text) >= 0) return items[j];
  }
  return null;
}

// The text a chosen item shows: code, name and spec; an item not read yet
// by its id.
function chosenItemText(id) {
  if (!id || id === '0') return '';
  var item = knownItem(id);
  return item ? itemOptionText(item) : '商品 #' + id;
}

// Reads the items of these ids that are not known yet, a few hundred per
// request; resolves when they are in the cache (ids that no longer exist
// stay unknown).
function loadItemsById(ids) {
  var wanted = [];
  (ids || []).forEach(function (id) {
    var n = Number(id);
    if (n > 0 && !cachedItem(n) && wanted.indexOf(n) < 0) wanted.push(n);
  });
  var requests = [];
  for (var i = 0; i < wanted.length; i += ITEM_IDS_PER_REQUEST) {
    requests.push(api('GET', '/api/items?ids=' + wanted.slice(i, i + ITEM_IDS_PER_REQUEST).join(',')).then(rememberItems));
  }
  return Promise.all(requests);
}

// The field's markup. attrs: the hidden input's attributes (e.g.
// 'data-l="item"'); options: {next: selector of the field after a pick,
// empty: value of "nothing chosen", placeholder}.
function itemPickerHtml(attrs, itemId, options) {
  var o = options || {};
  var id = itemId === null || itemId === undefined ? '' : String(itemId);
  var empty = o.empty !== undefined ? ' data-item-empty="' + escapeHtml(o.empty) + '"' : '';
  if (id === '' && o.empty !== undefined) id = String(o.empty);
  return '<span class="item-pick"><input type="text" class="item-text" data-item-text autocomplete="off" spellcheck="false"' +
    ' role="combobox" aria-autocomplete="list" aria-expanded="false"' +
    (o.next ? ' data-item-next="' + escapeHtml(o.next) + '"' : '') +
    ' placeholder="' + escapeHtml(o.placeholder || '编码 / 名称 / 条码') + '" value="' + escapeHtml(chosenItemText(id)) + '">' +
    '<input type="hidden" ' + attrs + empty + ' value="' + escapeHtml(id) + '"></span>';
}

function pickerHidden(input) {
  return input.parentNode ? input.parentNode.querySelector('input[type="hidden"]') : null;
}

// Shows the chosen item's text again (after a reload of the cache, or when
// the field is left without a pick).
function refreshPickerText(input) {
  var hidden = pickerHidden(input);
  if (hidden) input.value = chosenItemText(hidden.value);
}

// Sets the chosen item (null: nothing, where allowed) and tells the form.
function choosePickerItem(input, item) {
  var hidden = pickerHidden(input);
  if (!hidden) return;
  if (item) rememberItems([item]);
  var empty = hidden.getAttribute('data-item-empty');
  var value = item ? String(item.id) : (empty !== null ? empty : hidden.value);
  var changed = hidden.value !== value;
  hidden.value = value;
  input.value = chosenItemText(value);
  if (changed) hidden.dispatchEvent(new Event('change', { bubbles: true }));
}

function focusAfterPick(input) {
  var next = input.getAttribute('data-item-next');
  var row = input.closest('tr');
  var target = next && row ? row.querySelector(next) : null;
  if (!target) return;
  target.focus();
  if (typeof target.select === 'function') target.select();
}

// ---------------------------------------------------------- the list

function ensureItemMenu() {
  if (itemMenu.el) return itemMenu.el;
  var el = document.createElement('div');
  el.className = 'item-menu';
  el.setAttribute('role', 'listbox');
  el.hidden = true;
  // The field keeps the focus while an entry is clicked.
  el.addEventListener('mousedown', function (event) {
    event.preventDefault();
    var option = event.target.closest('[data-index]');
    var input = itemMenu.input;
    if (!option || !input) return;
    var item = itemMenu.matches[Number(option.getAttribute('data-index'))];
    closeItemMenu();
    if (!item) return;
    choosePickerItem(input, item);
    focusAfterPick(input);
  });
  document.body.appendChild(el);
  itemMenu.el = el;
  return el;
}

function placeItemMenu() {
  var el = itemMenu.el;
  var input = itemMenu.input;
  if (!el || el.hidden || !input) return;
  var box = input.getBoundingClientRect();
  var width = Math.min(Math.max(box.width, 320), window.innerWidth - 16);
  el.style.width = width + 'px';
  el.style.left = Math.max(8, Math.min(box.left, window.innerWidth - width - 8)) + 'px';
  var below = window.innerHeight - box.bottom;
  if (below < 200 && box.top > below) {
    el.style.top = '';
    el.style.bottom = (window.innerHeight - box.top + 2) + 'px';
  } else {
    el.style.bottom = '';
    el.style.top = (box.bottom + 2) + 'px';
  }
}

function itemMenuHtml(matches, index) {
  if (!matches.length) return '<div class="item-menu-empty">没有匹配的商品</div>';
  return matches.map(function (item, i) {
    var codes = [item.barcode].concat(Array.isArray(item.barcodes) ? item.barcodes : [])
      .filter(function (c, k, all) { return c && all.indexOf(c) === k; });
    return '<div class="item-option' + (i === index ? ' active' : '') + '" role="option" data-index="' + i + '"' +
      (i === index ? ' aria-selected="true"' : '') + '><span>' + escapeHtml(itemOptionText(item)) +
      (item.status === false ? '（停用）' : '') + '</span>' +
      (codes.length ? '<span class="item-option-codes">' + escapeHtml(codes.join(' / ')) + '</span>' : '') + '</div>';
  }).join('') + (matches.length >= ITEM_MATCH_LIMIT ? '<div class="item-menu-more">只显示前 ' + ITEM_MATCH_LIMIT +
    ' 个匹配，请输入更多字符</div>' : '');
}

function showItemMenu(input, text, matches) {
  var el = ensureItemMenu();
  itemMenu.input = input;
  itemMenu.text = text;
  itemMenu.matches = matches;
  itemMenu.index = matches.length ? 0 : -1;
  el.innerHTML = itemMenuHtml(matches, itemMenu.index);
  el.hidden = false;
  input.setAttribute('aria-expanded', 'true');
  placeItemMenu();
}

function closeItemMenu() {
  if (itemMenu.timer) clearTimeout(itemMenu.timer);
  itemMenu.timer = 0;
  if (itemMenu.input) itemMenu.input.setAttribute('aria-expanded', 'false');
  if (itemMenu.el) {
    itemMenu.el.hidden = true;
    itemMenu.el.innerHTML = '';
  }
  itemMenu.matches = [];
  itemMenu.index = -1;
  itemMenu.text = null;
}

function moveItemHighlight(step) {
  var n = itemMenu.matches.length;
  if (!n || !itemMenu.el || itemMenu.el.hidden) return;
  itemMenu.index = (itemMenu.index + step + n) % n;
  Array.prototype.forEach.call(itemMenu.el.querySelectorAll('[data-index]'), function (option) {
    var on = Number(option.getAttribute('data-index')) === itemMenu.index;
    option.classList.toggle('active', on);
    if (on) {
      option.setAttribute('aria-selected', 'true');
      if (option.scrollIntoView) option.scrollIntoView({ block: 'nearest' });
    } else {
      option.removeAttribute('aria-selected');
    }
  });
}

// ------------------------------------------------------------- typing

function searchItems(input) {
  var text = input.value.trim();
  var mine = ++itemMenu.seq;
  if (text === '') {
    closeItemMenu();
    return Promise.resolve();
  }
  return api('GET', itemSearchPath(text)).then(function (list) {
    if (mine !== itemMenu.seq || document.activeElement !== input) return;
    showItemMenu(input, text, rememberItems(list));
  }, function (err) {
    if (mine === itemMenu.seq) showNotice(errorText(err), 'error');
  });
}

function scheduleItemSearch(input) {
  if (itemMenu.timer) clearTimeout(itemMenu.timer);
  itemMenu.seq += 1;   // an answer under way is for an older text now
  itemMenu.timer = setTimeout(function () {
    itemMenu.timer = 0;
    searchItems(input);
  }, ITEM_SEARCH_DELAY_MS);
}

// Enter: the exact code or barcode, else the highlighted match.
function pickOnEnter(input) {
  var text = input.value.trim();
  var hidden = pickerHidden(input);
  if (!hidden) return Promise.resolve();
  var shown = itemMenu.input === input && itemMenu.text === text && itemMenu.index >= 0
    ? itemMenu.matches[itemMenu.index] : null;
  if (itemMenu.timer) clearTimeout(itemMenu.timer);
  itemMenu.timer = 0;
  var mine = ++itemMenu.seq;
  if (text === '') {
    closeItemMenu();
    if (hidden.hasAttribute('data-item-empty')) choosePickerItem(input, null);
    if (hidden.value && hidden.value !== hidden.getAttribute('data-item-empty')) focusAfterPick(input);
    return Promise.resolve();
  }
  if (hidden.value && text === chosenItemText(hidden.value) && !shown) {
    closeItemMenu();
    focusAfterPick(input);
    return Promise.resolve();
  }
  input.setAttribute('aria-busy', 'true');
  return api('GET', itemExactPath(text)).then(function (list) {
    if (mine !== itemMenu.seq) return;
    var item = exactItem(rememberItems(list), text) || shown;
    closeItemMenu();
    if (!item) {
      showNotice(itemNotFoundText(text), 'error');
      if (document.activeElement === input) input.select();
      return;
    }
    choosePickerItem(input, item);
    if (document.activeElement === input) focusAfterPick(input);
  }, function (err) {
    if (mine === itemMenu.seq) showNotice(errorText(err), 'error');
  }).finally(function () {
    input.removeAttribute('aria-busy');
  });
}

function bindItemPickers() {
  function pickerInput(event) {
    var t = event.target;
    return t && t.nodeType === 1 && t.hasAttribute('data-item-text') ? t : null;
  }
  document.addEventListener('input', function (event) {
    var input = pickerInput(event);
    if (!input || event.isComposing) return;
    scheduleItemSearch(input);
  });
  document.addEventListener('compositionend', function (event) {
    var input = pickerInput(event);
    if (input) scheduleItemSearch(input);
  });
  document.addEventListener('keydown', function (event) {
    var input = pickerInput(event);
    if (!input || event.isComposing) return;
    switch (event.key) {
      case 'Enter':
        event.preventDefault();
        // A scanner's next code waits for this answer (24-held-keys.js).
        holdKeysWhile(function () { return pickOnEnter(input); });
        break;
      case 'ArrowDown':
      case 'ArrowUp':
        event.preventDefault();
        if (itemMenu.input === input && itemMenu.el && !itemMenu.el.hidden) moveItemHighlight(event.key === 'ArrowDown' ? 1 : -1);
        else searchItems(input);
        break;
      case 'Escape':
        if (itemMenu.el && !itemMenu.el.hidden) {
          event.preventDefault();
          itemMenu.seq += 1;
          closeItemMenu();
        }
        break;
      default:
        break;
    }
  });
  document.addEventListener('focusin', function (event) {
    var input = pickerInput(event);
    if (input && typeof input.select === 'function') input.select();
  });
  document.addEventListener('focusout', function (event) {
    var input = pickerInput(event);
    if (!input) return;
    if (itemMenu.input === input) closeItemMenu();
    // An Enter lookup under way still picks when its answer comes.
    if (input.getAttribute('aria-busy') === 'true') return;
    var hidden = pickerHidden(input);
    if (input.value.trim() === '' && hidden && hidden.hasAttribute('data-item-empty')) choosePickerItem(input, null);
    else refreshPickerText(input);
  });
  window.addEventListener('resize', placeItemMenu);
  document.addEventListener('scroll', function (event) {
    if (itemMenu.el && event.target !== itemMenu.el) placeItemMenu();
  }, true);
}

if (inBrowser) bindItemPickers();

exportForTests({
  exactItem: exactItem, itemNotFoundText: itemNotFoundText, itemSearchPath: itemSearchPath, itemExactPath: itemExactPath,
  itemPickerHtml: itemPickerHtml, itemMenuHtml: itemMenuHtml
});
