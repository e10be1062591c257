// The lyric page's behaviour: the vertical-writing view (remembered across
// pages), copying the lyric, and closing a tapped line's source again.
// Loaded from <head> without defer so the remembered view is applied before
// the first paint; everything else waits for the document.
(function () {
  'use strict';

  var kVerticalKey = 'kelo.vertical';
  var root = document.documentElement;

  function readVertical() {
    try {
      return window.localStorage.getItem(kVerticalKey) === '1';
    } catch (e) {
      return false;  // storage blocked (private mode, policy): horizontal
    }
  }

  function writeVertical(on) {
    try {
      window.localStorage.setItem(kVerticalKey, on ? '1' : '0');
    } catch (e) {
      // Not remembered; the view still switches.
    }
  }

  // "#tate" opens the vertical view without changing the remembered choice.
  if (readVertical() || window.location.hash === '#tate') root.classList.add('vertical');

  // navigator.clipboard exists only in secure contexts (https, localhost)
  // and may be refused; the selection-based copy covers plain http.
  function copyWithSelection(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.top = '0';
    area.style.left = '0';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    document.body.removeChild(area);
    return ok ? Promise.resolve() : Promise.reject(new Error('copy refused'));
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      return navigator.clipboard.writeText(text).catch(function () {
        return copyWithSelection(text);
      });
    }
    return copyWithSelection(text);
  }

  function showStatus(message) {
    var status = document.getElementById('status');
    if (!status) return;
    status.textContent = message;
    window.clearTimeout(showStatus.timer);
    showStatus.timer = window.setTimeout(function () {
      status.textContent = '';
    }, 2500);
  }

  // The lyric as plain text, a line per entry and an empty line between
  // stanzas. Built from the JSON document: the page's escaping turns line
  // feeds in text into spaces.
  function lyricText() {
    var data = document.getElementById('lyric-data');
    if (!data) return null;
    try {
      var lyric = JSON.parse(data.textContent);
      return lyric.Body.map(function (line) {
        return line ? line.Body : '';
      }).join('\n');
    } catch (e) {
      return null;
    }
  }

  // A themed lyric is copied with its permalink, which names the theme:
  // the text alone does not say which theme it was composed on.
  function withThemedPermalink(plain) {
    var link = document.getElementById('permalink');
    if (!document.getElementById('theme-shown') || !link) return plain;
    return plain + '\n\n' + link.href;
  }

  function setUp() {
    var copy = document.getElementById('copy');
    var text = document.getElementById('lyric-text');
    var plain = lyricText();
    if (plain !== null) plain = withThemedPermalink(plain);
    if (text && plain !== null) text.textContent = plain;
    if (copy && text && plain !== null) {
      copy.hidden = false;
      copy.addEventListener('click', function () {
        copyText(text.textContent).then(
          function () {
            showStatus('歌詞をコピーしました');
          },
          function () {
            showStatus('コピーできませんでした');
          });
      });
    }

    var vertical = document.getElementById('vertical');
    if (vertical) {
      vertical.hidden = false;
      vertical.setAttribute('aria-pressed', String(root.classList.contains('vertical')));
      vertical.addEventListener('click', function () {
        var on = root.classList.toggle('vertical');
        vertical.setAttribute('aria-pressed', String(on));
        writeVertical(on);
      });
    }

    // A tap focuses a line and shows its source; a second tap on the same
    // line hides it again, as touch screens have no hover to leave.
    var lyric = document.getElementById('lyric');
    if (lyric) {
      var focusedBefore = null;
      lyric.addEventListener('pointerdown', function () {
        focusedBefore = document.activeElement;
      });
      lyric.addEventListener('click', function (event) {
        var line = event.target.closest ? event.target.closest('.line') : null;
        if (line && line === focusedBefore) line.blur();
      });
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', setUp);
  } else {
    setUp();
  }
})();
