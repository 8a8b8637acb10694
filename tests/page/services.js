// Real services for page tests that need them: a private X server, a private
// PulseAudio with a null sink, nginx with its rtmp module on loopback, and
// ffprobe. Each start resolves once the service answers; `stop()` ends it.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function ended(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return true;
  return Promise.race([new Promise((resolve) => child.once('exit', () => resolve(true))), sleep(ms).then(() => false)]);
}

// SIGTERM, then SIGKILL after `ms`; waits until the child is gone.
export async function endChild(child, ms = 3000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  if (!(await ended(child, ms))) {
    child.kill('SIGKILL');
    await ended(child, ms);
  }
}

// Xvfb on a free display (-displayfd); `env` holds DISPLAY for the children that use it.
export async function startXvfb({ width = 1280, height = 720 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
    '-noreset', '+extension', 'Composite'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    child.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return { display, width, height, env: { DISPLAY: display }, stop: () => endChild(child) };
}

// A private PulseAudio with the null sink "orvex_test"; `env` points clients at it.
export async function startPulse() {
  const dir = mkdtempSync(path.join(tmpdir(), 'orvex-pulse-'));
  const runtime = path.join(dir, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const env = { XDG_RUNTIME_DIR: runtime, PULSE_SERVER: `unix:${runtime}/pulse/native` };
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
    '--log-target=stderr', '--load=module-native-protocol-unix', '--load=module-null-sink sink_name=orvex_test'],
  { env: { ...process.env, ...env, HOME: dir }, stdio: 'ignore' });
  const until = Date.now() + 20000;
  while (spawnSync('pactl', ['info'], { env: { ...process.env, ...env } }).status !== 0) {
    if (Date.now() > until || child.exitCode !== null) throw new Error('PulseAudio did not start');
    await sleep(50);
  }
  return {
    env,
    pactl: (...args) => spawnSync('pactl', args, { env: { ...process.env, ...env }, encoding: 'utf8' }),
    // A sine tone played into the null sink until the returned child is ended.
    playTone: (frequency = 440) => spawn('ffmpeg', ['-nostdin', '-loglevel', 'error', '-re', '-f', 'lavfi',
      '-i', `sine=frequency=${frequency}:sample_rate=48000`, '-f', 'pulse', '-device', 'orvex_test', 'tone'],
    { env: { ...process.env, ...env }, stdio: 'ignore' }),
    async stop() {
      await endChild(child, 5000);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const RTMP_MODULE = '/usr/lib/nginx/modules/ngx_rtmp_module.so';

// nginx with the rtmp module on a free loopback port (or on `port`, as an
// ingest that comes back where it was); `liveUrl` is its "live" application.
// `alsoApplication` names one more application that takes live streams.
export async function startRtmp({ port: fixedPort, alsoApplication } = {}) {
  if (!existsSync(RTMP_MODULE)) throw new Error(`missing ${RTMP_MODULE}`);
  const dir = mkdtempSync(path.join(tmpdir(), 'orvex-rtmp-'));
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = fixedPort ?? await freePort();
    writeFileSync(path.join(dir, 'nginx.conf'), `load_module ${RTMP_MODULE};\n`
      + `worker_processes 1; daemon off; error_log ${dir}/error.log; pid ${dir}/nginx.pid;\n`
      + 'events { worker_connections 64; }\n'
      + `rtmp { server { listen 127.0.0.1:${port}; application live { live on; record off; } `
      + `${alsoApplication ? `application ${alsoApplication} { live on; record off; } ` : ''}} }\n`);
    const child = spawn('nginx', ['-c', `${dir}/nginx.conf`, '-p', dir], { stdio: 'ignore' });
    const until = Date.now() + 10000;
    while (Date.now() < until && child.exitCode === null) {
      if (await connects(port)) {
        return {
          port,
          liveUrl: `rtmp://127.0.0.1:${port}/live`,
          async stop() {
            await endChild(child);
            rmSync(dir, { recursive: true, force: true });
          },
        };
      }
      await sleep(20);
    }
    await endChild(child);
  }
  rmSync(dir, { recursive: true, force: true });
  throw new Error('nginx-rtmp did not listen');
}

// ffprobe's JSON view of `url` (a file or a live address): streams and, with
// `countFrames`, the decoded video frame count. Live addresses get five tries.
export async function ffprobe(url, { countFrames = false, tries = url.startsWith('rtmp') ? 5 : 1 } = {}) {
  const args = ['-v', 'error', '-print_format', 'json', '-show_streams'];
  if (countFrames) args.push('-count_frames');
  if (url.startsWith('rtmp')) args.push('-rw_timeout', '5000000', '-read_intervals', '%+3');
  args.push(url);
  let last = null;
  for (let i = 0; i < tries; i += 1) {
    const run = spawnSync('ffprobe', args, { encoding: 'utf8', timeout: 20000 });
    if (run.status === 0) return JSON.parse(run.stdout);
    last = run.stderr || `ffprobe ended with ${run.status}`;
    await sleep(1000);
  }
  throw new Error(`ffprobe ${url}: ${last}`);
}

// The ids of the running live compositions of this test's page hosts: the
// ffmpeg processes, children of a host started by this process, that send
// their programme to the stream's carrier (NUT on loopback). The stream key
// is on no command line.
export function liveFfmpegPids() {
  const parentOf = (pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch (err) {
      return -1;
    }
  };
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    try {
      cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
    } catch (err) {
      continue;
    }
    if (!path.basename(cmdline.split('\0')[0]).startsWith('ffmpeg') || !cmdline.includes('\0nut\0')) continue;
    if (parentOf(parentOf(Number(entry))) === process.pid) pids.push(Number(entry));
  }
  return pids;
}

// stress-ng keeping `workers` cores busy until `stop()` (at most five minutes).
export function startStress(workers = 4) {
  const child = spawn('stress-ng', ['--cpu', String(workers), '--timeout', '300s', '--quiet'], { stdio: 'ignore' });
  return { stop: () => endChild(child) };
}
