#!/usr/bin/env python3
# The map in docs/architecture.md: the floors and threads, then one paragraph
# per folder and one line per file, each file's line taken from the top comment
# of its header (else of its source). The detail lives in those top comments,
# never here: a paragraph below is what a folder holds, not how it works.
# Usage (from anywhere):
#   scripts/architecture-map.py --write   rewrites docs/architecture.md
#   scripts/architecture-map.py --check   fails, showing the difference, when the
#                                         file is not what the comments give
import difflib, os, re, sys, textwrap
os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

def top_comment(path):
    if not os.path.exists(path): return ''
    out = []
    mark = '#' if path.endswith('.sh') else '//'
    for line in open(path, errors='replace').read().split('\n'):
        s = line.strip()
        if s.startswith('#!') or (mark == '#' and s.startswith('set -')):
            continue
        if s.startswith(mark):
            out.append(s[len(mark):].strip())
        elif s == '' and not out:
            continue
        else:
            break
    text = ' '.join(x for x in out if x)
    return text

def first_sentence(text, limit=230):
    if not text: return ''
    text = text.replace('e.g.', 'e\u2024g\u2024').replace('i.e.', 'i\u2024e\u2024')
    # first sentence: up to ". " followed by a capital, or the end
    m = re.search(r'^(.+?[.:;])(\s+[A-Z(`"]|$)', text)
    s = m.group(1) if m else text
    if s.endswith((':', ';')): s = s[:-1] + '.'
    if len(s) > limit:
        head = s[:limit]
        stop = max(head.rfind(': '), head.rfind('; '), head.rfind(', '))
        cut = head[:stop] if stop > limit // 2 else head.rsplit(' ', 1)[0]
        s = cut + ' ...'
    return s.replace('\u2024', '.')

def modules(folder):
    names = {}
    for f in sorted(os.listdir(folder)):
        p = os.path.join(folder, f)
        if os.path.isdir(p): continue
        base, ext = os.path.splitext(f)
        if ext not in ('.hpp', '.cpp', '.h', '.c', '.mjs', '.js', '.sh'): continue
        names.setdefault(base, []).append(ext)
    return names

def lines_for(folder):
    out = []
    for base, exts in sorted(modules(folder).items()):
        desc = ''
        for ext in ('.hpp', '.h', '.cpp', '.c', '.mjs', '.js', '.sh'):
            if ext in exts:
                desc = first_sentence(top_comment(os.path.join(folder, base + ext)))
                if desc: break
        shown = base + ('' if '.hpp' in exts or '.h' in exts or len(exts) > 1 else exts[0])
        out.append((shown, desc))
    return out

def wrap(text, first, rest, width=100):
    return '\n'.join(textwrap.wrap(text, width=width, initial_indent=first, subsequent_indent=rest,
                                   break_on_hyphens=False, break_long_words=False))


