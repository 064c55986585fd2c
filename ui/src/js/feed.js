// ---- Feed: message cards, newest first -----------------------------------

const TIMESTAMP_REFRESH_INTERVAL = 30000;
const PANEL_BACKGROUND_FALLBACK = '#0f1b2c';

// deps: dom, doc, store, levels, time, open(msg) (a click on a card).
function createFeed(deps) {
  const dom = deps.dom;
  const scratch = deps.doc.createElement('div');
  let panelBackground = null;

  function escapeHtml(str) {
    scratch.textContent = textOf(str);
    return scratch.innerHTML;
  }

  function getPanelBackground() {
    if (panelBackground === null) {
      const value = getComputedStyle(deps.doc.documentElement).getPropertyValue('--bg-panel').trim();
      panelBackground = value || PANEL_BACKGROUND_FALLBACK;
    }
    return panelBackground;
  }

  function iconHtml(name) {
    return '<i class="fa-solid ' + name + '"></i>';
  }

  function sourceLineHtml(msg, ts) {
    const parts = [];
    const when = deps.time.formatWhenMs(ts);
    if (when) parts.push(iconHtml('fa-clock') + escapeHtml(when));
    if (isPresent(msg.source_ip)) parts.push(iconHtml('fa-network-wired') + escapeHtml(msg.source_ip));
    if (isPresent(msg.ip)) parts.push(iconHtml('fa-location-dot') + escapeHtml(msg.ip));
    if (isPresent(msg.host)) parts.push(iconHtml('fa-server') + escapeHtml(msg.host));
    if (parts.length === 0) return '';
    return '<div class="msg-source">' + parts.join('<span class="msg-source-sep">\u00b7</span>') + '</div>';
  }

  function cardHtml(msg, ts) {
    let html = '<div class="msg-header"><span class="msg-level">' + escapeHtml(levelLabel(msg)) +
      '</span><span class="msg-time">' + escapeHtml(deps.time.timeAgo(ts)) + '</span></div>';
    if (isPresent(msg.title)) html += '<div class="msg-title">' + escapeHtml(msg.title) + '</div>';
    html += '<div class="msg-body">' + escapeHtml(msg.message) + '</div>';
    return html + sourceLineHtml(msg, ts);
  }

  function createMessageCard(msg) {
    const color = deps.levels.getLevelColor(msg.level);
    const ts = getMsgTimestamp(msg);
    const card = deps.doc.createElement('div');
    card.className = deps.store.isUnread(msg) ? 'msg-card unread' : 'msg-card';
    card.setAttribute('data-msg-id', msg.id ? String(msg.id) : '');
    card.style.borderLeftColor = color;
    card.style.background = 'linear-gradient(135deg, ' + hexToRgba(color, 0.08) + ', ' + getPanelBackground() + ')';
    card.innerHTML = cardHtml(msg, ts);
    card.querySelector('.msg-time').setAttribute('data-ts', String(ts));
    // Set on the element: a mobile web view drops inline styles written as markup.
    const badge = card.querySelector('.msg-level');
    badge.style.background = hexToRgba(color, 0.2);
    badge.style.color = color;
    card.addEventListener('click', function () { deps.open(msg); });
    return card;
  }

  function renderFeedMessage(msg) {
    dom.emptyState.style.display = 'none';
    const card = createMessageCard(msg);
    card.classList.add('msg-enter');
    dom.messageList.insertBefore(card, dom.messageList.firstChild);
    // Two frames, so the entry state is painted before the transition starts.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { card.classList.remove('msg-enter'); });
    });
    while (dom.messageList.children.length > MAX_FEED_MESSAGES) {
      dropCard(dom.messageList.lastElementChild);
    }
    scrollToTopBeforePaint();
  }

  // Scrolling lays the page out first; once before the next paint is enough
  // for every card of a burst, not a layout per card.
  let scrollDue = false;
  function scrollToTopBeforePaint() {
    if (scrollDue) return;
    scrollDue = true;
    requestAnimationFrame(function () {
      scrollDue = false;
      dom.feedView.scrollTop = 0;
    });
  }

  // A dropped card lives on until the script engine collects it, and with it
  // everything inside, which the engine does not count: under a burst of
  // messages that is hundreds of cards a second. Emptied, it holds next to nothing.
  function dropCard(card) {
    dom.messageList.removeChild(card);
    card.textContent = '';
  }

  function renderAllFeedMessages() {
    const messages = deps.store.messages();
    dom.messageList.textContent = '';
    if (messages.length === 0) {
      dom.emptyState.style.display = '';
      return;
    }
    dom.emptyState.style.display = 'none';
    const cards = deps.doc.createDocumentFragment();
    messages.forEach(function (msg) { cards.appendChild(createMessageCard(msg)); });
    dom.messageList.appendChild(cards);
  }

  function refreshTimestamps() {
    deps.doc.querySelectorAll('.msg-time[data-ts]').forEach(function (element) {
      const ts = parseInt(element.getAttribute('data-ts'), 10);
      if (ts) setText(element, deps.time.timeAgo(ts));
    });
  }

  function findCard(id) {
    const wanted = String(id);
    const cards = dom.messageList.children;
    for (let i = 0; i < cards.length; i += 1) {
      if (cards[i].getAttribute('data-msg-id') === wanted) return cards[i];
    }
    return null;
  }

  function showAsRead(id) {
    const card = findCard(id);
    if (card) card.classList.remove('unread');
  }

  return {
    renderFeedMessage: renderFeedMessage, renderAllFeedMessages: renderAllFeedMessages,
    refreshTimestamps: refreshTimestamps, showAsRead: showAsRead
  };
}

