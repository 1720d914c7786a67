// The one live connection of the tab and its message router.
import { tokens } from "./api";
import { LiveSocket, MessageRouter, browserSocketDeps, socketUrl } from "./socket";

export const router = new MessageRouter();

export const socket = new LiveSocket(
  router,
  () => (tokens.current ? socketUrl(location, tokens.current) : null),
  browserSocketDeps,
);
