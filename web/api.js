// window.quillex: the page's script interface (docs/API.md). Archives are
// read by the engine (engine.js) in a Web Worker, so the page never waits
// on a decoder; where no worker can be made, the engine runs on the page.
(function () {
  "use strict";

  function wasmBytes() {
    const text = atob(QUILLEX_WASM_BASE64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; ++i) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }

  // The engine on this page, behind the same two calls as a worker.
  function pagePort() {
    const page = {onmessage: null};
    const engine = {
      onmessage: null,
      postMessage(message) {
        setTimeout(() => page.onmessage({data: message}), 0);
      },
    };
    quillexEngine(engine);
    page.postMessage = (message) => setTimeout(() => engine.onmessage({data: message}), 0);
    return page;
  }

  // A worker made from the engine's own text; where none can be made (or
  // it fails before the module starts), the engine runs on the page.
  let port = null;
  let inWorker = false;
  let started = false;
  const pending = new Map();  // request id -> {message, resolve, reject, onProgress}
  let nextId = 1;

  function onReply(event) {
    const reply = event.data;
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    if (reply.progress !== undefined) {
      if (waiting.onProgress) waiting.onProgress(reply.progress);
      return;
    }
    pending.delete(reply.id);
    if (reply.ok) {
      waiting.resolve(reply);
    } else {
      const error = new Error(reply.error);
      if (reply.member !== null) error.member = reply.member;
      waiting.reject(error);
    }
  }

  function usePage() {
    port = pagePort();
    port.onmessage = onReply;
    inWorker = false;
    for (const waiting of pending.values()) port.postMessage(waiting.message);
  }

  try {
    const url = URL.createObjectURL(new Blob(["(" + quillexEngine.toString() + ")(self);"], {type: "text/javascript"}));
    port = new Worker(url);
    URL.revokeObjectURL(url);
    port.onmessage = onReply;
    port.onerror = () => {
      if (!started) usePage();
    };
    inWorker = true;
  } catch (e) {
    usePage();
  }

  // The wasm bytes go with the request, so a request sent again to the
  // page's engine carries its own copy.
  function request(op, fields, transfer, onProgress) {
    const id = nextId++;
    const message = Object.assign({id, op}, fields);
    return new Promise((resolve, reject) => {
      pending.set(id, {message, resolve, reject, onProgress});
      port.postMessage(message, inWorker ? transfer || [] : []);
    });
  }

  const ready = request("init", {wasm: wasmBytes()}).then(() => {
    started = true;
  });

  function toBytes(bytes) {
    if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes.slice(0));
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    throw new TypeError("quillex.open takes an ArrayBuffer or a typed array");
  }

  function makeArchive(name, reply) {
    const a = reply.archive;
    let handle = reply.handle;
    const members = reply.members;
    const safePaths = reply.safePaths;
    function live() {
      if (handle === null) throw new Error("the archive is closed");
      return handle;
    }
    return {
      name,
      format: a.format,
      status: a.status,
      error: a.error,
      comment: a.comment === undefined ? "" : a.comment,
      archiveOffset: a.archive_offset,
      damagedStretches: a.damaged_stretches,
      members,
      // The member's bytes; rejects with the member's error (error.member
      // is its index) when they fail their check.
      async read(index, options) {
        const reply = await request("read", {handle: live(), index}, [], options && options.onProgress);
        return reply.bytes;
      },
      // Expands the member without keeping its bytes: resolves to its size,
      // or rejects as read does.
      async test(index, options) {
        const reply = await request("test", {handle: live(), indices: [index]}, [], options && options.onProgress);
        const verdict = reply.verdicts[0];
        if (verdict.error === undefined) return verdict.size;
        const error = new Error(verdict.error);
        error.member = index;
        throw error;
      },
      // Tests several members (every one when `indices` is left out) in one
      // go: an array of {index, size} or {index, error}, in their order.
      async testMany(indices, options) {
        const list = indices || members.map((m, i) => i);
        const reply = await request("test", {handle: live(), indices: list}, [], options && options.onProgress);
        return reply.verdicts.map((v, i) => Object.assign({index: list[i]}, v));
      },
      // The path under which the command line extracts the member (safe
      // components joined with "/"); "" when no safe name is left of it.
      safePath(index) {
        return safePaths[index];
      },
      close() {
        if (handle === null) return Promise.resolve();
        const h = handle;
        handle = null;
        return request("close", {handle: h}).then(() => undefined);
      },
    };
  }

  window.quillex = Object.freeze({
    version: "1",
    get inWorker() {
      return inWorker;
    },
    ready: ready.then(() => undefined),
    // Opens an archive from its bytes (copied: the caller's stay as they
    // are). options: {name, password}.
    async open(bytes, options) {
      const name = (options && options.name) || "archive";
      const copy = toBytes(bytes);
      await ready;
      const reply = await request("open", {bytes: copy.buffer, name, password: (options && options.password) || ""},
                                  [copy.buffer]);
      return makeArchive(name, reply);
    },
    // Bytes as text: charset "cp437" (the default) or "acorn" (Latin-1).
    async text(bytes, charset) {
      await ready;
      const copy = toBytes(bytes);
      const reply = await request("text", {bytes: copy.buffer, charset: charset || "cp437"}, [copy.buffer]);
      return reply.text;
    },
  });
})();
