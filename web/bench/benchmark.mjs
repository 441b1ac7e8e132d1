// The page's speed beside the native library's, on one archive of a little
// over 1 MB made from sample archives of tests/data (members stored,
// packed, squeezed, crunched, squashed and old crunched, one after another
// as one ARC archive). Both sides list the archive (open, catalogue, every
// member's record) and then expand every member without keeping its bytes
// (the page: all in one request, as its Test all does, and one request per
// member), best of RUNS; the page's times are taken in headless Chromium through
// window.quillex on the single-file build, so they include handing the
// bytes to the worker and back.
//   node web/bench/benchmark.mjs --single FILE --program QUILLEX --native NATIVE --out DIR [--runs N]
import {execFileSync} from "node:child_process";
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from "node:fs";
import {tmpdir} from "node:os";
import {dirname, join, resolve} from "node:path";
import {fileURLToPath, pathToFileURL} from "node:url";
import puppeteer from "puppeteer-core";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const corpus = join(root, "tests/data");
const args = {runs: "30"};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const runs = Number(args.runs);
mkdirSync(args.out, {recursive: true});

const SOURCES = ["STORED.ARC", "PACKED.ARC", "SQUEEZED.ARC", "CRUNCHED.ARC", "SQUASHED.ARC", "OLDCR5.ARC",
                 "real/cp409doc.ark", "real/method3.arc", "real/method9.arc",
                 "walnut/W_BEEHIVE_BBS_FOODO-V1.ARC", "walnut/W_SIMTEL_CPMUG_CPMUG045.ARK",
                 "walnut/W_BEEHIVE_GAMES_COLCA350.ARC"];
const ARC_HEADER = 29;  // a member header of methods 2 and up

// The members of each source in turn (headers and data, no end marker)
// until the archive passes 1 MiB, then the end marker.
function makeArchive() {
  const parts = [];
  let size = 0;
  while (size < 1 << 20) {
    for (const source of SOURCES) {
      if (size >= 1 << 20) break;
      const path = join(corpus, source);
      const bytes = readFileSync(path);
      const lines = execFileSync(args.program, ["--list", "--json", path], {encoding: "utf8"}).split("\n");
      const members = lines.filter((l) => l).map((l) => JSON.parse(l)).filter((l) => l.type === "member");
      const last = members[members.length - 1];
      const part = bytes.subarray(members[0].header_offset, last.header_offset + ARC_HEADER + last.compressed_size);
      parts.push(part);
      size += part.length;
    }
  }
  parts.push(Buffer.from([0x1a, 0]));
  return Buffer.concat(parts);
}

const archive = makeArchive();
const archivePath = join(args.out, "bench-1mb.arc");
writeFileSync(archivePath, archive);
const list = execFileSync(args.program, ["--test", "--json", archivePath], {encoding: "utf8"}).split("\n")
  .filter((l) => l).map((l) => JSON.parse(l));
const members = list.filter((l) => l.type === "member");
const expanded = members.reduce((sum, m) => sum + m.original_size, 0);
if (members.some((m) => m.status !== "ok")) throw new Error("the benchmark archive has a failing member");

const [, nativeList, , nativeExpand] = execFileSync(args.native, [archivePath, String(runs)], {encoding: "utf8"})
  .trim().split(" ").map(Number);

const profile = mkdtempSync(join(tmpdir(), "quillex-chromium-"));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         `--user-data-dir=${profile}`],
});
let web;
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(resolve(args.single)).href, {waitUntil: "load"});
  web = await page.evaluate(async (b64, runs) => {
    await window.quillex.ready;
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    let list = Infinity;
    let expand = Infinity;
    let eachAlone = Infinity;
    for (let run = 0; run < runs; ++run) {
      const t0 = performance.now();
      const a = await window.quillex.open(bytes, {name: "bench-1mb.arc"});
      const t1 = performance.now();
      await a.testMany();
      const t2 = performance.now();
      for (let i = 0; i < a.members.length; ++i) await a.test(i);
      const t3 = performance.now();
      await a.close();
      list = Math.min(list, t1 - t0);
      expand = Math.min(expand, t2 - t1);
      eachAlone = Math.min(eachAlone, t3 - t2);
    }
    return {list, expand, eachAlone};
  }, archive.toString("base64"), runs);
} finally {
  await browser.close();
  rmSync(profile, {recursive: true, force: true});
}

const ms = (x) => x.toFixed(1);
console.log(`archive: ${archive.length} bytes, ${members.length} members, ${expanded} bytes expanded`);
console.log(`list:   page ${ms(web.list)} ms, native ${ms(nativeList)} ms`);
console.log(`expand: page ${ms(web.expand)} ms, native ${ms(nativeExpand)} ms, ratio ${(web.expand / nativeExpand).toFixed(2)}`);
console.log(`expand, one request per member: page ${ms(web.eachAlone)} ms, ratio ${(web.eachAlone / nativeExpand).toFixed(2)}`);
