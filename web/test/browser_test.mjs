// The page in a real browser (headless Chromium through puppeteer-core):
// served by a static server on the loopback and opened from disk as the
// single file, it must
// - make no request of its own once loaded;
// - open every sample archive of tests/data that the command line reads,
//   through the file input, and list it as `quillex --list --json` does;
// - through window.quillex, give the same members field for field, read
//   every member with the verdict of `quillex --test --json`, and the bytes
//   that tests/data expects (EXPECTED.tsv files and expected/ folders);
// - show a damaged archive's damage and a failed member's error;
// - preview a text member, and download all as a ZIP whose files are the
//   members' bytes under their safe names.
// Screenshots of the listing and of a preview go to the output folder.
//
//   node web/test/browser_test.mjs --site DIR --single FILE --program QUILLEX --out DIR [--docs DIR]
import {execFileSync} from "node:child_process";
import {createHash} from "node:crypto";
import {createServer} from "node:http";
import {copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync} from "node:fs";
import {tmpdir} from "node:os";
import {basename, dirname, extname, join, relative, resolve, sep} from "node:path";
import {fileURLToPath, pathToFileURL} from "node:url";
import {inflateRawSync} from "node:zlib";
import puppeteer from "puppeteer-core";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const corpus = join(root, "tests/data");
const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
for (const need of ["site", "single", "program", "out"])
  if (!args[need]) throw new Error(`--${need} is needed`);
args.out = resolve(args.out);
mkdirSync(args.out, {recursive: true});

// Archives made with a password, and the password.
const PASSWORDS = {"GARBLED.ARC": "OPENSESAME", "license_cypted.arc": "SECRET"};

let failures = 0;
function check(ok, what) {
  if (!ok) {
    ++failures;
    console.error("FAIL: " + what);
  }
}
const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// --- what the command line says -----------------------------------------

function cli(mode, path) {
  const name = basename(path);
  const options = [mode, "--json"];
  if (PASSWORDS[name]) options.push("--password", PASSWORDS[name]);
  let text;
  try {
    text = execFileSync(args.program, [...options, path], {encoding: "utf8", stdio: ["ignore", "pipe", "ignore"]});
  } catch (e) {
    text = e.stdout;  // a failed member or a damaged archive: the JSON is still written
  }
  const lines = text.split("\n").filter((l) => l).map((l) => JSON.parse(l));
  // The file's own lines: a test also opens what library members hold,
  // whose lines name the member after "::".
  return {archive: lines.find((l) => l.type === "archive" && l.archive === path),
          members: lines.filter((l) => l.type === "member" && l.archive === path)};
}

function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// Every file of the corpus that the command line reads as an archive (so
// every format it lists, new shelves included), expected bytes aside.
function sampleArchives() {
  return files(corpus)
    .filter((path) => !relative(corpus, path).split(sep).includes("expected"))
    .filter((path) => ![".md", ".tsv", ".txt"].includes(extname(path).toLowerCase()))
    .sort()
    .map((path) => ({path, list: cli("--list", path)}))
    .filter((s) => s.list.archive && s.list.archive.format !== null && s.list.archive.status !== "not_an_archive");
}

// The expected bytes of an archive's members, by name or path: the
// EXPECTED.tsv rows of its folder (or a parent's), and the files of an
// expected/ folder beside it (expected/ARCHIVE/... or, for the made
// archives at the top, expected/NAME). `complete` says whether every entry
// must be met by a member.
function expectedOf(path) {
  const entries = new Map();
  let complete = true;
  const name = basename(path);
  for (let folder = dirname(path); folder.startsWith(corpus); folder = dirname(folder)) {
    const tsv = join(folder, "EXPECTED.tsv");
    if (existsSync(tsv)) {
      // Rows are (archive, member, ..., sha256, ...); a list that names its
      // members as ARCHIVE::MEMBER (members of members further on) holds
      // rows for decoded contents too, so its rows are checked where a
      // member meets them but not each required.
      const rel = relative(folder, path).split(sep).join("/");
      for (const line of read(tsv).split("\n")) {
        const f = line.split("\t");
        const hash = f.find((x) => /^[0-9a-f]{64}$/.test(x));
        if (!hash) continue;
        if (f[0] === rel) entries.set(f[1], hash);
        const item = f[0].split("::");
        if (item.length === 2 && item[0] === rel && !entries.has(item[1])) entries.set(item[1], hash);
        if (item.length > 1) complete = false;
      }
    }
    const perArchive = join(folder, "expected", name);
    if (existsSync(perArchive) && statSync(perArchive).isDirectory())
      for (const file of files(perArchive)) entries.set(relative(perArchive, file).split(sep).join("/"), sha256(readFileSync(file)));
    if (folder === corpus && dirname(path) === corpus && entries.size === 0) {
      for (const file of readdirSync(join(corpus, "expected")))
        entries.set(file, sha256(readFileSync(join(corpus, "expected", file))));
      complete = false;
    }
    if (entries.size) break;
  }
  return {entries, complete};
}

