#!/usr/bin/env node
// Browser suite of the embedded front end: the page script's helpers in Node
// (unit/*.js), then flows in Debian's chromium against the built executable
// (flows/*.js). Each folder's files load in the byte order of their names.
//   node tests/browser/run.js [--binary build/mirvel-inventory] [--app-js build/web/app.js]
//                             [--only unit | --only flows/NN-name.js] [--filter text]
// `--only` runs one part (CTest runs each part as its own entry, in
// parallel). Prints one line per case and closes with "N passed, N failed".
'use strict';

const fs = require('fs');
const path = require('path');

function parseArgs(argv) {
  const args = { binary: process.env.MIRVEL_BINARY || '', appJs: '', filter: '', only: '' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--binary') args.binary = argv[++i] || '';
    else if (argv[i] === '--app-js') args.appJs = argv[++i] || '';
    else if (argv[i] === '--filter') args.filter = argv[++i] || '';
    else if (argv[i] === '--only') args.only = argv[++i] || '';
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  if (!args.binary) args.binary = path.join(__dirname, '..', '..', 'build', 'mirvel-inventory');
  args.binary = path.resolve(args.binary);
  // The build writes the joined page script beside the executable.
  args.appJs = path.resolve(args.appJs || path.join(path.dirname(args.binary), 'web', 'app.js'));
  return args;
}

function loadFolder(name) {
  const dir = path.join(__dirname, name);
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.js'))
    .sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  for (const f of files) require(path.join(dir, f));
}

// "unit" is the whole unit folder; anything else one file of the suite.
function loadOnly(only) {
  if (only === 'unit') return loadFolder('unit');
  const file = path.resolve(__dirname, only);
  if (path.dirname(file) !== path.join(__dirname, 'flows') || !fs.existsSync(file)) {
    throw new Error(`--only takes "unit" or "flows/<file>.js": ${only}`);
  }
  require(file);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const built = require('./lib/built');
  built.binary = args.binary;
  built.appJs = args.appJs;
  if (!fs.existsSync(built.appJs)) throw new Error(`joined page script not found: ${built.appJs} (build first)`);
  const { runAll } = require('./lib/harness');
  const { closeBrowser } = require('./lib/flow');
  if (args.only) {
    loadOnly(args.only);
  } else {
    loadFolder('unit');
    loadFolder('flows');
  }
  let result;
  try {
    result = await runAll(args.filter);
  } finally {
    await closeBrowser();
  }
  console.log(`${result.passed} passed, ${result.failed} failed`);
  return result.failed === 0 && result.passed > 0 ? 0 : 1;
}

main().then((code) => process.exit(code), (err) => {
  console.error(err && err.stack || err);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
