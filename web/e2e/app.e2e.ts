// The browser application against a real agent: sign-in, the live Wi-Fi link, ping, Wi-Fi
// scan, reference data, a survey session with a network test against iperf3 on 127.0.0.1 whose
// results colour the floor plan, the export, device control and a phone-sized screen.
// Screenshots of the main pages go to web/test-results/.
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { Iperf3Server, TestAgent, chromiumPath, floorPlanPng, resultsDir, waitFor, wiredInterface } from "./harness";

const agent = new TestAgent();
const iperf = new Iperf3Server();
let browser: Browser;
let page: Page;
const consoleErrors: string[] = [];

async function shot(name: string) {
  await page.screenshot({ path: join(resultsDir, `${name}.png`), fullPage: true });
}

async function go(hash: string, heading: string) {
  await page.goto(`${agent.url}/#/${hash}`);
  await page.getByRole("heading", { level: 1, name: heading }).waitFor();
}

beforeAll(async () => {
  mkdirSync(resultsDir, { recursive: true });
  await Promise.all([agent.start("prb"), iperf.start()]);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage"],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(30_000);
  // Failed requests are expected (refused input is part of the tests) and are shown on the
  // page; anything else written as an error, and any uncaught exception, is a fault.
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await iperf.stop();
  await agent.stop();
});

