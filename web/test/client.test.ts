import { describe, expect, it } from "vitest";
import { errorMessage } from "../src/api";
import { imageSrc, imageType } from "../src/image";
import { disabledReasons, type L4Server } from "../src/pages/servers";
import { wifiTextProblem } from "../src/pages/system";
import { sortBySignal } from "../src/pages/tools";

describe("errorMessage", () => {
  it.each([
    [400, '{"val":"validation error: \\nname is required"}', "Validation error: name is required"],
    [400, '{"val":"command failure\\nendpoint down or busy"}', "Command failure endpoint down or busy"],
    [500, '{"val":"unable to create endpoint"}', "Unable to create endpoint"],
    [400, "update file not detected", "Update file not detected"],
    [400, "Bad Request", "The agent refused the request"],
    [404, "Not Found", "Not found"],
    [404, "", "Not found"],
    [413, "Request Entity Too Large", "The upload is too large (20 MiB at most)"],
    [500, "invalid update", "Invalid update"],
    [502, "<html>proxy</html>", "The agent answered 502"],
  ])("%s %s", (status, body, want) => {
    expect(errorMessage(status, body)).toBe(want);
  });
});

describe("floor plan images", () => {
  it.each([
    ["iVBORw0KGgoAAAANSUhEUg", "image/png"],
    ["/9j/4AAQSkZJRg", "image/jpeg"],
    ["R0lGODlhAQABAA", "image/gif"],
    ["PHN2ZyB4bWxucz0", "image/svg+xml"],
    ["QUJDRA==", null],
  ])("%s is %s", (b64, type) => {
    expect(imageType(b64)).toBe(type);
  });
  it("keeps data URLs and refuses unknown content", () => {
    expect(imageSrc("data:image/png;base64,AAAA")).toBe("data:image/png;base64,AAAA");
    expect(imageSrc("iVBORw0KGgoX")).toBe("data:image/png;base64,iVBORw0KGgoX");
    expect(imageSrc("QUJDRA==")).toBeNull();
    expect(imageSrc("")).toBeNull();
  });
});

describe("disabledReasons", () => {
  const s = (id: string, port: number, o: Partial<L4Server> = {}): L4Server => ({ id, name: id, port, interface: "", active: true, disabled: false, ...o });
  it("explains each disabled server as the agent decides", () => {
    const servers = [
      s("def", 5201, { default: true }),
      s("a", 5202),
      s("b", 5202, { interface: "eth1", disabled: true }),
      s("c", 5203, { active: false, disabled: true }),
      s("d", 5300, { interface: "eth1" }),
      s("e", 5300, { interface: "eth1", disabled: true }),
      s("f", 5400, { disabled: true }),
    ];
    expect(Object.fromEntries(disabledReasons(servers))).toEqual({
      b: "port 5202 is already used by a",
      c: "not active",
      e: "port 5300 on eth1 is already used by d",
      f: "the limit of enabled servers is reached",
    });
  });
});

describe("small checks", () => {
  it("sorts access points strongest first", () => {
    const ap = (ssid: string, rssi: number) => ({ mac: ssid, ssid, rssi, channel: 1, freq: 2412 });
    expect(sortBySignal([ap("b", -70), ap("a", -40), ap("c", -70), ap("d", -90)]).map((x) => x.ssid)).toEqual(["a", "b", "c", "d"]);
  });
  it.each([
    ["home", null],
    ['say "hi"', "quote"],
    ["back\\slash", "quote"],
    ["line\nbreak", "quote"],
  ])("Wi-Fi text %j", (v, problem) => {
    expect(wifiTextProblem("The SSID", v) === null).toBe(problem === null);
  });
});
