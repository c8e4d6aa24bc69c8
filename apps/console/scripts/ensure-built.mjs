// Builds the page unless dist/ is newer than every source file.
import { execFileSync } from "node:child_process";
import { readdirSync, statSync, existsSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = join(dirname(fileURLToPath(import.meta.url)), "..");
const stamp = join(here, "dist", "index.html");

function newest(path) {
  const st = statSync(path);
  if (!st.isDirectory()) return st.mtimeMs;
  return readdirSync(path).reduce((max, name) => Math.max(max, newest(join(path, name))), st.mtimeMs);
}

const inputs = ["src", "public", "index.html", "vite.config.ts", "package.json", "package-lock.json", "tsconfig.json"];
const sourceTime = Math.max(...inputs.map((p) => join(here, p)).filter(existsSync).map(newest));

if (!existsSync(stamp) || statSync(stamp).mtimeMs < sourceTime) {
  console.log("building the page first");
  execFileSync("npm", ["run", "build"], { cwd: here, stdio: "inherit" });
} else {
  execFileSync("node", [join(here, "scripts", "check-dist.mjs")], { cwd: here, stdio: "inherit" });
}
