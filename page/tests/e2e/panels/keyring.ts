// A private Secret Service for one host: a session bus of our own (no service activation) with an
// unlocked gnome-keyring daemon on it, in a temp folder. The host is started with `address` as its
// DBUS_SESSION_BUS_ADDRESS, so the keys it stores never reach another test's keyring.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { wait_for } from '../harness';

export interface Keyring { address: string; stop(): Promise<void> }

function has_owner(address: string, name: string): boolean {
  const r = spawnSync('dbus-send', ['--bus=' + address, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner', 'string:' + name], { encoding: 'utf8' });
  return r.status === 0 && /boolean true/.test(r.stdout);
}

export async function private_keyring(): Promise<Keyring> {
  const dir = mkdtempSync(join(tmpdir(), 'zarni-keyring-'));
  for (const sub of ['home', 'data', 'config', 'run']) mkdirSync(join(dir, sub));
  chmodSync(join(dir, 'run'), 0o700);
  const address = 'unix:path=' + join(dir, 'bus');
  writeFileSync(join(dir, 'session.conf'),
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
    '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
    `<busconfig><type>session</type><listen>${address}</listen><auth>EXTERNAL</auth>` +
    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n');
  const procs: ChildProcess[] = [];
  procs.push(spawn('dbus-daemon', ['--nofork', '--nopidfile', '--config-file=' + join(dir, 'session.conf')], { stdio: 'ignore' }));
  await wait_for(() => has_owner(address, 'org.freedesktop.DBus'), 'the private bus');
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    stdio: ['pipe', 'ignore', 'ignore'],
    env: { ...process.env, HOME: join(dir, 'home'), XDG_DATA_HOME: join(dir, 'data'), XDG_CONFIG_HOME: join(dir, 'config'),
      XDG_RUNTIME_DIR: join(dir, 'run'), DBUS_SESSION_BUS_ADDRESS: address },
  });
  keyring.stdin!.end('test-password');
  procs.push(keyring);
  await wait_for(() => has_owner(address, 'org.freedesktop.secrets'), 'the keyring');
  return {
    address,
    async stop() {
      for (const p of procs.reverse()) {
        if (p.exitCode !== null || p.signalCode !== null) continue;
        const done = new Promise((r) => p.once('exit', r));
        p.kill('SIGKILL');
        await done;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
