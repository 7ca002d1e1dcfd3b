// The page's floors: the features under features/ stand side by side on one
// floor, above the shared folders (ui/, lib/, service/, platform/) and below
// the app, which composes them; no feature imports another.
// Each feature under features/ shows other code one face, its index.ts.
// Code outside a feature imports and re-exports only from that face; a
// feature's own files import each other as they like. A dynamic import()
// may also load one of a feature's screens or providers by its own module
// (a .tsx file at the feature's top or a module under its screens/), since
// that import is what keeps the screen out of the chunks loaded before it.
// Tests (*.test.ts, *.test.tsx) may import any feature's modules: a test
// reaches the module it checks, the helpers beside it and the modules it
// mocks, none of which a feature's face should carry. Stylesheets are named
// by their file, as a face holds no styles.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, posix, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

import { describe, expect, it } from "vitest";

type Token = { kind: "name" | "string" | "punct"; text: string; line: number };

// Keywords after which a "/" starts a regular expression, not a division.
const BEFORE_REGEX = new Set(["return", "typeof", "case", "do", "else", "in", "of", "void", "yield", "await", "delete", "new", "instanceof"]);

// Names, strings and punctuation of a module's source; comments, template
// literals, regular expressions and numbers are skipped. A string or regular
// expression that runs to the end of its line (an apostrophe in JSX text,
// say) ends there, so a misreading never spans lines.
function tokenize(source: string): Token[] {
  const out: Token[] = [];
  let line = 1;
  let i = 0;
  const n = source.length;
  const skipTemplate = () => {
    // i is just past the opening backtick.
    while (i < n) {
      const c = source[i];
      if (c === "\\") i += 2;
      else if (c === "`") { i++; return; }
      else if (c === "$" && source[i + 1] === "{") {
        i += 2;
        let depth = 1;
        while (i < n && depth > 0) {
          const d = source[i];
          if (d === "{") depth++;
          else if (d === "}") depth--;
          else if (d === "`") { i++; skipTemplate(); continue; }
          else if (d === "\n") line++;
          i++;
        }
      } else {
        if (c === "\n") line++;
        i++;
      }
    }
  };
  while (i < n) {
    const c = source[i];
    if (c === "\n") { line++; i++; continue; }
    if (c === " " || c === "\t" || c === "\r") { i++; continue; }
    if (c === "/" && source[i + 1] === "/") {
      while (i < n && source[i] !== "\n") i++;
      continue;
    }
    if (c === "/" && source[i + 1] === "*") {
      const end = source.indexOf("*/", i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k++) if (source[k] === "\n") line++;
      i = stop;
      continue;
    }
    if (c === '"' || c === "'") {
      let j = i + 1;
      let text = "";
      while (j < n && source[j] !== c && source[j] !== "\n") {
        if (source[j] === "\\") { text += source[j + 1] ?? ""; j += 2; continue; }
        text += source[j++];
      }
      out.push({ kind: "string", text, line });
      i = source[j] === c ? j + 1 : j;
      continue;
    }
    if (c === "`") { i++; skipTemplate(); continue; }
    if (/[A-Za-z_$]/.test(c)) {
      let j = i + 1;
      while (j < n && /[\w$]/.test(source[j])) j++;
      out.push({ kind: "name", text: source.slice(i, j), line });
      i = j;
      continue;
    }
    if (/[0-9]/.test(c)) {
      while (i < n && /[\w.]/.test(source[i])) i++;
      continue;
    }
    if (c === "/") {
      const prev = out[out.length - 1];
      const regex = !prev || (prev.kind === "punct" && !")]".includes(prev.text)) || (prev.kind === "name" && BEFORE_REGEX.has(prev.text));
      if (regex) {
        let j = i + 1;
        let inClass = false;
        while (j < n && source[j] !== "\n") {
          const d = source[j];
          if (d === "\\") { j += 2; continue; }
          if (d === "[") inClass = true;
          else if (d === "]") inClass = false;
          else if (d === "/" && !inClass) break;
          j++;
        }
        if (source[j] === "/") {
          i = j + 1;
          while (i < n && /[a-z]/.test(source[i])) i++;
          continue;
        }
      }
    }
    out.push({ kind: "punct", text: c, line });
    i++;
  }
  return out;
}

type ModuleReference = { specifier: string; line: number; dynamic: boolean };

