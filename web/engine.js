// The engine: the WebAssembly module and the messages that drive it. It
// runs in a Web Worker made from this function's own text (api.js), or on
// the page itself where a worker cannot be made; either way it talks only
// through scope.postMessage and scope.onmessage.
//
// Requests are {id, op, ...}; every request gets one reply {id, ok, ...}
// (ok false: {error, member}), and a read may send {id, progress} before
// it. The module is put in below by scripts/web.sh.
function quillexEngine(scope) {
  "use strict";
  /*@QUILLEX_MODULE@*/

  let wasm = null;  // the module, once made
  const archives = new Map();  // handle -> {pointer, safePaths}
  let nextHandle = 1;
  let progressId = 0;          // the request that hears of bytes expanded
  let progressBase = 0;        // bytes of the request's members before this one
  let lastProgress = 0;

  function copyIn(bytes) {
    const pointer = wasm._malloc(Math.max(1, bytes.length));
    if (!pointer) throw new Error("out of memory");
    wasm.HEAPU8.set(bytes, pointer);
    return pointer;
  }

  function cString(text) {
    return copyIn(new TextEncoder().encode(text + "\0"));
  }

  function withString(text, use) {
    const pointer = cString(text);
    try {
      return use(pointer);
    } finally {
      wasm._free(pointer);
    }
  }

  function archiveOf(handle) {
    const a = archives.get(handle);
    if (!a) throw new Error("the archive is closed");
    return a;
  }

  // Expands a member for request `id`, whose progress goes on from
  // `before` bytes; returns its error text, "" when well.
  function expand(id, a, index, keep, before) {
    progressId = id;
    progressBase = before || 0;
    lastProgress = Date.now();
    try {
      return wasm.UTF8ToString(wasm._qxw_expand(a.pointer, index, keep ? 1 : 0));
    } finally {
      progressId = 0;
    }
  }

  const ops = {
    async init(request) {
      wasm = await createQuillexModule({
        wasmBinary: request.wasm,
        onExpanded(bytes) {
          const now = Date.now();
          if (progressId && now - lastProgress >= 50) {
            lastProgress = now;
            scope.postMessage({id: progressId, progress: progressBase + bytes});
          }
        },
      });
      return {};
    },

    open(request) {
      const bytes = new Uint8Array(request.bytes);
      const data = copyIn(bytes);
      const pointer = withString(request.password || "", (password) =>
        wasm._qxw_open(data, bytes.length, password));
      if (!pointer) throw new Error("out of memory");
      const lines = withString(request.name, (name) =>
        wasm.UTF8ToString(wasm._qxw_listing(pointer, name)));
      const records = lines.split("\n").filter((line) => line).map((line) => JSON.parse(line));
      const members = records.slice(1);
      const safePaths = members.map((m, i) => wasm.UTF8ToString(wasm._qxw_safe_path(pointer, i)));
      const handle = nextHandle++;
      archives.set(handle, {pointer, safePaths});
      return {handle, archive: records[0], members, safePaths};
    },

    read(request, transfer) {
      const a = archiveOf(request.handle);
      const error = expand(request.id, a, request.index, true);
      if (error) {
        const failure = new Error(error);
        failure.member = request.index;
        throw failure;
      }
      const start = wasm._qxw_result(a.pointer);
      const bytes = wasm.HEAPU8.slice(start, start + wasm._qxw_result_size(a.pointer));
      transfer.push(bytes.buffer);
      return {bytes};
    },

    // Tests members in one request: [{size} or {error}] in their order;
    // progress counts the bytes of all of them.
    test(request) {
      const a = archiveOf(request.handle);
      let before = 0;
      const verdicts = request.indices.map((index) => {
        const error = expand(request.id, a, index, false, before);
        const size = wasm._qxw_result_size(a.pointer);
        before += size;
        return error ? {error} : {size};
      });
      return {verdicts};
    },

    close(request) {
      const a = archives.get(request.handle);
      if (a) {
        wasm._qxw_close(a.pointer);
        archives.delete(request.handle);
      }
      return {};
    },

    // Bytes as text of a code page: "cp437" or "acorn" (Latin-1), the way
    // member names are shown.
    text(request) {
      const bytes = new Uint8Array(request.bytes);
      const data = copyIn(bytes);
      const sizeSlot = wasm._malloc(4);
      try {
        const out = wasm._qxw_text(data, bytes.length, request.charset === "acorn" ? 1 : 0, sizeSlot);
        if (!out) throw new Error("out of memory");
        const size = wasm.HEAPU32[sizeSlot >> 2];
        const text = new TextDecoder().decode(wasm.HEAPU8.subarray(out, out + size));
        wasm._free(out);
        return {text};
      } finally {
        wasm._free(data);
        wasm._free(sizeSlot);
      }
    },
  };

  scope.onmessage = async (event) => {
    const request = event.data;
    const transfer = [];
    try {
      const op = ops[request.op];
      if (!op) throw new Error("unknown request " + request.op);
      const reply = await op(request, transfer);
      reply.id = request.id;
      reply.ok = true;
      scope.postMessage(reply, transfer);
    } catch (e) {
      scope.postMessage({
        id: request.id,
        ok: false,
        error: String(e && e.message ? e.message : e),
        member: e && e.member !== undefined ? e.member : null,
      });
    }
  };
}
