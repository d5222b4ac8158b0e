// Starts the built mirvel-inventory on 127.0.0.1 over a fresh data directory,
// and a small API client for arranging data around the browser steps.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const START_WAIT_MS = 30000;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function setPassword(binary, dataDir, user, password) {
  const r = spawnSync(binary, ['--set-password', user, '--data', dataDir], {
    env: Object.assign({}, process.env, { MIRVEL_PASSWORD: password }),
    encoding: 'utf8',
    timeout: 60000
  });
  if (r.error) throw new Error(`--set-password could not run: ${r.error.message}`);
  if (r.status !== 0) {
    throw new Error(`--set-password failed (${r.status}): ${r.stdout}${r.stderr}`);
  }
}

class Server {
  constructor(binary, dataDir, mode, child, base, startUrl, env) {
    this.binary = binary;
    this.env = env;
    this.mode = mode;
    this.dataDir = dataDir;
    this.child = child;
    this.base = base;
    this.startUrl = startUrl;
    this.output = '';
  }

  // mode "server": network mode on a free port; "local": the default mode,
  // whose start URL (with the start-up token) is read from standard output.
  // config: the text of config.toml in the data directory; env: variables
  // added to the server's environment.
  static async start(binary, { mode = 'server', adminPassword = '', config = '', env = null } = {}) {
    if (!fs.existsSync(binary)) throw new Error(`executable not found: ${binary}`);
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvel-browser-'));
    if (config) fs.writeFileSync(path.join(dataDir, 'config.toml'), config);
    let lastError;
    if (adminPassword) {
      try {
        setPassword(binary, dataDir, 'admin', adminPassword);
      } catch (err) {
        fs.rmSync(dataDir, { recursive: true, force: true });
        throw err;
      }
    }
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        return await Server.launch(binary, dataDir, mode, env);
      } catch (err) {
        lastError = err;   // most likely a port taken between probe and bind
      }
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
    throw lastError;
  }

  static async launch(binary, dataDir, mode, env) {
    const port = mode === 'server' ? await freePort() : 0;
    const args = mode === 'server'
      ? ['--server', '--listen', '127.0.0.1', '--port', String(port), '--data', dataDir]
      : ['--data', dataDir];
    // No display: a desktop build would open its own window in local mode.
    const childEnv = Object.assign({}, process.env, env || {});
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv });
    let output = '';
    let exited = null;
    child.stdout.on('data', (d) => { output += d.toString(); });
    child.stderr.on('data', (d) => { output += d.toString(); });
    child.on('exit', (code, signal) => { exited = { code, signal }; });
    // A binary that cannot be started reports here; unhandled, it would end the whole run.
    child.on('error', (err) => { exited = exited || { error: err.message }; });

    const deadline = Date.now() + START_WAIT_MS;
    let base = mode === 'server' ? `http://127.0.0.1:${port}` : '';
    let startUrl = '';
    while (Date.now() < deadline) {
      if (exited) throw new Error(`server exited early (${JSON.stringify(exited)}):\n${output}`);
      if (mode === 'local' && !base) {
        const m = /访问地址: (http:\/\/127\.0\.0\.1:(\d+)\/#t=[0-9a-f]+)/.exec(output);
        if (m) {
          startUrl = m[1];
          base = `http://127.0.0.1:${m[2]}`;
        }
      }
      if (base) {
        try {
          const res = await fetch(`${base}/api/health`);
          if (res.ok) {
            const server = new Server(binary, dataDir, mode, child, base, startUrl, env);
            child.stdout.on('data', (d) => { server.output += d.toString(); });
            return server;
          }
        } catch (e) { /* not listening yet */ }
      }
      await sleep(100);
    }
    child.kill('SIGKILL');
    throw new Error(`server did not answer within ${START_WAIT_MS / 1000} s:\n${output}`);
  }

  // A new run over the same data directory (local mode: a new start-up token).
  async restart() {
    await this.stopProcess();
    const next = await Server.launch(this.binary, this.dataDir, this.mode, this.env);
    this.child = next.child;
    this.base = next.base;
    this.startUrl = next.startUrl;
  }

  async stop() {
    await this.stopProcess();
    fs.rmSync(this.dataDir, { recursive: true, force: true });
  }

  async stopProcess() {
    const child = this.child;
    if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const finished = await Promise.race([done.then(() => true), sleep(10000).then(() => false)]);
      if (!finished) {
        child.kill('SIGKILL');
        await done;
      }
    }
  }

  client() {
    return new ApiClient(this.base);
  }
}

// Signs in over HTTP and sends JSON with the session cookie and CSRF token.
class ApiClient {
  constructor(base) {
    this.base = base;
    this.cookie = '';
    this.csrf = '';
  }

  async call(method, urlPath, body) {
    const headers = { 'X-API-Version': '1' };
    if (this.cookie) headers.Cookie = this.cookie;
    if (this.csrf && method !== 'GET') headers['X-CSRF-Token'] = this.csrf;
    const init = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(this.base + urlPath, init);
    for (const c of res.headers.getSetCookie ? res.headers.getSetCookie() : []) {
      const m = /^sid=([^;]*)/.exec(c);
      if (m) this.cookie = m[1] ? `sid=${m[1]}` : '';
    }
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
    return { status: res.status, data };
  }

  async ok(method, urlPath, body) {
    const r = await this.call(method, urlPath, body);
    if (r.status < 200 || r.status > 299) {
      throw new Error(`${method} ${urlPath} answered ${r.status}: ${JSON.stringify(r.data)}`);
    }
    return r.data;
  }

  // Uploads a file as the import pages do: its bytes as the body, its name in
  // X-File-Name; answers {status, data}.
  async upload(urlPath, bytes, fileName) {
    const headers = {
      'X-API-Version': '1', 'Content-Type': 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      'X-File-Name': encodeURIComponent(fileName)
    };
    if (this.cookie) headers.Cookie = this.cookie;
    if (this.csrf) headers['X-CSRF-Token'] = this.csrf;
    const res = await fetch(this.base + urlPath, { method: 'POST', headers, body: bytes });
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
    return { status: res.status, data };
  }

  async login(username, password) {
    const data = await this.ok('POST', '/api/login', { username, password });
    this.csrf = data.csrf;
    return data;
  }

  async changePassword(oldPassword, newPassword) {
    const data = await this.ok('POST', '/api/password/change', { old_password: oldPassword, new_password: newPassword });
    this.csrf = data.csrf;
    return data;
  }
}

module.exports = { Server, ApiClient, sleep };
