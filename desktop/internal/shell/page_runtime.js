// The shell's page runtime, injected into the shell's own page before any of
// the page's scripts: the bridge to the bound host methods (window.vlhost),
// the window functions and events (window.vlruntime), the shell's own global
// (window.__vlshell__) and a fetch() that serves the shell's own scheme.
(function () {
  'use strict';
  var SCHEME = 'vlshell';
  if (location.protocol !== SCHEME + ':' || window.__vlshell__) return;

  // The channel client library, kept inside this function so it adds no globals.
  var QWebChannel = (function () {
    var module;
/*@WEBCHANNEL_CLIENT@*/
    return QWebChannel;
  })();

  var BRIDGE_OBJECT = 'vlshell';
  var RUNTIME_PREFIX = 'runtime:';
  // The bound methods' full names, filled in by the shell, so that the host
  // object exists from the first line of the page on rather than one channel
  // round trip later (a page looking for it would otherwise poll).
  var BOUND_METHODS = /*@BOUND_METHODS@*/[];

  var resolveReady, rejectReady;
  var ready = new Promise(function (resolve, reject) { resolveReady = resolve; rejectReady = reject; });
  // Calls made before the channel connects wait on ready; when it never
  // connects they fail instead of waiting for ever.
  ready.catch(function () {});
  var bridge = null;
  // Call ids carry a per-load prefix so a late reply to a call of a previous
  // load never settles a call of this one.
  var idPrefix = Date.now().toString(36) + Math.random().toString(36).slice(2) + ':';
  var nextId = 0;
  var pending = new Map();
  var listeners = new Map();

  // The window's state flags, mirrored from the host (which sends each change
  // before the answer of the call that made it): the page polls them several
  // times a second, and a read then needs no round trip.
  var WINDOW_MINIMISED = 1, WINDOW_MAXIMISED = 2, WINDOW_FULLSCREEN = 4;
  var windowFlags = null;

  function send(target, args) {
    return new Promise(function (resolve, reject) {
      var argsJson;
      try {
        argsJson = JSON.stringify(args);
      } catch (err) {
        reject(err);
        return;
      }
      var id = idPrefix + (++nextId);
      pending.set(id, { resolve: resolve, reject: reject });
      // Quick calls come back in the call's own answer, slow ones as a reply.
      bridge.call(id, target, argsJson, function (envelope) {
        if (envelope) onReply(id, envelope);
      });
    });
  }

  function call(target, args) {
    if (bridge) return send(target, args);
    return ready.then(function () { return send(target, args); });
  }

  function windowFlag(name, bit) {
    return function () {
      if (windowFlags === null) return call(RUNTIME_PREFIX + name, []);
      return Promise.resolve((windowFlags & bit) !== 0);
    };
  }

  function onReply(id, envelopeJson) {
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var envelope;
    try {
      envelope = JSON.parse(envelopeJson);
    } catch (err) {
      entry.reject(new Error('malformed reply from the host: ' + err.message));
      return;
    }
    if (envelope && envelope.ok) {
      entry.resolve(envelope.result === undefined ? null : envelope.result);
    } else {
      entry.reject(new Error(envelope && envelope.error !== undefined ? String(envelope.error) : 'unknown host error'));
    }
  }

  // A large reply waits in the shell under path: read once, as it is.
  function onReplyAt(id, path) {
    if (!pending.has(id)) return;
    var xhr = new XMLHttpRequest();
    xhr.open('GET', SCHEME + '://' + location.host + path, true);
    xhr.responseType = 'text';
    xhr.onload = function () { onReply(id, xhr.responseText); };
    xhr.onerror = function () {
      var entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      entry.reject(new Error('the host\'s reply could not be read'));
    };
    xhr.send(null);
  }

  function dispatch(name, args) {
    var list = listeners.get(name);
    if (!list) return;
    list.slice().forEach(function (callback) {
      try {
        callback.apply(null, args);
      } catch (err) {
        console.error('[vlshell] listener of "' + name + '" failed:', err);
      }
    });
  }

  function onEvent(name, argsJson) {
    var args;
    try {
      args = JSON.parse(argsJson);
    } catch (err) {
      console.error('[vlshell] malformed event "' + name + '":', err);
      return;
    }
    dispatch(name, Array.isArray(args) ? args : [args]);
  }

  function eventsOn(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('EventsOn needs a callback function');
    var list = listeners.get(name);
    if (!list) listeners.set(name, (list = []));
    list.push(callback);
    return function () {
      var current = listeners.get(name);
      if (!current) return;
      var at = current.indexOf(callback);
      if (at >= 0) current.splice(at, 1);
      if (current.length === 0) listeners.delete(name);
    };
  }

  function eventsOff(name) {
    for (var i = 0; i < arguments.length; i++) listeners.delete(arguments[i]);
  }

  function eventsEmit(name) {
    dispatch(name, Array.prototype.slice.call(arguments, 1));
  }

  var runtime = { EventsOn: eventsOn, EventsOff: eventsOff, EventsEmit: eventsEmit };
  [
    'WindowGetPosition', 'WindowGetSize', 'WindowIsMaximised', 'WindowIsMinimised', 'WindowIsFullscreen',
    'WindowFullscreen', 'WindowUnfullscreen', 'WindowMaximise', 'WindowUnmaximise', 'WindowToggleMaximise',
    'WindowMinimise', 'WindowUnminimise', 'WindowShow', 'WindowHide',
    'WindowSetDarkTheme', 'WindowSetLightTheme', 'WindowSetSystemDefaultTheme', 'Quit'
  ].forEach(function (name) {
    runtime[name] = function () { return call(RUNTIME_PREFIX + name, []); };
  });
  runtime.WindowIsMinimised = windowFlag('WindowIsMinimised', WINDOW_MINIMISED);
  runtime.WindowIsMaximised = windowFlag('WindowIsMaximised', WINDOW_MAXIMISED);
  runtime.WindowIsFullscreen = windowFlag('WindowIsFullscreen', WINDOW_FULLSCREEN);

  // fetch() of the shell's scheme through XHR, which the engine serves from
  // custom schemes where its fetch() refuses them.
  var engineFetch = window.fetch ? window.fetch.bind(window) : null;

  function parseHeaders(text) {
    var headers = new Headers();
    text.trim().split(/[\r\n]+/).forEach(function (line) {
      var at = line.indexOf(':');
      if (at > 0) {
        try { headers.append(line.slice(0, at).trim(), line.slice(at + 1).trim()); } catch (err) { /* skip a malformed header */ }
      }
    });
    return headers;
  }

  function abortError() {
    return new DOMException('The operation was aborted.', 'AbortError');
  }

  function schemeFetch(request) {
    return request.arrayBuffer().then(function (body) {
      return new Promise(function (resolve, reject) {
        if (request.signal && request.signal.aborted) {
          reject(abortError());
          return;
        }
        var xhr = new XMLHttpRequest();
        xhr.open(request.method, request.url, true);
        xhr.responseType = 'arraybuffer';
        request.headers.forEach(function (value, name) {
          try { xhr.setRequestHeader(name, value); } catch (err) { /* a header XHR refuses */ }
        });
        var onAbort = function () { xhr.abort(); };
        var done = function () {
          if (request.signal) request.signal.removeEventListener('abort', onAbort);
        };
        if (request.signal) request.signal.addEventListener('abort', onAbort);
        xhr.onload = function () {
          done();
          var status = xhr.status || 200;
          var nullBody = status === 204 || status === 205 || status === 304 || request.method === 'HEAD';
          var response = new Response(nullBody ? null : xhr.response, {
            status: status,
            statusText: xhr.statusText || '',
            headers: parseHeaders(xhr.getAllResponseHeaders())
          });
          try { Object.defineProperty(response, 'url', { value: xhr.responseURL || request.url }); } catch (err) { /* keep the default */ }
          resolve(response);
        };
        // The shell serves every file it has; a failed request is a path it
        // does not have.
        xhr.onerror = function () {
          done();
          resolve(new Response(null, { status: 404, statusText: 'Not Found' }));
        };
        xhr.onabort = function () {
          done();
          reject(abortError());
        };
        xhr.send(body.byteLength > 0 ? body : null);
      });
    });
  }

  function targetProtocol(input) {
    try {
      return new URL(input instanceof Request ? input.url : String(input), document.baseURI).protocol;
    } catch (err) {
      return '';
    }
  }

  if (engineFetch) {
    window.fetch = function (input, init) {
      if (targetProtocol(input) !== SCHEME + ':') return engineFetch(input, init);
      var request;
      try {
        request = new Request(input, init);
      } catch (err) {
        return Promise.reject(err);
      }
      return schemeFetch(request);
    };
  }

  Object.defineProperty(window, '__vlshell__', {
    value: Object.freeze({ scheme: SCHEME, ready: ready }),
    enumerable: false
  });
  window.vlruntime = runtime;

  function buildHost(methods) {
    var host = {};
    (methods || []).forEach(function (fullName) {
      var parts = String(fullName).split('.');
      var name = parts.pop();
      var node = host;
      parts.forEach(function (part) {
        if (!Object.prototype.hasOwnProperty.call(node, part)) node[part] = {};
        node = node[part];
      });
      node[name] = function () { return call(fullName, Array.prototype.slice.call(arguments)); };
    });
    return host;
  }

  function connect() {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var shell = channel.objects[BRIDGE_OBJECT];
      shell.reply.connect(onReply);
      shell.replyAt.connect(onReplyAt);
      shell.event.connect(onEvent);
      shell.windowState.connect(function (flags) { windowFlags = flags; });
      if (!window.vlhost) window.vlhost = buildHost(shell.methods);
      // Ready once the window state mirror holds the current flags; answers
      // and state changes arrive in order, so a change sent meanwhile is kept.
      shell.call(idPrefix + 'window-state', RUNTIME_PREFIX + 'WindowState', '[]', function (envelope) {
        try {
          var answer = JSON.parse(envelope);
          if (answer && answer.ok && typeof answer.result === 'number') windowFlags = answer.result;
        } catch (err) { /* keep asking the host each time */ }
        bridge = shell;
        resolveReady();
      });
    });
  }

  if (BOUND_METHODS.length > 0) window.vlhost = buildHost(BOUND_METHODS);

  // The channel's transport normally exists already; wait for it otherwise.
  (function waitForTransport(attempt) {
    if (typeof qt !== 'undefined' && qt.webChannelTransport) {
      connect();
    } else if (attempt < 400) {
      setTimeout(function () { waitForTransport(attempt + 1); }, 25);
    } else {
      console.error('[vlshell] the host channel did not appear');
      rejectReady(new Error('the host channel did not appear'));
    }
  })(0);
})();
