// ---- Message overlay: one message large, stepped through by keys and swipes ----

const SWIPE_MIN_DISTANCE = 50;
const TAP_MAX_DISTANCE = 10;

// deps: dom, doc, store, levels, time, showAsRead(id) (the card loses its dot),
// focusCardAt(index) (true when the feed shows a card there), announce(text).
function createOverlay(deps) {
  const dom = deps.dom;
  const store = deps.store;
  const swipeState = { startX: 0, startY: 0, swiped: false };
  let overlayIndex = -1;
  let shownMessage = null;
  // What had the focus before the overlay: it gets it back when no card can.
  let opener = null;

  function wireOverlay() {
    dom.overlay.addEventListener('touchstart', onOverlayTouchStart, { passive: true });
    // Not passive: the default is suppressed so no synthesised click reaches the cards beneath.
    dom.overlay.addEventListener('touchend', onOverlayTouchEnd, { passive: false });
    dom.overlay.addEventListener('click', hideMessageOverlay);
    deps.doc.addEventListener('keydown', onKeyDown);
  }

  // A modal dialog: the focus goes in, and stays there until it closes. The dialog is the
  // overlay itself, the element that is shown: WebKitGTK 2.54 gives an element inside a
  // newly shown one no accessible parent, and Orca 48 then says nothing of it.
  function showMessageOverlay(msg, from) {
    if (!isOverlayOpen()) opener = from || deps.doc.activeElement;
    overlayIndex = store.indexOfMessage(msg);
    renderOverlayMessage(msg);
    dom.overlay.classList.remove('hidden');
    focusOnceDrawn();
  }

  // WebKitGTK builds the accessible object of a shown element at the next rendering update.
  // A focus given before goes to an object it then replaces, and a busy screen reader finds
  // it gone and says nothing; two frames later the object is the lasting one.
  function focusOnceDrawn() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        if (isOverlayOpen()) dom.overlay.focus({ preventScroll: true });
      });
    });
  }

  function renderOverlayMessage(msg) {
    shownMessage = msg;
    const color = deps.levels.getLevelColor(msg.level);
    setBackground(dom.overlay, 'linear-gradient(to top left, ' + color + ' 0%, #050814 100%)');
    dom.overlayLevel.textContent = levelLabel(msg);
    setBackground(dom.overlayLevel, hexToRgba(color, 0.2));
    dom.overlayLevel.style.color = color;
    dom.overlayTitle.textContent = textOf(msg.title);
    dom.overlayMessage.textContent = textOf(msg.message);
    dom.overlayMessage.scrollTop = 0;
    dom.overlayMeta.textContent = overlayMetaText(msg);
    if (!store.isUnread(msg)) return;
    store.markAsRead(msg);
    deps.showAsRead(msg.id);
  }

  function overlayMetaText(msg) {
    const parts = [];
    const details = detailLine(msg, deps.time);
    if (details) parts.push(details);
    if (overlayIndex >= 0) parts.push((overlayIndex + 1) + '/' + store.messages().length);
    return parts.join(DETAIL_SEPARATOR);
  }

  function navigateOverlay(direction) {
    const messages = store.messages();
    const index = overlayIndex + direction;
    if (index < 0 || index >= messages.length) return;
    overlayIndex = index;
    const inner = dom.overlayInner;
    inner.style.transition = 'none';
    inner.style.transform = 'translateX(' + (direction > 0 ? 60 : -60) + 'px)';
    inner.style.opacity = '0';
    forceLayout(inner);
    renderOverlayMessage(messages[index]);
    deps.announce(spokenMessage(messages[index]));
    inner.style.transition = 'transform 0.2s ease, opacity 0.2s ease';
    inner.style.transform = 'translateX(0)';
    inner.style.opacity = '1';
  }

  // The focus goes back to the card now at the place of the message last
  // shown, which after stepping is not the card the overlay came from.
  function hideMessageOverlay() {
    if (!isOverlayOpen()) return;
    const index = overlayIndex;
    const back = opener;
    dom.overlay.classList.add('hidden');
    overlayIndex = -1;
    shownMessage = null;
    opener = null;
    if (index >= 0 && deps.focusCardAt(index)) return;
    focusIfShown(back);
  }

  // The message's date again, in the time zone and format now in force.
  function refreshDates() {
    if (isOverlayOpen() && shownMessage !== null) dom.overlayMeta.textContent = overlayMetaText(shownMessage);
  }

  function isOverlayOpen() {
    return !dom.overlay.classList.contains('hidden');
  }

  function onKeyDown(event) {
    if (!isOverlayOpen()) return;
    if (event.key === 'ArrowLeft') navigateOverlay(-1);
    else if (event.key === 'ArrowRight') navigateOverlay(1);
    else if (event.key === 'Escape') hideMessageOverlay();
    else if (isTabKey(event) && dom.overlay.contains(event.target)) keepFocusInside();
    else return;
    event.preventDefault();
  }

  // Nothing inside but the message takes the focus; a focus elsewhere (the
  // setup screen, opened by the mouse over the overlay) is left alone.
  function keepFocusInside() {
    dom.overlay.focus();
  }

  function onOverlayTouchStart(event) {
    const touch = event.touches[0];
    if (!touch) return;
    swipeState.startX = touch.clientX;
    swipeState.startY = touch.clientY;
    swipeState.swiped = false;
  }

  function onOverlayTouchEnd(event) {
    event.preventDefault();
    const touch = event.changedTouches[0];
    if (!touch) return;
    const dx = touch.clientX - swipeState.startX;
    const dy = touch.clientY - swipeState.startY;
    if (!swipeState.swiped && Math.abs(dx) > SWIPE_MIN_DISTANCE && Math.abs(dx) > 1.5 * Math.abs(dy)) {
      swipeState.swiped = true;
      navigateOverlay(dx < 0 ? 1 : -1);
    }
    // A swipe, or a scroll of the message text: only a tap closes.
    if (swipeState.swiped || Math.abs(dx) > TAP_MAX_DISTANCE || Math.abs(dy) > TAP_MAX_DISTANCE) return;
    hideMessageOverlay();
  }

  return { wireOverlay: wireOverlay, showMessageOverlay: showMessageOverlay, refreshDates: refreshDates };
}