// Every module a source names in an import, an export ... from, or an
// import() (including import() in a type).
function moduleReferences(source: string): ModuleReference[] {
  const tokens = tokenize(source);
  const found: ModuleReference[] = [];
  for (let k = 0; k < tokens.length; k++) {
    const t = tokens[k];
    if (t.kind !== "name" || (t.text !== "import" && t.text !== "export")) continue;
    if (tokens[k - 1]?.text === ".") continue;
    const next = tokens[k + 1];
    if (t.text === "import" && next?.text === "(" && tokens[k + 2]?.kind === "string") {
      found.push({ specifier: tokens[k + 2].text, line: tokens[k + 2].line, dynamic: true });
      continue;
    }
    if (t.text === "import" && next?.kind === "string") {
      found.push({ specifier: next.text, line: next.line, dynamic: false });
      continue;
    }
    // An import or export clause holds only names, braces, commas and "*".
    for (let m = k + 1; m < tokens.length; m++) {
      const u = tokens[m];
      if (u.kind === "name" && u.text === "from" && tokens[m + 1]?.kind === "string") {
        found.push({ specifier: tokens[m + 1].text, line: tokens[m + 1].line, dynamic: false });
        break;
      }
      if (u.kind === "string" || (u.kind === "punct" && !"{},*".includes(u.text))) break;
      if (u.kind === "name" && (u.text === "import" || u.text === "export")) break;
    }
  }
  return found;
}

type DeepImport = { file: string; line: number; specifier: string };

// The imports that reach past another feature's face. Paths are relative to
// the page's source folder, with "/" between their parts; `files` holds every
// source file by that path.
function deepImports(files: Map<string, string>): DeepImport[] {
  const faults: DeepImport[] = [];
  for (const [file, source] of files) {
    if (/\.test\.tsx?$/.test(file)) continue;
    const own = /^features\/([^/]+)\//.exec(file)?.[1];
    for (const ref of moduleReferences(source)) {
      if (!ref.specifier.startsWith(".") || ref.specifier.endsWith(".css")) continue;
      const target = posix.normalize(posix.join(posix.dirname(file), ref.specifier));
      const hit = /^features\/([^/]+)(\/.*)?$/.exec(target);
      if (!hit || hit[1] === own) continue;
      const inside = (hit[2] ?? "").replace(/\/index$/, "");
      if (inside === "") continue;
      if (ref.dynamic) {
        const screen = /^\/screens\/[^/]+$/.test(inside);
        const topComponent = /^\/[^/]+$/.test(inside) && files.has(`features/${hit[1]}${inside}.tsx`);
        if (screen || topComponent) continue;
      }
      faults.push({ file, line: ref.line, specifier: ref.specifier });
    }
  }
  return faults;
}

// The imports that break the floors: a feature reaching into another
// feature (stylesheets and lazy screens too: what two features share lives
// below them, what one needs of another the app hands it), or a shared
// folder (ui/, lib/, service/, platform/) reaching up into a feature or the
// app, or a feature reaching up into the app. Tests may reach anything.
type FloorBreak = { file: string; line: number; specifier: string; why: string };

const SHARED_FLOORS = /^(ui|lib|service|platform)\//;

function floorBreaks(files: Map<string, string>): FloorBreak[] {
  const faults: FloorBreak[] = [];
  for (const [file, source] of files) {
    if (/\.test\.tsx?$/.test(file)) continue;
    const own = /^features\/([^/]+)\//.exec(file)?.[1];
    const shared = SHARED_FLOORS.test(file);
    if (!own && !shared) continue;
    for (const ref of moduleReferences(source)) {
      if (!ref.specifier.startsWith(".")) continue;
      const target = posix.normalize(posix.join(posix.dirname(file), ref.specifier));
      const feature = /^features\/([^/]+)/.exec(target)?.[1];
      if (own && feature && feature !== own) faults.push({ file, line: ref.line, specifier: ref.specifier, why: `the ${own} feature imports the ${feature} feature` });
      else if (own && /^app(\/|$)/.test(target)) faults.push({ file, line: ref.line, specifier: ref.specifier, why: `the ${own} feature imports from the app above it` });
      else if (shared && (feature || /^app(\/|$)/.test(target))) faults.push({ file, line: ref.line, specifier: ref.specifier, why: "a shared folder imports from above it" });
    }
  }
  return faults;
}

function pageSources(root: string): Map<string, string> {
  const files = new Map<string, string>();
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.tsx?$/.test(entry.name)) files.set(relative(root, path).split(sep).join("/"), readFileSync(path, "utf8"));
    }
  };
  walk(root);
  return files;
}

