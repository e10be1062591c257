// Run by scripts/check-manifests from the folder it installs the packages
// in: checks each document of the YAML files named on the command line
// against the Kubernetes schemas that kubernetes-models bundles.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseAllDocuments } from "yaml";

const here = dirname(fileURLToPath(import.meta.url));
let failures = 0;
const fail = (where, why) => {
  console.error(`${where}: ${why}`);
  failures++;
};

// "apps/v1" + "Deployment" -> the package's module for it ("v1" for core).
const modulePath = (apiVersion, kind) => `kubernetes-models/${apiVersion}/${kind}`;

const typed = [];
let checked = 0;
for (const file of process.argv.slice(2)) {
  const docs = parseAllDocuments(readFileSync(file, "utf8"));
  for (const [i, doc] of docs.entries()) {
    const where = `${basename(file)} document ${i + 1}`;
    if (doc.errors.length > 0) {
      fail(where, `not YAML: ${doc.errors[0].message}`);
      continue;
    }
    const object = doc.toJS();
    if (object === null) continue;
    const { apiVersion, kind } = object;
    if (typeof apiVersion !== "string" || typeof kind !== "string") {
      fail(where, "no apiVersion and kind");
      continue;
    }
    let Model;
    try {
      Model = (await import(modulePath(apiVersion, kind)))[kind];
    } catch {
      fail(where, `${apiVersion} ${kind} is not a kind of the Kubernetes API`);
      continue;
    }
    try {
      new Model(object).validate();
    } catch (e) {
      fail(`${where} (${kind} ${object.metadata?.name ?? ""})`, e.message);
    }
    typed.push({ where: `${where} (${kind})`, apiVersion, kind, object });
    checked++;
  }
}

// Unknown fields: each document as an object literal of the kind's type,
// whose excess properties TypeScript reports at any depth.
const lines = [];
typed.forEach(({ apiVersion, kind, object }, n) => {
  lines.push(`import type { I${kind} as T${n} } from "${modulePath(apiVersion, kind)}";`);
  lines.push(`export const doc${n}: T${n} = ${JSON.stringify(object)};`);
});
writeFileSync(join(here, "manifests.ts"), lines.join("\n") + "\n");
writeFileSync(
  join(here, "tsconfig.json"),
  JSON.stringify({
    compilerOptions: {
      strict: true,
      noEmit: true,
      module: "nodenext",
      moduleResolution: "nodenext",
      target: "es2022",
      skipLibCheck: true,
    },
    files: ["manifests.ts"],
  }),
);
try {
  execFileSync(join(here, "node_modules/.bin/tsc"), ["-p", join(here, "tsconfig.json")], {
    encoding: "utf8",
  });
} catch (e) {
  for (const line of String(e.stdout).split("\n").filter((l) => l.includes("error TS"))) {
    const m = line.match(/manifests\.ts\((\d+),/);
    const doc = m ? typed[Math.floor((Number(m[1]) - 1) / 2)] : null;
    fail(doc ? doc.where : "manifests", line.replace(/^.*error /, ""));
  }
}

if (failures > 0) process.exit(1);
console.log(`${checked} manifests valid against the Kubernetes schemas (kubernetes-models)`);
