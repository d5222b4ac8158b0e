// What the run tests: the built executable and the page script the build
// joined from web/app/ (written beside the executable as web/app.js). run.js
// fills both in before any test file is loaded.
'use strict';

module.exports = { binary: '', appJs: '' };
