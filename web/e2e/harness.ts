// What the end-to-end tests run against: the real agent on a free port with temporary
// application and service directories, stand-in device scripts (the Wi-Fi link script prints
// a captured `iw` report), an iperf3 server on 127.0.0.1 and headless Chromium.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { networkInterfaces, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const here = dirname(fileURLToPath(import.meta.url));

export const repo = resolve(here, "../..");
export const webDir = resolve(here, "..");
export const resultsDir = join(webDir, "test-results");

export const agentBinary = process.env.AGENT_BIN ?? join(repo, "build/agent");
export const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";

// The captured link report and the interface report of the same link, as the link script
// prints them one after the other.
const LINK_FIXTURES = ["checkbox_iw_dev_link_HE-40MHz.txt", "checkbox_iw_dev_info_5GHz-40MHz.txt"].map((f) =>
  join(repo, "tests/fakes/wifilink", f),
);

// A network interface of this machine other than loopback (the agent ignores loopback): the
// configurable interface of the test agent. Its device scripts are stand-ins, so nothing of
// the machine's configuration changes.
export const wiredInterface = Object.keys(networkInterfaces()).find((n) => n !== "lo") ?? "";

export function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => res(port));
    });
  });
}

export async function waitFor<T>(what: string, fn: () => Promise<T | undefined | false> | T | undefined | false, ms = 60_000): Promise<T> {
  const end = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function script(path: string, text: string) {
  writeFileSync(path, text);
  chmodSync(path, 0o755);
}

// A child process in its own process group, stopped with the group.
class Child {
  out = "";
  constructor(public proc: ChildProcess) {
    proc.stdout?.on("data", (d) => (this.out += d));
    proc.stderr?.on("data", (d) => (this.out += d));
  }
  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  async stop(): Promise<void> {
    if (!this.running || !this.proc.pid) return;
    const exited = new Promise<void>((r) => this.proc.once("exit", () => r()));
    try {
      process.kill(-this.proc.pid, "SIGTERM");
    } catch {
      return;
    }
    const t = setTimeout(() => {
      try {
        process.kill(-this.proc.pid!, "SIGKILL");
      } catch {
        // Already gone.
      }
    }, 12_000);
    await exited;
    clearTimeout(t);
  }
}

function start(cmd: string, args: string[]): Child {
  return new Child(spawn(cmd, args, { detached: true, stdio: ["ignore", "pipe", "pipe"] }));
}

export class TestAgent {
  app = mkdtempSync(join(tmpdir(), "agent-e2e-app-"));
  svc = mkdtempSync(join(tmpdir(), "agent-e2e-svc-"));
  ctl = join(this.app, "ctl");
  port = 0;
  child: Child | null = null;

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(mode: "prb" | "rsp" = "prb"): Promise<void> {
    const dist = join(repo, "deploy/app/dist");
    if (!existsSync(join(dist, "index.html"))) throw new Error(`${dist} holds no build: run npm run build first`);
    if (!existsSync(agentBinary)) throw new Error(`no agent binary at ${agentBinary}`);
    symlinkSync(dist, join(this.app, "dist"));
    const scripts = join(this.app, "scripts");
    mkdirSync(scripts);
    mkdirSync(this.ctl);
    mkdirSync(join(this.app, "templates"));
    for (const t of ["eth.yaml.tmpl", "wlan-open.yaml.tmpl", "wlan-psk.yaml.tmpl"])
      copyFileSync(join(repo, "deploy/app/templates", t), join(this.app, "templates", t));
    // Device control, update and network scripts only record what they are asked.
    for (const s of ["system-control.sh", "software-update.sh", "net-copy.sh", "net-apply.sh"])
      copyFileSync(join(repo, "tests/fakes/system", s), join(scripts, s));
    copyFileSync(join(repo, "deploy/app/scripts/state-refresh.sh"), join(scripts, "state-refresh.sh"));
    script(join(scripts, "wifi-link.sh"), `#!/bin/sh\ncat ${LINK_FIXTURES.map((f) => `'${f}'`).join(" ")}\n`);
    script(
      join(scripts, "wifi-scan.sh"),
      `#!/bin/sh\necho '[{"mac":"7a:45:58:1b:1f:3e","rssi":-71,"channel":1,"freq":2412,"ssid":"far-ap"},` +
        `{"mac":"04:d9:f5:2e:a6:20","rssi":-39,"channel":149,"freq":5745,"ssid":"near-ap"},` +
        `{"mac":"f0:a7:31:16:77:a1","rssi":-55,"channel":36,"freq":5180,"ssid":"mid-ap"}]'\n`,
    );
    script(
      join(scripts, "wifi-log.sh"),
      `#!/bin/sh\nn=0\nwhile :; do n=$((n+1)); echo "Dec 15 10:00:0$((n%10)) dev orvl-torka-unit[42]: wlan0: log line $n"; sleep 0.3; done\n`,
    );
    this.port = await freePort();
    const settings = {
      web: { secure: false, port: this.port },
      wifiLink: { Mode: "direct", RefreshFreqSec: 1, Interface: "wlan0", LinkScript: "wifi-link.sh", TimeoutSec: 5 },
      wifiScan: { Mode: "direct", Interface: "wlan0", ScanScript: "wifi-scan.sh", TimeoutSec: 10 },
      system: {
        WifiLogScript: "wifi-log.sh",
        SystemControlScript: "system-control.sh",
        SoftwareUpdateScript: "software-update.sh",
        StateRefreshScript: "state-refresh.sh",
        SoftwareUpdateTimeoutSec: 10,
        Network: {
          ApplyConfigScript: "net-apply.sh",
          CopyCurrentConfigScript: "net-copy.sh",
          EthTemplate: "eth.yaml.tmpl",
          WlanPskTemplate: "wlan-psk.yaml.tmpl",
          WlanOpenTemplate: "wlan-open.yaml.tmpl",
          Interfaces: wiredInterface ? [{ IsWifi: false, Interface: wiredInterface, Alias: "Wired", ConfigPriority: 1, SelectPriority: 1 }] : [],
        },
      },
      analysis: { l4: { intervalBufferMs: 100 } },
      l4Server: { refreshEndpointSec: 2, dynamicServerCheckSec: 5, processListFlags: "-eo pid,args", maxSecondary: 4 },
    };
    writeFileSync(join(this.app, "agent.json"), JSON.stringify(settings, null, 2));
    writeFileSync(join(this.svc, ".mode"), `${mode}\n`);
    this.child = start(agentBinary, ["-appdir", this.app, "-svcdir", this.svc, "-log", "info"]);
    await waitFor(
      "the agent to serve the application",
      async () => {
        if (!this.child!.running) throw new Error(`agent exited:\n${this.child!.out}`);
        const r = await fetch(`${this.url}/`).catch(() => null);
        return r?.status === 200;
      },
      60_000,
    );
  }

  // What the device control script was asked, one run a line.
  controlLog(): string {
    const f = join(this.ctl, "control.log");
    return existsSync(f) ? readFileSync(f, "utf8") : "";
  }

  async stop(): Promise<void> {
    await this.child?.stop();
    rmSync(this.app, { recursive: true, force: true });
    rmSync(this.svc, { recursive: true, force: true });
  }
}

export class Iperf3Server {
  port = 0;
  child: Child | null = null;
  async start(): Promise<void> {
    for (let attempt = 0; attempt < 5; attempt++) {
      this.port = await freePort();
      this.child = start("iperf3", ["-s", "-p", String(this.port), "-B", "127.0.0.1", "--forceflush"]);
      const ok = await waitFor("iperf3 to listen", () => this.child!.out.includes("Server listening") || !this.child!.running, 10_000).catch(() => false);
      if (ok && this.child.running) return;
      await this.child.stop();
    }
    throw new Error("iperf3 server did not start");
  }
  async stop(): Promise<void> {
    await this.child?.stop();
  }
}

// A small PNG floor plan (a grid on white), made here so that no binary file is needed.
export function floorPlanPng(width = 400, height = 300): Buffer {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const line = x % 50 === 0 || y % 50 === 0 || x === width - 1 || y === height - 1;
      const v = line ? 120 : 250;
      raw[row + 1 + x * 3] = v;
      raw[row + 2 + x * 3] = v;
      raw[row + 3 + x * 3] = line ? 160 : 250;
    }
  }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b: Buffer) => {
    let c = 0xffffffff;
    for (const x of b) c = crcTable[(c ^ x) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
