// Runs before the page paints: the theme is always "light" or "dark". The
// server writes a stored choice into <html data-theme>; without one the
// system's colour scheme decides, and keeps deciding while nothing is stored.
(function () {
  'use strict';
  var root = document.documentElement;
  var media = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  function systemTheme() {
    return media && media.matches ? 'dark' : 'light';
  }
  if (root.dataset.theme !== 'light' && root.dataset.theme !== 'dark') {
    delete root.dataset.themeStored;
    root.dataset.theme = systemTheme();
  }
  if (media && media.addEventListener) {
    media.addEventListener('change', function () {
      if (!root.dataset.themeStored) root.dataset.theme = systemTheme();
    });
  }
  window.boardSystemTheme = systemTheme;
})();
