// ---- Tab cycle: in the window, Tab past either end comes back into the page ----

// WebKitGTK names the key of Shift+Tab (ISO_Left_Tab) "Unidentified"; its
// code is still the Tab key's.
function isTabKey(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

// What can take the focus by Tab, before the checks of isTabStop.
const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

// In the window the page is all there is: Tab past its last stop would land on
// the engine's own widget, which a screen reader can only call "grayed". In a
// browser, Tab goes on to the browser's own controls, so none of this is used there.
function createTabCycle(doc) {
  function isTabStop(element) {
    return element.tabIndex >= 0 && !element.disabled && element.closest('[inert]') === null
      && element.getClientRects().length > 0;
  }

  function tabStops() {
    return Array.prototype.filter.call(doc.querySelectorAll(FOCUSABLE), isTabStop);
  }

  // The page's own keys (the opened card keeps Tab inside) go first.
  function onKeyDown(event) {
    if (!isTabKey(event) || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const stops = tabStops();
    if (stops.length === 0) return;
    const active = doc.activeElement;
    let next = null;
    if (event.shiftKey && (active === stops[0] || active === doc.body)) next = stops[stops.length - 1];
    else if (!event.shiftKey && active === stops[stops.length - 1]) next = stops[0];
    if (next === null) return;
    event.preventDefault();
    next.focus();
  }

  // The window coming back with nothing focused in the page leaves the focus
  // on the engine's unnamed widget; the first stop takes it instead.
  function takeFocusIfNone() {
    if (doc.activeElement !== null && doc.activeElement !== doc.body) return;
    const stops = tabStops();
    if (stops.length > 0) stops[0].focus({ preventScroll: true });
  }

  return { wire: function () { doc.addEventListener('keydown', onKeyDown); }, takeFocusIfNone: takeFocusIfNone };
}
