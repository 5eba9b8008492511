// The reference local service: the version answer the shell probes for, and the interface
// folder served at the root. Node.js standard library only.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The log is the shell's service.log. A line that cannot be written there (a full disk, a
// reader that is gone) is lost, and the service goes on: the console's streams would end the
// process on the first such error.
function writeLine(fd, text) {
  try {
    fs.writeSync(fd, text + '\n');
  } catch {
    // the line is lost
  }
}
const log = (text) => writeLine(1, text);
const logError = (text) => writeLine(2, text);

function readBuild() {
  try {
    const info = JSON.parse(fs.readFileSync(path.join(here, 'build.json'), 'utf8'));
    return typeof info.build === 'string' ? info.build : null;
  } catch {
    return null;
  }
}

const build = readBuild();
const port = Number.parseInt(process.env.QUORVANE_PORT ?? '5180', 10);
const dist = path.resolve(process.env.QUORVANE_DIST ?? path.join(here, '..', 'ui'));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
};

function send(response, status, type, body) {
  response.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  response.end(body);
}

function inside(root, candidate) {
  const relative = path.relative(root, candidate);
  return relative === '' || (!relative.startsWith('..') && !path.isAbsolute(relative));
}

// The file under `dist` that a request path names, or null. Symbolic links are resolved before
// the check, so that no link leads outside the folder either.
function resolveAsset(pathname) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  let candidate = path.resolve(dist, '.' + path.posix.normalize('/' + decoded));
  if (!inside(dist, candidate)) return null;
  try {
    const realRoot = fs.realpathSync(dist);
    candidate = fs.realpathSync(candidate);
    if (!inside(realRoot, candidate)) return null;
    if (fs.statSync(candidate).isDirectory()) {
      candidate = path.join(candidate, 'index.html');
      if (!inside(realRoot, fs.realpathSync(candidate))) return null;
    }
    return fs.statSync(candidate).isFile() ? candidate : null;
  } catch {
    return null;
  }
}

// The request's URL, or null when its target cannot be parsed (`http://[`, for one).
function requestUrl(request) {
  try {
    return new URL(request.url ?? '/', 'http://127.0.0.1');
  } catch {
    return null;
  }
}

function handle(request, response) {
  const url = requestUrl(request);
  if (url === null) {
    log(`${request.method} ${JSON.stringify(request.url)} HTTP/${request.httpVersion}`);
    send(response, 400, 'text/plain; charset=utf-8', 'Ogiltig begäran\n');
    return;
  }
  log(`${request.method} ${url.pathname} HTTP/${request.httpVersion}`);
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    send(response, 405, 'text/plain; charset=utf-8', 'Metoden stöds inte\n');
    return;
  }
  if (url.pathname === '/api/version') {
    send(response, 200, 'application/json', JSON.stringify({ app: 'quorvane-agent', build }));
    return;
  }
  const file = resolveAsset(url.pathname);
  if (file === null) {
    send(response, 404, 'text/plain; charset=utf-8', 'Hittades inte\n');
    return;
  }
  const type = TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream';
  fs.readFile(file, (error, data) => {
    if (error) {
      send(response, 500, 'text/plain; charset=utf-8', 'Filen kunde inte läsas\n');
      return;
    }
    response.writeHead(200, { 'Content-Type': type, 'Content-Length': data.length });
    response.end(request.method === 'HEAD' ? undefined : data);
  });
}

// No request ends the service: whatever a handler throws becomes a 500 for that request alone.
const server = http.createServer((request, response) => {
  try {
    handle(request, response);
  } catch (error) {
    logError(`quorvane-agent: ${error.message}`);
    if (response.headersSent) {
      response.destroy();
    } else {
      send(response, 500, 'text/plain; charset=utf-8', 'Internt fel\n');
    }
  }
});

server.on('error', (error) => {
  logError(`quorvane-agent: ${error.message}`);
  process.exit(1);
});

server.listen(port, '127.0.0.1', () => {
  log(`quorvane-agent ${build ?? '(okänd build)'} lyssnar på 127.0.0.1:${port}`);
});

// The shell holds the other end of standard input; its end is the signal to stop.
if (process.env.QUORVANE_PARENT_STDIN === '1') {
  const stop = () => {
    log('quorvane-agent: standard input stängd, avslutar');
    process.exit(0);
  };
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}