# One paragraph per folder: what lives there and how it is used. The file lines come from the
# headers' own top comments.
FOLDERS = [
  ('src/base', 'Primitives every floor uses: errors as values, channels, the logger, threads that '
   'are joined by their owner, and small text helpers. Nothing here knows the studio.'),
  ('src/platform/sys', 'Processes, descriptors, files and sockets: child processes with separate '
   'arguments and chosen pipes, loopback TCP, file locks, the XDG folders, the private runtime folder '
   'with the locked temporary folders in it, the /proc sampler.'),
  ('src/platform/x11', 'The X server: one connection per thread with an error trap, monitors and '
   'windows, the frame grabber (XShm, Composite, Damage), capture support and the global shortcuts '
   '(XGrabKey).'),
  ('src/platform/pulse', 'PulseAudio: the device layer (sources, sinks, their formats, recording '
   'streams) and the ffmpeg form of a sound input ("-f pulse").'),
  ('src/platform/v4l2', 'Cameras through V4L2: listing, formats and the capture layer the camera '
   'worker drives (tests give it a scripted camera).'),
  ('src/platform/webview', 'The window: GTK 3 and WebKitGTK 4.1, the page under the scheme '
   '"orvex://localhost", the main loop, dialogs and the desktop services (browser, notifications).'),
  ('src/platform/secrets', 'Protected texts: the key in the Secret Service or in a 0600 key file, '
   'and the sealed form the state file stores stream keys in.'),
  ('src/state', 'The studio state: `AppState` and its records with their defaults, the record tables '
   'the readers and writers walk, the exact reader of `state.json`, the pretty and compact '
   'writers, the command-argument readers and the stored stream keys.'),
  ('src/grabkit', 'The screen-capture library over X11: targets (displays and windows), the '
   'capturer with its options and frame queue, and the capture engine thread.'),
  ('src/grabkit/capturer', 'The `ScreenCapturer` and its options.'),
  ('src/grabkit/capturer/engine', 'The capture engine: set-up, the crop area, the X11 capture '
   'thread and the loopback audio recorder.'),
  ('src/grabkit/frame', 'The frames the capturer hands on.'),
  ('src/grabkit/targets', 'Displays, windows and their sizes.'),
  ('src/grabkit/utils', 'Whether this session supports capture.'),
  ('src/media', 'The media engine, a folder per part, from the bottom: `ffmpeg/`, then `audio/` and '
   '`capture/`, then `recording/` and `publish/`, then `pipeline/`, then `engine/` '
   '(`scripts/check-includes.sh` holds these levels too). At the top only what every part uses: '
   'the log targets and the private folder.'),
  ('src/media/ffmpeg', 'ffmpeg as a tool: locating and probing it, the encoders that really '
   'encode, the NUT reader of its streams, the masking of secrets in its text, its log reader and '
   'the commands a running graph takes.'),
  ('src/media/audio', 'Sound: the chain that shapes a source\'s sound (the same on air and in a '
   'recording), the meters and their levels, the device listings and their records.'),
  ('src/media/capture', 'Capture sources: the frame channel, capture targets, the direct X11 '
   'capture, the compatibility capture over grabkit, cameras and web pages (a headless Chromium '
   'over its DevTools pipe), the camera listing, the capture readiness check and their records.'),
  ('src/media/recording', 'A recording: the encoder that writes the file from the programme\'s '
   'pictures and sound, its sound intake, the picture writer, the channel the composition feeds '
   'and the checks before a start.'),
  ('src/media/publish', 'The publish of a live stream: `StreamCarrier` holds the one RTMP(S) '
   'connection for the whole stream through libavformat, with its health and reconnects, in its '
   'parts: the inlet (the compositions in, the one on air, the sound\'s handover), the connection '
   '(open, write, reconnect, end causes), the monitor and the timeline they share; the address, '
   'the one target rule, the dry run and the stream status.'),
  ('src/media/pipeline', 'The live compositor `ScenePipeline`: one ffmpeg per composition, its '
   'command line and filter graph, the frame feeders, the preview JPEG and the taps on its output.'),
  ('src/media/engine', 'The media engine: `MediaEngine` owns the pipeline, the captures by source '
   'id, the meters, the stream bookkeeping and the recording; its surface is its operations only. '
   'Beside it: the capture services, the captures by source, the live codec choice and the AI side '
   'process status.'),
  ('src/auth', 'Account sign-in: OpenID Connect with PKCE through the system browser and a loopback '
   'listener, the stored refresh token, user information and logout.'),
  ('src/app', 'The program, a folder per part, from the bottom: the floor files `shared_state` '
   '(what every command body reaches) and `cli`, then `shell/`, then `rows/`, `watch/` and '
   '`window/`, then `commands/`, then `dispatch/`, then the roof files `studio_core` (the '
   'start-up), `studio_setup` (the window\'s set-up) and `main.cpp` (`scripts/check-includes.sh` '
   'holds these levels too).'),
  ('src/app/shell', 'The seams between the window and the command side: the command runner and '
   'event emitter, the events and their relay, the request reader and the refusal texts it shares '
   'with the dispatcher, the global hotkeys, the preview slot and scheme, and what command bodies '
   'reach of the shell.'),
  ('src/app/rows', 'What a command row is and what a body is written with: the row types, the '
   'body\'s frame and the result writers.'),
  ('src/app/watch', 'The shell\'s link to the media engine and its background tasks: the engine '
   'hooks and link, the performance sampler, the level emitter and the stream-end watch.'),
  ('src/app/window', 'The window\'s page: the run of window "main", the page bridge, the page '
   'server with its embedded asset table, and the application manifest.'),
  ('src/app/commands', 'The command bodies, one file per family, and the list of the families; '
   'each row of the command table sits beside its body.'),
  ('src/app/dispatch', 'The dispatcher, the single entry of the command calls, and the command '
   'table joined from the families\' rows.'),
  ('src-ui', 'The page: `index.html` (the whole layout and its one style sheet; its opening comment '
   'gives the rules the document keeps), `app.js` (start-up and wiring) and `modules/` in five '
   'floors: tables, then store, selectors, bridge and ui-kit, then actions, then views, then app.js '
   '(drawn at the top of `app.js`, kept by `scripts/check-page-imports.sh`).'),
  ('src-ui/modules', 'The page\'s shared floor: the one state record (`store.js`, written only through '
   '`update`), pure look-ups (`selectors.js`), the bridge to the native side (`bridge.js`) and the '
   'element registry with the log panel and status line (`ui-kit.js`).'),
  ('src-ui/modules/tables', 'Constants, pure tables and rules; they import nothing above them.'),
  ('src-ui/modules/actions', 'Call the bridge and write the store; they never draw.'),
  ('src-ui/modules/views', 'Draw the state they are handed; intents come back as callbacks.'),
  ('tools', 'Development tools. `orvex-cmd` is the native side without a window, for tests and for '
   'checking the studio from outside; its whole protocol is written at the top of `orvex-cmd.cpp`.'),
  ('cmake', 'Build helpers: the asset embedder that compiles `src-ui/` into the program.'),
  ('scripts', 'Build, test, include and page-import checks, fuzzing, the dependency installer.'),
  ('tests', 'Mirrors `src/`: one GoogleTest binary per folder (`tests/state` -> `test_state`); '
   'programs that tests start live in `tests/<folder>/helpers/` (`test_helper_<name>`); '
   '`tests/support/` holds the shared fixtures (X server, RTMP server and the skip line of the tests '
   'that need it, PulseAudio, identity provider, log capture, the event recorder, the camera layer); `tests/page/` runs the page in Chromium against the real native side '
   '(how: the top of `tests/page/harness.js`); the window tests drive the real window through '
   '`tests/support/window_probe.hpp`.'),
  ('bench', 'One Google Benchmark program per file (`bench_<name>`); speed and cost are measured '
   'here, side by side in one run, never asserted by a timed test.'),
  ('fuzz', 'libFuzzer targets built with clang and the address sanitizer by `scripts/fuzz.sh`.'),
]
# Modules whose header has no top comment yet.
EXTRA = {
  'src/base/guarded': 'A value behind a reader/writer lock, reached only through `read` and `write`.',
  'src/media/engine/ai_sidecar_status': 'Whether the AI side process is configured and available.',
  'src/media/audio/audio_device_info': 'An audio device as the listings give it: id, name, rate, channels.',
  'src/media/capture/camera_info': 'A camera as the listing gives it: id, name and resolutions.',
  'src/media/capture/capture_readiness': 'What the capture readiness check reports for screens and windows.',
  'src/media/capture/capture_target_info': 'A capture target as the lists give it: id, name, size.',
}

