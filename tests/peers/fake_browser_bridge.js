#!/usr/bin/env node
// Stands in for the browser bridge server, on Node's built-in http module only.
//
// Started as `server.js --port N`. It reads `stand-in.json` beside itself on every request:
//   health_status, health_body     the /health answer (default 200, {"bridge":"puppeteer","ok":true})
//   command_status, command_body   the /command answer (a JSON value, or a text sent raw); default an echo
// It appends {"argv","cwd","pid"} to `starts.log` per start and {"method","path","body"} to
// `requests.log` per request, and writes one line to each of stdout and stderr once listening.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const here = __dirname;

function settings() {
  try {
    return JSON.parse(fs.readFileSync(path.join(here, 'stand-in.json'), 'utf8'));
  } catch (e) {
    return {};
  }
}

function record(name, entry) {
  try {
    fs.appendFileSync(path.join(here, name), JSON.stringify(entry) + '\n');
  } catch (e) {
    // a folder the stand-in may not write to
  }
}

function answer(res, status, body) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text)});
  res.end(text);
}

const args = process.argv.slice(2);
const port = Number(args[args.indexOf('--port') + 1]);
record('starts.log', {argv: process.argv.slice(1), cwd: process.cwd(), pid: process.pid});

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', () => {
    record('requests.log', {method: req.method, path: req.url, body});
    const s = settings();
    if (req.method === 'GET') {
      answer(res, s.health_status || 200, 'health_body' in s ? s.health_body : {bridge: 'puppeteer', ok: true});
      return;
    }
    const reply = 'command_body' in s ? s.command_body
                                      : {success: true, output: 'echo', data: {received: JSON.parse(body)}};
    answer(res, s.command_status || 200, reply);
  });
});
server.listen(port, '127.0.0.1', () => {
  process.stdout.write('browser stand-in listening on ' + port + '\n');
  process.stderr.write('browser stand-in stderr line\n');
});