function read(path) {
  return readFileSync(path, "utf8");
}

// --- the browser -----------------------------------------------------------

function serve(folder) {
  const types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css"};
  const server = createServer((request, response) => {
    const path = join(folder, decodeURIComponent(new URL(request.url, "http://x").pathname));
    const file = path.endsWith("/") ? join(path, "index.html") : path;
    if (!file.startsWith(folder) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {"content-type": types[extname(file)] || "application/octet-stream"});
    response.end(readFileSync(file));
  });
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done(server)));
}

async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "quillex-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--allow-file-access-from-files", `--user-data-dir=${profile}`],
  });
  return {browser, profile};
}

async function openPage(browser, url, downloads) {
  const page = await browser.newPage();
  await page.setViewport({width: 1200, height: 900});
  const requests = [];
  const problems = [];
  let loaded = false;
  page.on("request", (r) => { if (loaded && !r.url().startsWith("blob:") && !r.url().startsWith("data:")) requests.push(r.url()); });
  page.on("pageerror", (e) => problems.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") problems.push(m.text()); });
  const session = await browser.target().createCDPSession();
  await session.send("Browser.setDownloadBehavior", {behavior: "allow", downloadPath: downloads});
  await page.goto(url, {waitUntil: "load"});
  loaded = true;
  await page.evaluate(() => window.quillex.ready);
  return {page, requests, problems};
}

// Opens a file through the file input and waits for its listing.
async function upload(page, path, password) {
  await page.$eval("#password", (e, p) => { e.value = p; }, password || "");
  const input = await page.$("#file-input");
  await input.uploadFile(path);
  await page.waitForFunction((name) => {
    const caption = document.getElementById("listing-caption");
    return caption && caption.textContent.startsWith("Members of " + name + " (");
  }, {timeout: 30000}, basename(path));
}

function tableRows(page) {
  return page.$$eval("#rows tr", (rows) => rows.map((r) => [...r.children].map((c) => c.textContent)));
}

// One sample through the page: the table, then the script interface.
async function checkSample(page, sample) {
  const {path, list} = sample;
  const name = basename(path);
  const where = `${relative(corpus, path)}`;
  const password = PASSWORDS[name];
  await upload(page, path, password);

  const rows = await tableRows(page);
  check(rows.length === list.members.length, `${where}: the table has ${rows.length} rows, the command line lists ${list.members.length}`);
  list.members.forEach((m, i) => {
    const row = rows[i] || [];
    check(row[0] === m.path + (m.is_directory ? "/" : "") + (m.comment || ""), `${where}: row ${i} path ${row[0]} is not ${m.path}`);
    check(row[1] === m.original_size.toLocaleString("en-US"), `${where}: row ${i} original size ${row[1]}`);
    check(row[7] === (m.crc === null ? "" : m.crc.toString(16).toUpperCase().padStart(4, "0")), `${where}: row ${i} CRC ${row[7]}`);
  });

  const bytes = readFileSync(path).toString("base64");
  const got = await page.evaluate(async (b64, name, password) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const archive = await window.quillex.open(raw, {name, password});
    const reads = [];
    for (let i = 0; i < archive.members.length; ++i) {
      if (archive.members[i].is_directory) {
        reads.push(null);
        continue;
      }
      try {
        const data = await archive.read(i);
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
        reads.push({ok: true, length: data.length, sha256: [...digest].map((x) => x.toString(16).padStart(2, "0")).join("")});
      } catch (e) {
        reads.push({ok: false, error: e.message, member: e.member});
      }
    }
    const safePaths = archive.members.map((m, i) => archive.safePath(i));
    const result = {format: archive.format, status: archive.status, error: archive.error, comment: archive.comment,
                    damagedStretches: archive.damagedStretches, members: archive.members, reads, safePaths};
    await archive.close();
    return result;
  }, bytes, path, password);

  check(got.format === list.archive.format, `${where}: format ${got.format}, the command line says ${list.archive.format}`);
  check(got.status === list.archive.status, `${where}: status ${got.status}, the command line says ${list.archive.status}`);
  check(got.damagedStretches === list.archive.damaged_stretches, `${where}: damaged stretches differ`);
  check(got.comment === (list.archive.comment || ""), `${where}: the archive comment differs`);
  check(JSON.stringify(got.members) === JSON.stringify(list.members),
        `${where}: window.quillex members differ from the JSON listing\n  page: ${JSON.stringify(got.members).slice(0, 400)}\n  cli:  ${JSON.stringify(list.members).slice(0, 400)}`);

  const test = cli("--test", path);
  const {entries, complete} = expectedOf(path);
  const met = new Set();
  let compared = 0;
  got.members.forEach((m, i) => {
    const r = got.reads[i];
    if (!r) return;
    const verdict = test.members[i];
    if (verdict) {
      const ok = verdict.status === "ok";
      check(r.ok === ok, `${where}: ${m.path} reads ${r.ok ? "well" : "with " + r.error}, the command line's test says ${verdict.status}`);
      if (!ok && !r.ok) check(r.error === verdict.error && r.member === i, `${where}: ${m.path} error "${r.error}", the command line's "${verdict.error}"`);
    }
    const keys = [m.path, m.name, got.safePaths[i], got.safePaths[i].split("/").pop(), m.name.toUpperCase(), m.path.toUpperCase()];
    const key = keys.find((k) => entries.has(k));
    if (key === undefined) return;
    met.add(key);
    // A member that fails (a coder this build lacks, a library member cut
    // short) fails alike on both sides, as checked above; read() gives no
    // bytes of it to compare.
    if (verdict && verdict.status !== "ok" && !r.ok) return;
    ++compared;
    check(r.ok && r.sha256 === entries.get(key), `${where}: ${m.path} sha256 ${r.sha256 || r.error} is not the expected ${entries.get(key)}`);
  });
  if (complete)
    for (const key of entries.keys()) check(met.has(key), `${where}: no member gives the expected ${key}`);
  return compared;
}