describe("feature faces", () => {
  it("no page module imports another feature's internals", () => {
    const faults = deepImports(pageSources(dirname(fileURLToPath(import.meta.url))));
    const lines = faults.map((f) => `${f.file}:${f.line}: "${f.specifier}" reaches past the feature's index.ts`);
    expect(lines).toEqual([]);
  });

  it("features stand on one floor above ui/, lib/, service/ and platform/", () => {
    const faults = floorBreaks(pageSources(dirname(fileURLToPath(import.meta.url))));
    expect(faults.map((f) => `${f.file}:${f.line}: "${f.specifier}": ${f.why}`)).toEqual([]);
  });

  it("names a feature reaching into another and a shared folder reaching up, and lets the rest through", () => {
    const files = new Map<string, string>([
      ["features/chat/screens/Chat.tsx", 'import { useAuth } from "../../auth";\nimport "../../auth/auth.css";\nimport { x } from "../parts";\nimport { Avatar } from "../../../ui/avatar/Avatar";'],
      ["features/chat/screens/Chat.test.tsx", 'import { login } from "../../auth/api";'],
      ["features/dm/lazy.ts", 'export const c = () => import("../chat/screens/Chat");\nimport { log } from "../../app/layout/pageLog";'],
      ["ui/avatar/Avatar.tsx", 'import { cache } from "./cache";\nimport { useAuth } from "../../features/auth";'],
      ["service/session.ts", 'import { shell } from "../app/shell";\nimport { call } from "./api/client";'],
      ["app/App.tsx", 'import { ChatPage } from "../features/chat";'],
    ]);
    expect(floorBreaks(files).map((f) => [f.file, f.line, f.why])).toEqual([
      ["features/chat/screens/Chat.tsx", 1, "the chat feature imports the auth feature"],
      ["features/chat/screens/Chat.tsx", 2, "the chat feature imports the auth feature"],
      ["features/dm/lazy.ts", 1, "the dm feature imports the chat feature"],
      ["features/dm/lazy.ts", 2, "the dm feature imports from the app above it"],
      ["ui/avatar/Avatar.tsx", 2, "a shared folder imports from above it"],
      ["service/session.ts", 1, "a shared folder imports from above it"],
    ]);
  });

  it("finds every kind of module reference and skips comments, strings and templates", () => {
    const source = [
      'import { a } from "./a";',
      "import type {",
      "  B,",
      "  C,",
      '} from "./bc";',
      'import * as d from "./d";',
      'import "./e.css";',
      'export { f } from "./f";',
      'export * from "./g";',
      'export type { H } from "./h";',
      'const i = () => import("./i");',
      'type J = typeof import("./j");',
      '// import { k } from "./k";',
      '/* export { l } from "./l"; */',
      'const m = "import { m } from \'./m\'";',
      "const n = `import(\"./n\") ${x.y} done`;",
      'const o = /["\'`]/g; import { p } from "./p";',
      'vi.mock("./q", () => ({}));',
      "export const r = 1 / 2; export enum S { T }",
    ].join("\n");
    expect(moduleReferences(source).map((r) => [r.specifier, r.line, r.dynamic])).toEqual([
      ["./a", 1, false],
      ["./bc", 5, false],
      ["./d", 6, false],
      ["./e.css", 7, false],
      ["./f", 8, false],
      ["./g", 9, false],
      ["./h", 10, false],
      ["./i", 11, true],
      ["./j", 12, true],
      ["./p", 17, false],
    ]);
  });

  it("lets a feature's face, its lazily loaded screens, its stylesheets and tests through, and nothing else", () => {
    const files = new Map<string, string>([
      ["features/auth/index.ts", 'export { useAuth } from "./AuthProvider";'],
      ["features/auth/AuthProvider.tsx", 'import { rules } from "./rules/signIn";'],
      ["features/auth/LoginPage.tsx", ""],
      ["features/auth/api.ts", ""],
      ["features/chat/screens/Chat.tsx", 'import { useAuth } from "../../auth";\nimport { login } from "../../auth/api";\nimport "../../auth/auth.css";'],
      ["features/chat/screens/Chat.test.tsx", 'import { login } from "../../auth/api";'],
      ["features/chat/records.ts", 'export type { User } from "../auth/index";\nexport { x } from "../auth/records/user";'],
      [
        "app/App.tsx",
        [
          'const a = () => import("../features/auth/LoginPage");',
          'const b = () => import("../features/chat/screens/Chat");',
          'const c = () => import("../features/auth/api");',
          'const d = () => import("../features/chat/screens/parts/Row");',
          'import { useAuth } from "../features/auth/AuthProvider";',
          'import { useAuth as u } from "../features/auth";',
        ].join("\n"),
      ],
      ["pageModules.ts", 'export const t = () => import("./features/auth/LoginPage");\nimport * as api from "./features/chat/api";'],
    ]);
    expect(deepImports(files)).toEqual([
      { file: "features/chat/screens/Chat.tsx", line: 2, specifier: "../../auth/api" },
      { file: "features/chat/records.ts", line: 2, specifier: "../auth/records/user" },
      { file: "app/App.tsx", line: 3, specifier: "../features/auth/api" },
      { file: "app/App.tsx", line: 4, specifier: "../features/chat/screens/parts/Row" },
      { file: "app/App.tsx", line: 5, specifier: "../features/auth/AuthProvider" },
      { file: "pageModules.ts", line: 2, specifier: "./features/chat/api" },
    ]);
  });
});
