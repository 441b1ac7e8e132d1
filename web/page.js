// The page: opens an archive chosen or dropped, lists it as the command
// line's --list does, tests, previews and downloads its members, and opens
// archive members in place. Every text from an archive (names, comments,
// previews) reaches the document as textContent, never as HTML.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  // Bytes read by the page, without a preview, in one go; larger members
  // are previewed from their first bytes.
  const PREVIEW_TEXT_MAX = 1 << 20;
  const PREVIEW_HEX_MAX = 64 * 1024;

  // Where the visitor is: the archive opened first, then each archive
  // member opened inside it. {archive, label, verdicts}
  const levels = [];
  let preview = null;  // {level, index, bytes}
  let busy = false;

  function current() {
    return levels[levels.length - 1];
  }

  function setStatus(text) {
    $("status").textContent = text;
  }

  function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = text;
    if (className) e.className = className;
    return e;
  }

  function two(n) {
    return String(n).padStart(2, "0");
  }

  // The command line's listing columns.
  function ratioText(m) {
    if (m.is_directory) return "";
    if (m.original_size === 0) return "-";
    return 100 - Math.floor((m.compressed_size * 100) / m.original_size) + "%";
  }

  function methodText(m) {
    if (m.is_directory) return "Dir";
    return m.method_name === "Unknown" ? "Unknown(" + m.method + ")" : m.method_name;
  }

  function dateTime(m) {
    if (!m.time) return ["", ""];
    const [date, time] = m.time.replace("Z", " UTC").split("T");
    return [date, time];
  }

  function crcText(m) {
    return m.crc === null ? "" : m.crc.toString(16).toUpperCase().padStart(4, "0");
  }

  function downloadName(level, index) {
    const path = level.archive.safePath(index);
    return path ? path.split("/").pop() : "";
  }

  function save(bytes, name) {
    const url = URL.createObjectURL(new Blob([bytes], {type: "application/octet-stream"}));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  // --- progress -------------------------------------------------------------

  function showProgress(done, total, text) {
    const bar = $("progress");
    bar.hidden = false;
    bar.max = Math.max(1, total);
    bar.value = Math.min(done, bar.max);
    $("progress-text").textContent = text;
  }

  function hideProgress() {
    $("progress").hidden = true;
    $("progress-text").textContent = "";
  }

  async function withBusy(work) {
    if (busy) return;
    busy = true;
    for (const id of ["test-all", "download-all"]) $(id).disabled = true;
    try {
      await work();
    } catch (e) {
      setStatus(String(e.message || e));
    } finally {
      busy = false;
      for (const id of ["test-all", "download-all"]) $(id).disabled = false;
      hideProgress();
    }
  }

  // Reads a member with the progress bar moving.
  function readWithProgress(level, index, label) {
    const m = level.archive.members[index];
    return level.archive.read(index, {
      onProgress: (bytes) => showProgress(bytes, m.original_size, label + ": " + bytes.toLocaleString() + " bytes"),
    });
  }

  // --- listing --------------------------------------------------------------

  function renderCrumbs() {
    const list = $("crumbs");
    list.replaceChildren();
    levels.forEach((level, depth) => {
      const item = element("li");
      if (depth === levels.length - 1) {
        const here = element("span", level.label);
        here.setAttribute("aria-current", "location");
        item.appendChild(here);
      } else {
        const back = element("button", level.label);
        back.type = "button";
        back.addEventListener("click", () => closeTo(depth));
        item.appendChild(back);
      }
      list.appendChild(item);
    });
    $("crumbs-nav").hidden = levels.length === 0;
  }

  function renderFacts(archive) {
    const facts = $("facts");
    facts.replaceChildren();
    const add = (term, value) => {
      facts.appendChild(element("dt", term));
      facts.appendChild(element("dd", value));
    };
    add("Format", archive.format || "not an archive");
    add("Members", String(archive.members.length));
    if (archive.archiveOffset) add("Archive starts at", "byte " + archive.archiveOffset);
    add("Damaged stretches", String(archive.damagedStretches));
    const damage = $("damage");
    damage.hidden = !archive.error && archive.damagedStretches === 0;
    damage.textContent = archive.error ||
      (archive.damagedStretches ? archive.damagedStretches + " damaged stretch(es) of bytes were passed over" : "");
    const comment = $("comment");
    comment.hidden = !archive.comment;
    comment.textContent = archive.comment;
  }

  function verdictCell(level, index) {
    const cell = element("td");
    const verdict = level.verdicts[index];
    if (verdict) {
      cell.textContent = verdict.ok ? "OK" : "FAILED (" + verdict.error + ")";
      cell.className = verdict.ok ? "ok" : "failed";
    }
    return cell;
  }

  function renderRows() {
    const level = current();
    const archive = level.archive;
    const rows = $("rows");
    rows.replaceChildren();
    let original = 0;
    let compressed = 0;
    let files = 0;
    archive.members.forEach((m, index) => {
      const row = element("tr", null, m.is_directory ? "directory" : "");
      row.tabIndex = index === level.focus ? 0 : -1;
      row.dataset.index = String(index);
      const path = element("td", m.path + (m.is_directory ? "/" : ""), "path");
      if (m.comment) path.appendChild(element("span", m.comment, "member-comment"));
      row.appendChild(path);
      row.appendChild(element("td", m.original_size.toLocaleString(), "number"));
      row.appendChild(element("td", m.compressed_size.toLocaleString(), "number"));
      row.appendChild(element("td", ratioText(m), "number"));
      row.appendChild(element("td", methodText(m)));
      const [date, time] = dateTime(m);
      row.appendChild(element("td", date));
      row.appendChild(element("td", time));
      row.appendChild(element("td", crcText(m), "crc"));
      row.appendChild(verdictCell(level, index));
      const actions = element("td");
      if (!m.is_directory) {
        const show = element("button", "Open");
        show.type = "button";
        show.tabIndex = -1;
        show.setAttribute("aria-label", "Open " + m.path);
        show.addEventListener("click", () => activate(index));
        const get = element("button", "Download");
        get.type = "button";
        get.tabIndex = -1;
        get.setAttribute("aria-label", "Download " + m.path);
        get.addEventListener("click", () => downloadOne(index));
        actions.append(show, " ", get);
        original += m.original_size;
        compressed += m.compressed_size;
        ++files;
      }
      row.appendChild(actions);
      row.addEventListener("click", () => focusRow(index));
      row.addEventListener("focus", () => {
        if (level.focus !== index) {
          const old = rowOf(level.focus);
          if (old) old.tabIndex = -1;
          level.focus = index;
          row.tabIndex = 0;
        }
      });
      row.addEventListener("dblclick", () => activate(index));
      rows.appendChild(row);
    });
    const totals = $("totals");
    totals.replaceChildren(
      element("td", files + (files === 1 ? " file" : " files")),
      element("td", original.toLocaleString(), "number"),
      element("td", compressed.toLocaleString(), "number"),
      element("td", ratioText({is_directory: false, original_size: original, compressed_size: compressed}), "number"),
      element("td"), element("td"), element("td"), element("td"), element("td"), element("td"));
    $("listing-caption").textContent = "Members of " + level.label + " (" + archive.members.length + ")";
  }

  function renderLevel() {
    const level = current();
    $("archive").hidden = false;
    $("archive-title").textContent = level.label;
    renderCrumbs();
    renderFacts(level.archive);
    renderRows();
  }

  function rowOf(index) {
    return $("rows").querySelector('tr[data-index="' + index + '"]');
  }

  function focusRow(index) {
    const level = current();
    const count = level.archive.members.length;
    if (count === 0) return;
    index = Math.max(0, Math.min(count - 1, index));
    const old = rowOf(level.focus);
    if (old) old.tabIndex = -1;
    level.focus = index;
    const row = rowOf(index);
    row.tabIndex = 0;
    row.focus();
  }

  // --- opening --------------------------------------------------------------

  async function openTop(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    for (const level of levels.splice(0)) level.archive.close();
    closePreview();
    setStatus("Reading " + file.name + "…");
    const archive = await window.quillex.open(bytes, {name: file.name, password: $("password").value});
    levels.push({archive, label: file.name, verdicts: [], focus: 0});
    renderLevel();
    setStatus(file.name + ": " + (archive.format ? archive.format + " archive, " : "") +
              archive.members.length + " members" + (archive.error ? "; " + archive.error : ""));
    if (archive.members.length) focusRow(0);
  }

  // A member that is an archive itself: enough of one to open in place.
  function looksLikeArchive(archive) {
    return archive.format !== null && archive.status !== "not_an_archive" && archive.members.length > 0;
  }

  async function activate(index) {
    const level = current();
    const m = level.archive.members[index];
    if (m.is_directory) return;
    let bytes;
    try {
      bytes = await readWithProgress(level, index, "Reading " + m.path);
      level.verdicts[index] = {ok: true};
    } catch (e) {
      level.verdicts[index] = {ok: false, error: e.message};
      renderRows();
      focusRow(index);
      setStatus(m.path + ": " + e.message);
      return;
    } finally {
      hideProgress();
    }
    const inner = await window.quillex.open(bytes, {name: m.name, password: $("password").value});
    if (looksLikeArchive(inner)) {
      closePreview();
      levels.push({archive: inner, label: m.path, verdicts: [], focus: 0});
      renderLevel();
      focusRow(0);
      setStatus("Opened " + m.path + ": " + inner.format + " archive, " + inner.members.length + " members");
      return;
    }
    inner.close();
    renderRows();
    showPreview(level, index, bytes);
  }

  function closeTo(depth) {
    while (levels.length > depth + 1) levels.pop().archive.close();
    closePreview();
    renderLevel();
    focusRow(current().focus);
  }

  // --- preview --------------------------------------------------------------

  function isPicture(bytes) {
    const gif = bytes.length >= 6 && bytes[0] === 0x47 && bytes[1] === 0x49 && bytes[2] === 0x46 && bytes[3] === 0x38;
    const bmp = bytes.length >= 26 && bytes[0] === 0x42 && bytes[1] === 0x4d;
    return gif ? "image/gif" : bmp ? "image/bmp" : "";
  }

  // Text when almost every byte up to the first Ctrl-Z is printable in a
  // code page (controls other than tab, line ends and form feed are rare).
  function looksLikeText(bytes) {
    const end = textEnd(bytes);
    if (end === 0) return false;
    let odd = 0;
    const n = Math.min(end, 8192);
    for (let i = 0; i < n; ++i) {
      const b = bytes[i];
      if (b < 0x20 && b !== 9 && b !== 10 && b !== 12 && b !== 13) ++odd;
    }
    return odd * 20 < n;
  }

  // DOS and CP/M text ends at its first Ctrl-Z.
  function textEnd(bytes) {
    const z = bytes.indexOf(0x1a);
    return z < 0 ? bytes.length : z;
  }

  // Control characters other than tab and line ends shown as their symbols.
  function showControls(text) {
    return text.replace(/[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/g, (c) =>
      String.fromCharCode(c === "\x7f" ? 0x2421 : 0x2400 + c.charCodeAt(0)));
  }

  function hexView(bytes) {
    const n = Math.min(bytes.length, PREVIEW_HEX_MAX);
    const lines = [];
    for (let at = 0; at < n; at += 16) {
      const row = bytes.subarray(at, Math.min(at + 16, n));
      let hex = "";
      let ascii = "";
      for (let i = 0; i < 16; ++i) {
        hex += i < row.length ? row[i].toString(16).padStart(2, "0") + " " : "   ";
        if (i === 7) hex += " ";
        if (i < row.length) ascii += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : ".";
      }
      lines.push(at.toString(16).padStart(8, "0") + "  " + hex + " " + ascii);
    }
    return lines.join("\n");
  }

  async function renderPreview() {
    if (!preview) return;
    const {level, index, bytes} = preview;
    const m = level.archive.members[index];
    const body = $("preview-body");
    const note = $("preview-note");
    let mode = $("view-as").value;
    const picture = isPicture(bytes);
    if (mode === "auto") {
      const acorn = level.archive.format === "Spark" || level.archive.format === "ArcFS" || m.riscos !== undefined;
      mode = picture ? "picture" : looksLikeText(bytes) ? (acorn ? "acorn" : "cp437") : "hex";
    }
    body.replaceChildren();
    note.textContent = "";
    if (mode === "picture") {
      const img = element("img");
      img.alt = "Picture: " + m.path;
      img.src = URL.createObjectURL(new Blob([bytes], {type: picture}));
      img.addEventListener("load", () => URL.revokeObjectURL(img.src), {once: true});
      img.addEventListener("error", () => {
        note.textContent = "The picture cannot be shown; choose Hex to see its bytes.";
      }, {once: true});
      body.appendChild(img);
      note.textContent = (picture === "image/gif" ? "GIF" : "BMP") + " picture, " + bytes.length.toLocaleString() + " bytes";
    } else if (mode === "cp437" || mode === "acorn") {
      const end = Math.min(textEnd(bytes), PREVIEW_TEXT_MAX);
      const text = await window.quillex.text(bytes.subarray(0, end), mode);
      const pre = element("pre", showControls(text), "text");
      pre.setAttribute("aria-label", "Text of " + m.path);
      body.appendChild(pre);
      note.textContent = (mode === "cp437" ? "Code page 437" : "Latin-1 (Acorn)") + " text" +
        (end < bytes.length ? "; the last " + (bytes.length - end).toLocaleString() + " bytes are not shown" : "");
    } else {
      const pre = element("pre", hexView(bytes), "hex");
      pre.setAttribute("aria-label", "Hex view of " + m.path);
      body.appendChild(pre);
      note.textContent = "Hex view" + (bytes.length > PREVIEW_HEX_MAX ? " of the first " + PREVIEW_HEX_MAX.toLocaleString() +
        " of " + bytes.length.toLocaleString() + " bytes" : ", " + bytes.length.toLocaleString() + " bytes");
    }
  }

  function showPreview(level, index, bytes) {
    preview = {level, index, bytes};
    $("preview").hidden = false;
    $("preview-title").textContent = "Preview: " + level.archive.members[index].path;
    $("view-as").value = "auto";
    renderPreview().then(() => $("preview-body").focus());
  }

  function closePreview() {
    preview = null;
    $("preview").hidden = true;
    $("preview-body").replaceChildren();
  }

  // --- testing and downloading ----------------------------------------------

  async function downloadOne(index) {
    const level = current();
    const m = level.archive.members[index];
    const name = downloadName(level, index);
    if (!name) {
      setStatus(m.path + ": no safe name is left of its path");
      return;
    }
    try {
      const bytes = await readWithProgress(level, index, "Reading " + m.path);
      save(bytes, name);
      setStatus("Saved " + name);
    } catch (e) {
      level.verdicts[index] = {ok: false, error: e.message};
      renderRows();
      setStatus(m.path + ": " + e.message);
    } finally {
      hideProgress();
    }
  }

  // Reads every file member in turn and hands its bytes to `each(index,
  // bytes)`, with the progress bar over all their bytes; records each
  // verdict and returns how many failed.
  async function readAll(each) {
    const level = current();
    const members = level.archive.members;
    const total = members.reduce((sum, m) => sum + (m.is_directory ? 0 : m.original_size), 0);
    let done = 0;
    let failed = 0;
    for (let index = 0; index < members.length; ++index) {
      const m = members[index];
      if (m.is_directory) continue;
      const label = "Reading " + m.path;
      const onProgress = (bytes) => showProgress(done + Math.min(bytes, m.original_size), total, label);
      showProgress(done, total, label);
      try {
        const bytes = await level.archive.read(index, {onProgress});
        level.verdicts[index] = {ok: true};
        each(index, bytes);
      } catch (e) {
        level.verdicts[index] = {ok: false, error: e.message};
        ++failed;
      }
      done += m.original_size;
    }
    renderRows();
    return failed;
  }

  // Every member tested in one request to the worker.
  function testAll() {
    return withBusy(async () => {
      const level = current();
      const members = level.archive.members;
      const files = members.map((m, i) => i).filter((i) => !members[i].is_directory);
      const total = files.reduce((sum, i) => sum + members[i].original_size, 0);
      showProgress(0, total, "Testing");
      const verdicts = await level.archive.testMany(files, {
        onProgress: (bytes) => showProgress(bytes, total, "Testing: " + bytes.toLocaleString() + " bytes"),
      });
      let failed = 0;
      for (const v of verdicts) {
        level.verdicts[v.index] = v.error === undefined ? {ok: true} : {ok: false, error: v.error};
        if (v.error !== undefined) ++failed;
      }
      renderRows();
      focusRow(level.focus);
      setStatus(failed ? failed + " member(s) failed their test" : "Every member tested OK");
    });
  }

  // Every member that reads back whole, under its safe path; a path met
  // twice gets a number.
  function downloadAll() {
    return withBusy(async () => {
      const level = current();
      const files = {};
      const failed = await readAll((index, bytes) => {
        let path = level.archive.safePath(index);
        if (!path) return;
        for (let n = 2; files[path] !== undefined; ++n) path = level.archive.safePath(index) + "." + n;
        // The member's time: "...Z" is UTC (a RISC OS stamp), else local.
        const time = level.archive.members[index].time;
        const mtime = time ? new Date(time) : new Date();
        files[path] = [bytes, {mtime: isNaN(mtime) || mtime.getFullYear() < 1980 ? new Date(1980, 0, 1) : mtime}];
      });
      showProgress(1, 1, "Making the ZIP");
      // Deflated in fflate's own workers, so the page stays live.
      const zip = await new Promise((resolve, reject) =>
        fflate.zip(files, {level: 6}, (error, data) => (error ? reject(error) : resolve(data))));
      const base = level.label.split("/").pop().replace(/\.[^.]*$/, "") || "archive";
      save(zip, base + ".zip");
      setStatus("Saved " + base + ".zip (" + Object.keys(files).length + " files" +
                (failed ? "; " + failed + " member(s) failed and are left out" : "") + ")");
    });
  }

  // --- events ---------------------------------------------------------------

  function openFile(file) {
    if (!file) return;
    withBusy(() => openTop(file));
  }

  $("file-input").addEventListener("change", (event) => {
    openFile(event.target.files[0]);
    event.target.value = "";
  });
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dragging");
  });
  document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
  document.addEventListener("drop", (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    openFile(event.dataTransfer.files[0]);
  });
  $("test-all").addEventListener("click", testAll);
  $("download-all").addEventListener("click", downloadAll);
  $("view-as").addEventListener("change", renderPreview);
  $("preview-close").addEventListener("click", () => {
    closePreview();
    focusRow(current().focus);
  });
  $("preview-download").addEventListener("click", () => {
    if (preview) save(preview.bytes, downloadName(preview.level, preview.index) || "member");
  });
  $("rows").addEventListener("keydown", (event) => {
    const level = current();
    const page = 10;
    const moves = {
      ArrowDown: level.focus + 1, ArrowUp: level.focus - 1, Home: 0, End: level.archive.members.length - 1,
      PageDown: level.focus + page, PageUp: level.focus - page,
    };
    if (event.key in moves) {
      focusRow(moves[event.key]);
    } else if (event.key === "Enter" || event.key === " ") {
      activate(level.focus);
    } else if (event.key === "d" || event.key === "D") {
      downloadOne(level.focus);
    } else if (event.key === "Backspace" && levels.length > 1) {
      closeTo(levels.length - 2);
    } else {
      return;
    }
    event.preventDefault();
  });

  window.quillex.ready.then(
    () => setStatus("Ready" + (window.quillex.inWorker ? "" : " (without a worker: large archives may pause the page)")),
    (e) => setStatus("The module did not start: " + e.message));
})();