async function checkDamage(page) {
  // Damaged in several places: the page says so.
  const fatcat = join(corpus, "walnut/W_BEEHIVE_UTILITYS_FATCAT24.ARC");
  await upload(page, fatcat);
  const damage = await page.$eval("#damage", (e) => (e.hidden ? "" : e.textContent));
  check(damage.length > 0, "a damaged archive shows no damage");
  // A member that fails its CRC: Test all marks it with the command line's error.
  await upload(page, join(corpus, "real/wrongcrc16.arc"));
  await page.click("#test-all");
  await page.waitForFunction(() => !document.getElementById("test-all").disabled &&
                             document.getElementById("status").textContent.includes("test"));
  const verdicts = (await tableRows(page)).map((r) => r[8]);
  check(verdicts.includes("FAILED (CRC check failed)"), `wrongcrc16.arc: no member shows its CRC failure (${verdicts})`);
}

// The ZIP's files, from its central directory (stored or deflated).
function unzip(bytes) {
  const found = new Map();
  let at = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const count = bytes.readUInt16LE(at + 10);
  let entry = bytes.readUInt32LE(at + 16);
  for (let i = 0; i < count; ++i) {
    const method = bytes.readUInt16LE(entry + 10);
    const size = bytes.readUInt32LE(entry + 20);
    const nameLength = bytes.readUInt16LE(entry + 28);
    const extra = bytes.readUInt16LE(entry + 30);
    const comment = bytes.readUInt16LE(entry + 32);
    const local = bytes.readUInt32LE(entry + 42);
    const name = bytes.subarray(entry + 46, entry + 46 + nameLength).toString("utf8");
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const data = bytes.subarray(start, start + size);
    found.set(name, method === 8 ? inflateRawSync(data) : data);
    entry += 46 + nameLength + extra + comment;
  }
  return found;
}

