// ---- Feed: message cards, newest first -----------------------------------

const TIMESTAMP_REFRESH_INTERVAL = 30000;
const PANEL_BACKGROUND_FALLBACK = '#0f1b2c';

// deps: dom, doc, store, levels, time, open(msg, card) (a click, Enter or Space on a card).
function createFeed(deps) {
  const dom = deps.dom;
  const scratch = deps.doc.createElement('div');
  // The feed is one stop in the tab order: the one card that takes it. Until
  // the user has been on a card it is the newest; then the one last on.
  let tabCard = null;
  let tabChosen = false;

  function escapeHtml(str) {
    scratch.textContent = textOf(str);
    return scratch.innerHTML;
  }

  // The page's colours under a card, read once: the panel's, and the flat
  // background the card lies on, over which a tint can be given as the opaque
  // colour it shows there (tintOver); where that background is not #RRGGBB, the
  // tint itself.
  let cardColours = null;
  function cardBackground(color) {
    if (cardColours === null) {
      const style = getComputedStyle(deps.doc.documentElement);
      const under = style.getPropertyValue('--bg-main').trim();
      cardColours = {
        panel: style.getPropertyValue('--bg-panel').trim() || PANEL_BACKGROUND_FALLBACK,
        under: /^#[0-9a-f]{6}$/i.test(under) ? under : null
      };
    }
    const tint = cardColours.under ? tintOver(color, 0.08, cardColours.under) : hexToRgba(color, 0.08);
    return 'linear-gradient(135deg, ' + tint + ', ' + cardColours.panel + ')';
  }

  function iconHtml(name) {
    return '<i class="fa-solid ' + name + '" aria-hidden="true"></i>';
  }

  // The parts of a card's source line, in order: the icon and the text of each.
  function sourceParts(msg, ts) {
    const parts = [];
    const when = deps.time.formatWhenMs(ts);
    if (when) parts.push(['fa-clock', when]);
    if (isPresent(msg.source_ip)) parts.push(['fa-network-wired', textOf(msg.source_ip)]);
    if (isPresent(msg.ip)) parts.push(['fa-location-dot', textOf(msg.ip)]);
    if (isPresent(msg.host)) parts.push(['fa-server', textOf(msg.host)]);
    return parts;
  }

  function sourceLineHtml(parts) {
    if (parts.length === 0) return '';
    return '<div class="msg-source">' + parts.map(function (part) {
      return iconHtml(part[0]) + escapeHtml(part[1]);
    }).join('<span class="msg-source-sep" aria-hidden="true">\u00b7</span>') + '</div>';
  }

  // What every card has; the title and the source line are added as a message needs them.
  // The card is named by its hidden spoken line (nameCard).
  const CARD_SKELETON = '<span class="msg-spoken" aria-hidden="true"></span>' +
    '<div class="msg-header"><span class="msg-level"></span><span class="msg-time"></span></div>' +
    '<div class="msg-body"></div>';
  let cardsMade = 0;

  // The engine keeps memory for every element a page has ever put into its
  // document, so a card that leaves the feed is filled in again for the next
  // message rather than a new one built: under a burst that would be hundreds
  // of element trees a second, never all given back. A new card is filled in
  // the same way, from the skeleton.
  const cardMessages = new WeakMap();

  function createMessageCard(msg) {
    const card = deps.doc.createElement('div');
    card.innerHTML = CARD_SKELETON;
    cardsMade += 1;
    card.firstChild.id = 'msg-spoken-' + cardsMade;
    card.setAttribute('role', 'article');
    card.setAttribute('aria-labelledby', card.firstChild.id);
    card.tabIndex = -1;
    card.addEventListener('click', function () { openCard(card); });
    fillMessageCard(card, msg);
    return card;
  }

  function fillMessageCard(card, msg) {
    const color = deps.levels.getLevelColor(msg.level);
    const ts = getMsgTimestamp(msg);
    const parts = sourceParts(msg, ts);
    cardMessages.set(card, msg);
    card.className = deps.store.isUnread(msg) ? 'msg-card unread' : 'msg-card';
    card.setAttribute('data-msg-id', msg.id ? String(msg.id) : '');
    card.style.borderLeftColor = color;
    card.style.background = cardBackground(color);
    fillCardTexts(card, msg, ts, parts);
    card.querySelector('.msg-time').setAttribute('data-ts', String(ts));
    nameCard(card, msg, ts);
    // Set on the element: a mobile web view drops inline styles written as markup.
    const badge = card.querySelector('.msg-level');
    badge.style.background = hexToRgba(color, 0.2);
    badge.style.color = color;
  }

  // Only what differs from the card's last message is added or removed; the
  // texts are replaced in place.
  function fillCardTexts(card, msg, ts, parts) {
    replaceText(card.querySelector('.msg-level'), levelLabel(msg));
    replaceText(card.querySelector('.msg-time'), deps.time.timeAgo(ts));
    fillTitle(card, msg);
    replaceText(card.querySelector('.msg-body'), textOf(msg.message));
    fillSourceLine(card, parts);
  }

  function fillTitle(card, msg) {
    let title = card.querySelector('.msg-title');
    if (!isPresent(msg.title)) {
      if (title !== null) card.removeChild(title);
      return;
    }
    if (title === null) {
      title = deps.doc.createElement('div');
      title.className = 'msg-title';
      card.insertBefore(title, card.querySelector('.msg-body'));
    }
    replaceText(title, textOf(msg.title));
  }

  // In place when every part has an icon followed by its text; a part whose
  // text is empty has no text node to write to, so the line is made anew.
  function fillSourceLine(card, parts) {
    const line = card.querySelector('.msg-source');
    const icons = line === null ? [] : line.querySelectorAll('i');
    const inPlace = icons.length === parts.length && parts.every(function (part, index) {
      return part[1] !== '' && isTextNode(icons[index].nextSibling);
    });
    if (!inPlace) {
      if (line !== null) card.removeChild(line);
      if (parts.length > 0) card.insertAdjacentHTML('beforeend', sourceLineHtml(parts));
      return;
    }
    parts.forEach(function (part, index) {
      icons[index].className = 'fa-solid ' + part[0];
      icons[index].nextSibling.data = part[1];
    });
  }

  // What a screen reader says for the card: "Critical: Disk full, 2 minutes ago".
  // Orca keeps the name an object had when it first saw it, since the engine
  // tells no change of a name; the text of the element that labels it, Orca
  // reads afresh each time.
  function nameCard(card, msg, ts) {
    const age = deps.time.ageInWords(ts);
    replaceText(card.querySelector('.msg-spoken'), spokenMessage(msg) + (age ? ', ' + age : ''));
  }

  // The time a card's time element was filled in with (0: none).
  function timestampOf(timeElement) {
    return parseInt(timeElement.getAttribute('data-ts'), 10);
  }

  function cardTimestamp(card) {
    return timestampOf(card.querySelector('.msg-time'));
  }

  function openCard(card) {
    deps.open(cardMessages.get(card), card);
  }

  function isTextNode(node) {
    return node !== null && node.nodeType === Node.TEXT_NODE;
  }

  // As markup would leave it: one text node, or none for empty text.
  function replaceText(element, text) {
    const only = element.firstChild;
    if (text !== '' && isTextNode(only) && only.nextSibling === null) {
      only.data = text;
    } else {
      element.textContent = text;
    }
  }

  function renderFeedMessage(msg) {
    dom.emptyState.style.display = 'none';
    const list = dom.messageList;
    let card;
    if (list.children.length >= MAX_FEED_MESSAGES) {
      card = list.lastElementChild;  // the card leaving the feed comes back as the newest
      if (card === tabCard) handOnTabStop(card);
      fillMessageCard(card, msg);
    } else {
      card = createMessageCard(msg);
    }
    if (tabCard === null || !tabChosen) takeTabStop(card);
    if (arrivesInBurst()) {
      holdStill();
    } else {
      enter(card);
    }
    list.insertBefore(card, list.firstChild);
    while (list.children.length > MAX_FEED_MESSAGES) {
      dropCard(list.lastElementChild);
    }
    scrollToTopBeforePaint();
  }

  // A card slides in over CARD_ENTRY_MS. One that comes before the last has
  // settled would push it down mid-slide, and at a burst's pace no card would
  // ever be readable: while cards come that fast, the list holds still (no
  // entry state, no transitions, those running end at once), until one entry's
  // time has passed without a new card.
  const CARD_ENTRY_MS = 300;
  let lastArrival = -Infinity;
  let enteringCard = null;
  let stillTimer = null;

  function arrivesInBurst() {
    const now = deps.now();
    const burst = now - lastArrival < CARD_ENTRY_MS;
    lastArrival = now;
    return burst;
  }

  function enter(card) {
    card.classList.add('msg-enter');
    enteringCard = card;
    // Two frames, so the entry state is painted before the transition starts.
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        card.classList.remove('msg-enter');
        if (enteringCard === card) enteringCard = null;
      });
    });
  }

  function holdStill() {
    if (enteringCard !== null) {
      enteringCard.classList.remove('msg-enter');
      enteringCard = null;
    }
    dom.messageList.classList.add('feed-still');
    if (stillTimer !== null) clearTimeout(stillTimer);
    stillTimer = setTimeout(function () {
      stillTimer = null;
      dom.messageList.classList.remove('feed-still');
    }, CARD_ENTRY_MS);
  }

  // Scrolling lays the page out first, so it is done once before the next
  // paint for every card of a burst, and only when the feed is not at its top
  // already: a layout forced in every frame slowed each card's way to the
  // screen. Scroll events, the user's and the script's, come before the
  // frame's callbacks, so the one that scrolled down just now counts too.
  let scrollDue = false;
  let feedScrolled = false;
  dom.feedView.addEventListener('scroll', function () {
    feedScrolled = dom.feedView.scrollTop > 0;
  }, { passive: true });

  function scrollToTopBeforePaint() {
    if (scrollDue) return;
    scrollDue = true;
    requestAnimationFrame(function () {
      scrollDue = false;
      if (feedScrolled) dom.feedView.scrollTop = 0;
    });
  }

  // A dropped card lives on until the script engine collects it, and with it
  // everything inside, which the engine does not count: under a burst of
  // messages that is hundreds of cards a second. Emptied, it holds next to nothing.
  function dropCard(card) {
    if (card === tabCard) handOnTabStop(card);
    dom.messageList.removeChild(card);
    card.textContent = '';
  }

  function renderAllFeedMessages() {
    const messages = deps.store.messages();
    dom.messageList.textContent = '';
    tabCard = null;
    tabChosen = false;
    if (messages.length === 0) {
      dom.emptyState.style.display = '';
      return;
    }
    dom.emptyState.style.display = 'none';
    const cards = deps.doc.createDocumentFragment();
    messages.forEach(function (msg) { cards.appendChild(createMessageCard(msg)); });
    takeTabStop(cards.firstElementChild);
    dom.messageList.appendChild(cards);
  }

  // A card's name says its age too, so it changes when the shown age does;
  // but not the focused card's, which a screen reader would read out again at
  // every change. It is named afresh when it next takes the focus.
  function refreshTimestamps() {
    const cards = dom.messageList.children;
    for (let i = 0; i < cards.length; i += 1) {
      const element = cards[i].querySelector('.msg-time');
      const ts = timestampOf(element);
      const text = ts ? deps.time.timeAgo(ts) : '';
      if (!ts || element.textContent === text) continue;
      element.textContent = text;
      if (cards[i] !== deps.doc.activeElement) nameCard(cards[i], cardMessages.get(cards[i]), ts);
    }
  }

  // ---- Keys: one tab stop, arrows between cards, Enter or Space opens ----

  function takeTabStop(card) {
    if (tabCard !== null) tabCard.tabIndex = -1;
    tabCard = card;
    card.tabIndex = 0;
  }

  // A card that leaves its place passes the tab stop, and the focus if it
  // had it, to the card above it.
  function handOnTabStop(card) {
    const next = card.previousElementSibling;
    const focused = deps.doc.activeElement === card;
    tabCard = null;
    card.tabIndex = -1;
    if (next === null) return;
    takeTabStop(next);
    if (focused) next.focus();
  }

  function focusCard(card) {
    takeTabStop(card);
    card.focus();
  }

  // Page Down and Page Up as in a feed; the arrows, Home and End as in a list.
  const CARD_KEYS = {
    ArrowDown: function (card) { return card.nextElementSibling; },
    PageDown: function (card) { return card.nextElementSibling; },
    ArrowUp: function (card) { return card.previousElementSibling; },
    PageUp: function (card) { return card.previousElementSibling; },
    Home: function () { return dom.messageList.firstElementChild; },
    End: function () { return dom.messageList.lastElementChild; }
  };

  function onListKeyDown(event) {
    const card = event.target;
    if (card.parentNode !== dom.messageList || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === 'Enter' || event.key === ' ') {
      openCard(card);
    } else if (hasOwn(CARD_KEYS, event.key)) {
      const next = CARD_KEYS[event.key](card);
      if (next !== null) focusCard(next);
    } else {
      return;
    }
    event.preventDefault();
  }

  // A card reached by the mouse takes the tab stop too; its age is read afresh.
  function onListFocusIn(event) {
    const card = event.target;
    if (card.parentNode !== dom.messageList) return;
    if (card !== tabCard) takeTabStop(card);
    tabChosen = true;
    nameCard(card, cardMessages.get(card), cardTimestamp(card));
  }

  function wireKeys() {
    dom.messageList.addEventListener('keydown', onListKeyDown);
    dom.messageList.addEventListener('focusin', onListFocusIn);
  }

  // The card now at a place in the list takes the focus (after the overlay).
  function focusCardAt(index) {
    const card = dom.messageList.children[index];
    if (!card || dom.feedView.classList.contains('hidden')) return false;
    focusCard(card);
    return true;
  }

  // Cards drawn before the server's time zone and format were known show
  // their dates again in them; nothing else on the card changes.
  function refreshDates() {
    const cards = dom.messageList.children;
    for (let i = 0; i < cards.length; i += 1) {
      const msg = cardMessages.get(cards[i]);
      if (msg) fillSourceLine(cards[i], sourceParts(msg, getMsgTimestamp(msg)));
    }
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
    refreshTimestamps: refreshTimestamps, refreshDates: refreshDates, showAsRead: showAsRead,
    wireKeys: wireKeys, focusCardAt: focusCardAt
  };
}

