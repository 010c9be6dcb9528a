'use strict';
// Page-side instruments for the upload client tests, installed before the
// page's own script runs.

// Records, in the page's (possibly fake) time, when each progress request
// left and how many have finished (after the page's own handlers ran).
function progressProbe() {
  const sent = [];
  let finished = 0;
  window.__probe = { sent, finished: () => finished };
  const isProgress = (url) => String(url).indexOf('/upload-progress') !== -1;

  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.__probeUrl = String(url);
    return open.apply(this, arguments);
  };
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    if (isProgress(this.__probeUrl)) {
      sent.push(Date.now());
      this.addEventListener('loadend', () => { finished++; });
    }
    return send.apply(this, arguments);
  };

  const originalFetch = window.fetch;
  window.fetch = function (input) {
    const url = typeof input === 'string' ? input : (input && input.url) || String(input);
    if (!isProgress(url)) return originalFetch.apply(this, arguments);
    sent.push(Date.now());
    const settle = () => { setTimeout(() => { finished++; }, 0); };
    const result = originalFetch.apply(this, arguments);
    result.then(settle, settle);
    return result;
  };
}

// The browser keeps an XMLHttpRequest's time-out on its own clock, which the
// test clock cannot move. This runs the time-out of POST requests on the
// page's timers instead (faked by the test clock) and ends the request as a
// browser does: abort the transfer, then fire "timeout". Every value set is
// recorded in window.__uploadTimeouts.
function uploadTimeoutOnPageClock() {
  window.__uploadTimeouts = [];
  const descriptor = Object.getOwnPropertyDescriptor(XMLHttpRequest.prototype, 'timeout');
  const open = XMLHttpRequest.prototype.open;
  XMLHttpRequest.prototype.open = function (method) {
    this.__shimTimeout = String(method).toUpperCase() === 'POST';
    return open.apply(this, arguments);
  };
  Object.defineProperty(XMLHttpRequest.prototype, 'timeout', {
    configurable: true,
    get() {
      return this.__shimTimeout ? (this.__timeoutMs || 0) : descriptor.get.call(this);
    },
    set(ms) {
      if (!this.__shimTimeout) {
        descriptor.set.call(this, ms);
        return;
      }
      window.__uploadTimeouts.push(ms);
      this.__timeoutMs = ms;
    },
  });
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    if (this.__shimTimeout && this.__timeoutMs > 0) {
      const xhr = this;
      const timer = setTimeout(() => {
        if (xhr.readyState === XMLHttpRequest.DONE) return;
        xhr.abort();
        xhr.dispatchEvent(new ProgressEvent('timeout'));
      }, this.__timeoutMs);
      this.addEventListener('load', () => clearTimeout(timer));
      this.addEventListener('error', () => clearTimeout(timer));
    }
    return send.apply(this, arguments);
  };
}

// A progress document as the server writes it.
function progressDocument({ filename = 'f.bin', total = 0, current = 0, percent = 0, complete = false, error = '' }) {
  return JSON.stringify({ filename, total, current, percent, complete, error });
}

// Collects routed requests in arrival order; next() hands out the next one.
class RouteQueue {
  constructor() {
    this.routes = [];
    this.waiters = [];
    this.count = 0;
    this.handler = (route) => {
      this.count++;
      const waiter = this.waiters.shift();
      if (waiter) waiter(route);
      else this.routes.push(route);
    };
  }

  next(timeout = 10000) {
    const ready = this.routes.shift();
    if (ready) return Promise.resolve(ready);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== wrapped);
        reject(new Error(`no routed request within ${timeout} ms (seen ${this.count})`));
      }, timeout);
      const wrapped = (route) => { clearTimeout(timer); resolve(route); };
      this.waiters.push(wrapped);
    });
  }
}

module.exports = { progressProbe, uploadTimeoutOnPageClock, progressDocument, RouteQueue };
