// The browser application of a test endpoint (mode rsp): the iperf3 server list with the
// reasons servers are not run, and the two API keys with regeneration.
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { TestAgent, chromiumPath, freePort, resultsDir } from "./harness";

const agent = new TestAgent();
let browser: Browser;
let page: Page;

beforeAll(async () => {
  await agent.start("rsp");
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage"],
  });
  page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
  page.setDefaultTimeout(30_000);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await agent.stop();
});

describe.sequential("browser application (mode rsp)", () => {
  it("signs in to the server list", async () => {
    await page.goto(agent.url);
    await page.getByLabel("User name").fill("admin");
    await page.getByLabel("Password").fill("admin");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("heading", { level: 1, name: "iperf3 servers" }).waitFor();
    // Only the pages of a test endpoint are offered.
    const links = await page.getByRole("navigation", { name: "Main" }).getByRole("link").allTextContents();
    expect(links).toEqual(["iperf3 servers", "API keys", "System"]);
    await page.getByRole("row", { name: /Default \(built in\) 5201 all enabled/ }).waitFor();
  });

  it("adds, refuses, explains and deletes servers", async () => {
    let port = await freePort();
    while (port > 49999) port = await freePort();
    const add = async (name: string, p: number) => {
      await page.getByRole("button", { name: "New server" }).click();
      const form = page.getByRole("form", { name: "New server" });
      await form.getByLabel("Name").fill(name);
      await form.getByLabel("Port (1024–49999)").fill(String(p));
      await form.getByRole("button", { name: "Save" }).click();
      return form;
    };
    const form = await add("reserved", 5201);
    await expect.poll(() => page.getByRole("alert").first().textContent()).toContain("must lie from 1024 to 49999 and not be 5201");
    await form.getByRole("button", { name: "Cancel" }).click();

    await add("first", port);
    await page.getByRole("row", { name: new RegExp(`^first ${port} all enabled`) }).waitFor();
    await add("second", port);
    await page.getByRole("row", { name: new RegExp(`^second ${port} all disabled: port ${port} is already used by first`) }).waitFor();
    await page.screenshot({ path: join(resultsDir, "rsp-servers.png"), fullPage: true });

    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Delete second" }).click();
    await expect.poll(() => page.getByRole("row", { name: /^second / }).count()).toBe(0);
  });

  it("shows the two API keys and regenerates one of them", async () => {
    await page.getByRole("link", { name: "API keys" }).click();
    const key1 = page.getByTestId("l4ApiKey1");
    const key2 = page.getByTestId("l4ApiKey2");
    await expect.poll(async () => (await key1.textContent())?.length).toBe(20);
    const [before1, before2] = [await key1.textContent(), await key2.textContent()];
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Regenerate l4ApiKey1" }).click();
    await page.getByText("l4ApiKey1 regenerated").waitFor();
    await expect.poll(() => key1.textContent()).not.toBe(before1);
    expect(await key2.textContent()).toBe(before2);
    await page.screenshot({ path: join(resultsDir, "rsp-keys.png"), fullPage: true });
  });
});
