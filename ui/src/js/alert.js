// ---- Alert mode and the switch between the two views ---------------------

const DEFAULT_ALERT_DURATION = 10000;
const MIN_ALERT_DURATION = 3000;
const MAX_ALERT_DURATION = 60000;

function alertDuration(msg) {
  const ttl = numericValue(msg.ttl_ms);
  return clamp(ttl !== 0 ? ttl : DEFAULT_ALERT_DURATION, MIN_ALERT_DURATION, MAX_ALERT_DURATION);
}

const PROGRESS_STEPS_PER_SECOND = 4;

// With less motion asked for, the bar steps once a second: still the time left, but no glide.
function progressSteps(duration, reducedMotion) {
  const perSecond = reducedMotion ? 1 : PROGRESS_STEPS_PER_SECOND;
  return 'steps(' + Math.max(1, Math.round(duration * perSecond / 1000)) + ', end)';
}

// More urgent records go ahead; equal ones keep their order of arrival.
function insertAlertByPriority(queue, msg) {
  const priority = getLevelPriority(msg.level);
  for (let i = 0; i < queue.length; i += 1) {
    if (getLevelPriority(queue[i].level) > priority) {
      queue.splice(i, 0, msg);
      return;
    }
  }
  queue.push(msg);
}

// Only records still in the store wait. The store keeps the 50 newest, so a
// burst cannot leave thousands of alerts queued that left the store long ago.
function queueAlertRecord(queue, msg, stored) {
  insertAlertByPriority(queue, msg);
  const kept = new Set(stored);
  return queue.filter(function (queued) { return kept.has(queued); });
}

// deps: dom, levels, time, stored() (the store's records), announce(text, options),
// reducedMotion() (the user asks for less motion).
function createAlerts(deps) {
  const dom = deps.dom;
  const state = { alertQueue: [], currentAlert: null, alertTimer: null };
  // Records whose desktop notification was raised (see the announcer).
  const notified = new WeakSet();

  function queueAlert(msg, wasNotified) {
    if (wasNotified) notified.add(msg);
    state.alertQueue = queueAlertRecord(state.alertQueue, msg, deps.stored());
    if (!state.currentAlert) showNextAlert();
  }

  function clearAlertTimer() {
    if (state.alertTimer === null) return;
    clearTimeout(state.alertTimer);
    state.alertTimer = null;
  }

  function enterAlertWaiting() {
    clearAlertTimer();
    state.currentAlert = null;
    // The waiting state shows on the plain background, not the last alert's tint.
    setBackground(dom.alertView, '');
    dom.alertCard.style.display = 'none';
    dom.alertWaiting.classList.remove('hidden');
    dom.alertProgressBar.style.transition = 'none';
    dom.alertProgressBar.style.width = '0';
  }

  function showNextAlert() {
    clearAlertTimer();
    if (state.alertQueue.length === 0) {
      enterAlertWaiting();
      return;
    }
    const msg = state.alertQueue.shift();
    state.currentAlert = msg;
    dom.alertWaiting.classList.add('hidden');
    dom.alertCard.style.display = '';
    const color = deps.levels.getLevelColor(msg.level);
    const duration = alertDuration(msg);
    setBackground(dom.alertView, 'linear-gradient(135deg, ' + hexToRgba(color, 0.25) + ' 0%, var(--bg-main) 100%)');
    dom.alertLevel.textContent = levelLabel(msg);
    setBackground(dom.alertLevel, color);
    dom.alertTitle.textContent = textOf(msg.title);
    dom.alertMessage.textContent = textOf(msg.message);
    dom.alertMessage.scrollTop = 0;
    dom.alertMeta.textContent = detailLine(msg, deps.time);
    dom.alertCard.setAttribute('aria-label', spokenAlert(msg));
    restartAlertAnimation();
    runProgressBar(color, duration);
    deps.announce(spokenMessage(msg), { assertive: true, notified: notified.has(msg) });
    state.alertTimer = setTimeout(showNextAlert, duration);
  }

  function restartAlertAnimation() {
    dom.alertCard.style.animation = 'none';
    forceLayout(dom.alertCard);
    dom.alertCard.style.animation = 'alertFadeIn 0.4s ease';
  }

  // The bar empties at an even pace in a few steps a second: a smooth width
  // transition repaints the window 60 times a second for the whole display time.
  function runProgressBar(color, duration) {
    const bar = dom.alertProgressBar;
    setBackground(bar, color);
    bar.style.transition = 'none';
    bar.style.width = '100%';
    forceLayout(bar);
    bar.style.transition = 'width ' + duration + 'ms ' + progressSteps(duration, deps.reducedMotion());
    bar.style.width = '0%';
  }

  // Leaving alert mode drops what waits; entering it starts empty.
  function leave() {
    clearAlertTimer();
    state.alertQueue = [];
    state.currentAlert = null;
  }

  function enter() {
    state.alertQueue = [];
    enterAlertWaiting();
  }

  return { queueAlert: queueAlert, enter: enter, leave: leave };
}

