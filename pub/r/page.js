// The lyric page's behaviour: the lyric's permalink in the address bar, the
// vertical-writing view (remembered across pages) with its sign that more
// columns follow, sharing and copying the lyric, moving between lines with
// the keyboard, and closing a tapped line's source again.
// Loaded with defer: the page's head applies the remembered view itself
// before the first paint.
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

  // The lyric's own address, absolute. The seed is read as text: as a
  // number it would be rounded past 2^53.
  function permalink() {
    var link = document.getElementById('permalink');
    return link ? link.href : window.location.href;
  }

  // A page reached without its seed (at "/", from "もう一曲") shows its own
  // permalink in the address bar, so that what a reader copies or bookmarks
  // is this lyric. The entry is replaced, not added: Back still leaves.
  function showPermalink() {
    var link = document.getElementById('permalink');
    if (!link || !window.history || !window.history.replaceState) return;
    var path = link.getAttribute('href');
    if (window.location.pathname + window.location.search === path) return;
    try {
      window.history.replaceState(window.history.state, '', path + window.location.hash);
    } catch (e) {
      // A sandboxed frame may refuse; the address stays as it was.
    }
  }

  // In the vertical view, whether columns lie beyond the sheet's left edge;
  // the button below says so and scrolls to them.
  function watchOverflow(lyric) {
    var more = document.createElement('button');
    more.type = 'button';
    more.className = 'button more';
    more.id = 'more';
    more.hidden = true;
    more.textContent = '続きを見る ◀';
    var sheet = lyric.closest ? lyric.closest('.sheet') : null;
    if (!sheet || !sheet.parentNode) return function () {};
    sheet.parentNode.insertBefore(more, sheet.nextSibling);

    function update() {
      var vertical = root.classList.contains('vertical');
      // vertical-rl scrolls from 0 at the right edge to negative values.
      var hidden = lyric.scrollWidth - lyric.clientWidth;
      var atEnd = Math.abs(lyric.scrollLeft) >= hidden - 2;
      var beyond = vertical && hidden > 2 && !atEnd;
      more.hidden = !beyond;
      if (beyond) {
        lyric.setAttribute('data-more', '');
      } else {
        lyric.removeAttribute('data-more');
      }
    }
    more.addEventListener('click', function () {
      lyric.scrollBy({left: -lyric.clientWidth * 0.8, behavior: 'smooth'});
    });
    lyric.addEventListener('scroll', update, {passive: true});
    window.addEventListener('resize', update);
    if (document.fonts && document.fonts.ready) document.fonts.ready.then(update);
    update();
    return update;
  }

  // One tab stop for the whole lyric: arrow keys move between its lines, in
  // reading order in either writing mode, and Escape closes a source.
  function keyboardLines(lyric) {
    var lines = Array.prototype.slice.call(lyric.querySelectorAll('.line'));
    lyric.addEventListener('keydown', function (event) {
      var at = lines.indexOf(document.activeElement);
      var next = null;
      switch (event.key) {
        case 'ArrowDown':
        case 'ArrowLeft':
          next = lines[at < 0 ? 0 : Math.min(at + 1, lines.length - 1)];
          break;
        case 'ArrowUp':
        case 'ArrowRight':
          next = lines[at < 0 ? 0 : Math.max(at - 1, 0)];
          break;
        case 'Home':
          next = lines[0];
          break;
        case 'End':
          next = lines[lines.length - 1];
          break;
        case 'Escape':
          if (at >= 0) lyric.focus();
          return;
        default:
          return;
      }
      if (!next) return;
      event.preventDefault();
      next.focus();
      if (next.scrollIntoView) next.scrollIntoView({block: 'nearest', inline: 'nearest'});
    });
  }

  function setUp() {
    showPermalink();

    var text = document.getElementById('lyric-text');
    var plain = lyricText();
    if (text && plain !== null) text.textContent = plain;
    function withPermalink() {
      return text.textContent + '\n\n' + permalink();
    }

    var copy = document.getElementById('copy');
    if (copy && text && plain !== null) {
      copy.hidden = false;
      copy.addEventListener('click', function () {
        copyText(withPermalink()).then(
          function () {
            showStatus('歌詞とリンクをコピーしました');
          },
          function () {
            showStatus('コピーできませんでした');
          });
      });
    }

    // Phones share through their own sheet; elsewhere the button copies.
    var share = document.getElementById('share');
    if (share && text && plain !== null) {
      share.hidden = false;
      share.addEventListener('click', function () {
        if (navigator.share) {
          navigator.share({title: document.title, text: text.textContent, url: permalink()})
              .catch(function () {});  // closed by the reader, or refused
          return;
        }
        copyText(withPermalink()).then(
          function () {
            showStatus('共有できないため、歌詞とリンクをコピーしました');
          },
          function () {
            showStatus('共有できませんでした');
          });
      });
    }

    var lyric = document.getElementById('lyric');
    var update = lyric ? watchOverflow(lyric) : function () {};

    var vertical = document.getElementById('vertical');
    if (vertical) {
      vertical.hidden = false;
      vertical.setAttribute('aria-pressed', String(root.classList.contains('vertical')));
      vertical.addEventListener('click', function () {
        var on = root.classList.toggle('vertical');
        vertical.setAttribute('aria-pressed', String(on));
        writeVertical(on);
        update();
      });
    }

    // A tap focuses a line and shows its source; a second tap on the same
    // line hides it again, as touch screens have no hover to leave.
    if (lyric) {
      keyboardLines(lyric);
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