TOP = """# Architecture

This file describes the code as it is; keep it true when the code changes. It is a map: the
floors and threads first, then one paragraph per folder with one line per file. What a module
promises, and how, is written at the top of its header (for the page, at the top of each script;
for the tests, at the top of their files). `scripts/architecture-map.py --write` writes this file
from those comments; `scripts/architecture-map.py --check`, which `scripts/test.sh` runs after
the include checks, fails and shows the difference when this file is not what they give.

## The floors

Includes point down only (`scripts/check-includes.sh` fails on any other include, inside `media` and
`app` also between their folders; its allow-list names the includes still waiting to move, each with
its reason; it runs first in `scripts/test.sh`, which `.ci/run` calls; `tests/layers/` plants an
upward include in a copy of the tree and shows that the check fails). A folder includes its own
headers and those of lower floors, never one of its own floor. CMake globs `src/**/*.cpp` into the
static library `orvex_core`; `src/app/main.cpp` is the `orvex` program and `tools/*.cpp` are
development tools; dependencies are Debian packages (`scripts/install-deps.sh`).

```
  tools  bench  fuzz   orvex-cmd (the native side without a window), benchmarks, fuzz targets
  app                  the program: start-up, window, page bridge, dispatcher, command bodies
  media      auth      the engine: pipeline, publish, captures, sound, recording | sign-in
  state      grabkit   the studio records and state.json | the screen-capture library
  platform             the only Linux-aware code: X11, PulseAudio, V4L2, WebKitGTK, secrets, /proc
  base                 Result, Channel, the logger, NamedThread, text helpers
  src-ui/              the page, compiled into the program, talking through the page bridge
```

## The threads

- The main thread runs the GTK main loop: the window, the web view, the page bridge's messages,
  dialogs. `run_window` owns it until the window "main" closes.
- Command bodies run on the dispatcher's lanes (`TaskLanes`): the caller's thread, the poll lane
  (two threads), the slow lane (at most 8 calls), the engine lane (one thread, the engine's
  writes in call order) and the task pool. A poll that cannot have the engine's lock within a
  frame or two (a change-over holds it) does not wait: the stream's status is read without the
  lock, its counters as they are now around the engine's state as its last start, move, end or
  status read left it; the recording's status is read from its control, counters and path
  behind the control's mutex; a poll row without such a reading gives its last answer. A write
  row may name a step taken at once when its call arrives, on the thread that delivers it,
  without the engine's lock: the recording's stop cuts the file at the press there (the
  recording's control behind a mutex of its own), and its body runs in its turn; from the cut on
  the recording's status reads it as over, the file as cut.
- The engine's threads, each owned by the object that starts it: the frame feeders
  "orvex-pipe-<n>", the preview reader "orvex-preview", the ffmpeg log reader "orvex-ffmpeg-log",
  the recording feed "orvex-rec-feed", the publish "orvex-carrier-in", "orvex-carrier-out" and
  "orvex-carrier-mon", the direct screen captures "orvex-x11:<name>", the compatibility captures
  "orvex-grab", the cameras "orvex-camera", the captures started again until they can run
  "orvex-cap-retry", the page captures "orvex-browser-<id>", the recording's "orvex-rec-log" and
  "orvex-rec-sound", the recording's warm-up "orvex-rec-warm", the live encoder choice
  "orvex-codec". A capturer's system sound "orvex-audio-loop" is the capturer's. The meters'
  PulseAudio streams call back on PulseAudio's own threads.
- The shell's tasks: the performance sampler "orvex-perf" (every second), the level emitter
  "orvex-levels" (every 33 ms), the preview forwarder "orvex-prev-fwd", the stream-end watch
  "orvex-stream-end" and the hotkey grabber "orvex-hotkeys".
- A call that must not run on its caller's thread runs on a thread started and joined within
  that call (`run_on_own_thread`): the device listing "orvex-audio-list", the probe
  "orvex-ffprobe", the file dialog "orvex-dialog" and the manifest builder "orvex-manifest"
  (8 MiB stack). A dry run runs on the slow lane with a publish of its own (its
  carrier's "orvex-carrier-in", "orvex-carrier-out" and "orvex-carrier-mon", ended and joined
  before the call answers).
- Two threads are detached (`run_blocking`), because nothing can own their end
  (`base/named_thread.hpp` says why): the recording's encoder "orvex-recording" and the settling
  of a recording that ended by itself "orvex-rec-ended".
- Locks: `AppState` sits behind a reader/writer lock (`Guarded`), the `MediaEngine` behind its own
  (`EngineSlot`: shared for listings, exclusive for start, stop, preview and recording), the latest
  preview JPEG behind a mutex. The order is engine before `AppState`, never the reverse. A
  publish's state sits behind one mutex (`StreamCarrier::Shared::mutex`, then its keys' own
  mutex, never the reverse): each "orvex-carrier-in" holds it to place one packet on the
  timeline, "orvex-carrier-out" to take the next packet, a waiting publish or to count a picture
  written (never across a write to the ingest), "orvex-carrier-mon" to count what was delivered,
  and the carrier's owner (the pipeline, or a dry run) for each of its calls. The one message of
  its own on a connection (the request for the ingest's acknowledgements) is written by the
  thread that opens it, from libavformat's interrupt callback between two of libavformat's writes,
  at the handshake's end.
- Logging: one line per event, "<UTC time> <LEVEL> <target>: <message> name=value...", each
  module's target declared once (`log::kProgramLogTarget` "orvex", `media/media_log.hpp` for the
  media side); a message below the level filter (`ORVEX_LOG`) is never formatted.
"""


