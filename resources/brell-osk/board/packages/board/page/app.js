// The board page: one screen per hash route, drawn from /api/projects and
// /api/work. While the first data loads, #boot-picture shows a caption; it is
// removed once the first screen is on the page. Every two seconds it asks the
// board only for the small /api/running summary, and reads the rest again when
// the summary's revision says that the data changed. When the running work
// changes it tells the app that shows it ("running-changed" to the "brellosk"
// message handler), so that the app counts at once.
(function () {
  'use strict';

  var root = document.documentElement;
  var params = new URLSearchParams(location.search);
  var state = {
    project: params.get('project') || null,
    projects: [],
    entries: [],
    running: null,
    version: null,
    error: null,
    // What keeps the board from saving ({ kind, message }), as the server last told.
    storage: null,
    ready: false,
  };
  var REFRESH_MS = 2000;
  var FINISHED = ['done', 'stopped', 'failed'];

  // ---- small helpers -------------------------------------------------------

  function el(tag, attrs) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (name) {
      var value = attrs[name];
      if (value === null || value === undefined || value === false) return;
      if (name === 'text') node.textContent = value;
      else if (name.slice(0, 2) === 'on') node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value === true ? '' : value);
    });
    for (var i = 2; i < arguments.length; i += 1) {
      var child = arguments[i];
      if (child === null || child === undefined || child === false) continue;
      if (Array.isArray(child)) child.forEach(function (c) { if (c) node.appendChild(c); });
      else node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    }
    return node;
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function getJson(url) {
    return fetch(url, { cache: 'no-store' }).then(function (r) {
      return r.json().then(function (body) {
        if (!r.ok) throw new Error((body && body.message) || url + ' answered ' + r.status);
        return body;
      });
    });
  }

  function postJson(url, value) {
    return fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(value),
    }).then(function (r) {
      return r.json().then(function (body) {
        if (!r.ok) throw new Error((body && (body.message || body.error)) || url + ' answered ' + r.status);
        return body;
      });
    });
  }

  function setCaption(text) {
    var cap = document.querySelector('#boot-picture .bp-cap');
    if (cap && cap.textContent !== text) cap.textContent = text;
  }

  function notice(text) {
    var n = document.getElementById('notice');
    n.textContent = text || '';
    n.hidden = !text;
  }

  function searchText() {
    return document.getElementById('search').value.trim().toLowerCase();
  }

  function matches(values) {
    var q = searchText();
    if (!q) return true;
    return values.some(function (v) { return typeof v === 'string' && v.toLowerCase().indexOf(q) !== -1; });
  }

  function projectBySlug(slug) {
    return state.projects.filter(function (p) { return p.slug === slug; })[0] || null;
  }

  function projectHref(slug) {
    return '/?project=' + encodeURIComponent(slug) + '#/cockpit';
  }

  function when(iso) {
    if (!iso) return '';
    var d = new Date(iso);
    return isNaN(d) ? '' : d.toLocaleString();
  }

  // ---- data ----------------------------------------------------------------

  function loadProjects() {
    return getJson('/api/projects').then(function (list) {
      state.projects = Array.isArray(list) ? list : [];
    });
  }

  function loadWork() {
    var url = '/api/work' + (state.project ? '?project=' + encodeURIComponent(state.project) : '');
    return getJson(url).then(function (body) {
      state.entries = body && Array.isArray(body.entries) ? body.entries : [];
      state.storage = (body && body.storage) || null;
    });
  }

  function loadRunning() {
    return getJson('/api/running').then(function (body) {
      state.running = body && Array.isArray(body.running) ? body : null;
    });
  }

  function loadVersion() {
    return getJson('/api/version').then(function (v) { state.version = v; });
  }

  // ---- screens -------------------------------------------------------------

  function entryList(entries, empty) {
    var shown = entries
      .filter(function (e) { return matches([e.title, e.project, e.state]); })
      .slice()
      .sort(function (a, b) { return String(b.startedAt).localeCompare(String(a.startedAt)); });
    if (!shown.length) return el('p', { class: 'empty', text: entries.length ? 'Nothing matches the search.' : empty });
    return el('ul', { class: 'list entries' }, shown.map(function (e) {
      return el('li', { class: 'entry', 'data-state': e.state, 'data-id': e.id },
        el('span', { class: 'badge state-' + e.state, text: e.state }),
        el('span', { class: 'title', text: e.title }),
        el('span', { class: 'meta', text: (e.project || '') + ' · ' + when(e.startedAt) }));
    }));
  }

  function projectList() {
    var shown = state.projects.filter(function (p) { return matches([p.slug, p.name, p.path]); });
    if (!shown.length) {
      return el('p', { class: 'empty', text: state.projects.length ? 'Nothing matches the search.' : 'No projects yet. Use “Open folder…” to add one.' });
    }
    return el('ul', { class: 'list projects' }, shown.map(function (p) {
      return el('li', { class: 'project', 'data-slug': p.slug },
        el('a', { href: projectHref(p.slug), text: p.name || p.slug }),
        el('span', { class: 'meta', text: p.path }));
    }));
  }

  function running() {
    return state.entries.filter(function (e) { return e.kind === 'task' && e.state === 'running'; });
  }

  // Work under way in the projects other than the shown one: the app counts all of it, so the page says so.
  function runningElsewhere() {
    if (!state.project || !state.running) return null;
    var n = state.running.running.filter(function (e) { return e.project !== state.project; }).length;
    if (!n) return null;
    return el('p', { class: 'summary other-projects',
      text: n === 1 ? '1 running in another project' : n + ' running in other projects' });
  }

  function tellApp(message) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.brellosk) handlers.brellosk.postMessage(message);
  }

  var screens = {
    '#/cockpit': {
      title: 'Cockpit',
      live: true,
      draw: function () {
        var n = running().length;
        return [
          el('p', { class: 'summary', text: n === 1 ? '1 task is running.' : n + ' tasks are running.' }),
          runningElsewhere(),
          el('h2', { text: 'Running' }),
          entryList(running(), 'No task is running.'),
          el('h2', { text: 'Projects' }),
          projectList(),
        ];
      },
    },
    '#/cockpit/work': {
      title: 'Work',
      live: true,
      draw: function () { return [entryList(state.entries, 'No work yet. Start a task under “New task”.')]; },
    },
    '#/cockpit/new': {
      title: 'New task',
      draw: drawNewTask,
    },
    '#/ledger': {
      title: 'Ledger',
      live: true,
      draw: function () {
        var finished = state.entries.filter(function (e) { return FINISHED.indexOf(e.state) !== -1; });
        return [entryList(finished, 'No finished work yet.')];
      },
    },
    '#/knowledge': {
      title: 'Knowledge',
      live: true,
      draw: function () { return [el('p', { text: 'The folders this board works on.' }), projectList()]; },
    },
    '#/cockpit/settings': {
      title: 'Settings',
      draw: drawSettings,
    },
    '#/cockpit/settings/check': {
      title: 'Check for updates',
      draw: drawCheck,
    },
  };

  function drawNewTask() {
    if (!state.projects.length) {
      return [el('p', { class: 'empty', text: 'Open a project folder first: a task always works on a project.' })];
    }
    var chosen = projectBySlug(state.project) ? state.project : state.projects[0].slug;
    var message = el('p', { class: 'form-message', role: 'status' });
    var form = el('form', { class: 'task-form', id: 'new-task' },
      el('label', {}, 'Title', el('input', { name: 'title', required: true, maxlength: '200', autocomplete: 'off' })),
      el('label', {}, 'Project', el('select', { name: 'project' }, state.projects.map(function (p) {
        return el('option', { value: p.slug, selected: p.slug === chosen, text: p.name || p.slug });
      }))),
      el('label', {}, 'Duration (seconds)',
        el('input', { name: 'seconds', type: 'number', min: '1', max: '86400', step: '1', value: '30', required: true })),
      el('button', { type: 'submit', text: 'Start task' }),
      message);
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      var data = new FormData(form);
      message.textContent = 'Starting…';
      postJson('/api/tasks', {
        title: String(data.get('title') || ''),
        project: String(data.get('project') || ''),
        seconds: Number(data.get('seconds')),
      }).then(function () {
        tellApp('running-changed');
        return loadWork();
      }).then(function () {
        location.hash = '#/cockpit/work';
      }).catch(function (err) {
        message.textContent = 'The task could not start: ' + err.message;
      });
    });
    return [form];
  }

  function drawSettings() {
    var stored = root.dataset.themeStored ? root.dataset.theme : 'system';
    var select = el('select', { id: 'theme', name: 'theme' },
      [['system', 'Same as the system'], ['light', 'Light'], ['dark', 'Dark']].map(function (o) {
        return el('option', { value: o[0], selected: o[0] === stored, text: o[1] });
      }));
    var message = el('p', { class: 'form-message', role: 'status' });
    select.addEventListener('change', function () {
      var theme = select.value === 'system' ? null : select.value;
      postJson('/api/settings', { theme: theme }).then(function () {
        if (theme) {
          root.dataset.themeStored = '1';
          root.dataset.theme = theme;
        } else {
          delete root.dataset.themeStored;
          root.dataset.theme = window.boardSystemTheme ? window.boardSystemTheme() : 'light';
        }
        message.textContent = 'Saved.';
      }).catch(function (err) {
        message.textContent = 'Not saved: ' + err.message;
      });
    });
    return [
      el('label', {}, 'Theme', select),
      message,
      el('p', {}, el('a', { href: '#/cockpit/settings/check', text: 'Check for updates' })),
    ];
  }

  // What a check found, in plain words, by its reason; the check's own sentence follows as the detail.
  var FINDINGS = {
    'app-feed-not-newer': 'This is the newest version.',
    'app-feed-no-key': 'This copy of the app cannot check for updates: it was built without a release key.',
    'app-feed-no-address': 'This copy of the app cannot check for updates: it names no update address.',
    'app-feed-unreachable': 'The update server could not be reached. The app tries again later.',
    'app-feed-insecure': 'The update address is not a secure (https) one, so it was not used.',
    'app-feed-redirects': 'The update server sent the app from one address to another too often.',
    'app-feed-malformed': 'The update server sent something that is not a list of releases.',
    'app-feed-unsigned': 'The update server sent a release list without a signature, so it was not trusted.',
    'app-feed-signature-refused': 'The release list is not signed by the makers of this app, so it was not trusted.',
    'app-feed-other-product': 'The update server offered a release of another app or another kind of computer.',
    'app-feed-other-channel': 'The update server offered a release of another channel.',
    'app-feed-expired': 'The release list is out of date: the server may be showing an old one. Nothing was downloaded.',
    'app-feed-rollback': 'The update server offered an older version than one it offered before. Nothing was downloaded.',
    'app-download-oversize': 'The download was larger than the release list said, so it was stopped.',
    'app-download-digest': 'The download did not match its signed description, so it was thrown away.',
    'app-download-failed': 'The download stopped. The next check goes on where it stopped.',
    'app-stage-failed': 'The download could not be kept for installing.',
  };

  function finding(last) {
    if (!last) return 'No check has run yet.';
    if (last.state === 'staged') return 'Version ' + last.version + ' was downloaded.';
    return FINDINGS[last.reason] || 'The check did not succeed.';
  }

  function drawCheck() {
    var v = state.version || {};
    var ready = el('p', { id: 'update-ready', class: 'update-ready', hidden: true });
    var bar = el('progress', { id: 'update-progress', max: '1', value: '0' });
    var percent = el('span', { id: 'update-percent' });
    var progress = el('p', { class: 'update-progress', hidden: true }, 'Downloading… ', bar, ' ', percent);
    var lastAt = el('dd', { id: 'update-last-at', text: '…' });
    var lastFound = el('dd', { id: 'update-finding', text: '…' });
    var detail = el('p', { id: 'update-detail', class: 'meta', hidden: true });
    var message = el('p', { class: 'form-message', role: 'status' });
    var button = el('button', { type: 'button', id: 'update-check-now', text: 'Check now' });
    var automatic = el('input', { type: 'checkbox', id: 'update-automatic' });
    var polling = null;

    var running = el('dd', { id: 'update-running', text: v.app || 'not started from the app' });

    function show(s) {
      running.textContent = s.running || 'not started from the app';
      button.disabled = s.checking;
      automatic.checked = s.automatic;
      var last = s.lastCheck;
      lastAt.textContent = s.checking ? 'Checking now…' : last ? when(last.at) : 'Never';
      lastFound.textContent = finding(last);
      detail.hidden = !(last && last.detail && last.state !== 'staged');
      detail.textContent = last && last.detail ? 'Details: ' + last.detail : '';
      progress.hidden = !(s.checking && s.progress);
      if (s.progress && s.progress.total) {
        bar.max = s.progress.total;
        bar.value = s.progress.received;
        percent.textContent = Math.floor((s.progress.received * 100) / s.progress.total) + '%';
      }
      ready.hidden = !s.ready;
      ready.textContent = s.ready ? 'Version ' + s.ready + ' is ready: it installs when you quit' : '';
      if (s.checking && polling === null) poll();
    }

    function load() {
      return getJson('/api/app-update').then(show).catch(function (err) {
        message.textContent = 'The update state could not be read: ' + err.message;
      });
    }

    // While a check runs, the screen follows it.
    function poll() {
      polling = setTimeout(function () {
        polling = null;
        if (currentRoute() === '#/cockpit/settings/check') load();
      }, 400);
    }

    button.addEventListener('click', function () {
      message.textContent = '';
      button.disabled = true;
      postJson('/api/app-update/check', {}).then(show).catch(function (err) {
        button.disabled = false;
        message.textContent = 'The check could not start: ' + err.message;
      });
    });
    automatic.addEventListener('change', function () {
      postJson('/api/app-update/settings', { automatic: automatic.checked }).then(function () {
        message.textContent = automatic.checked ? 'The app checks once a day.' : 'The app checks only when you ask.';
      }).catch(function (err) {
        message.textContent = 'Not saved: ' + err.message;
      });
    });
    load();

    return [
      el('dl', { class: 'versions' },
        el('dt', { text: 'Running version' }), running,
        el('dt', { text: 'Board' }), el('dd', { text: v.version || 'unknown' }),
        el('dt', { text: 'Last check' }), lastAt,
        el('dt', { text: 'Found' }), lastFound),
      detail,
      ready,
      progress,
      el('p', {}, button),
      el('label', { class: 'inline' }, automatic, ' Check for updates automatically once a day'),
      message,
      el('p', { class: 'meta', text: 'Updates are downloaded only when the makers of this app signed them, and install when you quit.' }),
    ];
  }

  // ---- routing -------------------------------------------------------------

  function currentRoute() {
    return Object.prototype.hasOwnProperty.call(screens, location.hash) ? location.hash : '#/cockpit';
  }

  function render() {
    var route = currentRoute();
    var screen = screens[route];
    var project = state.project ? projectBySlug(state.project) : null;
    document.getElementById('project-name').textContent = project ? project.name || project.slug : state.project || '';
    if (state.error) notice('The board could not load its data: ' + state.error);
    else if (state.storage) notice(state.storage.message + ': changes are not saved until it can write again.');
    else if (state.project && !project) notice('There is no project named “' + state.project + '” on this board.');
    else notice('');

    var heading = screen.title + (project && route.indexOf('#/cockpit') === 0 ? ' · ' + (project.name || project.slug) : '');
    var section = el('section', { class: 'screen', 'data-screen': route },
      el('h1', { text: heading }),
      screen.draw());
    var main = document.getElementById('screen');
    main.replaceChildren(section);
    root.dataset.route = route;
    Array.prototype.forEach.call(document.querySelectorAll('.nav a'), function (a) {
      if (a.getAttribute('href') === route) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    });
  }

  // What the running work was at the last look: its tasks and how many had finished.
  function runningMark() {
    if (!state.running) return '';
    return state.running.running.map(function (e) { return e.id; }).sort().join(',') + '/' + state.running.finished;
  }

  // The revision of the data that the screen shows; null reads it all again at the next look.
  var shownRevision = null;

  function refresh() {
    if (document.hidden) return;
    var before = runningMark();
    loadRunning().then(function () {
      var after = runningMark();
      if (before && after !== before) tellApp('running-changed');
      if (!screens[currentRoute()].live || !state.running || state.running.revision === shownRevision) return null;
      var revision = state.running.revision;
      return Promise.all([loadProjects(), loadWork()]).then(function () {
        shownRevision = revision;
        state.error = null;
        render();
      });
    }).catch(function (err) {
      shownRevision = null;
      state.error = err.message;
      if (screens[currentRoute()].live) render();
    });
  }

  // ---- start ---------------------------------------------------------------

  function removeBootPicture() {
    var picture = document.getElementById('boot-picture');
    if (picture) picture.remove();
  }

  async function boot() {
    var delay = Number(root.dataset.bootDelayMs) || 0;
    setCaption('Loading projects…');
    // All of the first screen's data is asked for at once: the work does not wait for the projects.
    var work = loadWork().then(function () { return null; }, function (err) { return err; });
    try {
      // The running summary only adds the line about the other projects: without it the first screen still comes.
      await Promise.all([loadProjects(), loadVersion(), loadRunning().catch(function () {})]);
    } catch (err) {
      state.error = err.message;
    }
    if (delay) await sleep(delay / 2);
    setCaption('Loading work…');
    var failed = await work;
    if (failed) state.error = state.error || failed.message;
    if (delay) await sleep(delay / 2);
    render();
    state.ready = true;
    removeBootPicture();
    setInterval(refresh, REFRESH_MS);
  }

  window.addEventListener('hashchange', function () {
    if (state.ready) render();
  });
  document.getElementById('search').addEventListener('input', function () {
    if (state.ready && screens[currentRoute()].live) render();
  });
  document.getElementById('open-folder').addEventListener('click', function () {
    tellApp('open-folder');
  });

  boot();
})();