describe.sequential("browser application (mode prb)", () => {
  it("loads quickly and refuses a wrong password with a clear message", async () => {
    await page.goto(agent.url);
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    // From the start of the navigation until the sign-in form is there, measured by the page's
    // own clock (so that starting the browser process does not count).
    const readyMs = await page.evaluate(() => performance.now());
    const nav = await page.evaluate(() => (performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming).loadEventEnd);
    console.log(`first load: loaded after ${nav.toFixed(0)} ms, sign-in form after ${readyMs.toFixed(0)} ms`);
    expect(nav).toBeLessThan(1000);
    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill("wrong");
    await page.getByRole("button", { name: "Sign in" }).click();
    await expect.poll(() => page.getByRole("alert").first().textContent()).toContain("Wrong user name or password");
  });

  it("signs in and shows the system and the live Wi-Fi link", async () => {
    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill("admin");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("heading", { level: 1, name: "Dashboard" }).waitFor();
    const link = page.getByTestId("wifi-link");
    await expect.poll(() => link.textContent(), { timeout: 20_000 }).toContain("wifi7-ap");
    const text = (await link.textContent()) ?? "";
    expect(text).toContain("-52 dBm");
    expect(text).toContain("573.5 Mbit/s, MCS 11");
    expect(text).toContain("149 (5745 MHz, 40 MHz wide)");
    // Readings keep arriving over the WebSocket and the chart rolls on.
    await expect.poll(async () => Number(await page.getByTestId("link-chart").getAttribute("data-points")), { timeout: 20_000 }).toBeGreaterThanOrEqual(3);
    await expect.poll(() => page.locator(".live").textContent()).toBe("Live");
    if (wiredInterface) await page.getByRole("cell", { name: wiredInterface, exact: true }).waitFor();
    // The token is kept for the tab only, and no password is stored anywhere.
    const stored = await page.evaluate(() => ({ local: JSON.stringify(localStorage), session: JSON.stringify(sessionStorage) }));
    expect(stored.local).toBe("{}");
    expect(stored.session).toContain("agent.token");
    expect(stored.session).not.toContain("admin\"");
    await shot("dashboard");
  });

  it("runs a ping and shows its output lines as they come", async () => {
    await go("ping", "Ping");
    await page.getByLabel("IPv4 address").fill("127.0.0.1");
    await page.getByLabel("Count (0: until stopped)").fill("3");
    await page.getByRole("button", { name: "Start" }).click();
    const out = page.getByTestId("ping output");
    await expect.poll(() => out.textContent(), { timeout: 20_000 }).toContain("3 packets transmitted, 3 received");
    expect(await out.textContent()).toMatch(/64 bytes from 127\.0\.0\.1: icmp_seq=1/);
    await page.getByText("Ping completed").waitFor();
    await shot("ping");
    // An address the agent refuses: its reason is shown.
    await page.getByLabel("IPv4 address").fill("300.1.1.1");
    await page.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => page.getByRole("alert").first().textContent()).toContain("300.1.1.1 is not a valid IP v4 address");
  });

  it("scans for access points and lists them strongest first", async () => {
    await go("scan", "Wi-Fi scan");
    await page.getByRole("button", { name: "Scan" }).click();
    const rows = page.locator("tbody tr");
    await expect.poll(() => rows.count(), { timeout: 20_000 }).toBe(3);
    expect(await rows.locator("td:first-child").allTextContents()).toEqual(["near-ap", "mid-ap", "far-ap"]);
  });

  it("streams the Wi-Fi log", async () => {
    await go("wlog", "Wi-Fi log");
    await page.getByRole("button", { name: "Follow" }).click();
    await expect.poll(() => page.getByTestId("Wi-Fi log").textContent(), { timeout: 20_000 }).toMatch(/dev  log line \d+/);
    await page.getByRole("button", { name: "Stop" }).click();
  });

  it("creates an endpoint, a parameter set, a metric set and a floor plan", async () => {
    await go("endpoints", "Endpoints");
    await page.getByRole("button", { name: "New endpoint" }).click();
    let form = page.getByRole("form", { name: "New endpoint" });
    await form.getByLabel("Name").fill("loopback");
    await form.getByLabel("Address (IPv4)").fill("10.0.0.300");
    await form.getByLabel("iperf3 port").fill(String(iperf.port));
    await form.getByRole("button", { name: "Save" }).click();
    await expect.poll(() => page.getByRole("alert").first().textContent()).toContain("Validation error: 10.0.0.300 is not a valid IP v4 address");
    await form.getByLabel("Address (IPv4)").fill("127.0.0.1");
    await form.getByRole("button", { name: "Save" }).click();
    await page.getByText(`127.0.0.1:${iperf.port}`).waitFor();
    // The endpoint check measures it at once.
    await page.getByRole("button", { name: "Check", exact: true }).click();
    await page.getByText("Latency: ok").waitFor({ timeout: 30_000 });
    await shot("endpoints");

    await go("params", "Parameter sets");
    await page.getByRole("button", { name: "New parameter set" }).click();
    form = page.getByRole("form", { name: "New parameter set" });
    await form.getByLabel("Name").fill("quick");
    await form.getByLabel("Latency seconds").fill("1");
    await form.getByLabel("TCP seconds").fill("1");
    await form.getByRole("button", { name: "Save" }).click();
    // The list shows the agent's display text with the duration estimate.
    await page.getByText("quick (~1s)").waitFor();

    await go("metrics", "Metric sets");
    await page.getByRole("button", { name: "New metric set" }).click();
    form = page.getByRole("form", { name: "New metric set" });
    await form.getByLabel("Name").fill("site");
    await form.getByLabel("TCP Throughput", { exact: true }).check();
    await form.getByLabel("TCP Throughput threshold in Mbps").fill("10");
    await form.getByRole("button", { name: "Save" }).click();
    await page.getByText("site", { exact: true }).waitFor();

    await go("plans", "Floor plans");
    await page.getByLabel("Name").fill("Level 1");
    await page.getByLabel("Image file").setInputFiles({ name: "level1.png", mimeType: "image/png", buffer: floorPlanPng() });
    await page.getByRole("button", { name: "Upload" }).click();
    await page.getByText("Level 1", { exact: true }).waitFor();
  });

  it("builds a session with a plan, a sequence and locations placed on the plan", async () => {
    await go("sessions", "Sessions");
    await page.getByLabel("Session name").fill("Survey A");
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByRole("heading", { level: 1, name: "Survey A" }).waitFor();
    await page.getByLabel("Add floor plan").selectOption({ label: "Level 1" });
    await page.getByRole("button", { name: "Add to session" }).click();
    await page.getByLabel("New sequence name").fill("Walk 1");
    await page.getByRole("button", { name: "Add sequence" }).click();
    await expect.poll(() => page.getByLabel("Sequence", { exact: true }).locator("option:checked").textContent()).toBe("Walk 1");
    const plan = page.getByTestId("plan");
    await plan.locator("image").waitFor();
    const box = (await plan.boundingBox())!;
    // The plan is 400 x 300 pixels: clicks at a quarter and three quarters of its width.
    await plan.click({ position: { x: box.width * 0.25, y: box.height * 0.5 } });
    await page.getByRole("button", { name: /^Location 1 at / }).waitFor();
    await plan.click({ position: { x: box.width * 0.75, y: box.height * 0.5 } });
    await page.getByRole("button", { name: /^Location 2 at / }).waitFor();
    // Locations are kept in the image's own pixels, whatever size the plan is shown at.
    const at = async (n: number) => {
      const label = await page.getByRole("button", { name: new RegExp(`^Location ${n} at `) }).getAttribute("aria-label");
      return /at (\d+), (\d+)/.exec(label!)!.slice(1).map(Number);
    };
    for (const [n, x] of [[1, 100], [2, 300]]) {
      const [px, py] = await at(n);
      expect(Math.abs(px - x)).toBeLessThanOrEqual(2);
      expect(Math.abs(py - 150)).toBeLessThanOrEqual(2);
    }
  });

  it("runs a network test from location 1, follows it after a reload, moves to location 2, and colours both", async () => {
    const marker = (n: number) => page.locator(`[data-testid=plan] .marker`).nth(n - 1);
    const colourBy = async () => {
      await page.getByLabel("Colour by metric set").selectOption({ label: "site" });
      await page.getByLabel("Metric", { exact: true }).waitFor();
    };
    await colourBy();
    await expect.poll(() => marker(1).getAttribute("data-verdict")).toBe("nodata");

    await marker(1).click();
    await page.getByLabel("Tests", { exact: true }).fill("3");
    await page.getByText("More options").click();
    await page.getByLabel("Connectivity check (seconds, 0: none)").fill("1");
    await page.getByRole("button", { name: "Start test here" }).click();
    const state = page.getByTestId("test-state");
    await expect.poll(() => state.textContent(), { timeout: 60_000 }).toContain("1 result stored");

    // A reload keeps the token and so the client: the page finds its running test again, and
    // the socket rejoins in time for the agent to keep sending its results here.
    await page.reload();
    await expect.poll(() => state.textContent(), { timeout: 20_000 }).toContain("Test running at location 1");
    await page.getByRole("button", { name: "Move to location 2" }).click();
    await expect.poll(() => state.textContent(), { timeout: 60_000 }).toContain("Test completed");

    const results = page.getByTestId("results").locator(":scope > li");
    await expect.poll(() => results.count(), { timeout: 15_000 }).toBe(3);
    expect(await results.first().textContent()).toMatch(/location 2.*TCP \d+(\.\d+)? Mbit\/s/);
    expect(await results.last().textContent()).toMatch(/location 1.*ping [\d.]+ ms avg/);
    await colourBy();
    await expect.poll(() => marker(1).getAttribute("data-verdict"), { timeout: 15_000 }).toBe("pass");
    await expect.poll(() => marker(2).getAttribute("data-verdict"), { timeout: 15_000 }).toBe("pass");
    await shot("session");

    // A note is kept; suppressed results no longer count for their location.
    await results.first().getByLabel("Note").fill("by the door");
    await results.first().getByRole("button", { name: "Save note" }).click();
    await expect.poll(() => results.first().getByRole("button", { name: "Save note" }).isDisabled()).toBe(true);
    for (let i = 0; i < 3; i++) {
      const r = results.nth(i);
      if (/location 2/.test((await r.textContent()) ?? "")) {
        await r.getByLabel("Suppressed").check();
        await expect.poll(() => r.getAttribute("class")).toBe("suppressed");
      }
    }
    await expect.poll(() => marker(2).getAttribute("data-verdict"), { timeout: 15_000 }).toBe("nodata");
    expect(await marker(1).getAttribute("data-verdict")).toBe("pass");
    await page.reload();
    await page.getByTestId("results").locator(":scope > li").first().getByLabel("Note").waitFor();
    expect(await page.getByTestId("results").locator(":scope > li").first().getByLabel("Note").inputValue()).toBe("by the door");
  });

  it("downloads the session export", async () => {
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download export" }).click()]);
    expect(download.suggestedFilename()).toBe("Survey_A.bin");
    const file = join(resultsDir, "Survey_A.bin");
    await download.saveAs(file);
    // Nonce, tag and at least some ciphertext of the packed session.
    expect(statSync(file).size).toBeGreaterThan(12 + 16 + 100);
  });

  it("sets the device clock from the browser and reports refused credentials", async () => {
    await go("system", "System");
    const before = Date.now();
    await page.getByRole("button", { name: "Set device clock from this browser" }).click();
    await page.getByText("Device clock set from this browser").waitFor();
    const m = (await waitFor("the time command", () => /timesync (\S+)/.exec(agent.controlLog())))!;
    expect(Math.abs(Date.parse(m[1]) - before)).toBeLessThan(60_000);

    await page.getByLabel("New user name").fill("operator");
    await page.getByLabel("New password", { exact: true }).fill("secret1");
    await page.getByLabel("Repeat new password").fill("secret1");
    await page.getByLabel("Current password").fill("not-the-password");
    await page.getByRole("button", { name: "Change" }).click();
    await expect.poll(() => page.getByRole("alert").filter({ hasText: /\S/ }).first().textContent()).toContain("Not changed: the current password is wrong");
    await shot("system");

    if (wiredInterface) {
      const form = page.getByRole("form", { name: `Ethernet (${wiredInterface})` });
      await form.getByLabel("Address with prefix").fill("192.0.2.10/24");
      await form.getByLabel("Default gateway (optional)").fill("192.0.2.300");
      await form.getByRole("button", { name: "Apply" }).click();
      await expect.poll(() => form.getByRole("alert").textContent()).toContain("Invalid default gateway 192.0.2.300");
      await form.getByLabel("Default gateway (optional)").fill("192.0.2.1");
      await form.getByRole("button", { name: "Apply" }).click();
      await page.reload();
      const again = page.getByRole("form", { name: `Ethernet (${wiredInterface})` });
      await expect.poll(() => again.getByLabel("Address with prefix").inputValue()).toBe("192.0.2.10/24");
      expect(await again.getByLabel("Default gateway (optional)").inputValue()).toBe("192.0.2.1");
    }
  });

  it("changes the credentials and signs in with the new ones", async () => {
    await page.getByLabel("New user name").fill("operator");
    await page.getByLabel("New password", { exact: true }).fill("secret1");
    await page.getByLabel("Repeat new password").fill("secret1");
    await page.getByLabel("Current password").fill("admin");
    await page.getByRole("button", { name: "Change" }).click();
    await page.getByText("Credentials changed").waitFor();
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill("admin");
    await page.getByRole("button", { name: "Sign in" }).click();
    await expect.poll(() => page.getByRole("alert").first().textContent()).toContain("Wrong user name or password");
    await page.getByLabel("User name").fill("operator");
    await page.getByLabel("Password").fill("secret1");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("heading", { level: 1, name: "System" }).waitFor();
    expect(await page.locator(".user").textContent()).toBe("operator");
  });

  it("fits a phone-sized screen", async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await go("dashboard", "Dashboard");
    const toggle = page.getByRole("button", { name: "Menu" });
    expect(await toggle.isVisible()).toBe(true);
    expect(await page.getByRole("navigation", { name: "Main" }).isVisible()).toBe(false);
    await toggle.click();
    await page.getByRole("link", { name: "Sessions" }).click();
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await shot("phone-sessions");
    expect(consoleErrors).toEqual([]);
  });
});