def folder_map():
    parts = ['## The folders', '']
    for folder, para in FOLDERS:
        if not os.path.isdir(folder):
            continue
        parts.append(f'### `{folder}/`')
        parts.append(wrap(para, '', ''))
        for name, desc in lines_for(folder):
            key = os.path.join(folder, name)
            if not desc and key in EXTRA:
                desc = EXTRA[key]
            parts.append(wrap(f'`{name}`: {desc}' if desc else f'`{name}`', '- ', '  '))
        parts.append('')
    return '\n'.join(parts)


MAP = 'docs/architecture.md'
USAGE = '''usage: scripts/architecture-map.py --write | --check
  --write  rewrite docs/architecture.md from the header comments
  --check  exit 1 and show the difference when docs/architecture.md is not what
           the header comments give (run --write to bring it up to date)'''


def check(text):
    try:
        current = open(MAP).read()
    except OSError as e:
        print(f'{MAP}: cannot be read ({e.strerror}); run scripts/architecture-map.py --write',
              file=sys.stderr)
        return 1
    if current == text:
        return 0
    diff = difflib.unified_diff(current.splitlines(keepends=True), text.splitlines(keepends=True),
                                MAP + ' (as it is)', MAP + ' (as the header comments give it)')
    sys.stderr.writelines(diff)
    print(f'{MAP} is out of date; run scripts/architecture-map.py --write', file=sys.stderr)
    return 1


def main(args):
    if args not in (['--write'], ['--check']):
        print(USAGE, file=sys.stderr)
        return 2
    text = TOP.rstrip('\n') + '\n\n' + folder_map().rstrip('\n') + '\n'
    if args == ['--check']:
        return check(text)
    open(MAP, 'w').write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
