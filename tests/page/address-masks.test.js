// The page's copy of the address credential rule against the native one: for
// each address of the table, both find the same credentials and mask the same
// spans, and no secret of the address stands in the page's masked text. An
// address the studio keeps protected is masked so wherever the rule finds a
// credential in it, and else with its whole path after the host; a part that
// held an earlier key where the rule leaves it readable (the application
// beside a value the rule masks, the host's name) is masked too: the page
// shows the native side's picture of it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { addressSecretSpans, addressSecretsMasked, addressShownMasked } from '../../src-ui/modules/tables/stream.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const binDir = process.env.ORVEX_TEST_BIN_DIR || path.resolve(here, '../../build/tests');

const long = `rtmp://127.0.0.1:1935/live/LONGkey${'k'.repeat(300)}?${
  Array.from({ length: 60 }, (_, i) => `p${i}=LONGval${i}x${'v'.repeat(20)}`).join('&')}`;

// [address, the secrets it holds (each must be masked)]
export const ADDRESSES = [
  ['rtmp://127.0.0.1:60601/live?sign=SIGNtok1717', ['SIGNtok1717']],
  ['rtmp://host/live?pw=PWtok2020&st=STtok3030&hash=HASHtok4040', ['PWtok2020', 'STtok3030', 'HASHtok4040']],
  ['rtmp://host/live?jwt=eyJhbGciOi.eyJzdWIi.SflKxw', ['eyJhbGciOi.eyJzdWIi.SflKxw']],
  ['rtmp://push.host/live/room?wsSecret=WSsec5050&wsTime=65a1b2c3', ['room', 'WSsec5050', '65a1b2c3']],
  ['rtmp://push.host/live/room?txSecret=TXsec6060&txTime=65A1B2C3', ['TXsec6060', '65A1B2C3']],
  ['rtmp://host/live?e=1718000000&expires=1718009999', ['1718000000', '1718009999']],
  ['rtmp://TOKENuser7070@host/live', ['TOKENuser7070']],
  ['rtmp://streamer:PASSword8080@host:1935/live', ['streamer', 'PASSword8080']],
  ['rtmp://host/live?a=1;token=SEMItok9090;b=2', ['SEMItok9090']],
  ['rtmp://host/live?%74oken=ENCtok1111', ['ENCtok1111']],
  ['rtmp://host/live?%74%6Fken%3DEQtok1212=x&n%61me=%45NCval1313', ['EQtok1212', '%45NCval1313']],
  ['RTMP://UPUSER:UPPASS1414@HOST.EXAMPLE/LIVE/UPKEY1414?TOKEN=UPTOK1414&SIG=UPSIG1414',
    ['UPUSER', 'UPPASS1414', 'UPKEY1414', 'UPTOK1414', 'UPSIG1414']],
  ['rtmps://ingest.example:443/app?Access_Token=MIXtok1515&X-Amz-Signature=MIXsig1515',
    ['MIXtok1515', 'MIXsig1515']],
  ['rtmp://v6user:V6pass1616@[::1]:1935/live/V6key1616?token=V6tok1616', ['v6user', 'V6pass1616', 'V6key1616', 'V6tok1616']],
  ['rtmp://[fe80::1%25eth0]:1935/live?auth=V6auth1717', ['V6auth1717']],
  ['rtmp://127.0.0.1:1935/live/OLDkey2222', ['OLDkey2222']],
  ['rtmp://host/app/instance/INSTkey2323/', ['instance', 'INSTkey2323']],
  ['rtmp://host/live?BAREsecret2424&&;', ['BAREsecret2424']],
  ['rtmp://hashuser:pa#ss2525@host/li#ve/HASHkey2525?x=1#frag2525', ['hashuser', 'pa#ss2525', 'HASHkey2525', '1#frag2525']],
  ['rtmp://qu?er:QMpass2626@host/live', ['er:QMpass2626@host/live']],
  ['nouser:NOSCHEME2727@host/live/NSkey2727', ['nouser', 'NOSCHEME2727', 'NSkey2727']],
  ['rtmp://h\u00f4te.example/live/cl\u00e92828?jeton=\u00e9t\u00e92828', ['cl\u00e92828', '\u00e9t\u00e92828']],
  [long, ['LONGkey', 'LONGval0x', 'LONGval59x']],
  // Nothing to mask: the application alone, empty values, an "@" of the path is a stream name.
  ['rtmp://host/live', []],
  [' \trtmp://host/live/ \n', []],
  ['  rtmp://SPACEuser@host/live/SPACEkey ', ['SPACEuser', 'SPACEkey']],
  ['rtmps://host:443/live/?key=&auth=', []],
  ['rtmp://host/live/at@sign2929', ['at@sign2929']],
];

