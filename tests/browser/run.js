#!/usr/bin/env node
// Browser suite of the embedded front end: the page script's helpers in Node,
// then real sign-in and master-data flows in Debian's chromium against the
// built executable.
//   node tests/browser/run.js [--binary build/mirvel-inventory] [--filter text]
// Prints one line per case and closes with "N passed, N failed".
'use strict';

const path = require('path');

function parseArgs(argv) {
  const args = { binary: process.env.MIRVEL_BINARY || '', filter: '' };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--binary') args.binary = argv[++i] || '';
    else if (argv[i] === '--filter') args.filter = argv[++i] || '';
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  if (!args.binary) args.binary = path.join(__dirname, '..', '..', 'build', 'mirvel-inventory');
  args.binary = path.resolve(args.binary);
  return args;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const { runAll } = require('./lib/harness');
  require('./unit');
  const flows = require('./flows');
  flows.register({ binary: args.binary });
  let result;
  try {
    result = await runAll(args.filter);
  } finally {
    await flows.closeBrowser();
  }
  console.log(`${result.passed} passed, ${result.failed} failed`);
  return result.failed === 0 && result.passed > 0 ? 0 : 1;
}

main().then((code) => process.exit(code), (err) => {
  console.error(err && err.stack || err);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
