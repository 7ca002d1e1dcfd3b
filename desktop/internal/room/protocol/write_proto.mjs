// Writes the signalling messages of the room protocol as a .proto file, read
// from the message descriptors in the npm protocol package that the page's
// room client brings. Only the types reachable from the signal request and
// response are written.
//   node write_proto.mjs <protocol package folder> <output .proto>
import { writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [pkgDir, outFile] = process.argv.slice(2);
if (!pkgDir || !outFile) {
  console.error('usage: write_proto.mjs <protocol package folder> <output .proto>');
  process.exit(2);
}
const pkg = await import(pathToFileURL(path.join(pkgDir, 'dist', 'index.mjs')).href);

const SCALAR = {
  1: 'double', 2: 'float', 3: 'int64', 4: 'uint64', 5: 'int32', 6: 'fixed64', 7: 'fixed32', 8: 'bool',
  9: 'string', 12: 'bytes', 13: 'uint32', 15: 'sfixed32', 16: 'sfixed64', 17: 'sint32', 18: 'sint64',
};
const PACKABLE = new Set([1, 2, 3, 4, 5, 6, 7, 8, 13, 15, 16, 17, 18]);

const messages = new Map();
const enums = new Map();
const imports = new Set();

function visitEnum(e) {
  if (!enums.has(e.typeName)) enums.set(e.typeName, e);
}

function visitMessage(m) {
  if (m.typeName.startsWith('google.protobuf.')) {
    imports.add(`google/protobuf/${m.typeName.slice(16).replace(/([a-z])([A-Z])/g, '$1_$2').toLowerCase()}.proto`);
    return;
  }
  if (messages.has(m.typeName)) return;
  messages.set(m.typeName, m);
  for (const f of m.fields.list()) {
    if (f.kind === 'message') visitMessage(f.T);
    if (f.kind === 'enum') visitEnum(f.T);
    if (f.kind === 'map') {
      if (f.V.kind === 'message') visitMessage(f.V.T);
      if (f.V.kind === 'enum') visitEnum(f.V.T);
    }
  }
}

visitMessage(pkg.SignalRequest);
visitMessage(pkg.SignalResponse);

// A nested type needs its parent written too, even one that is only a
// namespace for an enum.
const exported = new Map();
for (const v of Object.values(pkg)) {
  if (v && typeof v.typeName === 'string' && typeof v.fields?.list === 'function') exported.set(v.typeName, v);
}
for (let grew = true; grew;) {
  grew = false;
  for (const name of [...messages.keys(), ...enums.keys()]) {
    const parent = name.split('.').slice(0, -1).join('.');
    if (parent !== 'livekit' && !messages.has(parent)) {
      if (!exported.has(parent)) throw new Error(`nested type ${name} without its parent`);
      visitMessage(exported.get(parent));
      grew = true;
    }
  }
}

const PACKAGE = 'livekit';
// The name of a type as written inside the .proto (relative to the package).
const ref = (typeName) => (typeName.startsWith(PACKAGE + '.') ? typeName.slice(PACKAGE.length + 1) : '.' + typeName);

function fieldType(f) {
  if (f.kind === 'scalar') return SCALAR[f.T];
  if (f.kind === 'message' || f.kind === 'enum') return ref(f.T.typeName);
  if (f.kind === 'map') {
    const v = f.V.kind === 'scalar' ? SCALAR[f.V.T] : ref(f.V.T.typeName);
    return `map<${SCALAR[f.K]}, ${v}>`;
  }
  throw new Error('unknown field kind ' + f.kind);
}

function fieldLine(f) {
  let label = '';
  if (f.kind !== 'map' && f.repeated) label = 'repeated ';
  else if (f.opt) label = 'optional ';
  const opts = [];
  if (f.repeated && f.kind === 'scalar' && PACKABLE.has(f.T) && f.packed === false) opts.push('packed = false');
  return `${label}${fieldType(f)} ${f.name} = ${f.no}${opts.length ? ` [${opts.join(', ')}]` : ''};`;
}

// Nested types are written inside their parent, so the generated names match.
const children = new Map();
const topLevel = [];
for (const [name, kind] of [...[...messages.keys()].map((n) => [n, 'm']), ...[...enums.keys()].map((n) => [n, 'e'])]) {
  const local = name.slice(PACKAGE.length + 1);
  const parts = local.split('.');
  if (parts.length > 1) {
    const parent = PACKAGE + '.' + parts.slice(0, -1).join('.');
    if (!messages.has(parent)) throw new Error(`nested type ${name} without its parent`);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push([name, kind]);
  } else {
    topLevel.push([name, kind]);
  }
}

function writeEnum(e, indent, out) {
  out.push(`${indent}enum ${e.typeName.split('.').pop()} {`);
  const values = e.values;
  if (values.some((v, i) => values.findIndex((w) => w.no === v.no) !== i)) out.push(`${indent}  option allow_alias = true;`);
  for (const v of values) out.push(`${indent}  ${v.name} = ${v.no};`);
  out.push(`${indent}}`);
}

function writeMessage(m, indent, out) {
  out.push(`${indent}message ${m.typeName.split('.').pop()} {`);
  for (const [name, kind] of (children.get(m.typeName) || []).sort()) {
    if (kind === 'm') writeMessage(messages.get(name), indent + '  ', out);
    else writeEnum(enums.get(name), indent + '  ', out);
  }
  const written = new Set();
  for (const f of m.fields.list()) {
    if (f.oneof) {
      if (written.has(f.oneof.name)) continue;
      written.add(f.oneof.name);
      out.push(`${indent}  oneof ${f.oneof.name} {`);
      for (const g of f.oneof.fields) out.push(`${indent}    ${fieldLine(g)}`);
      out.push(`${indent}  }`);
    } else {
      out.push(`${indent}  ${fieldLine(f)}`);
    }
  }
  out.push(`${indent}}`);
}

const version = (await import(pathToFileURL(path.join(pkgDir, 'package.json')).href, { with: { type: 'json' } })).default.version;
const out = [
  `// Generated from the message descriptors of the protocol package ${version}; do not edit.`,
  'syntax = "proto3";',
  '',
  `package ${PACKAGE};`,
  'option optimize_for = LITE_RUNTIME;',
  '',
  ...[...imports].sort().map((i) => `import "${i}";`),
  '',
];
for (const [name, kind] of topLevel.sort()) {
  if (kind === 'm') writeMessage(messages.get(name), '', out);
  else writeEnum(enums.get(name), '', out);
  out.push('');
}
mkdirSync(path.dirname(outFile), { recursive: true });
writeFileSync(outFile, out.join('\n'));