// deps: dom, feed, alerts, announce(text, options), arrived() (tells the
// announcer a notified message came). The mode is not stored:
// every start begins in the default.
function createModeSwitch(deps) {
  const dom = deps.dom;
  let mode = 'feed';

  function setMode(value) {
    mode = value;
  }

  // Said in words: the switch's new name alone does not say what came on.
  function toggleMode() {
    mode = mode === 'feed' ? 'alert' : 'feed';
    applyMode();
    deps.announce(mode === 'feed' ? 'Feed mode' : 'Alert mode');
  }

  function applyMode() {
    if (mode === 'feed') enterFeedMode();
    else enterAlertMode();
  }

  function showMessage(msg, notified) {
    if (notified && deps.arrived) deps.arrived();
    if (mode === 'feed') {
      deps.feed.renderFeedMessage(msg);
      deps.announce(spokenMessage(msg), {
        group: 'new messages', notified: notified, priority: getLevelPriority(msg.level)
      });
    } else {
      deps.alerts.queueAlert(msg, notified);  // said when it comes on screen
    }
  }

  function enterFeedMode() {
    dom.feedView.classList.remove('hidden');
    dom.alertView.classList.add('hidden');
    showModeSwitch('fa-expand', 'Switch to alert mode');
    showModePill('rgba(59,130,246,0.18)', '#3b82f6', 'rgba(59,130,246,0.3)', 'Feed', 'fa-list-ul');
    deps.feed.renderAllFeedMessages();
    deps.alerts.leave();
  }

  function enterAlertMode() {
    dom.feedView.classList.add('hidden');
    dom.alertView.classList.remove('hidden');
    showModeSwitch('fa-list', 'Switch to feed mode');
    showModePill('rgba(220,38,38,0.18)', '#ef4444', 'rgba(220,38,38,0.3)', 'Alert', 'fa-expand');
    deps.alerts.enter();
  }

  // The switch shows the mode it leads to.
  function showModeSwitch(icon, title) {
    setIcon(dom.modeToggle, icon);
    dom.modeToggle.title = title;
    dom.modeToggle.setAttribute('aria-label', title);
    if (dom.fabMode) setIcon(dom.fabMode, icon);
  }

  // The pill names the mode that is on.
  function showModePill(background, color, border, text, icon) {
    if (!dom.headerModePill) return;
    dom.headerModePill.style.background = background;
    dom.headerModePill.style.color = color;
    dom.headerModePill.style.borderColor = border;
    setIcon(dom.headerModePill, icon);
    if (dom.headerModeText) dom.headerModeText.textContent = text;
  }

  return {
    setMode: setMode, toggleMode: toggleMode, applyMode: applyMode, showMessage: showMessage,
    mode: function () { return mode; }
  };
}

