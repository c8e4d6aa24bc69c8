// Checks the built page before it is embedded into the desktop program: exactly the six
// expected files, no source maps, no inline script, no eval, no web fonts or outside
// addresses, and the two bridge modules loaded lazily. Exits non-zero on any fault.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, dirname, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

const here = join(dirname(fileURLToPath(import.meta.url)), "..");
const dist = join(here, "dist");
const faults = [];
const fault = (msg) => faults.push(msg);

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? walk(full) : [relative(dist, full).split(sep).join("/")];
  });
}

let files = [];
try {
  files = walk(dist).sort();
} catch (e) {
  console.error(`check-dist: cannot read ${dist}: ${e.message}`);
  process.exit(1);
}

const HASH = "[A-Za-z0-9_-]{6,}";
const expected = {
  html: /^index\.html$/,
  icon: /^veltro-icon\.svg$/,
  main: new RegExp(`^assets/index-${HASH}\\.js$`),
  css: new RegExp(`^assets/index-${HASH}\\.css$`),
  core: new RegExp(`^assets/core-${HASH}\\.js$`),
  event: new RegExp(`^assets/event-${HASH}\\.js$`),
};
const found = {};
for (const file of files) {
  const kind = Object.keys(expected).find((k) => expected[k].test(file));
  if (!kind) fault(`unexpected file ${file}`);
  else if (found[kind]) fault(`second ${kind} file ${file}`);
  else found[kind] = file;
}
for (const kind of Object.keys(expected)) if (!found[kind]) fault(`missing the ${kind} file`);
if (files.length !== 6) fault(`expected 6 files, found ${files.length}: ${files.join(", ")}`);

const read = (file) => (file ? readFileSync(join(dist, file), "utf8") : "");
const html = read(found.html);
const scripts = Object.fromEntries(["main", "core", "event"].map((k) => [k, read(found[k])]));
const css = read(found.css);
const svg = read(found.icon);

// The document.
const scriptTags = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)];
if (scriptTags.length !== 1) fault(`index.html has ${scriptTags.length} script elements, expected 1`);
for (const [, attrs, body] of scriptTags) {
  if (body.trim() !== "") fault("index.html has an inline script");
  if (!/\btype="module"/.test(attrs)) fault("the script of index.html is not a module");
  if (found.main && !attrs.includes(`src="/${found.main}"`)) fault("index.html does not load the main script");
}
if (/<script\b(?![^>]*\bsrc=)/i.test(html)) fault("index.html has a script without src");
if (found.css && !html.includes(`href="/${found.css}"`)) fault("index.html does not link the style sheet");
if (!html.includes('href="/veltro-icon.svg"')) fault("index.html does not link the icon");
if (!html.includes("<title>Veltro Console</title>")) fault('index.html is not titled "Veltro Console"');
if (!/<html lang="en" data-theme="light">/.test(html)) fault('index.html lacks lang "en" or data-theme "light"');
if (!/<div id="root"><\/div>/.test(html)) fault('index.html lacks the empty element "root"');
if (/\son[a-z]+\s*=/i.test(html)) fault("index.html has an inline event handler");
if (/\b(?:src|href)="(?:https?:)?\/\//i.test(html)) fault("index.html refers to another origin");
for (const other of ["core", "event"]) {
  if (found[other] && html.includes(found[other])) fault(`index.html loads the ${other} module eagerly`);
}

// Scripts.
for (const [kind, source] of Object.entries(scripts)) {
  if (/\beval\s*\(/.test(source)) fault(`${kind} script calls eval`);
  if (/\bnew\s+Function\s*\(/.test(source) || /(?<![.\w$])Function\s*\(\s*["'`]/.test(source)) {
    fault(`${kind} script builds a function from text`);
  }
  if (/sourceMappingURL/.test(source)) fault(`${kind} script names a source map`);
  if (/\bimport\s*\(\s*[`'"](?:https?:)?\/\//.test(source)) fault(`${kind} script imports from another origin`);
}
for (const kind of ["core", "event"]) {
  if (/\bimport\b/.test(scripts[kind])) fault(`the ${kind} module imports other code`);
}
if (found.core && !new RegExp(`import\\(\\s*[\`'"]\\./${found.core.slice(7)}[\`'"]`).test(scripts.main)) {
  fault("the main script does not import the core module lazily");
}
if (found.event && !new RegExp(`import\\(\\s*[\`'"]\\./${found.event.slice(7)}[\`'"]`).test(scripts.main)) {
  fault("the main script does not import the event module lazily");
}
if (/(?:^|[;\s])import\s*[{*\w][^()]*?from\s*["'`]/.test(scripts.main)) fault("the main script has static imports");
if (/\binnerHTML\s*=/.test(scripts.core + scripts.event)) fault("a bridge module writes markup");

// Style sheet: system fonts only, nothing fetched.
if (/@font-face/i.test(css)) fault("the style sheet declares a web font");
if (/@import/i.test(css)) fault("the style sheet imports another sheet");
if (/url\(/i.test(css)) fault("the style sheet refers to a file");
if (/sourceMappingURL/.test(css)) fault("the style sheet names a source map");

// Icon: a plain image.
if (!/^<svg\b/.test(svg.trim())) fault("the icon is not an SVG image");
if (/<script|\bon[a-z]+\s*=|(?:href|src)="(?:https?:)?\/\//i.test(svg)) fault("the icon holds script or outside links");

// Sources: values are never written as markup.
function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? sources(full) : /\.(tsx?|mts)$/.test(name) ? [full] : [];
  });
}
for (const file of sources(join(here, "src"))) {
  if (/\.test\.tsx?$/.test(file)) continue;
  const text = readFileSync(file, "utf8");
  if (/dangerouslySetInnerHTML|\.innerHTML\b|\.outerHTML\b|insertAdjacentHTML|document\.write/.test(text)) {
    fault(`${relative(here, file)} writes markup`);
  }
}

if (faults.length > 0) {
  console.error("check-dist: the built page is not fit to embed:");
  for (const f of faults) console.error(`  - ${f}`);
  process.exit(1);
}
console.log(`check-dist: ok (${files.join(", ")})`);