async function waitForFile(folder, name) {
  for (let i = 0; i < 200; ++i) {
    const path = join(folder, name);
    if (existsSync(path) && !existsSync(path + ".crdownload")) return path;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("no download " + name);
}

async function checkPreviewAndZip(page, downloads, shots) {
  const archive = join(corpus, "real/cp409doc.ark");
  await upload(page, archive);
  await page.click("#test-all");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Every member tested OK");
  await page.screenshot({path: join(shots, "listing.png")});
  // Keyboard: the first row has focus; End, then Home, then Enter previews.
  await page.keyboard.press("End");
  await page.keyboard.press("Home");
  const first = await page.evaluate(() => document.activeElement.dataset.index);
  check(first === "0", "Home does not focus the first member");
  const textRow = (await tableRows(page)).findIndex((r) => r[0].endsWith(".DOC") || r[0].endsWith(".TXT"));
  for (let i = 0; i < textRow; ++i) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#preview-body pre.text", {timeout: 30000});
  // Box drawing in code page 437, accents in Latin-1, controls as symbols.
  const texts = await page.evaluate(async () => [
    await window.quillex.text(new Uint8Array([0xc9, 0xcd, 0xbb, 0x0d, 0x0a, 0xb3, 0x41, 0xba]), "cp437"),
    await window.quillex.text(new Uint8Array([0x63, 0x61, 0x66, 0xe9]), "acorn"),
  ]);
  check(texts[0] === "\u2554\u2550\u2557\r\n\u2502A\u2551" && texts[1] === "caf\u00e9", `text conversion gives ${JSON.stringify(texts)}`);
  const note = await page.$eval("#preview-note", (e) => e.textContent);
  check(note.startsWith("Code page 437"), `the text preview says "${note}"`);
  const text = await page.$eval("#preview-body pre", (e) => e.textContent);
  check(text.length > 100, "the text preview is empty");
  await page.$eval("#preview", (e) => e.scrollIntoView());
  await page.screenshot({path: join(shots, "preview.png")});

  await page.click("#download-all");
  const zipPath = await waitForFile(downloads, "cp409doc.zip");
  const zip = unzip(readFileSync(zipPath));
  const expected = join(corpus, "real/expected/cp409doc.ark");
  for (const file of readdirSync(expected))
    check(zip.has(file) && sha256(zip.get(file)) === sha256(readFileSync(join(expected, file))), `the ZIP's ${file} differs`);
}

// An ARC archive of stored members, [[name, bytes], ...].
function arcOf(members) {
  const parts = members.map(([name, bytes]) => {
    let crc = 0;
    for (const byte of bytes) {
      crc ^= byte;
      for (let k = 0; k < 8; ++k) crc = crc & 1 ? (crc >>> 1) ^ 0xa001 : crc >>> 1;
    }
    const header = Buffer.alloc(29);
    header[0] = 0x1a;
    header[1] = 2;                                       // stored
    header.write(name, 2, "latin1");                     // 13 bytes, zero-filled
    header.writeUInt32LE(bytes.length, 15);              // compressed size
    header.writeUInt16LE((10 << 9) | (6 << 5) | 1, 19);  // 1990-06-01
    header.writeUInt16LE(12 << 11, 21);                  // 12:00:00
    header.writeUInt16LE(crc, 23);
    header.writeUInt32LE(bytes.length, 25);              // original size
    return Buffer.concat([header, bytes]);
  });
  return Buffer.concat([...parts, Buffer.from([0x1a, 0])]);
}

// A 3 by 2 picture as a 24-bit BMP.
function bmp() {
  const rowBytes = 12;  // 3 pixels of 3 bytes, padded to 4
  const b = Buffer.alloc(54 + 2 * rowBytes, 0x80);
  b.write("BM", 0, "latin1");
  b.writeUInt32LE(b.length, 2);
  b.writeUInt32LE(0, 6);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(3, 18);
  b.writeInt32LE(2, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  b.writeUInt32LE(0, 30);
  b.writeUInt32LE(2 * rowBytes, 34);
  b.fill(0, 38, 54);
  return b;
}

// A 2 by 1 GIF.
const GIF = Buffer.from("474946383961020001008000000000ffffff2c00000000020001000002024c01003b", "hex");

// Pictures preview as pictures, of their own size.
async function checkPictures(page) {
  const path = join(args.out, "PICS.ARC");
  writeFileSync(path, arcOf([["PIC.GIF", GIF], ["PIC.BMP", bmp()]]));
  await upload(page, path);
  for (const [row, width, height] of [[0, 2, 1], [1, 3, 2]]) {
    await page.evaluate((index) => document.querySelector(`#rows tr[data-index="${index}"]`).focus(), row);
    await page.keyboard.press("Enter");
    const size = await page.waitForFunction(() => {
      const img = document.querySelector("#preview-body img");
      return img && img.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight];
    }, {timeout: 30000});
    const got = await size.jsonValue();
    check(got[0] === width && got[1] === height, `picture ${row} shows as ${got}`);
    await page.click("#preview-close");
  }
}

// A member that is an archive opens in place, with where it is shown;
// Backspace goes back up.
async function checkNested(page) {
  const path = join(args.out, "NESTED.ARC");
  writeFileSync(path, arcOf([["INNER.ARC", readFileSync(join(corpus, "SQUEEZED.ARC"))]]));
  await upload(page, path);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll("#crumbs li").length === 2, {timeout: 30000});
  const crumbs = await page.$$eval("#crumbs li", (items) => items.map((i) => i.textContent));
  check(crumbs.join(" > ") === "NESTED.ARC > INNER.ARC", `the nested archive's place reads ${crumbs.join(" > ")}`);
  const inner = cli("--list", join(corpus, "SQUEEZED.ARC"));
  const rows = await tableRows(page);
  check(rows.map((r) => r[0]).join() === inner.members.map((m) => m.path).join(), "the nested archive's listing differs");
  await page.keyboard.press("Backspace");
  await page.waitForFunction(() => document.querySelectorAll("#crumbs li").length === 1, {timeout: 30000});
}

