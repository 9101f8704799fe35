  // ---- history: in memory for the page, in IndexedDB across reloads ----

  // Each point: time (ms), the list of device names, and per name its current hashrate
  // (packed in a Uint16Array with the point's scale, see core.packHashrates) and state code
  // (Uint8Array, index in core.STATES).
  // The names, and the states, which change seldom, are lists that many points share: each
  // is kept once, in memory and in its store under an id, and a stored point holds only its
  // hashrates and the two ids.
  var history = [];
  var slotCache = new WeakMap();  // names array -> Map name -> index

  function slotsOf(list) {
    var map = slotCache.get(list);
    if (!map) {
      map = new Map();
      list.forEach(function (n, i) { map.set(n, i); });
      slotCache.set(list, map);
    }
    return map;
  }

  function SharedLists(store) {
    this.store = store;
    this.current = null;
    this.nextId = 1;
    this.unsaved = [];
  }

  // The shared list equal to list: the current one when they are the same, else list itself
  // under a new id, stored.
  SharedLists.prototype.intern = function (list) {
    var cur = this.current;
    var same = cur !== null && cur.length === list.length;
    for (var i = 0; same && i < list.length; i++) same = cur[i] === list[i];
    if (same) return cur;
    list.sharedId = this.nextId++;
    this.current = list;
    // Written with its point, after the refresh's frame: a transaction opened in the refresh
    // costs its task a few milliseconds.
    this.unsaved.push(list);
    return list;
  };

  SharedLists.prototype.saveNew = function () {
    var lists = this.unsaved.splice(0);
    for (var i = 0; i < lists.length; i++) this.save(lists[i]);
  };

  SharedLists.prototype.save = function (list) {
    if (!db) return;
    try {
      db.transaction(this.store, 'readwrite').objectStore(this.store).put(list, list.sharedId);
    } catch (e) {
      db = null;
    }
  };

  // The stored lists by id. The current list, made before the store was read, keeps its
  // place under an id above the stored ones, and is stored.
  SharedLists.prototype.adopt = function (read) {
    var lists = new Map();
    var self = this;
    read.keys.forEach(function (id, i) {
      var list = read.values[i];
      if (!list || typeof list.length !== 'number') return;
      list.sharedId = id;
      lists.set(id, list);
      if (id >= self.nextId) self.nextId = id + 1;
    });
    if (this.current) {
      if (lists.has(this.current.sharedId)) this.current.sharedId = this.nextId++;
      this.save(this.current);
    }
    return lists;
  };

  // Deletes the stored lists that no point uses any more.
  SharedLists.prototype.prune = function (lists, used) {
    var unused = Array.from(lists.keys()).filter(function (id) { return !used.has(id); });
    if (!unused.length || !db) return;
    var store = db.transaction(this.store, 'readwrite').objectStore(this.store);
    unused.forEach(function (id) { store.delete(id); });
  };

  var names = new SharedLists('names');
  var states = new SharedLists('states');

  function pointFrom(s, t) {
    var rows = s.listed || s.rows;
    var keys = new Array(rows.length), values = new Array(rows.length), st = new Uint8Array(rows.length);
    for (var i = 0; i < rows.length; i++) {
      var r = rows[i];
      keys[i] = r.key;
      values[i] = r.hashrate === null ? NaN : r.hashrate;
      st[i] = core.stateRank(r.state);
    }
    var list = names.intern(keys);
    var packed = core.packHashrates(values);
    return { t: t, names: list, h: packed.codes, scale: packed.scale, s: states.intern(st), total: s.fleet.hashrate };
  }

  function addPoint(point) {
    var last = history[history.length - 1];
    if (last && point.t <= last.t) return false;
    history.push(point);
    // Thinning walks the whole history, so it runs once a minute, not on every refresh.
    if (!addPoint.thinnedAt || point.t - addPoint.thinnedAt >= 60e3) {
      history = core.thinHistory(history, point.t);
      addPoint.thinnedAt = point.t;
    }
    return true;
  }

  var db = null;

  function openDb() {
    return new Promise(function (resolve) {
      if (!window.indexedDB) return resolve(null);
      var req;
      try {
        req = indexedDB.open(DB_NAME, DB_VERSION);
      } catch (e) {
        return resolve(null);
      }
      req.onupgradeneeded = function () {
        var d = req.result;
        Array.from(d.objectStoreNames).forEach(function (s) { d.deleteObjectStore(s); });
        // "names" and "states" hold each shared list once; "recent" every point of the
        // last hour, "minutes" the last point of each minute.
        d.createObjectStore('names');
        d.createObjectStore('states');
        d.createObjectStore('recent');
        d.createObjectStore('minutes');
      };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { resolve(null); };
    });
  }

  function recordOf(point) {
    return { t: point.t, n: point.names.sharedId, sid: point.s.sharedId, h: point.h, scale: point.scale, total: point.total };
  }

  // The point stored last. A minute's last point goes to "minutes" once the next minute's
  // first one comes: one write per minute there, not one per refresh that the next refresh
  // of the same minute would only overwrite, which a store keeps as garbage until compaction.
  var lastStored = null;

  function storePoint(point) {
    names.saveNew();
    states.saveNew();
    if (!db) return;
    try {
      var tx = db.transaction(['recent', 'minutes'], 'readwrite');
      // A point of more than an hour ago (a history laid down at once) has no place there.
      if (point.t >= Date.now() - HOUR_MS) tx.objectStore('recent').put(recordOf(point), point.t);
      var minute = Math.floor(point.t / 60e3);
      if (lastStored && Math.floor(lastStored.t / 60e3) !== minute) {
        tx.objectStore('minutes').put(recordOf(lastStored), Math.floor(lastStored.t / 60e3));
      }
      lastStored = point;
      tx.objectStore('recent').delete(IDBKeyRange.upperBound(point.t - HOUR_MS, true));
      tx.objectStore('minutes').delete(IDBKeyRange.upperBound(Math.floor((point.t - DAY_MS) / 60e3), true));
    } catch (e) {
      db = null;
    }
  }

  function readStore(store) {
    return new Promise(function (resolve) {
      var keys = [], values = [];
      var req = db.transaction(store).objectStore(store).openCursor();
      req.onsuccess = function () {
        var c = req.result;
        if (!c) return resolve({ keys: keys, values: values });
        keys.push(c.key);
        values.push(c.value);
        c.continue();
      };
      req.onerror = function () { resolve({ keys: keys, values: values }); };
    });
  }

  // Reads the stored day into the history, before the points this page has added meanwhile,
  // and drops the shared lists that no point uses any more.
  function loadHistory() {
    return openDb().then(function (opened) {
      db = opened;
      if (!db) return;
      var stores = ['names', 'states', 'minutes', 'recent'];
      return Promise.all(stores.map(readStore)).then(function (all) {
        var nameLists = names.adopt(all[0]), stateLists = states.adopt(all[1]);
        var recent = all[3].values;
        var firstRecent = recent.length ? recent[0].t : Infinity;
        var firstLive = history.length ? history[0].t : Infinity;
        var usedNames = new Set(), usedStates = new Set();
        var points = all[2].values.filter(function (p) { return p.t < firstRecent; }).concat(recent)
          .filter(function (p) { return p && p.t < firstLive && nameLists.has(p.n) && stateLists.has(p.sid); })
          .map(function (p) {
            usedNames.add(p.n);
            usedStates.add(p.sid);
            return { t: p.t, names: nameLists.get(p.n), h: p.h, scale: p.scale, s: stateLists.get(p.sid), total: p.total };
          });
        points.sort(function (a, b) { return a.t - b.t; });
        history = core.thinHistory(points.concat(history), Date.now());
        // What this page saw before the store was open is stored now, after the stored ones.
        lastStored = points.length ? points[points.length - 1] : null;
        history.forEach(function (p) { if (p.t >= firstLive) storePoint(p); });
        if (names.current) usedNames.add(names.current.sharedId);
        if (states.current) usedStates.add(states.current.sharedId);
        names.prune(nameLists, usedNames);
        states.prune(stateLists, usedStates);
      });
    });
  }

  // The current hashrate of each of the given devices since a time, read from the history in
  // one pass: times, and per key its values (NaN where it has none).
  function seriesOf(keys, since) {
    var times = [];
    var values = keys.map(function () { return []; });
    var lastNames = null, slots = null;
    for (var i = 0; i < history.length; i++) {
      var p = history[i];
      if (p.t < since) continue;
      if (p.names !== lastNames) {
        lastNames = p.names;
        var map = slotsOf(p.names);
        slots = keys.map(function (k) { return map.get(k); });
      }
      times.push(p.t);
      for (var j = 0; j < keys.length; j++) {
        var k = slots[j];
        values[j].push(k === undefined ? NaN : core.unpackHashrate(p.h, p.scale, k));
      }
    }
    return { times: times, values: values };
  }