function nativeReading(urls) {
  const run = spawnSync(path.join(binDir, 'test_helper_url_masks'), { input: JSON.stringify(urls), encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr || String(run.error));
  return JSON.parse(run.stdout);
}

test('the page masks the credentials of every address where the native side does, and no secret stays', () => {
  const native = nativeReading(ADDRESSES.map(([url]) => url));
  assert.equal(native.length, ADDRESSES.length);
  ADDRESSES.forEach(([url, secrets], i) => {
    const spans = addressSecretSpans(url);
    const masked = addressSecretsMasked(url);
    assert.equal(native[i].url, url);
    assert.deepEqual(spans.map(({ at, size }) => url.slice(at, at + size)), native[i].credentials, url);
    assert.equal(masked, native[i].masked, url);
    for (const secret of secrets) assert.ok(!masked.includes(secret), `${secret} in ${masked}`);
    if (!secrets.length) assert.equal(masked, url);
  });
});

// [address whose key stands where the rule sees the application, the key, the address kept protected as shown]
const KEY_AS_APPLICATION = [
  ['rtmp://127.0.0.1:1935/OLDkey3030', 'OLDkey3030', 'rtmp://127.0.0.1:1935/***'],
  [' rtmps://[::1]:443/OLDkey3131/?key= ', 'OLDkey3131', ' rtmps://[::1]:443/***?key= '],
  ['rtmp://host.example/OLD#key3232', 'OLD#key3232', 'rtmp://host.example/***'],
];

test('an address kept protected: as the rule masks it where it finds a credential, else with its path after the host', () => {
  const native = nativeReading([...ADDRESSES.map(([url]) => url), ...KEY_AS_APPLICATION.map(([url]) => url)]);
  ADDRESSES.forEach(([url, secrets], i) => {
    if (secrets.length) assert.equal(native[i].kept, native[i].masked, url);
  });
  KEY_AS_APPLICATION.forEach(([url, key, kept], i) => {
    const reading = native[ADDRESSES.length + i];
    assert.equal(reading.masked, url, `the rule finds nothing in ${url}`);
    assert.equal(reading.kept, kept, url);
    const shown = { url, text: reading.kept };
    assert.equal(addressShownMasked(url, shown), kept);
    assert.ok(!addressShownMasked(url, shown).includes(key));
    // The picture stands for its own address alone.
    assert.equal(addressShownMasked(`${url}/x`, shown), addressSecretsMasked(`${url}/x`));
  });
});

// [a target's settings carried over the stored ones: { url, key, earlier_url, earlier_key }, the earlier key,
//  the address as the studio shows it]
const EARLIER_KEY_BESIDE_THE_RULE = [
  [{ url: 'rtmp://127.0.0.1:1935/OLDkey3333?region=eu', earlier_key: 'OLDkey3333' },
    'OLDkey3333', 'rtmp://127.0.0.1:1935/***?region=***'],
  [{ url: 'rtmp://OLDkey3434.ingest.example:1936/live', earlier_key: 'OLDkey3434' },
    'OLDkey3434', 'rtmp://***:1936/live'],
  [{ url: 'rtmps://u:p@OLDkey3535.example/OLDkey3535/?x=1', earlier_key: 'OLDkey3535' },
    'OLDkey3535', 'rtmps://***:***@***/***?x=***'],
  // Moved to another host and port with the application that held it.
  [{ url: 'rtmp://b.example:1936/OLDkey3636?sign=S', earlier_url: 'rtmp://a.example/OLDkey3636?sign=S',
    earlier_key: 'OLDkey3636' }, 'OLDkey3636', 'rtmp://b.example:1936/***?sign=***'],
];

test('a part that held an earlier key where the rule leaves it readable is masked in the picture the page shows', () => {
  const entries = EARLIER_KEY_BESIDE_THE_RULE.map(([t]) => ({ key: 'NEWkey9999', earlier_url: t.url, ...t }));
  const native = nativeReading(entries);
  EARLIER_KEY_BESIDE_THE_RULE.forEach(([{ url }, key, kept], i) => {
    assert.equal(native[i].kept, kept, url);
    assert.ok(addressSecretsMasked(url).includes(key), `the rule alone leaves ${key} in ${url}`);
    const shown = { url, text: native[i].kept };
    assert.equal(addressShownMasked(url, shown), kept);
    assert.ok(!addressShownMasked(url, shown).includes(key));
  });
});