// Where no worker can be made, the engine runs on the page, behind the
// same interface.
async function checkWithoutWorker(browser, url) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => { delete window.Worker; });
  await page.goto(url, {waitUntil: "load"});
  const bytes = readFileSync(join(corpus, "real/cp409doc.ark")).toString("base64");
  const got = await page.evaluate(async (b64) => {
    await window.quillex.ready;
    const a = await window.quillex.open(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
    return {inWorker: window.quillex.inWorker, length: (await a.read(2)).length, size: a.members[2].original_size};
  }, bytes);
  check(!got.inWorker && got.length === got.size, `without a worker: ${JSON.stringify(got)}`);
  await page.close();
}

const samples = sampleArchives();
check(samples.length >= 20, `only ${samples.length} sample archives were found`);
console.log(`browser test: ${samples.length} sample archives`);

const {browser, profile} = await launch();
const server = await serve(resolve(args.site));
try {
  const variants = [
    ["site", `http://127.0.0.1:${server.address().port}/`],
    ["single", pathToFileURL(resolve(args.single)).href],
  ];
  for (const [variant, url] of variants) {
    const downloads = join(args.out, variant, "downloads");
    rmSync(downloads, {recursive: true, force: true});
    mkdirSync(downloads, {recursive: true});
    const {page, requests, problems} = await openPage(browser, url, downloads);
    const inWorker = await page.evaluate(() => window.quillex.inWorker);
    check(inWorker, `${variant}: the engine does not run in a worker`);
    let compared = 0;
    for (const sample of samples) compared += await checkSample(page, sample);
    console.log(`browser test (${variant}): ${compared} members compared with their expected bytes`);
    await checkDamage(page);
    await checkNested(page);
    await checkPictures(page);
    const shots = join(args.out, variant);
    await checkPreviewAndZip(page, downloads, shots);
    check(requests.length === 0, `${variant}: the page made requests after loading: ${requests.slice(0, 5)}`);
    check(problems.length === 0, `${variant}: the page reported errors: ${problems.slice(0, 5)}`);
    await page.close();
  }
  await checkWithoutWorker(browser, variants[1][1]);
  if (args.docs) copyFileSync(join(args.out, "site/listing.png"), join(args.docs, "web-page.png"));
} finally {
  await browser.close();
  server.close();
  rmSync(profile, {recursive: true, force: true});
}
if (failures) {
  console.error(`browser test: ${failures} failure(s)`);
  process.exit(1);
}
console.log("browser test: OK");
