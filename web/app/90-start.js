// ---------------------------------------------------------------- start

function start() {
  bindNavOnce();
  global.addEventListener('hashchange', handleHashChange);
  global.addEventListener('popstate', handleHashChange);
  global.addEventListener('beforeunload', function (event) {
    flushActiveDraft();
    if (hasUnsaved()) {
      event.preventDefault();
      event.returnValue = '';
    }
  });
  global.addEventListener('online', updateNetworkBanner);
  global.addEventListener('offline', updateNetworkBanner);
  updateNetworkBanner();
  pushDirtyState();
  bootstrap();
}

// Loaded by the test runner as a module: hand over the pure helpers, start nothing.
if (typeof module === 'object' && module && module.exports) {
  module.exports = testExports;
  return;
}

// Exposed for the desktop shell's and the generated pages' use only.
global.MirvelPages = global.MirvelPages || {};

if (inBrowser) start();
