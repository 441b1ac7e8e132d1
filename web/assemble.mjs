// Puts the page together from web/ and the module em++ made (called by
// scripts/web.sh): OUT/site/ with one file per part, and OUT/quillex.html
// with every part inside it. Both carry a Content-Security-Policy that lets
// the page run its own scripts and the module, make its worker and show
// pictures of members, and reach nothing else: no request leaves the page
// once it is loaded.
//   node web/assemble.mjs OUT
import {createHash} from "node:crypto";
import {readFileSync, writeFileSync, mkdirSync} from "node:fs";
import {dirname, join} from "node:path";
import {fileURLToPath} from "node:url";
import {gzipSync} from "node:zlib";

const web = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
const read = (path) => readFileSync(path, "utf8");

const module = read(join(out, "quillex-module.js"));
const wasm = readFileSync(join(out, "quillex-module.wasm"));
const engine = read(join(web, "engine.js"));
const marker = "/*@QUILLEX_MODULE@*/";
if (!engine.includes(marker)) throw new Error("engine.js has lost its module marker");

// The parts, in the order the page runs them.
const scripts = [
  ["fflate.js", read(join(web, "node_modules/fflate/umd/index.js"))],
  ["quillex-wasm.js", `var QUILLEX_WASM_BASE64 = "${wasm.toString("base64")}";\n`],
  ["quillex-engine.js", engine.replace(marker, () => module)],
  ["quillex-api.js", read(join(web, "api.js"))],
  ["quillex-page.js", read(join(web, "page.js"))],
];
const style = read(join(web, "style.css"));
const template = read(join(web, "index.html"));

function csp(scriptSources, styleSources) {
  return [
    "default-src 'none'",
    `script-src ${scriptSources} 'wasm-unsafe-eval'`,
    `style-src ${styleSources}`,
    "img-src blob:",
    "worker-src blob:",
    "connect-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join("; ");
}

function page(policy, styleTag, scriptTags) {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${policy}">`;
  return template.replace("<!--@CSP@-->", () => meta)
    .replace("<!--@STYLE@-->", () => styleTag)
    .replace("<!--@SCRIPTS@-->", () => scriptTags);
}

// The folder.
const site = join(out, "site");
mkdirSync(site, {recursive: true});
for (const [name, text] of scripts) writeFileSync(join(site, name), text);
writeFileSync(join(site, "style.css"), style);
writeFileSync(join(site, "index.html"),
              page(csp("'self'", "'self'"), '<link rel="stylesheet" href="style.css">',
                   scripts.map(([name]) => `<script src="${name}"></script>`).join("\n")));

// The single file: inline parts, each allowed by its hash.
const hash = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;
for (const [name, text] of scripts)
  if (/<\/script/i.test(text)) throw new Error(`${name} holds a closing script tag and cannot be inlined`);
const single = page(csp(scripts.map(([, text]) => hash(text)).join(" "), hash(style)),
                    `<style>${style}</style>`,
                    scripts.map(([, text]) => `<script>${text}</script>`).join("\n"));
writeFileSync(join(out, "quillex.html"), single);

const gz = (bytes) => gzipSync(bytes, {level: 9}).length;
// The page is meant for slow links too: the module stays under 400 KB gzipped.
const MODULE_GZIP_MAX = 400 * 1024;
if (gz(wasm) > MODULE_GZIP_MAX) throw new Error(`the module is ${gz(wasm)} bytes gzipped, over ${MODULE_GZIP_MAX}`);
console.log(`web: module ${wasm.length} bytes, ${gz(wasm)} gzipped; ` +
            `${join(out, "quillex.html")} ${single.length} bytes, ${gz(Buffer.from(single))} gzipped; ${site}/`);
